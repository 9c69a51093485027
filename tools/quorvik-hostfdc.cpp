// quorvik-hostfdc: the only privileged part of Quorvik. It takes the host's
// floppy controller ports (0x3F0-0x3F5 and 0x3F7), gives up every other
// privilege, and serves one client over a byte stream with the narrow
// protocol of machine/HostFdcProtocol.h: port reads and writes, bounded
// status polls and the data phase of a command in non-DMA mode. What reaches
// the controller passes machine/HostFdcGuard.h: non-DMA mode, the DMA gate
// closed, only the drives it was started for (--unit). It opens no file of
// the user and exits when its client goes, or when the kernel's floppy
// driver appears.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/io.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/HostFdcGuard.h"
#include "machine/HostFdcProtocol.h"
#include "media/UserText.h"
#include "tools/CommandLine.h"
#include "tools/HostFdcRunAs.h"

namespace {

namespace proto = quorvik::machine::hostfdc;

constexpr uint16_t kBase = 0x3F0;
constexpr uint16_t kMsr = 0x3F4;
constexpr uint16_t kFifo = 0x3F5;
constexpr uint16_t kDor = 0x3F2;
constexpr int kRealTimePriority = 10;

int inFd = 0, outFd = 1;
pid_t clientPid = -1;  // --run: the program this helper started for itself
uint8_t lastDor = 0x04;
bool realTimeAllowed = true;
// What the helper could not set up for itself: told to the client in the
// greeting and written to standard error.
std::string setupNotes;

void note(const std::string& text) {
  std::fprintf(stderr, "quorvik-hostfdc: %s\n", text.c_str());
  setupNotes += text;
  setupNotes += '\n';
}

// With --run the helper's exit status is its client's.
[[noreturn]] void finish(int status) {
  if (clientPid > 0) {
    close(inFd);
    if (outFd != inFd) close(outFd);
    int st = 0;
    while (waitpid(clientPid, &st, 0) < 0 && errno == EINTR) {
    }
    std::exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0));
  }
  std::exit(status);
}

uint64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

bool readAll(void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t r = read(inFd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

bool writeAll(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t r = write(outFd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// The greeting; a refusal carries its reason as text and ends the helper.
[[noreturn]] void refuse(proto::HelloStatus status, const std::string& why) {
  std::vector<uint8_t> m(proto::kMagic, proto::kMagic + 4);
  m.push_back(status);
  uint16_t n = uint16_t(std::min<size_t>(why.size(), 4000));
  put16(m, n);
  m.insert(m.end(), why.begin(), why.begin() + n);
  writeAll(m.data(), m.size());
  std::fprintf(stderr, "quorvik-hostfdc: %s\n", why.c_str());
  finish(3);
}

bool fileHolds(const char* path, const char* word) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[4096];
  for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(r));
  close(fd);
  // Lines of /proc/modules start with the name; /proc/ioports names the owner last.
  size_t at = 0;
  while ((at = text.find(word, at)) != std::string::npos) {
    bool lineStart = at == 0 || text[at - 1] == '\n' || text[at - 1] == ' ';
    size_t end = at + std::strlen(word);
    bool wordEnd = end >= text.size() || text[end] == ' ' || text[end] == '\n';
    if (lineStart && wordEnd) return true;
    at = end;
  }
  return false;
}

// The kernel's driver owns the controller when it is loaded or built in.
bool kernelDriverPresent() {
  struct stat st {};
  return fileHolds("/proc/modules", "floppy") || fileHolds("/proc/ioports", "floppy") ||
         stat("/sys/module/floppy", &st) == 0;
}

void pause(uint64_t ns) {
  uint64_t until = nowNs() + ns;
  while (nowNs() < until) {
  }
}

// Polls the main status register until (MSR & mask) == value or the bound
// passes; returns whether it was met and leaves the last value read in msr.
bool waitStatus(uint8_t mask, uint8_t value, uint64_t boundNs, uint8_t& msr) {
  const uint64_t until = nowNs() + boundNs;
  for (unsigned i = 0;; ++i) {
    msr = inb(kMsr);
    if ((msr & mask) == value) return true;
    if ((i & 63) == 63 && nowNs() >= until) return false;
  }
}

// After taking the ports: a controller must answer a reset and VERSION;
// `version` is its answer (0x90 for an 82077 and its successors).
bool controllerAnswers(uint8_t& version) {
  uint8_t msr = 0;
  // A reset first: a controller left in reset, or in the middle of a command
  // by a driver that went, answers only after it.
  outb(0x00, kDor);
  pause(20'000);
  outb(0x04, kDor);  // running, motors off, interrupt and DMA gate closed
  if (!waitStatus(0xC0, 0x80, 200'000'000, msr)) return false;
  outb(0x10, kFifo);  // VERSION
  if (!waitStatus(0xC0, 0xC0, 50'000'000, msr)) return false;
  version = inb(kFifo);
  // The four reset polls are left for the client's own SENSE INTERRUPTs; the
  // client resets the controller before it starts anyway.
  return waitStatus(0xC0, 0x80, 50'000'000, msr);
}

// Gives up what the helper does not need once it holds the ports: other
// users' identity, capabilities, new privileges, being traced, open files,
// the working directory. The port permissions stay with the process. What
// guards against abuse fails closed; what only costs timing is reported.
void dropPrivileges() {
  // Real-time priority stays possible (for data phases) within a bound of
  // consecutive CPU time, after which the kernel stops the helper. Without
  // that bound it is not used at all.
  rlimit rt{kRealTimePriority, kRealTimePriority};
  if (setrlimit(RLIMIT_RTPRIO, &rt) != 0) {
    note(std::string("cannot allow itself real-time priority (") + std::strerror(errno) +
         "): bytes may be missed on a busy machine");
  }
  rlimit rtt{rlim_t(proto::kRealTimeLimitMs) * 1000, rlim_t(proto::kRealTimeLimitMs + 1000) * 1000};
  if (setrlimit(RLIMIT_RTTIME, &rtt) != 0) {
    realTimeAllowed = false;
    note(std::string("cannot limit its real-time CPU time (") + std::strerror(errno) +
         "), so it runs without real-time priority: bytes may be missed on a busy machine");
  }
  if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
    note(std::string("cannot lock itself in memory (") + std::strerror(errno) +
         "): a page fault in a data phase may cost an overrun");
  if (chdir("/") != 0)
    note(std::string("cannot leave its working directory (") + std::strerror(errno) + ")");
  if (geteuid() == 0 || getuid() == 0) {
    const uid_t nobody = 65534;
    if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
        setresuid(nobody, nobody, nobody) != 0) {
      refuse(proto::kHelloOtherFailure, std::string("cannot drop root: ") + std::strerror(errno));
    }
  }
  // Whatever capabilities are left (a helper given CAP_SYS_RAWIO by file
  // capabilities) go too.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capset, &hdr, data) != 0)
    refuse(proto::kHelloOtherFailure,
           std::string("cannot give up its capabilities: ") + std::strerror(errno));
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    refuse(proto::kHelloOtherFailure,
           std::string("cannot give up new privileges: ") + std::strerror(errno));
  // Not traceable by the user it became: another process of that user could
  // otherwise use its ports.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    refuse(proto::kHelloOtherFailure,
           std::string("cannot make itself untraceable: ") + std::strerror(errno));
  // Real-time priority once, to say now whether data phases will have it.
  if (realTimeAllowed) {
    sched_param p{};
    p.sched_priority = kRealTimePriority;
    if (sched_setscheduler(0, SCHED_FIFO, &p) != 0) {
      realTimeAllowed = false;
      note(std::string("cannot take real-time priority (") + std::strerror(errno) +
           "): bytes may be missed on a busy machine");
    } else {
      p.sched_priority = 0;
      sched_setscheduler(0, SCHED_OTHER, &p);
    }
  }
}

// The connection goes to descriptors 0 and 1 (standard error stays for
// messages); every other descriptor is closed.
void closeOtherFiles() {
  if (inFd != 0) {
    if (dup2(inFd, 0) < 0) refuse(proto::kHelloOtherFailure, "cannot keep its connection");
    if (outFd == inFd) outFd = 0;
    inFd = 0;
  }
  if (outFd != 1) {
    if (dup2(outFd, 1) < 0) refuse(proto::kHelloOtherFailure, "cannot keep its connection");
    outFd = 1;
  }
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    // Kernels before 5.9: one by one, up to the highest a descriptor can be.
    rlimit r{};
    rlim_t top = getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_max != RLIM_INFINITY
                     ? std::min<rlim_t>(r.rlim_max, 1u << 20)
                     : 1u << 20;
    for (rlim_t fd = 3; fd < top; ++fd) close(int(fd));
  }
}

// The kernel counts real-time CPU time until the process sleeps while
// real-time; a sleep here, after each data phase and before leaving
// real-time priority, starts the count afresh, so that the limit bounds each
// data phase and not the sum of a session's. The sleep must really block
// (one that ends before the process is switched out counts for nothing):
// the voluntary context switches tell.
void startRealTimeCountAfresh() {
  if (!realTimeAllowed) return;
  for (int i = 0; i < 20; ++i) {
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    timespec ts{0, 200'000};
    nanosleep(&ts, nullptr);
    getrusage(RUSAGE_THREAD, &after);
    if (after.ru_nvcsw > before.ru_nvcsw) return;
  }
}

void realTime(bool on) {
  if (!realTimeAllowed) return;
  sched_param p{};
  p.sched_priority = on ? kRealTimePriority : 0;
  sched_setscheduler(0, on ? SCHED_FIFO : SCHED_OTHER, &p);  // it worked at the start
}

// The data phase of a non-DMA command: each byte when the controller offers
// (or asks for) it, bounded per byte.
void dataPhase(uint8_t dir, uint32_t length, uint16_t firstMs, const std::vector<uint8_t>& out,
               std::vector<uint8_t>& in, uint8_t& status, uint32_t& moved, uint8_t& msr) {
  realTime(true);
  status = proto::kDataDone;
  moved = 0;
  const uint64_t start = nowNs();
  const uint64_t end = start + uint64_t(proto::kMaxDataPhaseMs) * 1'000'000;
  uint64_t bound = uint64_t(firstMs) * 1'000'000;
  while (moved < length) {
    const uint64_t now = nowNs();
    if (now >= end) {
      status = proto::kDataTimeout;
      break;
    }
    if (!waitStatus(0x80, 0x80, std::min(bound, end - now), msr)) {
      status = proto::kDataTimeout;
      break;
    }
    if (!(msr & 0x20)) {  // out of the execution phase: the command has ended
      status = proto::kDataEnded;
      break;
    }
    const bool toHost = msr & 0x40;
    if (toHost != (dir == 0)) {
      status = proto::kDataDirection;
      break;
    }
    if (dir == 0)
      in.push_back(inb(kFifo));
    else
      outb(out[moved], kFifo);
    ++moved;
    bound = uint64_t(proto::kNextByteMs) * 1'000'000;
  }
  startRealTimeCountAfresh();
  realTime(false);
  msr = inb(kMsr);
}

// Motors off and whatever command was running ended by a reset, then the
// controller running with its gate open, as the BIOS leaves it, so that a
// driver loaded later finds it as usual.
void leaveToBios() {
  outb(0x00, kDor);
  pause(20'000);
  outb(0x0C, kDor);
}

// Ends the session: the error code and its text to the client, the text on
// standard error. The controller is left as the BIOS leaves it, unless the
// kernel's driver has taken it.
[[noreturn]] void endSession(proto::ErrorCode code, const std::string& why, bool leaveController) {
  std::vector<uint8_t> m{proto::kError, code};
  uint16_t n = uint16_t(std::min<size_t>(why.size(), 4000));
  put16(m, n);
  m.insert(m.end(), why.begin(), why.begin() + n);
  writeAll(m.data(), m.size());
  std::fprintf(stderr, "quorvik-hostfdc: %s\n", why.c_str());
  if (!leaveController) leaveToBios();
  finish(5);
}

[[noreturn]] void protocolError(proto::ErrorCode code) {
  endSession(code, "the client spoke out of protocol (error " + std::to_string(code) + ")", false);
}

// The kernel's floppy driver, loaded while the helper serves, owns the
// controller from then on: the session ends, and the controller is left to it.
// Checked before every write but a data byte, and before every status wait,
// so that each command's start meets the check.
void checkDriver() {
  if (kernelDriverPresent())
    endSession(proto::kErrDriverLoaded,
               "the kernel's floppy driver was loaded while quorvik-hostfdc served the "
               "controller; the session has ended and the controller is left to the driver",
               true);
}

// Serves requests until the client goes (or breaks off a request).
void serveRequests(proto::Guard& guard) {
  for (;;) {
    uint8_t op = 0;
    if (!readAll(&op, 1)) break;  // the client has gone
    std::vector<uint8_t> reply{op};
    switch (op) {
      case proto::kOut: {
        uint8_t a[2];
        if (!readAll(a, 2)) return;
        if (!proto::writableRegister(a[0])) protocolError(proto::kErrBadRegister);
        uint8_t value = a[1];
        if (a[0] != 5 || !(inb(kMsr) & 0x20)) checkDriver();
        if (a[0] == 2) {
          value = guard.dor(value);
          if (!(value & 0x04)) guard.reset();
          lastDor = value;
        } else if (a[0] == 5) {
          auto v = guard.fifo(value, inb(kMsr));
          if (!v.pass) endSession(proto::kErrForbidden, "refused " + v.why, false);
          value = v.value;
        }
        outb(value, uint16_t(kBase + a[0]));
        if (a[0] == 4 && (value & 0x80)) {
          // A reset from the data-rate register: the guard starts over and
          // the DOR goes again, in case the reset opened the gate.
          guard.reset();
          pause(20'000);
          outb(lastDor, kDor);
        }
        break;
      }
      case proto::kIn: {
        uint8_t reg;
        if (!readAll(&reg, 1)) return;
        if (!proto::readableRegister(reg)) protocolError(proto::kErrBadRegister);
        reply.push_back(inb(uint16_t(kBase + reg)));
        break;
      }
      case proto::kWaitStatus: {
        uint8_t a[4];
        if (!readAll(a, 4)) return;
        uint16_t ms = uint16_t(a[2] | a[3] << 8);
        if (ms > proto::kMaxWaitMs) ms = proto::kMaxWaitMs;
        checkDriver();  // the wait before each command byte
        uint8_t msr = 0;
        bool met = waitStatus(a[0], a[1], uint64_t(ms) * 1'000'000, msr);
        reply.push_back(met ? 1 : 0);
        reply.push_back(msr);
        break;
      }
      case proto::kDataPhase: {
        uint8_t a[7];
        if (!readAll(a, 7)) return;
        uint8_t dir = a[0];
        uint32_t length = uint32_t(a[1] | a[2] << 8 | a[3] << 16 | uint32_t(a[4]) << 24);
        uint16_t ms = uint16_t(a[5] | a[6] << 8);
        if (dir > 1) protocolError(proto::kErrUnknownRequest);
        if (length > proto::kMaxDataLength) protocolError(proto::kErrTooLong);
        if (ms > proto::kMaxWaitMs) ms = proto::kMaxWaitMs;
        std::vector<uint8_t> out, in;
        if (dir == 1) {
          out.resize(length);
          if (length && !readAll(out.data(), length)) return;
        } else {
          in.reserve(length);
        }
        uint8_t status = 0, msr = 0;
        uint32_t moved = 0;
        dataPhase(dir, length, ms, out, in, status, moved, msr);
        reply.push_back(status);
        put32(reply, moved);
        reply.push_back(msr);
        reply.insert(reply.end(), in.begin(), in.end());
        break;
      }
      case proto::kReadResult: {
        std::vector<uint8_t> bytes;
        uint8_t msr = 0;
        // Result bytes follow one another within microseconds; the bound
        // only guards against a controller that stops answering.
        while (bytes.size() < proto::kMaxResultBytes && waitStatus(0x80, 0x80, 5'000'000, msr) &&
               (msr & 0x60) == 0x40) {
          bytes.push_back(inb(kFifo));
          // The controller drops RQM for a moment after each byte.
          pause(2'000);
        }
        reply.push_back(uint8_t(bytes.size()));
        reply.insert(reply.end(), bytes.begin(), bytes.end());
        break;
      }
      default:
        protocolError(proto::kErrUnknownRequest);
    }
    if (!writeAll(reply.data(), reply.size())) break;
  }
}

int serve(proto::Guard& guard) {
  serveRequests(guard);
  leaveToBios();
  return 0;
}

void usage(FILE* f) {
  std::fprintf(f,
               "Usage: quorvik-hostfdc [--unit N]... [--fd N | --run PROGRAM [ARGUMENTS...]]\n"
               "       quorvik-hostfdc --help | --version\n"
               "Serves one Quorvik machine the host's floppy controller (ports 0x3F0-0x3F7)\n"
               "over standard input and output, or over the inherited socket N.\n"
               "--unit N serves the host's drive N (0 or 1; default 0; given twice, both):\n"
               "no other drive can be selected, turned on or named in a command.\n"
               "--run starts PROGRAM (for instance quorvik --drive-a host) as the user who\n"
               "called sudo or pkexec, connected to this helper, and exits with its status;\n"
               "only root may use it.\n"
               "Needs root or CAP_SYS_RAWIO, and the kernel's floppy driver unloaded\n"
               "(modprobe -r floppy). Quorvik starts it itself for --drive-a host.\n");
}

// The account --run starts its program as, from the system's user database.
std::optional<quorvik::tools::hostfdc::Account> lookupAccount(uid_t uid) {
  errno = 0;
  const passwd* pw = getpwuid(uid);
  if (!pw || !pw->pw_name) return std::nullopt;
  return quorvik::tools::hostfdc::Account{pw->pw_uid, pw->pw_gid, pw->pw_name};
}

// --run: the client is started here, before the ports are taken (a child
// does not inherit them), as the user who asked for the helper, with its end
// of a socket named in QUORVIK_HOSTFDC_FD. Even a refusal reaches it there.
void startClient(char** args) {
  auto decision = quorvik::tools::hostfdc::decideRunAs(getuid(), std::getenv("SUDO_UID"),
                                                       std::getenv("PKEXEC_UID"), lookupAccount);
  if (!decision.account) {
    std::fprintf(stderr, "quorvik-hostfdc: %s\n", decision.refusal.c_str());
    std::exit(2);
  }
  const auto& who = *decision.account;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    std::fprintf(stderr, "quorvik-hostfdc: cannot make a socket: %s\n", std::strerror(errno));
    std::exit(4);
  }
  pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "quorvik-hostfdc: cannot start %s: %s\n", quorvik::printable(args[0]).c_str(),
                 std::strerror(errno));
    std::exit(4);
  }
  if (pid == 0) {
    // The user's own groups, primary and supplementary, then the user.
    if (initgroups(who.name.c_str(), who.gid) != 0 || setresgid(who.gid, who.gid, who.gid) != 0 ||
        setresuid(who.uid, who.uid, who.uid) != 0 || getuid() != who.uid || geteuid() != who.uid ||
        getgid() != who.gid || getegid() != who.gid) {
      std::fprintf(stderr, "quorvik-hostfdc: cannot become user %s (%u): %s\n", who.name.c_str(),
                   unsigned(who.uid), std::strerror(errno));
      _exit(4);
    }
    int fd = dup(sv[1]);  // without close-on-exec
    setenv("QUORVIK_HOSTFDC_FD", std::to_string(fd).c_str(), 1);
    execvp(args[0], args);
    std::fprintf(stderr, "quorvik-hostfdc: cannot run %s: %s\n", quorvik::printable(args[0]).c_str(),
                 std::strerror(errno));
    _exit(127);
  }
  close(sv[1]);
  clientPid = pid;
  inFd = outFd = sv[0];
}

}  // namespace

int main(int argc, char** argv) {
  char** runArgs = nullptr;
  uint8_t units = 0;
  // --help and --version win wherever they stand before "--" (or --run,
  // whose PROGRAM's arguments are its own); the helper takes no operands, so
  // "--" ends its arguments.
  std::vector<std::string> all;
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--run"; ++i) all.emplace_back(argv[i]);
  if (quorvik::tools::asksForHelp(all)) {
    usage(stdout);
    return 0;
  }
  if (quorvik::tools::asksForVersion(all)) {
    std::printf("quorvik-hostfdc %s\n%s", QUORVIK_VERSION, QUORVIK_NOTICE);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == quorvik::tools::kEndOfOptions) {
      if (i + 1 == argc) break;
      std::fprintf(stderr, "quorvik-hostfdc: takes no operands (%s)\n",
                   quorvik::printable(argv[i + 1]).c_str());
      usage(stderr);
      return 2;
    }
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("quorvik-hostfdc %s\n%s", QUORVIK_VERSION, QUORVIK_NOTICE);
      return 0;
    }
    if (a == "--unit" && i + 1 < argc) {
      std::string u = argv[++i];
      if (u != "0" && u != "1") {
        std::fprintf(stderr, "quorvik-hostfdc: --unit %s: the drive is 0 or 1\n", u.c_str());
        return 2;
      }
      units = uint8_t(units | 1u << (u[0] - '0'));
      continue;
    }
    if (a == "--fd" && i + 1 < argc) {
      // Not 2: the helper's messages go there.
      const quorvik::UserNumber fd = quorvik::parseUserNumber(argv[++i], 1023);
      if (!fd || fd.value == 2) {
        usage(stderr);
        return 2;
      }
      inFd = outFd = int(fd.value);
      continue;
    }
    if (a == "--run" && i + 1 < argc) {
      runArgs = argv + i + 1;
      break;
    }
    usage(stderr);
    return 2;
  }
  if (!units) units = 1;
  proto::Guard guard(units);
  signal(SIGPIPE, SIG_IGN);
  if (runArgs) startClient(runArgs);

  if (kernelDriverPresent())
    refuse(proto::kHelloDriverLoaded,
           "the kernel's floppy driver holds the controller; unload it first (modprobe -r floppy)");
  if (ioperm(kBase, 6, 1) != 0 || ioperm(kBase + 7, 1, 1) != 0) {
    int e = errno;
    refuse(e == EPERM ? proto::kHelloNoPermission : proto::kHelloOtherFailure,
           std::string("cannot take the floppy controller's ports 0x3F0-0x3F7: ") +
               std::strerror(e) + (e == EPERM ? " (it needs root or CAP_SYS_RAWIO)" : ""));
  }
  dropPrivileges();
  closeOtherFiles();
  uint8_t version = 0;
  if (!controllerAnswers(version))
    refuse(proto::kHelloNoController, "no floppy controller answers at port 0x3F0");

  std::vector<uint8_t> hello(proto::kMagic, proto::kMagic + 4);
  hello.push_back(proto::kHelloOk);
  hello.push_back(guard.units());
  hello.push_back(version);
  const uint16_t n = uint16_t(std::min<size_t>(setupNotes.size(), 4000));
  put16(hello, n);
  hello.insert(hello.end(), setupNotes.begin(), setupNotes.begin() + n);
  if (!writeAll(hello.data(), hello.size())) finish(0);
  finish(serve(guard));
}
