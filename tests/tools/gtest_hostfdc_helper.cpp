// quorvik-hostfdc and the connection to it, without touching any real
// controller: the helper run without privileges refuses with its reason;
// quorvik-ports --drive-a host without a way to privileges stops at once
// with a message; and the connection's framing of every request, over an
// inherited socket, against a scripted peer (also one that breaks the
// protocol or goes).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "machine/HostFdcLink.h"

namespace quorvik::machine::test {
namespace {

std::filesystem::path toolPath(const char* name) {
  const char* bin = std::getenv("QUORVIK_BINARY_DIR");
  return bin ? std::filesystem::path(bin) / "tools" / name : std::filesystem::path();
}

// Root in CI: the child becomes nobody, so the helper meets what any user
// without privileges meets.
void dropToNobody() {
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
}

TEST(HostFdcHelper, RefusesWithoutPrivilegesAndSaysWhy) {
  const auto helper = toolPath("quorvik-hostfdc");
  if (helper.empty() || !std::filesystem::exists(helper)) GTEST_SKIP() << "helper not built";
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dropToNobody();
    dup2(sv[1], 0);
    dup2(sv[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execl(helper.c_str(), helper.c_str(), nullptr);
    _exit(127);
  }
  close(sv[1]);
  HelperConnection c(sv[0], sv[0], pid);
  try {
    c.greet(5000, "");
    FAIL() << "the helper served without privileges";
  } catch (const HostFdcError& e) {
    std::string m = e.what();
    // Where the host runs the kernel's driver, that is the first reason; a
    // system without port access at all (some containers) says so instead.
    EXPECT_TRUE(m.find("no permission for the host's floppy controller") != std::string::npos ||
                m.find("floppy driver") != std::string::npos ||
                m.find("cannot take the floppy controller's ports") != std::string::npos)
        << m;
  }
}

TEST(HostFdcHelper, UsageAndBadArguments) {
  const auto helper = toolPath("quorvik-hostfdc");
  if (helper.empty() || !std::filesystem::exists(helper)) GTEST_SKIP() << "helper not built";
  EXPECT_EQ(WEXITSTATUS(std::system((helper.string() + " --help > /dev/null").c_str())), 0);
  EXPECT_EQ(WEXITSTATUS(std::system((helper.string() + " --bogus 2> /dev/null").c_str())), 2);
  EXPECT_EQ(WEXITSTATUS(std::system((helper.string() + " --fd x 2> /dev/null").c_str())), 2);
}

TEST(HostFdcHelper, PortConsoleWithoutPrivilegesStopsWithAMessage) {
  const auto ports = toolPath("quorvik-ports");
  const auto helper = toolPath("quorvik-hostfdc");
  if (ports.empty() || !std::filesystem::exists(ports) || !std::filesystem::exists(helper))
    GTEST_SKIP() << "tools not built";
  int errPipe[2];
  ASSERT_EQ(pipe(errPipe), 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dropToNobody();
    // No sudo or pkexec to be found, no display: nothing can lend privileges.
    setenv("PATH", "/nonexistent", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QUORVIK_HOSTFDC_FD");
    setenv("QUORVIK_HOSTFDC", helper.c_str(), 1);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(errPipe[1], 2);
    dup2(errPipe[1], 1);
    execl(ports.c_str(), ports.c_str(), "--drive-a", "host", nullptr);
    _exit(127);
  }
  close(errPipe[1]);
  std::string err;
  char buf[512];
  for (ssize_t r; (r = read(errPipe[0], buf, sizeof buf)) > 0;) err.append(buf, size_t(r));
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  EXPECT_NE(err.find("quorvik-ports: no permission for the host's floppy controller"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("sudo -n"), std::string::npos) << err;
  EXPECT_LT(took, std::chrono::seconds(20));
}

// A peer that speaks the helper's side of the protocol from a script.
class ScriptedHelper {
 public:
  explicit ScriptedHelper(std::function<void(int)> body) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    fd = sv[0];
    thread_ = std::thread([body, peer = sv[1]] {
      body(peer);
      close(peer);
    });
  }
  ~ScriptedHelper() { thread_.join(); }
  int fd;

  static void put(int s, std::vector<uint8_t> b) {
    if (write(s, b.data(), b.size()) != ssize_t(b.size())) std::abort();
  }
  static std::vector<uint8_t> get(int s, size_t n) {
    std::vector<uint8_t> b(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(s, b.data() + got, n - got);
      if (r <= 0) return {};
      got += size_t(r);
    }
    return b;
  }

 private:
  std::thread thread_;
};

TEST(HostFdcConnection, EveryRequestOverAnInheritedSocket) {
  std::vector<std::vector<uint8_t>> seen;
  ScriptedHelper peer([&](int s) {
    using S = ScriptedHelper;
    S::put(s, {'Q', 'H', 'F', '2', 0, 0x01, 0x90, 0, 0});
    seen.push_back(S::get(s, 3));  // o 2 0x1c
    S::put(s, {'o'});
    seen.push_back(S::get(s, 2));  // i 7
    S::put(s, {'i', 0x80});
    seen.push_back(S::get(s, 5));  // w mask value ms
    S::put(s, {'w', 1, 0x80});
    seen.push_back(S::get(s, 8));  // x read 4 bytes
    S::put(s, {'x', 0, 4, 0, 0, 0, 0xD0, 9, 8, 7, 6});
    seen.push_back(S::get(s, 8 + 3));  // x write 3 bytes
    S::put(s, {'x', 1, 2, 0, 0, 0, 0xD0});
    seen.push_back(S::get(s, 1));  // r
    S::put(s, {'r', 2, 0x20, 0x05});
  });
  setenv("QUORVIK_HOSTFDC_FD", std::to_string(peer.fd).c_str(), 1);
  std::unique_ptr<HostFdcLink> link = connectHostHelper();
  unsetenv("QUORVIK_HOSTFDC_FD");
  EXPECT_TRUE(link->out(2, 0x1C));
  EXPECT_EQ(link->in(7), std::optional<uint8_t>(0x80));
  auto w = link->waitStatus(0xC0, 0x80, 300);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->met);
  auto d = link->dataPhase(false, 4, {}, 1500);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, hostfdc::kDataDone);
  EXPECT_EQ(d->bytes, (std::vector<uint8_t>{9, 8, 7, 6}));
  auto d2 = link->dataPhase(true, 3, {1, 2, 3}, 2000);
  ASSERT_TRUE(d2);
  EXPECT_EQ(d2->status, hostfdc::kDataEnded);
  EXPECT_EQ(d2->moved, 2u);
  auto r = link->readResult();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<uint8_t>{0x20, 0x05}));
  link.reset();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], (std::vector<uint8_t>{'o', 2, 0x1C}));
  EXPECT_EQ(seen[1], (std::vector<uint8_t>{'i', 7}));
  EXPECT_EQ(seen[2], (std::vector<uint8_t>{'w', 0xC0, 0x80, 300 & 0xFF, 300 >> 8}));
  EXPECT_EQ(seen[3], (std::vector<uint8_t>{'x', 0, 4, 0, 0, 0, 1500 & 0xFF, 1500 >> 8}));
  EXPECT_EQ(seen[4], (std::vector<uint8_t>{'x', 1, 3, 0, 0, 0, 2000 & 0xFF, 2000 >> 8, 1, 2, 3}));
  EXPECT_EQ(seen[5], (std::vector<uint8_t>{'r'}));
}

TEST(HostFdcConnection, RefusalsCarryTheHelpersReason) {
  struct Case {
    uint8_t status;
    const char* says;
  };
  for (Case c :
       {Case{1, "no permission for the host's floppy controller: because"},
        Case{2, "the host's floppy controller is in use: because"},
        Case{3, "the host has no floppy controller: because (USB floppy drives have none)"},
        Case{4, "quorvik-hostfdc cannot serve: because"}}) {
    ScriptedHelper peer([&](int s) {
      ScriptedHelper::put(s,
                          {'Q', 'H', 'F', '2', c.status, 7, 0, 'b', 'e', 'c', 'a', 'u', 's', 'e'});
    });
    HelperConnection conn(dup(peer.fd), -1);
    close(peer.fd);
    try {
      conn.greet(2000, "");
      ADD_FAILURE() << "no refusal for status " << int(c.status);
    } catch (const HostFdcError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(HostFdcConnection, APeerThatBreaksTheProtocolOrGoesIsNotWaitedFor) {
  {
    ScriptedHelper peer([](int s) {
      ScriptedHelper::put(s, {'Q', 'H', 'F', '2', 0, 0x01, 0x90, 0, 0});
      ScriptedHelper::get(s, 3);
      ScriptedHelper::put(s, {'e', 2, 0, 0});  // a refused register
    });
    HelperConnection conn(peer.fd, peer.fd);
    conn.greet(2000, "");
    EXPECT_FALSE(conn.out(6, 0));
    EXPECT_FALSE(conn.in(4));  // broken: no further request goes out
  }
  {
    ScriptedHelper peer([](int s) {
      ScriptedHelper::put(s, {'Q', 'H', 'F', '2', 0, 0x01, 0x90, 0, 0});
    });
    HelperConnection conn(peer.fd, peer.fd);
    conn.greet(2000, "");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(conn.waitStatus(0x80, 0x80, 100));  // the peer has closed
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
  {
    ScriptedHelper peer([](int s) { ScriptedHelper::put(s, {'N', 'O', 'P', 'E', 0}); });
    HelperConnection conn(peer.fd, peer.fd);
    EXPECT_THROW(conn.greet(2000, ""), HostFdcError);
  }
}

// --run starts a program only for root, and only as a real account: each
// refusal before anything is started. As root (CI) the later rules are
// reached too; as anyone else the first one already holds.
TEST(HostFdcHelper, RunRefusesUnlessRootStartsItForARealAccount) {
  const auto helper = toolPath("quorvik-hostfdc");
  if (helper.empty() || !std::filesystem::exists(helper)) GTEST_SKIP() << "helper not built";
  struct Case {
    bool asNobody;
    const char* sudoUid;
    const char* says;
  };
  for (Case c : {Case{true, "0", "--run must be started by root"},
                 Case{false, nullptr, "neither SUDO_UID nor PKEXEC_UID"},
                 Case{false, "", "SUDO_UID is \"\", which is not a user id"},
                 Case{false, "0x0", "which is not a user id"},
                 Case{false, "4294967294", "which names no account"}}) {
    if (!c.asNobody && geteuid() != 0) continue;  // only root gets that far
    int errPipe[2];
    ASSERT_EQ(pipe(errPipe), 0);
    pid_t pid = fork();
    if (pid == 0) {
      if (c.asNobody) {
        dropToNobody();
        if (getuid() == 0) _exit(126);
      }
      unsetenv("PKEXEC_UID");
      if (c.sudoUid)
        setenv("SUDO_UID", c.sudoUid, 1);
      else
        unsetenv("SUDO_UID");
      dup2(errPipe[1], 2);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      // The program would say it ran; it must never be started.
      execl(helper.c_str(), helper.c_str(), "--run", "/bin/sh", "-c", "echo RAN-THE-PROGRAM >&2",
            nullptr);
      _exit(127);
    }
    close(errPipe[1]);
    std::string err;
    char buf[512];
    for (ssize_t r; (r = read(errPipe[0], buf, sizeof buf)) > 0;) err.append(buf, size_t(r));
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.says << ": " << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(err.find("RAN-THE-PROGRAM"), std::string::npos) << err;
  }
}

TEST(HostFdcConnection, TheGreetingSaysWhatTheHelperServesAndCouldNotSetUp) {
  {
    ScriptedHelper peer([](int s) {
      const std::string note = "cannot lock itself in memory (no)\n";
      std::vector<uint8_t> g{'Q', 'H', 'F', '2', 0, 0x01, 0x90, uint8_t(note.size()), 0};
      g.insert(g.end(), note.begin(), note.end());
      ScriptedHelper::put(s, g);
    });
    setenv("QUORVIK_HOSTFDC_FD", std::to_string(peer.fd).c_str(), 1);
    auto link = connectHostHelper(0x01);
    unsetenv("QUORVIK_HOSTFDC_FD");
    EXPECT_EQ(link->servedUnits(), 0x01);
    EXPECT_EQ(link->controllerVersion(), 0x90);
    EXPECT_EQ(link->setupNotes(),
              (std::vector<std::string>{"quorvik-hostfdc cannot lock itself in memory (no)"}));
  }
  {
    ScriptedHelper peer([](int s) {
      ScriptedHelper::put(s, {'Q', 'H', 'F', '2', 0, 0x02, 0x90, 0, 0});
    });
    setenv("QUORVIK_HOSTFDC_FD", std::to_string(peer.fd).c_str(), 1);
    try {
      connectHostHelper(0x01);
      ADD_FAILURE() << "a helper for the other drive was taken";
    } catch (const HostFdcError& e) {
      EXPECT_NE(std::string(e.what()).find("serves the host's drive 1 only, not drive 0 (start it "
                                           "with --unit 0)"),
                std::string::npos)
          << e.what();
    }
    unsetenv("QUORVIK_HOSTFDC_FD");
  }
}

TEST(HostFdcConnection, AnEndedSessionCarriesTheHelpersReason) {
  ScriptedHelper peer([](int s) {
    ScriptedHelper::put(s, {'Q', 'H', 'F', '2', 0, 0x01, 0x90, 0, 0});
    ScriptedHelper::get(s, 5);
    const std::string why = "the floppy driver was loaded";
    std::vector<uint8_t> e{'e', 5, uint8_t(why.size()), 0};
    e.insert(e.end(), why.begin(), why.end());
    ScriptedHelper::put(s, e);
  });
  HelperConnection conn(peer.fd, peer.fd);
  conn.greet(2000, "");
  EXPECT_FALSE(conn.waitStatus(0x80, 0x80, 100));
  EXPECT_EQ(conn.endReason(), "quorvik-hostfdc: the floppy driver was loaded");
  EXPECT_TRUE(conn.endedByDriver());
}

// A helper that neither exits nor takes SIGTERM (stopped) is killed and
// reaped: ending the connection takes a bounded time.
TEST(HostFdcConnection, AStoppedHelperIsEndedWithinTheBound) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    raise(SIGSTOP);
    for (;;) pause();
  }
  close(sv[1]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(st));
  auto start = std::chrono::steady_clock::now();
  { HelperConnection conn(sv[0], sv[0], pid); }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(3 * HelperConnection::kExitGraceMs + 1000));
  EXPECT_EQ(kill(pid, 0), -1);  // reaped, not left behind
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace quorvik::machine::test
