#include "machine/HostFdcLink.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace quorvik::machine {

namespace {

namespace proto = hostfdc;

// A reply comes within the helper's own bound plus this much; past it the
// helper counts as gone, so no caller ever waits without end.
constexpr int kReplySlackMs = 5'000;

int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

}  // namespace

HelperConnection::HelperConnection(int readFd, int writeFd, int childPid)
    : readFd_(readFd), writeFd_(writeFd), pid_(childPid) {}

HelperConnection::~HelperConnection() { close(); }

namespace {

// Waits up to `ms` for the child to end; true when it was reaped.
bool reapWithin(pid_t pid, int ms) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (msSince(start) >= ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

void HelperConnection::close() {
  if (readFd_ >= 0) ::close(readFd_);
  if (writeFd_ >= 0 && writeFd_ != readFd_) ::close(writeFd_);
  readFd_ = writeFd_ = -1;
  if (errFd_ >= 0) ::close(errFd_);
  errFd_ = -1;
  if (pid_ > 0) {
    // The helper exits when its client goes; one that does not (stopped, or
    // hung) is asked, then made to. A helper this side may not signal (run
    // by pkexec as root) is left to end on its own when it runs again: it
    // finds its connection closed.
    if (!reapWithin(pid_, kExitGraceMs) &&
        (kill(pid_, SIGTERM) != 0 || !reapWithin(pid_, kExitGraceMs)) && kill(pid_, SIGKILL) == 0)
      reapWithin(pid_, kExitGraceMs);
    pid_ = -1;
  }
}

bool HelperConnection::send(const std::vector<uint8_t>& bytes) {
  if (broken_) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = ::send(writeFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK) r = ::write(writeFd_, bytes.data() + done, bytes.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      broken_ = true;
      return false;
    }
    done += size_t(r);
  }
  return true;
}

bool HelperConnection::receive(uint8_t* p, size_t n, int boundMs) {
  if (broken_) return false;
  auto start = std::chrono::steady_clock::now();
  while (n > 0) {
    int left = boundMs - int(msSince(start));
    if (left <= 0) {
      broken_ = true;
      return false;
    }
    pollfd pfd{readFd_, POLLIN, 0};
    int pr = ::poll(&pfd, 1, left);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      broken_ = true;
      return false;
    }
    ssize_t r = ::read(readFd_, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      broken_ = true;
      return false;
    }
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool HelperConnection::expect(uint8_t op, int boundMs) {
  uint8_t got = 0;
  if (!receive(&got, 1, boundMs)) return false;
  if (got == op) return true;
  if (got == proto::kError) {
    // The helper ends the session and says why.
    uint8_t head[3];
    if (receive(head, 3, kReplySlackMs)) {
      endCode_ = head[0];
      std::string text(size_t(head[1] | head[2] << 8), '\0');
      if (receive(reinterpret_cast<uint8_t*>(text.data()), text.size(), kReplySlackMs))
        endReason_ = "quorvik-hostfdc: " + text;
    }
  }
  broken_ = true;  // an error reply or garbage: the helper is no longer served
  return false;
}

std::string HelperConnection::helperErrors() {
  std::string text;
  if (errFd_ < 0) return text;
  auto start = std::chrono::steady_clock::now();
  char buf[512];
  while (text.size() < 4000 && msSince(start) < 1000) {
    pollfd pfd{errFd_, POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) break;
    ssize_t r = ::read(errFd_, buf, sizeof buf);
    if (r <= 0) break;
    text.append(buf, size_t(r));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Only the first line: sudo and pkexec put the reason there.
  if (auto nl = text.find('\n'); nl != std::string::npos) text.erase(nl);
  return text;
}

void HelperConnection::greet(int boundMs, const std::string& how) {
  uint8_t hello[5];
  if (!receive(hello, 5, boundMs)) {
    std::string why = helperErrors();
    throw HostFdcError("quorvik-hostfdc, the helper that drives the host's floppy controller, " +
                       std::string(how.empty() ? "did not answer" : "could not be started " + how) +
                       (why.empty() ? std::string() : ": " + why));
  }
  if (std::memcmp(hello, proto::kMagic, 4) != 0)
    throw HostFdcError("quorvik-hostfdc answered with something that is not its greeting");
  if (hello[4] == proto::kHelloOk) {
    uint8_t rest[4];
    if (!receive(rest, 4, 2000)) throw HostFdcError("quorvik-hostfdc broke off its greeting");
    units_ = rest[0];
    version_ = rest[1];
    std::string text(size_t(rest[2] | rest[3] << 8), '\0');
    if (!text.empty() && !receive(reinterpret_cast<uint8_t*>(text.data()), text.size(), 2000))
      throw HostFdcError("quorvik-hostfdc broke off its greeting");
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      if (nl > at) notes_.push_back("quorvik-hostfdc " + text.substr(at, nl - at));
      at = nl + 1;
    }
    return;
  }
  uint8_t len[2];
  std::string reason = "it gave no reason";
  if (receive(len, 2, 2000)) {
    std::string text(size_t(len[0] | len[1] << 8), '\0');
    if (receive(reinterpret_cast<uint8_t*>(text.data()), text.size(), 2000)) reason = text;
  }
  switch (hello[4]) {
    case proto::kHelloNoPermission:
      throw HostFdcError("no permission for the host's floppy controller: " + reason +
                         ". Run quorvik-hostfdc as root (through sudo or pkexec)");
    case proto::kHelloDriverLoaded:
      throw HostFdcError("the host's floppy controller is in use: " + reason);
    case proto::kHelloNoController:
      throw HostFdcError("the host has no floppy controller: " + reason +
                         " (USB floppy drives have none)");
    default:
      throw HostFdcError("quorvik-hostfdc cannot serve: " + reason);
  }
}

bool HelperConnection::out(uint8_t reg, uint8_t value) {
  return send({proto::kOut, reg, value}) && expect(proto::kOut, kReplySlackMs);
}

std::optional<uint8_t> HelperConnection::in(uint8_t reg) {
  uint8_t v = 0;
  if (!send({proto::kIn, reg}) || !expect(proto::kIn, kReplySlackMs) ||
      !receive(&v, 1, kReplySlackMs))
    return std::nullopt;
  return v;
}

std::optional<HostFdcLink::Wait> HelperConnection::waitStatus(uint8_t mask, uint8_t value,
                                                              uint16_t ms) {
  uint8_t r[2];
  if (!send({proto::kWaitStatus, mask, value, uint8_t(ms), uint8_t(ms >> 8)}) ||
      !expect(proto::kWaitStatus, ms + kReplySlackMs) || !receive(r, 2, kReplySlackMs))
    return std::nullopt;
  return Wait{r[0] != 0, r[1]};
}

std::optional<HostFdcLink::Data> HelperConnection::dataPhase(bool toController, uint32_t length,
                                                             const std::vector<uint8_t>& bytes,
                                                             uint16_t firstMs) {
  std::vector<uint8_t> req{proto::kDataPhase, uint8_t(toController ? 1 : 0)};
  for (int i = 0; i < 4; ++i) req.push_back(uint8_t(length >> (8 * i)));
  req.push_back(uint8_t(firstMs));
  req.push_back(uint8_t(firstMs >> 8));
  if (toController) {
    req.insert(req.end(), bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), length));
    req.resize(8 + length, 0);
  }
  // The helper bounds every byte; a transfer of a track takes well under this.
  const int bound = firstMs + 3 * kReplySlackMs;
  uint8_t r[6];
  if (!send(req) || !expect(proto::kDataPhase, bound) || !receive(r, 6, kReplySlackMs))
    return std::nullopt;
  Data d;
  d.status = proto::DataStatus(r[0]);
  d.moved = uint32_t(r[1] | r[2] << 8 | r[3] << 16 | uint32_t(r[4]) << 24);
  d.msr = r[5];
  if (d.moved > length) {
    broken_ = true;
    return std::nullopt;
  }
  if (!toController) {
    d.bytes.resize(d.moved);
    if (d.moved && !receive(d.bytes.data(), d.moved, kReplySlackMs)) return std::nullopt;
  }
  return d;
}

std::optional<std::vector<uint8_t>> HelperConnection::readResult() {
  uint8_t n = 0;
  if (!send({proto::kReadResult}) || !expect(proto::kReadResult, 3 * kReplySlackMs) ||
      !receive(&n, 1, kReplySlackMs) || n > proto::kMaxResultBytes)
    return std::nullopt;
  std::vector<uint8_t> bytes(n);
  if (n && !receive(bytes.data(), n, kReplySlackMs)) return std::nullopt;
  return bytes;
}

// ---------------------------------------------------------------------------
// Starting the helper

namespace {

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

std::string findHelper() {
  if (const char* p = std::getenv("QUORVIK_HOSTFDC"); p && *p) {
    if (!executable(p))
      throw HostFdcError(std::string("QUORVIK_HOSTFDC names ") + p + ", which is not a program");
    return p;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, size_t(n));
    dir.erase(dir.rfind('/') + 1);
    // Installed side by side; in the build tree the program is in app/.
    for (const char* rel : {"quorvik-hostfdc", "../tools/quorvik-hostfdc"})
      if (executable(dir + rel)) return dir + rel;
  }
  throw HostFdcError(
      "quorvik-hostfdc, the helper that drives the host's floppy controller, is not installed "
      "beside this program (set QUORVIK_HOSTFDC to its path)");
}

// Starts argv with a socket as its standard input and output and a pipe as
// its standard error.
std::unique_ptr<HelperConnection> spawn(const std::vector<std::string>& argv) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    throw HostFdcError(std::string("cannot make a socket for quorvik-hostfdc: ") +
                       std::strerror(errno));
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    throw HostFdcError(std::string("cannot make a pipe for quorvik-hostfdc: ") +
                       std::strerror(errno));
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(sv[1], 0);
    dup2(sv[1], 1);
    dup2(errPipe[1], 2);
    execvp(args[0], args.data());
    const char* m = "cannot run the program\n";
    if (write(2, m, std::strlen(m)) < 0) {
    }
    _exit(127);
  }
  ::close(sv[1]);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(sv[0]);
    ::close(errPipe[0]);
    throw HostFdcError(std::string("cannot start quorvik-hostfdc: ") + std::strerror(errno));
  }
  auto c = std::make_unique<HelperConnection>(sv[0], sv[0], pid);
  c->setErrorPipe(errPipe[0]);
  return c;
}

}  // namespace

namespace {

std::string unitList(uint8_t units) {
  std::string s;
  for (int u = 0; u < 4; ++u)
    if (units >> u & 1) s += (s.empty() ? "" : " and ") + std::to_string(u);
  return s;
}

// The helper must serve every drive the machine was given.
std::unique_ptr<HostFdcLink> checkUnits(std::unique_ptr<HostFdcLink> link, uint8_t units) {
  const uint8_t served = link->servedUnits();
  if ((served & units) != units) {
    std::string missing;
    for (int u = 0; u < 4; ++u)
      if ((units & ~served) >> u & 1) missing += " --unit " + std::to_string(u);
    throw HostFdcError("quorvik-hostfdc serves the host's drive " + unitList(served) +
                       " only, not drive " + unitList(uint8_t(units & ~served)) +
                       " (start it with" + missing + ")");
  }
  return link;
}

}  // namespace

std::unique_ptr<HostFdcLink> connectHostHelper(uint8_t units) {
  units &= 0x0F;
  if (!units) units = 1;
  if (const char* fdText = std::getenv("QUORVIK_HOSTFDC_FD"); fdText && *fdText) {
    char* end = nullptr;
    long fd = std::strtol(fdText, &end, 10);
    struct stat st {};
    if (!end || *end || fd < 0 || fd > 65535 || fstat(int(fd), &st) != 0)
      throw HostFdcError(std::string("QUORVIK_HOSTFDC_FD is ") + fdText +
                         ", which is not an open connection to quorvik-hostfdc");
    fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    auto c = std::make_unique<HelperConnection>(int(fd), int(fd));
    c->greet(10'000, "");
    return checkUnits(std::move(c), units);
  }
  const std::string helper = findHelper();
  std::vector<std::string> unitArgs;
  for (int u = 0; u < 4; ++u)
    if (units >> u & 1) unitArgs.insert(unitArgs.end(), {"--unit", std::to_string(u)});
  auto command = [&](std::vector<std::string> head) {
    head.push_back(helper);
    head.insert(head.end(), unitArgs.begin(), unitArgs.end());
    return head;
  };
  if (geteuid() == 0) {
    auto c = spawn(command({}));
    c->greet(10'000, "");
    return checkUnits(std::move(c), units);
  }
  // Without privileges: sudo when it lets us in without asking, then pkexec,
  // whose agent asks the user for a password in a graphical session.
  std::string sudoWhy;
  try {
    auto c = spawn(command({"sudo", "-n"}));
    c->greet(10'000, "through sudo -n");
    return checkUnits(std::move(c), units);
  } catch (const HostFdcError& e) {
    sudoWhy = e.what();
    // The helper itself refused (driver loaded, no controller): that is the answer.
    if (sudoWhy.find("could not be started") == std::string::npos &&
        sudoWhy.find("did not answer") == std::string::npos)
      throw;
  }
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display && *display) || (wayland && *wayland)) {
    auto c = spawn(command({"pkexec"}));
    c->greet(120'000, "through pkexec");
    return checkUnits(std::move(c), units);
  }
  throw HostFdcError("no permission for the host's floppy controller: " + sudoWhy);
}

}  // namespace quorvik::machine
