// quorvik-hostfdc: the only privileged part of Quorvik. It takes the host's
// floppy controller ports (0x3F0-0x3F5 and 0x3F7), gives up every other
// privilege, and serves one client over a byte stream with the narrow
// protocol of machine/HostFdcProtocol.h: port reads and writes, bounded
// status polls and the data phase of a command in non-DMA mode. It opens no
// file of the user and exits when its client goes.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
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

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "machine/HostFdcProtocol.h"
#include "media/UserText.h"

namespace {

namespace proto = quorvik::machine::hostfdc;

constexpr uint16_t kBase = 0x3F0;
constexpr uint16_t kMsr = 0x3F4;
constexpr uint16_t kFifo = 0x3F5;
constexpr uint16_t kDor = 0x3F2;
constexpr int kRealTimePriority = 10;

int inFd = 0, outFd = 1;
pid_t clientPid = -1;  // --run: the program this helper started for itself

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

// After taking the ports: a controller must answer a reset and VERSION.
bool controllerAnswers() {
  uint8_t msr = 0;
  // A reset first: a controller left in reset, or in the middle of a command
  // by a driver that went, answers only after it.
  outb(0x00, kDor);
  pause(20'000);
  outb(0x04, kDor);  // running, motors off, interrupt and DMA gate closed
  if (!waitStatus(0xC0, 0x80, 200'000'000, msr)) return false;
  outb(0x10, kFifo);  // VERSION
  if (!waitStatus(0xC0, 0xC0, 50'000'000, msr)) return false;
  inb(kFifo);  // the version byte: any answer will do
  // The four reset polls are left for the client's own SENSE INTERRUPTs; the
  // client resets the controller before it starts anyway.
  return waitStatus(0xC0, 0x80, 50'000'000, msr);
}

// Gives up what the helper does not need once it holds the ports: other
// users' identity, capabilities, new privileges, open files, the working
// directory. The port permissions stay with the process.
void dropPrivileges() {
  // Real-time priority stays possible (for data phases) within a bound of
  // consecutive CPU time, after which the kernel stops the helper.
  rlimit rt{kRealTimePriority, kRealTimePriority};
  setrlimit(RLIMIT_RTPRIO, &rt);
  rlimit rtt{4'000'000, 5'000'000};  // microseconds of real-time CPU without a pause
  setrlimit(RLIMIT_RTTIME, &rtt);
  mlockall(MCL_CURRENT | MCL_FUTURE);
  if (chdir("/") != 0) {
  }
  if (geteuid() == 0) {
    const uid_t nobody = 65534;
    if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
        setresuid(nobody, nobody, nobody) != 0) {
      std::fprintf(stderr, "quorvik-hostfdc: cannot drop root: %s\n", std::strerror(errno));
      std::exit(4);
    }
  }
  // Whatever capabilities are left (a helper given CAP_SYS_RAWIO by file
  // capabilities) go too.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  syscall(SYS_capset, &hdr, data);
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void closeOtherFiles() {
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != inFd && fd != outFd) close(fd);
}

void realTime(bool on) {
  sched_param p{};
  p.sched_priority = on ? kRealTimePriority : 0;
  sched_setscheduler(0, on ? SCHED_FIFO : SCHED_OTHER, &p);  // best effort
}

// The data phase of a non-DMA command: each byte when the controller offers
// (or asks for) it, bounded per byte.
void dataPhase(uint8_t dir, uint32_t length, uint16_t firstMs, const std::vector<uint8_t>& out,
               std::vector<uint8_t>& in, uint8_t& status, uint32_t& moved, uint8_t& msr) {
  realTime(true);
  status = proto::kDataDone;
  moved = 0;
  uint64_t bound = uint64_t(firstMs) * 1'000'000;
  while (moved < length) {
    if (!waitStatus(0x80, 0x80, bound, msr)) {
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
  realTime(false);
  msr = inb(kMsr);
}

[[noreturn]] void protocolError(proto::ErrorCode code) {
  uint8_t m[2] = {proto::kError, code};
  writeAll(m, 2);
  std::fprintf(stderr, "quorvik-hostfdc: the client spoke out of protocol (error %d)\n", code);
  outb(0x0C, kDor);
  finish(5);
}

int serve() {
  for (;;) {
    uint8_t op = 0;
    if (!readAll(&op, 1)) break;  // the client has gone
    std::vector<uint8_t> reply{op};
    switch (op) {
      case proto::kOut: {
        uint8_t a[2];
        if (!readAll(a, 2)) return 0;
        if (!proto::writableRegister(a[0])) protocolError(proto::kErrBadRegister);
        outb(a[1], uint16_t(kBase + a[0]));
        break;
      }
      case proto::kIn: {
        uint8_t reg;
        if (!readAll(&reg, 1)) return 0;
        if (!proto::readableRegister(reg)) protocolError(proto::kErrBadRegister);
        reply.push_back(inb(uint16_t(kBase + reg)));
        break;
      }
      case proto::kWaitStatus: {
        uint8_t a[4];
        if (!readAll(a, 4)) return 0;
        uint16_t ms = uint16_t(a[2] | a[3] << 8);
        if (ms > proto::kMaxWaitMs) ms = proto::kMaxWaitMs;
        uint8_t msr = 0;
        bool met = waitStatus(a[0], a[1], uint64_t(ms) * 1'000'000, msr);
        reply.push_back(met ? 1 : 0);
        reply.push_back(msr);
        break;
      }
      case proto::kDataPhase: {
        uint8_t a[7];
        if (!readAll(a, 7)) return 0;
        uint8_t dir = a[0];
        uint32_t length = uint32_t(a[1] | a[2] << 8 | a[3] << 16 | uint32_t(a[4]) << 24);
        uint16_t ms = uint16_t(a[5] | a[6] << 8);
        if (dir > 1) protocolError(proto::kErrUnknownRequest);
        if (length > proto::kMaxDataLength) protocolError(proto::kErrTooLong);
        if (ms > proto::kMaxWaitMs) ms = proto::kMaxWaitMs;
        std::vector<uint8_t> out, in;
        if (dir == 1) {
          out.resize(length);
          if (length && !readAll(out.data(), length)) return 0;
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
  // Motors off, the controller running with its gate open, as the BIOS
  // leaves it, so that a driver loaded later finds it as usual.
  outb(0x0C, kDor);
  return 0;
}

void usage(FILE* f) {
  std::fprintf(
      f,
      "Usage: quorvik-hostfdc [--fd N | --run PROGRAM [ARGUMENTS...]] | --help | --version\n"
      "Serves one Quorvik machine the host's floppy controller (ports 0x3F0-0x3F7)\n"
      "over standard input and output, or over the inherited socket N.\n"
      "--run starts PROGRAM (for instance quorvik --drive-a host) as the user who\n"
      "called sudo or pkexec, connected to this helper, and exits with its status.\n"
      "Needs root or CAP_SYS_RAWIO, and the kernel's floppy driver unloaded\n"
      "(modprobe -r floppy). Quorvik starts it itself for --drive-a host.\n");
}

// --run: the client is started here, before the ports are taken (a child
// does not inherit them), as the user who asked for the helper, with its end
// of a socket named in QUORVIK_HOSTFDC_FD. Even a refusal reaches it there.
void startClient(char** args) {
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
    const char* uid = std::getenv("SUDO_UID");
    const char* gid = std::getenv("SUDO_GID");
    if (!uid) uid = std::getenv("PKEXEC_UID");
    if (uid && geteuid() == 0) {
      // A user number that is not one must not turn into 0 (root).
      const quorvik::UserNumber un = quorvik::parseUserNumber(uid, 0xFFFFFFFEu);
      const quorvik::UserNumber gn = gid ? quorvik::parseUserNumber(gid, 0xFFFFFFFEu) : un;
      if (!un || !gn) {
        std::fprintf(stderr, "quorvik-hostfdc: the calling user's number is not valid\n");
        _exit(4);
      }
      uid_t u = uid_t(un.value);
      gid_t g = gid_t(gn.value);
      if (setgroups(0, nullptr) != 0 || setresgid(g, g, g) != 0 || setresuid(u, u, u) != 0) {
        std::fprintf(stderr, "quorvik-hostfdc: cannot become user %u: %s\n", unsigned(u),
                     std::strerror(errno));
        _exit(4);
      }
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
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("quorvik-hostfdc %s\n", QUORVIK_VERSION);
      return 0;
    }
    if (a == "--fd" && i + 1 < argc) {
      const quorvik::UserNumber fd = quorvik::parseUserNumber(argv[++i], 1023);
      if (!fd) {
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
  if (!controllerAnswers())
    refuse(proto::kHelloNoController, "no floppy controller answers at port 0x3F0");

  std::vector<uint8_t> hello(proto::kMagic, proto::kMagic + 4);
  hello.push_back(proto::kHelloOk);
  if (!writeAll(hello.data(), hello.size())) finish(0);
  finish(serve());
}
