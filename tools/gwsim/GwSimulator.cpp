/*
 * Plays a flux-reading and writing drive on one end of a pseudo-terminal, with an in-memory
 * diskette in it. After start(), one thread repeats serve(), which passes received bytes to
 * onInput(); that cuts them into commands for handle(), or collects a flux stream for
 * finishWrite(). Answers queue in out_ and leave at the pace of the turning disk. Written tracks
 * lie over the untouched original diskette until store() merges them into a copy. mu_ guards the
 * failure counts, the written tracks and the revolution cache; the protocol and drive state is
 * used by the serving thread without a lock.
 */
#include "tools/gwsim/GwSimulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "fluxdev/FluxStream.h"
#include "fluxdev/FluxTracks.h"

namespace quorvik::fluxdev {

// Matches the whole name, case included; for an unknown name out keeps its old value.
bool parseSimFailure(const std::string& n, SimFailure& out) {
  static const std::pair<const char*, SimFailure> names[] = {
      {"no-index", SimFailure::NoIndex},     {"write-protect", SimFailure::WriteProtect},
      {"overflow", SimFailure::Overflow},    {"underflow", SimFailure::Underflow},
      {"bad-answer", SimFailure::BadAnswer}, {"no-answer", SimFailure::NoAnswer},
      {"vanish", SimFailure::Vanish}};
  for (const auto& [name, f] : names)
    if (n == name) {
      out = f;
      return true;
    }
  return false;
}

GwSimulator::GwSimulator(media::Diskette diskette, SimOptions options)
    : opt_(options), disk_(std::move(diskette)) {
  // The master must be granted and unlocked before the other end can be opened by name. O_NOCTTY
  // keeps it from becoming the process's controlling terminal.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
    throw std::runtime_error(std::string("cannot make a pseudo-terminal: ") + std::strerror(errno));
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0)
    throw std::runtime_error("cannot name the pseudo-terminal");
  path_ = name;
  // The simulator holds the line open itself, so that a client closing and
  // reopening it (the protocol's reset does) loses nothing; raw, like a USB line.
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Without raw mode the terminal layer would echo, translate or interpret bytes of the binary
  // protocol.
  if (slave_ >= 0) {
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
  }
  // Packet mode: the client's flushes (part of the line reset) reach us.
  int on = 1;
  ::ioctl(master_, TIOCPKT, &on);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  idleSince_ = nowNs();
}

// The thread must be joined before the descriptors close, since serve() still uses them. After
// vanish() both are -1 and are not closed twice.
GwSimulator::~GwSimulator() {
  stop();
  if (thread_.joinable()) thread_.join();
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

void GwSimulator::start() {
  thread_ = std::thread([this] { run(); });
}

uint64_t GwSimulator::nowNs() const {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// A positive count is used up one by one, 0 switches the failure off and a negative count never
// runs out. With 2, the next two take() calls succeed and the third does not.
void GwSimulator::fail(SimFailure f, int times) {
  std::lock_guard<std::mutex> l(mu_);
  failures_[f] = times;
}

void GwSimulator::clearFailures() {
  std::lock_guard<std::mutex> l(mu_);
  failures_.clear();
}

// Each success uses up one count, so callers put it last in a condition when the failure should be
// kept for an operation it can apply to.
bool GwSimulator::take(SimFailure f) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = failures_.find(f);
  if (it == failures_.end() || it->second == 0) return false;
  if (it->second > 0) --it->second;
  return true;
}

// The flags are looked at between turns; serve() waits at most 20 ms in poll, which bounds how
// long stopping takes when idle.
void GwSimulator::run() {
  while (!stop_.load() && !vanished_.load()) serve();
}

// With both ends closed the client sees the line hang up, as if the device were unplugged. The
// flag ends run().
void GwSimulator::vanish() {
  vanished_.store(true);
  if (slave_ >= 0) ::close(slave_);
  slave_ = -1;
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

void GwSimulator::serve() {
  const uint64_t now = nowNs();
  // How much of the output may go by now.
  size_t limit = out_.size();
  // Bytes of the paced block are released in proportion to elapsed time. With paceFrom_ 2,
  // paceEnd_ 10002 and 50 of 200 ms gone, the limit is 2 + 2500 = 2502. Anything queued behind the
  // block waits until its time is up.
  if (paceNs_ > 0 && now < paceStart_ + paceNs_) {
    const double f = double(now - paceStart_) / double(paceNs_);
    limit = paceFrom_ + size_t(double(paceEnd_ - paceFrom_) * f);
  }
  // Only half of the paced block may go; the line drops on the turn that finds that half already
  // sent.
  if (vanishHalfWay_ && limit > paceFrom_ + (paceEnd_ - paceFrom_) / 2) {
    limit = paceFrom_ + (paceEnd_ - paceFrom_) / 2;
    if (sent_ >= limit) {
      vanish();
      return;
    }
  }
  // Paced output goes in pieces of 4 KB (a USB line's bursts), not byte by
  // byte as it comes due: the wait until the next piece is due is slept.
  int timeout = 20;
  constexpr size_t kPiece = 4096;
  const bool pacing = paceNs_ > 0 && now < paceStart_ + paceNs_;
  // Continuing that example with nothing sent, 2502 is below 4096, so output is held. Byte 4096 is
  // due at 4094/10000 of 200 ms, about 82 ms; the 32 ms left are cut to 20 so that input and the
  // stop flag are still noticed.
  if (pacing && limit < std::min(out_.size(), sent_ + kPiece)) {
    const size_t want = std::min(paceEnd_, sent_ + kPiece);
    const double f = double(want - paceFrom_) / double(std::max<size_t>(1, paceEnd_ - paceFrom_));
    const uint64_t due = paceStart_ + uint64_t(f * double(paceNs_));
    timeout = int(std::clamp<uint64_t>((due > now ? due - now : 0) / 1'000'000, 1, 20));
    limit = sent_;
  }
  pollfd p{master_, POLLIN, 0};
  // POLLOUT is asked for only when something may go; a writable line would otherwise end each poll
  // at once and spin the thread.
  if (sent_ < limit) p.events |= POLLOUT;
  ::poll(&p, 1, timeout);
  if (p.revents & POLLIN) {
    // Packet mode puts one status byte before the data, hence the extra byte. A non-zero status is
    // a control event and carries no data.
    uint8_t buf[1 + 16384];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      if (buf[0] != TIOCPKT_DATA) {
        if (buf[0] & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)) lineReset();
      } else {
        onInput(buf + 1, size_t(n - 1));
      }
    }
  }
  if (sent_ < limit && (p.revents & POLLOUT)) {
    // The master is non-blocking, so fewer bytes than offered may be taken; sent_ moves by what
    // really went.
    const ssize_t n = ::write(master_, out_.data() + sent_, std::min<size_t>(limit - sent_, kPiece));
    if (n > 0) sent_ += size_t(n);
  }
  // The offsets index into out_, so they must go back to zero together with it.
  if (sent_ == out_.size() && !out_.empty()) {
    out_.clear();
    sent_ = paceFrom_ = paceEnd_ = 0;
    paceNs_ = 0;
  }
}

// A half-received write is dropped without touching the track. The mode must return to Command, or
// the next command would be swallowed as flux. Cylinder, motor and written tracks stay as they
// are.
void GwSimulator::lineReset() {
  // The line reset (or the client flushing its side): whatever was going on stops.
  in_.clear();
  out_.clear();
  sent_ = paceFrom_ = paceEnd_ = 0;
  paceNs_ = 0;
  vanishHalfWay_ = false;
  if (mode_ == Mode::WriteStream) mode_ = Mode::Command;
  writeStream_.clear();
}

// Input may arrive cut anywhere, so incomplete commands stay in in_ and incomplete flux in
// writeStream_. A flux stream ends with its first zero byte, which is kept; what follows is
// commands again.
void GwSimulator::onInput(const uint8_t* p, size_t n) {
  if (mode_ == Mode::WriteStream) {
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(p, 0, n));
    const size_t take = end ? size_t(end - p) + 1 : n;
    writeStream_.insert(writeStream_.end(), p, p + take);
    if (!end) return;
    finishWrite();
    p += take;
    n -= take;
  }
  in_.insert(in_.end(), p, p + n);
  while (in_.size() >= 2 && mode_ != Mode::WriteStream) {
    // The second byte is the command's full length, these two bytes included: 3 means one argument
    // byte. The minimum of 2 makes a length of 0 or 1 still consume something, so the loop
    // advances.
    const size_t len = std::max<size_t>(2, in_[1]);
    if (in_.size() < len) break;
    std::vector<uint8_t> c(in_.begin(), in_.begin() + long(len));
    in_.erase(in_.begin(), in_.begin() + long(len));
    // The command is dropped before handle(), so it is not carried out either.
    if (take(SimFailure::NoAnswer)) continue;
    handle(c);
    // Bytes behind a write command are already flux and must go through the stream branch. They
    // are swapped out first because onInput() appends to in_ itself.
    if (mode_ == Mode::WriteStream && !in_.empty()) {
      std::vector<uint8_t> rest;
      rest.swap(in_);
      onInput(rest.data(), rest.size());
      return;
    }
  }
}

// A bad answer changes only the echoed command byte; the XOR flips four bits, so it cannot equal
// the one sent.
void GwSimulator::reply(uint8_t cmd, uint8_t ack, const std::vector<uint8_t>& extra) {
  if (take(SimFailure::BadAnswer)) cmd = uint8_t(cmd ^ 0x5A);
  out_.push_back(cmd);
  out_.push_back(ack);
  out_.insert(out_.end(), extra.begin(), extra.end());
}

// Sample ticks in one revolution: at 72 MHz and 300 rpm, 60 * 72,000,000 / 300 = 14,400,000. The
// option's speed wins over the track's own. It runs under mu_ in revAt() and store(), so it must
// not take that lock itself.
uint64_t GwSimulator::revTicks(int c, int h) const {
  uint16_t rpm = opt_.rpm;
  if (!rpm) {
    const media::Track* t = disk_.find(c, h);
    rpm = t && t->formatted() ? t->rpm : 0;
    if (!rpm) {
      // An empty track turns as the diskette's others do.
      const media::Track* t0 = disk_.find(0, 0);
      rpm = t0 && t0->rpm ? t0->rpm : 300;
    }
  }
  return uint64_t(std::llround(60.0 * opt_.sampleHz / rpm));
}

// The reference is used after the lock is released, so cache entries must be dropped on the
// serving thread, as finishWrite() and the erase command do.
const GwSimulator::Rev& GwSimulator::revAt(int c, int h) {
  std::lock_guard<std::mutex> l(mu_);
  auto key = std::make_pair(c, h);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  Rev r;
  r.length = revTicks(c, h);
  std::vector<uint32_t> flux;
  // A written track hides the original even when its list is empty, which is how an erased track
  // reads as having no flux.
  if (auto w = written_.find(key); w != written_.end()) {
    flux = w->second;
  } else if (const media::Track* t = disk_.find(c, h); t && t->formatted()) {
    uint64_t index = 0;
    flux = trackToFlux(*t, opt_.sampleHz, double(r.length) * 1e9 / opt_.sampleHz,
                       (uint64_t(c) << 8 | uint64_t(h)) * 0x9E3779B97F4A7C15ull + 1, index);
  }
  uint64_t t = 0;
  r.at.reserve(flux.size());
  // Turns intervals into rising positions from the index: 40, 60, 80 become 40, 100, 180.
  // Positions at or past the revolution's end are dropped, as the next turn starts there.
  for (uint32_t v : flux) {
    t += v;
    if (t >= r.length) break;
    r.at.push_back(t);
  }
  return cache_[key] = std::move(r);
}

// Builds the whole stream at once and leaves its timing to serve(). Zero for ticks or maxIndex
// means that limit is not set.
void GwSimulator::startRead(uint32_t ticks, uint16_t maxIndex) {
  reads_.fetch_add(1);
  const uint64_t now = nowNs();
  // The disk goes on turning between reads: at normal speed and 72 MHz, 100 ms add 7,200,000
  // ticks, half a turn at 300 rpm.
  if (opt_.speed > 0) angle_ += uint64_t(double(now - idleSince_) * 1e-9 * opt_.sampleHz * opt_.speed);
  ReadStreamEncoder enc;
  uint64_t length = 0;
  // Without an index the overflow and vanish counts are not used up, so they wait for a read that
  // gets one.
  const bool noIndex = take(SimFailure::NoIndex) || !motor_ || unit_ < 0;
  const bool overflow = !noIndex && take(SimFailure::Overflow);
  vanishHalfWay_ = !noIndex && take(SimFailure::Vanish);
  indexTimes_.clear();
  if (noIndex) {
    // The device waits two seconds for an index, sampling whatever flux passes.
    length = uint64_t(2.0 * opt_.sampleHz);
    if (ticks && ticks < length) length = ticks;
    // A read limited by time alone succeeds without an index; one that waits for index pulses
    // fails.
    fluxStatus_ = ticks && maxIndex == 0 ? gw::kOkay : gw::kNoIndex;
  } else {
    const Rev& r = revAt(cyl_, head_);
    const uint64_t start = angle_ % r.length;
    uint64_t end = ticks ? ticks : ~uint64_t(0);
    if (overflow) end = std::min<uint64_t>(end, r.length / 2);
    int seen = 0;
    bool done = false;
    // Times count from the read's start. With a turn of 1000 and a start at 300, flux at 400 comes
    // at 100, the index at 700, and flux at 50 of the next turn at 750. Taking only positions
    // after the start keeps the unsigned subtraction from wrapping.
    for (uint64_t base = 0; !done; base += r.length) {
      // Revolution from index time base - start (relative to the read's start).
      const uint64_t off = base == 0 ? start : 0;
      auto it = std::upper_bound(r.at.begin(), r.at.end(), off);
      for (; it != r.at.end(); ++it) {
        const uint64_t t = base + *it - start;
        if (t > end) {
          done = true;
          break;
        }
        enc.transition(t);
      }
      if (done) break;
      const uint64_t idx = base + r.length - start;
      if (idx > end) break;
      enc.indexPulse(idx);
      // The first pulse ends a partial turn, so only later ones give a full index-to-index time:
      // three pulses make two entries.
      if (seen > 0) indexTimes_.push_back(uint32_t(r.length));
      ++seen;
      length = idx;
      if (maxIndex && seen >= maxIndex) break;
      if (base > 100 * r.length) break;  // neither limit given: a bound of our own
    }
    // When the tick limit ended the read, it lasted up to that limit and not just to the last
    // index pulse.
    if (ticks && (!maxIndex || seen < maxIndex)) length = std::min<uint64_t>(end, ticks);
    if (overflow) length = end;
    fluxStatus_ = overflow ? gw::kFluxOverflow : gw::kOkay;
  }
  enc.finish();
  // The next read picks up at the angle where this one stopped.
  angle_ += length;
  // handle() has already queued the acknowledgement, so the paced block begins behind it.
  paceFrom_ = out_.size();
  out_.insert(out_.end(), enc.bytes().begin(), enc.bytes().end());
  paceEnd_ = out_.size();
  paceStart_ = now;
  // 28,800,000 ticks at 72 MHz take 400 ms at speed 1 and 200 ms at speed 2; speed 0 sends without
  // pacing.
  paceNs_ = opt_.speed > 0 ? uint64_t(double(length) * 1e9 / opt_.sampleHz / opt_.speed) : 0;
  idleSince_ = now + paceNs_;
}

// Runs once the stream's closing zero is in. An underflow stores nothing, so the track keeps its
// earlier contents.
void GwSimulator::finishWrite() {
  mode_ = Mode::Command;
  const bool underflow = take(SimFailure::Underflow);
  FluxCapture c = decodeStream(writeStream_, opt_.sampleHz);
  writeStream_.clear();
  // The last interval is the sacrificial one the device stops on.
  if (!c.intervals.empty()) c.intervals.pop_back();
  const uint64_t length = revTicks(cyl_, head_);
  if (!underflow) {
    std::lock_guard<std::mutex> l(mu_);
    auto key = std::make_pair(cyl_, head_);
    std::vector<uint32_t> flux;
    uint64_t t = 0;
    for (uint32_t v : c.intervals) {
      // With termination at the index, the interval that would reach the full turn is dropped with
      // all after it: for 1000 ticks, 400, 400, 300 keeps the first two.
      if (writeTerminate_ && t + v >= length) break;
      t += v;
      flux.push_back(v);
    }
    written_[key] = std::move(flux);
    // The cached revolution is stale now; the next read rebuilds it from written_.
    cache_.erase(key);
  }
  fluxStatus_ = underflow ? gw::kFluxUnderflow : gw::kOkay;
  // The write takes a revolution (and the wait for the index before it).
  const uint64_t now = nowNs();
  paceFrom_ = out_.size();
  // This single byte is a paced block of its own, so it is held until the write's time is up: at
  // 300 rpm and speed 1, 200 ms, or 300 ms when cued at the index.
  out_.push_back(0);
  paceEnd_ = out_.size();
  paceStart_ = now;
  paceNs_ = opt_.speed > 0 ? uint64_t(double(length) * (writeCue_ ? 1.5 : 1.0) * 1e9 /
                                      opt_.sampleHz / opt_.speed)
                           : 0;
}

// Takes one complete command of at least two bytes. The cases check its length before the drive's
// state and change anything only after both, so a refused command leaves the drive position alone.
void GwSimulator::handle(const std::vector<uint8_t>& c) {
  const uint8_t cmd = c[0];
  const size_t len = c.size();
  // Reading past the end gives 0, which lets commands with a short and a long form share code.
  auto arg = [&](size_t i) -> uint8_t { return i < len ? c[i] : 0; };
  auto le32 = [&](size_t i) {
    return uint32_t(arg(i)) | uint32_t(arg(i + 1)) << 8 | uint32_t(arg(i + 2)) << 16 |
           uint32_t(arg(i + 3)) << 24;
  };
  auto bad = [&] { reply(cmd, gw::kBadCommand); };
  switch (cmd) {
    case gw::kGetInfo: {
      if (len != 3) return bad();
      std::vector<uint8_t> b(gw::kInfoBytes, 0);
      if (arg(2) == gw::kInfoFirmware) {
        b[0] = opt_.major;
        b[1] = opt_.minor;
        b[2] = 1;  // main firmware
        b[3] = gw::kNoClickStep;
        for (int i = 0; i < 4; ++i) b[4 + size_t(i)] = uint8_t(opt_.sampleHz >> (8 * i));
        b[8] = opt_.model;
        b[9] = opt_.submodel;
        b[10] = 1;  // high speed
      } else if (arg(2) == gw::kInfoCurrentDrive) {
        if (unit_ < 0) return reply(cmd, gw::kNoUnit);
        const uint32_t flags = gw::kDriveCylValid | (motor_ ? gw::kDriveMotorOn : 0) |
                               (opt_.flippy ? gw::kDriveFlippy : 0);
        for (int i = 0; i < 4; ++i) b[size_t(i)] = uint8_t(flags >> (8 * i));
        for (int i = 0; i < 4; ++i) b[4 + size_t(i)] = uint8_t(uint32_t(cyl_) >> (8 * i));
      } else if (arg(2) != gw::kInfoBandwidth) {
        return bad();
      }
      return reply(cmd, gw::kOkay, b);
    }
    case gw::kSeek: {
      if (len != 3 && len != 4) return bad();
      if (unit_ < 0) return reply(cmd, gw::kNoUnit);
      // The short form is a signed byte and reaches cylinder 127 at most; 200 would read as -56
      // and be refused. Higher cylinders need the two-byte form, low byte first.
      const int cyl = len == 3 ? int(int8_t(arg(2))) : int(int16_t(arg(2) | arg(3) << 8));
      if (cyl < 0 || cyl >= opt_.cylinders) return reply(cmd, gw::kBadCylinder);
      cyl_ = cyl;
      steppedOut_ = false;
      return reply(cmd, gw::kOkay);
    }
    case gw::kHead:
      if (len != 3 || arg(2) > 1) return bad();
      head_ = arg(2);
      return reply(cmd, gw::kOkay);
    case gw::kSetParams:
      if (len < 3 || arg(2) != gw::kParamsDelays) return bad();
      delays_.assign(c.begin() + 3, c.end());
      return reply(cmd, gw::kOkay);
    case gw::kGetParams: {
      if (len != 4 || arg(2) != gw::kParamsDelays || arg(3) > 16) return bad();
      if (delays_.empty()) delays_ = {10, 0, 0x88, 0x13, 15, 0, 0xF4, 0x01, 0x10, 0x27};
      std::vector<uint8_t> b(delays_);
      // The client chooses how many bytes it wants: the list is cut, or filled up with zeros.
      b.resize(arg(3), 0);
      return reply(cmd, gw::kOkay, b);
    }
    case gw::kMotor:
      if (len != 4) return bad();
      if (!bus_) return reply(cmd, gw::kNoBus);
      // Bus type 1 has units 0 and 1, type 2 has units 0 to 2. The unit is only checked here; one
      // motor flag serves them all.
      if (arg(2) > (bus_ == 1 ? 1 : 2)) return reply(cmd, gw::kBadUnit);
      motor_ = arg(3) != 0;
      return reply(cmd, gw::kOkay);
    case gw::kReadFlux:
      if (len != 8) return bad();
      if (unit_ < 0) return reply(cmd, gw::kNoUnit);
      // The acknowledgement must be queued before startRead() appends the stream to out_.
      reply(cmd, gw::kOkay);
      return startRead(le32(2), uint16_t(arg(6) | arg(7) << 8));
    case gw::kWriteFlux:
      if (len != 4 && len != 8) return bad();
      if (unit_ < 0) return reply(cmd, gw::kNoUnit);
      // On a protected diskette the injected failure is not used up.
      if (opt_.writeProtected || take(SimFailure::WriteProtect)) return reply(cmd, gw::kWrprot);
      writeCue_ = arg(2) != 0;
      writeTerminate_ = arg(3) != 0;
      reply(cmd, gw::kOkay);
      mode_ = Mode::WriteStream;
      writeStream_.clear();
      return;
    case gw::kGetFluxStatus:
      if (len != 2) return bad();
      // Asking clears the status, so a second query reports okay until another operation sets it.
      reply(cmd, fluxStatus_);
      fluxStatus_ = gw::kOkay;
      return;
    case gw::kGetIndexTimes: {
      if (len != 4 || size_t(arg(2)) + arg(3) > 15) return bad();
      std::vector<uint8_t> b;
      for (size_t i = arg(2); i < size_t(arg(2)) + arg(3); ++i) {
        // Entries beyond those recorded are sent as 0, keeping the answer at four bytes for each
        // one asked for.
        const uint32_t v = i < indexTimes_.size() ? indexTimes_[i] : 0;
        for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
      }
      return reply(cmd, gw::kOkay, b);
    }
    case gw::kSelect:
      if (len != 3) return bad();
      if (!bus_) return reply(cmd, gw::kNoBus);
      if (arg(2) > (bus_ == 1 ? 1 : 2)) return reply(cmd, gw::kBadUnit);
      unit_ = arg(2);
      return reply(cmd, gw::kOkay);
    case gw::kDeselect:
      if (len != 2) return bad();
      unit_ = -1;
      return reply(cmd, gw::kOkay);
    case gw::kSetBusType:
      if (len != 3 || arg(2) < 1 || arg(2) > 2) return bad();
      bus_ = arg(2);
      return reply(cmd, gw::kOkay);
    case gw::kSetPin:
      if (len != 4) return bad();
      return reply(cmd, gw::kOkay);
    case gw::kGetPin:
      if (len != 3) return bad();
    {
      // /TRK0 and /WPT are active low.
      uint8_t level = 1;
      if (arg(2) == gw::kPinTrk0)
        level = cyl_ == 0 && unit_ >= 0 && (!opt_.flippy || steppedOut_) ? 0 : 1;
      if (arg(2) == gw::kPinWrprot) level = opt_.writeProtected && unit_ >= 0 ? 0 : 1;
      return reply(cmd, gw::kOkay, {level});
    }
    case gw::kReset:
      // Flux already written and the pending flux status survive a reset.
      bus_ = 0, unit_ = -1, motor_ = false, cyl_ = 0, head_ = 0;
      delays_.clear();
      return reply(cmd, gw::kOkay);
    case gw::kEraseFlux: {
      if (len != 6) return bad();
      if (unit_ < 0) return reply(cmd, gw::kNoUnit);
      if (opt_.writeProtected || take(SimFailure::WriteProtect)) return reply(cmd, gw::kWrprot);
      reply(cmd, gw::kOkay);
      {
        std::lock_guard<std::mutex> l(mu_);
        auto key = std::make_pair(cyl_, head_);
        // The empty list marks the track as erased, for revAt() as well as for store().
        written_[key] = {};
        cache_.erase(key);
      }
      const uint64_t now = nowNs();
      paceFrom_ = out_.size();
      out_.push_back(0);
      paceEnd_ = out_.size();
      paceStart_ = now;
      paceNs_ = opt_.speed > 0 ? uint64_t(double(le32(2)) * 1e9 / opt_.sampleHz / opt_.speed) : 0;
      fluxStatus_ = gw::kOkay;
      return;
    }
    case gw::kNoClickStep:
      if (len != 2) return bad();
      if (unit_ < 0) return reply(cmd, gw::kNoUnit);
      if (cyl_ == 0) steppedOut_ = true;
      return reply(cmd, gw::kOkay);
    default:
      return bad();
  }
}

// Works on a copy, so the original diskette stays unchanged and this can be called again after
// more writes.
media::Diskette GwSimulator::store() const {
  std::lock_guard<std::mutex> l(mu_);
  media::Diskette d = disk_;
  for (const auto& [key, flux] : written_) {
    const auto [c, h] = key;
    FluxCapture cap;
    cap.sampleHz = opt_.sampleHz;
    const uint64_t length = revTicks(c, h);
    // Two turns of what was written, as a read would see them.
    cap.index = {0, length, 2 * length};
    uint64_t last = 0;
    // For a turn of 1000 and flux 400, 500 the positions are 400, 900, 1400, 1900, giving
    // intervals 400, 500, 500, 500; the third spans the index.
    for (uint64_t r = 0; r < 2; ++r) {
      uint64_t p = 0;
      for (uint32_t v : flux) {
        p += v;
        if (p >= length) break;
        cap.intervals.push_back(uint32_t(r * length + p - last));
        last = r * length + p;
      }
    }
    media::FluxTrackReport rep;
    media::Track track = trackFromCapture(cap, rep);
    media::Track& slot = d.at(c, h);
    // Erased tracks become unformatted but keep the rate, modulation and speed they had.
    if (flux.empty()) {
      const uint16_t rate = slot.rateKbps;
      const uint16_t rpm = slot.rpm;
      slot = media::Track::unformatted(rate, slot.modulation, rpm);
    } else {
      slot = std::move(track);
    }
  }
  return d;
}

// Returns a copy, which later writes do not change. An empty result can mean either not written or
// erased.
std::vector<uint32_t> GwSimulator::writtenFlux(int c, int h) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = written_.find({c, h});
  return it == written_.end() ? std::vector<uint32_t>{} : it->second;
}

// Counts distinct tracks, erased ones included; writing the same track twice counts once.
int GwSimulator::tracksWritten() const {
  std::lock_guard<std::mutex> l(mu_);
  return int(written_.size());
}

}  // namespace quorvik::fluxdev
