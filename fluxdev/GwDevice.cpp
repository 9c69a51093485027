#include "fluxdev/GwDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace quorvik::fluxdev {

bool setLineSpeed(int fd, int baud);  // LineSpeed.cpp

namespace fs = std::filesystem;
using Kind = DeviceError::Kind;

namespace {

std::atomic<bool> gInterrupt{false};

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return int(std::max<long long>(0, d));
}

void le32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

uint32_t getLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string readLine(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// From /etc/group itself: no name service (the console is linked statically
// for the virtual-machine test, where that would not load).
std::string groupName(gid_t gid) {
  std::ifstream in("/etc/group");
  for (std::string line; std::getline(in, line);) {
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const size_t c = line.find(':', b + 1);
    if (line.substr(b + 1, c - b - 1) == std::to_string(gid)) return line.substr(0, a);
  }
  return std::to_string(gid);
}

std::string hint(uint8_t code) {
  switch (code) {
    case gw::kNoIndex: return " (no diskette in the drive, or the drive does not turn)";
    case gw::kNoTrk0: return " (no drive on that unit, or its cable is the wrong way round)";
    case gw::kFluxOverflow: return " (the USB link could not keep up: plug the device in directly)";
    case gw::kNoBus:
    case gw::kNoUnit: return " (no drive selected)";
    default: return "";
  }
}

}  // namespace

DriveSelect DriveSelect::parse(const std::string& n) {
  if (n == "A" || n == "a") return {gw::Bus::IbmPc, 0};
  if (n == "B" || n == "b") return {gw::Bus::IbmPc, 1};
  if (n == "0" || n == "1" || n == "2") return {gw::Bus::Shugart, uint8_t(n[0] - '0')};
  throw std::invalid_argument("\"" + n + "\" is not a drive (A or B on an IBM PC cable, 0, 1 or 2 on a Shugart bus)");
}

std::string DriveSelect::name() const {
  return bus == gw::Bus::IbmPc ? std::string(1, char('A' + unit)) : std::to_string(unit);
}

void GwDevice::interrupt() { gInterrupt.store(true); }
bool GwDevice::interrupted() { return gInterrupt.load(); }
void GwDevice::clearInterrupt() { gInterrupt.store(false); }

void GwDevice::interruptOnSignals() {
  struct sigaction sa {};
  sa.sa_handler = [](int) { GwDevice::interrupt(); };
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

namespace {

// The drives to stop from a signal handler: descriptors and units, written
// only outside it.
struct Emergency {
  std::atomic<int> fd{-1};
  std::atomic<int> unit{-1};
};
Emergency gEmergency[4];
struct sigaction gPrevious[3];
const int kStopSignals[3] = {SIGINT, SIGTERM, SIGHUP};

void stopDrives(int sig) {
  for (auto& e : gEmergency) {
    const int fd = e.fd.load(), unit = e.unit.load();
    if (fd < 0) continue;
    // The line reset first: the device drops a stream it was sending.
    setLineSpeed(fd, gw::kClearCommsBaud);
    setLineSpeed(fd, gw::kNormalBaud);
    const uint8_t off[] = {gw::kMotor, 4, uint8_t(unit), 0, gw::kDeselect, 2};
    [[maybe_unused]] ssize_t n = ::write(fd, off, sizeof off);
    ::tcdrain(fd);
  }
  for (int i = 0; i < 3; ++i)
    if (kStopSignals[i] == sig) ::sigaction(sig, &gPrevious[i], nullptr);
  ::raise(sig);
}

}  // namespace

void GwDevice::stopDriveOnSignals(GwDevice& device, int unit) {
  static bool installed = false;
  for (auto& e : gEmergency) {
    if (e.fd.load() == device.fd_) {
      if (unit < 0) {
        e.fd.store(-1);
        return;
      }
      e.unit.store(unit);
      return;
    }
  }
  if (unit < 0) return;
  for (auto& e : gEmergency)
    if (e.fd.load() < 0) {
      e.unit.store(unit);
      e.fd.store(device.fd_);
      break;
    }
  if (installed) return;
  installed = true;
  for (int i = 0; i < 3; ++i) {
    struct sigaction sa {};
    sa.sa_handler = stopDrives;
    sigemptyset(&sa.sa_mask);
    ::sigaction(kStopSignals[i], &sa, &gPrevious[i]);
  }
}

std::vector<fs::path> GwDevice::find() {
  const char* root = std::getenv("QUORVIK_SYSFS");
  const fs::path sys = root ? fs::path(root) : fs::path("/sys");
  const fs::path dev = root ? sys / "dev" : fs::path("/dev");
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sys / "class" / "tty", ec)) {
    // The tty's device is the USB interface; the USB device above it has the ids.
    const fs::path iface = fs::canonical(e.path() / "device", ec);
    if (ec) {
      ec.clear();
      continue;
    }
    for (fs::path p = iface; !p.empty() && p != p.root_path(); p = p.parent_path()) {
      if (!fs::exists(p / "idVendor", ec)) continue;
      const unsigned long vid = std::strtoul(readLine(p / "idVendor").c_str(), nullptr, 16);
      const unsigned long pid = std::strtoul(readLine(p / "idProduct").c_str(), nullptr, 16);
      if (vid == gw::kVendorId && pid == gw::kProductId) out.push_back(dev / e.path().filename());
      break;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

fs::path GwDevice::findOne() {
  const auto all = find();
  if (all.empty())
    throw DeviceError(Kind::NotFound,
                      "no Greaseweazle is plugged in (no USB device 1209:4D69); name one with --device");
  if (all.size() > 1) {
    std::string names;
    for (const auto& p : all) names += " " + p.string();
    throw DeviceError(Kind::NotFound, "several Greaseweazles are plugged in:" + names +
                                          "; choose one with --device");
  }
  return all[0];
}

std::string GwDevice::who() const { return path_.string(); }

GwDevice::GwDevice(const fs::path& path) : path_(path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw DeviceError(Kind::NotFound, who() + ": no such device");
  if (S_ISFIFO(st.st_mode))
    throw DeviceError(Kind::NotDevice, who() + ": a FIFO, not a Greaseweazle");
  if (S_ISREG(st.st_mode))
    throw DeviceError(Kind::NotDevice, who() + ": a file, not a Greaseweazle");
  if (!S_ISCHR(st.st_mode))
    throw DeviceError(Kind::NotDevice, who() + ": not a serial device, so not a Greaseweazle");
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    const int e = errno;
    if (e == EACCES || e == EPERM)
      throw DeviceError(Kind::Permission,
                        who() + ": permission denied: join the group '" + groupName(st.st_gid) +
                            "' that owns it (sudo usermod -aG " + groupName(st.st_gid) +
                            " $USER, then log in again), or install the udev rule of "
                            "docs/reading-real-diskettes.md");
    if (e == ENOENT || e == ENODEV || e == ENXIO)
      throw DeviceError(Kind::NotFound, who() + ": no such device");
    throw DeviceError(Kind::NotDevice, who() + ": cannot open it: " + std::strerror(e));
  }
  try {
    termios t{};
    if (::tcgetattr(fd_, &t) != 0)
      throw DeviceError(Kind::NotDevice, who() + ": not a serial line, so not a Greaseweazle");
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    ::tcsetattr(fd_, TCSANOW, &t);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kOpenMs);
    resetLine();
    uint8_t cmd[] = {gw::kGetInfo, 3, gw::kInfoFirmware};
    uint8_t ans[2 + gw::kInfoBytes];
    try {
      writeAll(cmd, msLeft(deadline));
      readExact(ans, 2, msLeft(deadline));
      if (ans[0] != gw::kGetInfo || ans[1] != gw::kOkay)
        throw DeviceError(Kind::NotDevice, who() + ": answers, but not as a Greaseweazle");
      readExact(ans + 2, gw::kInfoBytes, msLeft(deadline));
    } catch (const DeviceError& e) {
      if (e.kind() == Kind::NoAnswer)
        throw DeviceError(Kind::NotDevice, who() + ": no answer as a Greaseweazle within " +
                                               std::to_string(kOpenMs) + " ms");
      throw;
    }
    const uint8_t* b = ans + 2;
    info_.major = b[0];
    info_.minor = b[1];
    info_.mainFirmware = b[2] != 0;
    info_.maxCmd = b[3];
    info_.sampleHz = getLe32(b + 4);
    info_.hwModel = b[8] ? b[8] : 1;
    info_.hwSubmodel = b[9];
    info_.usbSpeed = b[10];
    if (!info_.mainFirmware)
      throw DeviceError(Kind::Firmware, who() + ": the device is in firmware update mode "
                                                "(remove the update jumper, or finish the update)");
    if (std::make_pair(info_.major, info_.minor) < std::make_pair(kMinMajor, kMinMinor))
      throw DeviceError(Kind::Firmware, who() + ": firmware " + info_.firmware() +
                                            " is too old: Quorvik needs " +
                                            std::to_string(kMinMajor) + "." +
                                            std::to_string(kMinMinor) +
                                            " or later (update it with 'gw update')");
    if (info_.sampleHz < 1'000'000 || info_.sampleHz > 1'000'000'000)
      throw DeviceError(Kind::NotDevice, who() + ": reports a sample clock of " +
                                             std::to_string(info_.sampleHz) +
                                             " Hz: not a Greaseweazle");
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

GwDevice::~GwDevice() {
  if (fd_ >= 0) ::close(fd_);
}

void GwDevice::resetLine() {
  ::tcflush(fd_, TCOFLUSH);
  setLineSpeed(fd_, gw::kClearCommsBaud);
  setLineSpeed(fd_, gw::kNormalBaud);
  // What the device had on its way is dropped: wait until it goes quiet.
  uint8_t junk[4096];
  const auto deadline = Clock::now() + std::chrono::milliseconds(300);
  while (Clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 15) <= 0) break;
    if (::read(fd_, junk, sizeof junk) <= 0) break;
  }
  ::tcflush(fd_, TCIFLUSH);
}

void GwDevice::gone(int err) {
  throw DeviceError(Kind::Gone, who() + ": the device went away (unplugged?): " +
                                    std::strerror(err ? err : EIO));
}

void GwDevice::writeAll(std::span<const uint8_t> bytes, int boundMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(boundMs);
  size_t done = 0;
  while (done < bytes.size()) {
    if (interrupted()) throw DeviceError(Kind::Interrupted, "interrupted");
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) gone(errno);
    const int left = msLeft(deadline);
    if (left <= 0)
      throw DeviceError(Kind::NoAnswer, who() + ": the device takes no more data (" +
                                            gw::cmdName(last_.empty() ? 0 : last_[0]) + ")");
    pollfd p{fd_, POLLOUT, 0};
    const int r = ::poll(&p, 1, std::min(left, 50));
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) gone(EIO);
  }
}

size_t GwDevice::readSome(uint8_t* buf, size_t n, int boundMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(boundMs);
  for (;;) {
    if (interrupted()) throw DeviceError(Kind::Interrupted, "interrupted");
    const ssize_t r = ::read(fd_, buf, n);
    if (r > 0) return size_t(r);
    if (r < 0 && errno != EAGAIN && errno != EINTR) gone(errno);
    if (r == 0) {
      // A line whose other end has closed reads as the end of file.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP)) gone(EIO);
    }
    const int left = msLeft(deadline);
    if (left <= 0) return 0;
    pollfd p{fd_, POLLIN, 0};
    const int pr = ::poll(&p, 1, std::min(left, 50));
    if (pr > 0 && !(p.revents & POLLIN) && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) gone(EIO);
  }
}

void GwDevice::readExact(uint8_t* p, size_t n, int boundMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(boundMs);
  size_t done = 0;
  while (done < n) {
    const size_t got = readSome(p + done, n - done, msLeft(deadline));
    if (got == 0)
      throw DeviceError(Kind::NoAnswer,
                        who() + ": no answer from the device within " + std::to_string(boundMs) +
                            " ms (" + gw::cmdName(last_.empty() ? 0 : last_[0]) + ")");
    done += got;
  }
}

void GwDevice::command(std::span<const uint8_t> bytes, int boundMs) {
  last_.assign(bytes.begin(), bytes.end());
  writeAll(bytes, kAnswerMs);
  uint8_t ans[2];
  readExact(ans, 2, boundMs);
  if (ans[0] != bytes[0])
    throw DeviceError(Kind::BadAnswer, who() + ": " + gw::cmdName(bytes[0]) +
                                           ": the device answered for another command (" +
                                           std::to_string(ans[0]) + ")");
  if (ans[1] != gw::kOkay)
    throw DeviceError(Kind::Command, gw::cmdName(bytes[0]) + ": " + gw::ackText(ans[1]) + hint(ans[1]),
                      ans[1]);
}

void GwDevice::setBusType(gw::Bus bus) {
  const uint8_t c[] = {gw::kSetBusType, 3, uint8_t(bus)};
  try {
    command(c);
  } catch (const DeviceError& e) {
    if (e.kind() == Kind::Command && e.code() == gw::kBadCommand)
      throw DeviceError(Kind::Command, who() + ": the device does not drive the " +
                                           (bus == gw::Bus::IbmPc ? "IBM PC" : "Shugart") + " bus",
                        e.code());
    throw;
  }
}

void GwDevice::select(uint8_t unit) {
  const uint8_t c[] = {gw::kSelect, 3, unit};
  command(c);
}

void GwDevice::deselect() {
  const uint8_t c[] = {gw::kDeselect, 2};
  command(c);
}

void GwDevice::motor(uint8_t unit, bool on) {
  const uint8_t c[] = {gw::kMotor, 4, unit, uint8_t(on)};
  command(c, on ? 3'000 : kAnswerMs);  // the device waits for the motor to come up
}

bool GwDevice::pin(uint8_t p) {
  const uint8_t c[] = {gw::kGetPin, 3, p};
  command(c);
  uint8_t v = 0;
  readExact(&v, 1, kAnswerMs);
  return v != 0;
}

void GwDevice::noClickStep() {
  const uint8_t c[] = {gw::kNoClickStep, 2};
  command(c);
}

void GwDevice::seek(int cyl) {
  std::vector<uint8_t> c;
  if (cyl >= -128 && cyl <= 127)
    c = {gw::kSeek, 3, uint8_t(int8_t(cyl))};
  else
    c = {gw::kSeek, 4, uint8_t(cyl & 0xFF), uint8_t((cyl >> 8) & 0xFF)};
  command(c, kSeekMs);
  bool trk0 = !pin(gw::kPinTrk0);
  if (cyl == 0 && !trk0 && hasNoClickStep()) {
    // Some drives raise /TRK0 only on a step outwards: the no-click step is one.
    try {
      noClickStep();
    } catch (const DeviceError& e) {
      if (e.kind() != Kind::Command) throw;
    }
    trk0 = !pin(gw::kPinTrk0);
  }
  if (cyl >= 0 && (cyl == 0) != trk0)
    throw DeviceError(Kind::Command, who() + ": the track 0 signal is " +
                                         (trk0 ? "on" : "off") + " after a seek to cylinder " +
                                         std::to_string(cyl) +
                                         " (seek to 0 again, or slow the steps down)");
}

void GwDevice::head(uint8_t h) {
  const uint8_t c[] = {gw::kHead, 3, h};
  command(c);
}

void GwDevice::fluxStatus(uint8_t cmd) {
  const uint8_t c[] = {gw::kGetFluxStatus, 2};
  try {
    command(c);
  } catch (const DeviceError& e) {
    if (e.kind() == Kind::Command)
      throw DeviceError(Kind::Command, gw::cmdName(cmd) + ": " + gw::ackText(e.code()) + hint(e.code()),
                        e.code());
    throw;
  }
}

FluxCapture GwDevice::readFlux(int revs, uint32_t ticks, int retries) {
  for (int attempt = 0;; ++attempt) {
    std::vector<uint8_t> c = {gw::kReadFlux, 8};
    le32(c, ticks);
    const uint16_t maxIndex = revs == 0 ? 0 : uint16_t(revs + 1);
    c.push_back(uint8_t(maxIndex));
    c.push_back(uint8_t(maxIndex >> 8));
    command(c);
    // The device takes up to two seconds to give up on a missing index, then
    // a revolution per index asked for (a slow drive: 250 ms).
    const double seconds = ticks ? double(ticks) / info_.sampleHz : 0.25 * (revs + 2);
    const auto deadline = Clock::now() + std::chrono::milliseconds(3'000 + int(seconds * 1000));
    std::vector<uint8_t> stream;
    stream.reserve(256 << 10);
    uint8_t buf[16384];
    for (;;) {
      const int left = msLeft(deadline);
      const size_t n = readSome(buf, sizeof buf, std::min(left, 3'000));
      if (n == 0) {
        resetLine();
        throw DeviceError(Kind::NoAnswer,
                          who() + ": the flux stream stopped (ReadFlux: nothing for " +
                              std::to_string(std::min(left, 3'000)) + " ms)");
      }
      stream.insert(stream.end(), buf, buf + n);
      if (buf[n - 1] == 0) break;
    }
    try {
      fluxStatus(gw::kReadFlux);
    } catch (const DeviceError& e) {
      if (e.kind() == Kind::Command && e.code() == gw::kFluxOverflow && attempt < retries) continue;
      throw;
    }
    try {
      FluxCapture c = decodeStream(stream, info_.sampleHz);
      if (c.index.size() >= 2) revTicks_ = c.ticksPerRevolution();
      return c;
    } catch (const StreamError& e) {
      throw DeviceError(Kind::BadAnswer, who() + ": " + e.what());
    }
  }
}

std::vector<FluxCapture::Revolution> GwDevice::readTurns(int revs, int retries) {
  if (revTicks_ <= 0) {
    FluxCapture c = readFlux(revs, 0, retries);
    revTicks_ = c.ticksPerRevolution();
    return c.revolutions();
  }
  const uint64_t total = uint64_t(std::llround(revTicks_ * revs));
  FluxCapture c = readFlux(0, uint32_t(std::min<uint64_t>(total, 0xFFFFFFFFu)), retries);
  if (c.index.size() < 2 || c.index.size() > size_t(revs) + 1) {
    // No index in it (no diskette?), or a drive turning much faster than it
    // did: read from index to index, which says which.
    c = readFlux(revs, 0, retries);
    revTicks_ = c.ticksPerRevolution();
    return c.revolutions();
  }
  revTicks_ = c.ticksPerRevolution();
  return c.turns(total);
}

void GwDevice::writeFlux(std::span<const uint32_t> intervals, bool cue, bool terminate,
                         int retries) {
  const std::vector<uint8_t> stream = encodeWriteStream(intervals, info_.sampleHz);
  for (int attempt = 0;; ++attempt) {
    const uint8_t c[] = {gw::kWriteFlux, 4, uint8_t(cue), uint8_t(terminate)};
    command(c);
    writeAll(stream, 5'000);
    uint8_t sync = 0;
    readExact(&sync, 1, 3'000);
    try {
      fluxStatus(gw::kWriteFlux);
      return;
    } catch (const DeviceError& e) {
      if (e.kind() == Kind::Command && e.code() == gw::kFluxUnderflow && attempt < retries) continue;
      throw;
    }
  }
}

void GwDevice::erase(uint32_t ticks) {
  std::vector<uint8_t> c = {gw::kEraseFlux, 6};
  le32(c, ticks);
  command(c);
  uint8_t sync = 0;
  readExact(&sync, 1, 3'000 + int(1000.0 * ticks / info_.sampleHz));
  fluxStatus(gw::kEraseFlux);
}

std::vector<uint32_t> GwDevice::indexTimes(uint8_t first, uint8_t count) {
  const uint8_t c[] = {gw::kGetIndexTimes, 4, first, count};
  command(c);
  std::vector<uint8_t> b(size_t(count) * 4);
  readExact(b.data(), b.size(), kAnswerMs);
  std::vector<uint32_t> out;
  for (size_t i = 0; i < count; ++i) out.push_back(getLe32(&b[4 * i]));
  return out;
}

Delays GwDevice::delays() {
  const uint8_t c[] = {gw::kGetParams, 4, gw::kParamsDelays, 10};
  command(c);
  uint8_t b[10];
  readExact(b, 10, kAnswerMs);
  auto u16 = [&](int i) { return uint16_t(b[2 * i] | b[2 * i + 1] << 8); };
  return {u16(0), u16(1), u16(2), u16(3), u16(4)};
}

void GwDevice::setDelays(const Delays& d) {
  std::vector<uint8_t> c = {gw::kSetParams, 13, gw::kParamsDelays};
  for (uint16_t v : {d.selectUs, d.stepUs, d.settleMs, d.motorMs, d.watchdogMs}) {
    c.push_back(uint8_t(v));
    c.push_back(uint8_t(v >> 8));
  }
  command(c);
}

DriveSession::DriveSession(GwDevice& device, DriveSelect drive) : device_(device), drive_(drive) {
  device_.setBusType(drive.bus);
  try {
    device_.select(drive.unit);
    device_.motor(drive.unit, true);
  } catch (...) {
    try {
      device_.motor(drive_.unit, false);
      device_.deselect();
    } catch (...) {
    }
    throw;
  }
}

DriveSession::~DriveSession() {
  // Also after Ctrl+C: the interrupt is held back for the last commands.
  const bool was = GwDevice::interrupted();
  GwDevice::clearInterrupt();
  try {
    if (was || std::uncaught_exceptions() > 0) device_.resetLine();
    device_.motor(drive_.unit, false);
    device_.deselect();
  } catch (...) {
  }
  if (was) GwDevice::interrupt();
}

}  // namespace quorvik::fluxdev
