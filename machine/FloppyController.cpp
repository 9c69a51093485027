#include "machine/FloppyController.h"

#include <algorithm>

#include "chips/Fdc765.h"
#include "machine/Dma8237.h"
#include "machine/FloppyDrive.h"
#include "machine/FloppyControllerRules.h"

namespace quorvik::machine {

using namespace fdc765;
using namespace fdcrules;

FloppyController::FloppyController(Clock& clock, InterruptSink& irq, Dma8237& dma)
    : clock_(clock), irq_(irq), dma_(dma) {}

void FloppyController::attach(IoBus& bus) {
  bus.attach(0x3F2, this);
  bus.attach(0x3F4, 0x3F5, this);
  bus.attach(0x3F7, this);
}

void FloppyController::setDrive(int unit, FloppyDrive* drive) {
  drives_[size_t(unit & 3)] = drive;
  if (drive) drive->setMotor((dor_ >> (4 + (unit & 3))) & 1, clock_.now());
}

int FloppyController::rateKbps(uint8_t code) {
  static constexpr int kRates[4] = {500, 300, 250, 1000};
  return kRates[code & 3];
}

// ---------------------------------------------------------------------------
// Timing from SPECIFY, scaled by the data rate (the values are given for
// 500 kbit/s; 250 kbit/s doubles them, 1 Mbit/s halves them).

uint64_t FloppyController::stepNs() const {
  return uint64_t(16 - srt_) * 1'000'000ull * 500 / uint64_t(dataRateKbps());
}
uint64_t FloppyController::headLoadNs() const {
  return uint64_t(hlt_ == 0 ? 128 : hlt_) * 2'000'000ull * 500 / uint64_t(dataRateKbps());
}
uint64_t FloppyController::headUnloadNs() const {
  return uint64_t(hut_ == 0 ? 16 : hut_) * 16'000'000ull * 500 / uint64_t(dataRateKbps());
}

// ---------------------------------------------------------------------------
// Registers

uint8_t FloppyController::mainStatus() const {
  uint8_t busy = 0;
  for (int u = 0; u < 4; ++u)
    if (seeks_[size_t(u)].active) busy |= uint8_t(1 << u);
  switch (phase_) {
    case Phase::Reset:
      return 0x00;
    case Phase::Command:
      return uint8_t(kMsrRqm | (cmdLength_ ? kMsrBusy : 0) | busy);
    case Phase::Result:
      return uint8_t(kMsrRqm | kMsrDio | kMsrBusy | busy);
    case Phase::Execution:
      if (nonDma_) {
        uint8_t s = kMsrNonDma | kMsrBusy | busy;
        if (ex_.pending) s |= uint8_t(kMsrRqm | (ex_.toHost ? kMsrDio : 0));
        if (ex_.fifoRequest && !ex_.fifoOut && ex_.fifoCount > 0) s |= uint8_t(kMsrRqm | kMsrDio);
        if (ex_.fifoRequest && ex_.fifoOut && ex_.fifoCount < kFifoSize) s |= kMsrRqm;
        return s;
      }
      return uint8_t(kMsrBusy | busy);
  }
  return 0;
}

uint8_t FloppyController::portIn(uint16_t port) {
  uint64_t now = clock_.now();
  eventAt_ = now;
  switch (port) {
    case 0x3F2:
      return dor_;
    case 0x3F4:
      return powerDown_ ? 0x00 : mainStatus();
    case 0x3F5:
      return powerDown_ ? bus_ : readFifo(now);
    case 0x3F7: {
      // Bits 0-6 are not driven by the diskette controller on an AT.
      const FloppyDrive* d = drives_[dor_ & 3];
      return uint8_t(0x7F | (d && d->fitted() && d->diskChanged() ? 0x80 : 0));
    }
    default:
      return 0xFF;
  }
}

void FloppyController::portOut(uint16_t port, uint8_t value) {
  uint64_t now = clock_.now();
  eventAt_ = now;
  switch (port) {
    case 0x3F2:
      writeDor(value, now);
      break;
    case 0x3F4:  // data-rate select: reset, power down, precompensation, rate
      rate_ = value & 3;
      precompensation_ = uint8_t((value >> 2) & 7);
      if (value & kDsrReset) {
        // The software reset clears itself, and wakes a powered-down controller.
        enterReset(now);
        if (dor_ & kDorRunning) leaveReset(now);
      } else if (value & kDsrPowerDown) {
        powerDown_ = true;
      }
      break;
    case 0x3F5:
      if (!powerDown_) writeFifo(value, now);
      break;
    case 0x3F7:  // configuration control
      rate_ = value & 3;
      break;
    default:
      break;
  }
  updateNext();
}

void FloppyController::writeDor(uint8_t value, uint64_t now) {
  uint8_t old = dor_;
  dor_ = value;
  for (int u = 0; u < 4; ++u) {
    FloppyDrive* d = drives_[size_t(u)];
    if (!d) continue;
    bool on = (value >> (4 + u)) & 1;
    if (on != d->motorOn()) {
      d->setMotor(on, now);
      if (phase_ == Phase::Execution && ex_.surface && ex_.unit == u) resync(now);
    }
  }
  if (!(value & kDorRunning))
    enterReset(now);
  else if (!(old & kDorRunning) || phase_ == Phase::Reset)
    leaveReset(now);
  updateIrqOutput();
}

void FloppyController::enterReset(uint64_t now) {
  (void)now;
  abortExecution();
  phase_ = Phase::Reset;
  cmdLength_ = cmdNeeded_ = 0;
  resLength_ = resPos_ = 0;
  // The controller forgets where it thinks the heads are; the heads stay put.
  pcn_.fill(0);
  for (auto& s : seeks_) s.active = false;
  seekEndCount_ = 0;
  polls_ = 0;
  setInterrupt(false);
  powerDown_ = false;
  // A software reset brings the FIFO settings back to their power-on values
  // unless LOCK keeps them; implied seek and polling stay as configured. It
  // clears the perpendicular GAP and WGATE bits, not the drives' own bits.
  if (!locked_) {
    config_.fifoDisabled = true;
    config_.fifoThreshold = 0;
    config_.precompTrack = 0;
  }
  perpendicular_ &= 0x3C;
}

void FloppyController::leaveReset(uint64_t now) {
  (void)now;
  if (phase_ != Phase::Reset) return;
  phase_ = Phase::Command;
  // The drive polling after a reset reports a ready change on all four units,
  // with one interrupt; with polling off there is neither.
  nextPoll_ = 0;
  if (config_.pollDisabled) return;
  polls_ = 4;
  setInterrupt(true);
}

void FloppyController::setInterrupt(bool on) {
  intLine_ = on;
  updateIrqOutput();
}

// The interrupt output is a level: a new cause while it is still up (reset
// polls not yet read when a seek ends) keeps it up, and the processor, which
// sees rising edges, gets no second interrupt until software has brought it
// down with SENSE INTERRUPT STATUS or a result read.
void FloppyController::raiseInterrupt() { setInterrupt(true); }

// The interrupt reaches the processor through a buffer that DOR bit 3
// enables; the BIOS handler sees each rising edge of that output.
void FloppyController::updateIrqOutput() {
  bool out = intLine_ && (dor_ & kDorDmaGate);
  if (out && !irqOut_) irq_.raiseIrq(kIrq);
  irqOut_ = out;
}

uint8_t FloppyController::readFifo(uint64_t now) {
  (void)now;
  if (phase_ == Phase::Result && resPos_ < resLength_) {
    uint8_t b = res_[size_t(resPos_++)];
    if (resPos_ == 1) setInterrupt(false);
    if (resPos_ == resLength_) {
      phase_ = Phase::Command;
      resLength_ = resPos_ = 0;
    }
    bus_ = b;
    return b;
  }
  if (phase_ == Phase::Execution && nonDma_ && !ex_.fifoOut && ex_.fifoRequest &&
      ex_.fifoCount > 0) {
    bus_ = fifoPop();
    if (ex_.fifoCount == 0) setInterrupt(false);
    return bus_;
  }
  if (phase_ == Phase::Execution && nonDma_ && ex_.pending && ex_.toHost) {
    ex_.pending = false;
    setInterrupt(false);
    bus_ = ex_.pendingByte;
    return ex_.pendingByte;
  }
  return bus_;
}

void FloppyController::writeFifo(uint8_t value, uint64_t now) {
  if (phase_ == Phase::Execution && nonDma_ && ex_.fifoOut && ex_.fifoRequest &&
      ex_.fifoCount < kFifoSize) {
    ex_.fifo[(ex_.fifoHead + ex_.fifoCount) % kFifoSize] = value;
    if (++ex_.fifoCount == kFifoSize) {
      ex_.fifoRequest = false;
      setInterrupt(false);
    }
    bus_ = value;
    return;
  }
  if (phase_ == Phase::Execution && nonDma_ && ex_.pending && !ex_.toHost) {
    ex_.pending = false;
    ex_.received = value;
    setInterrupt(false);
    bus_ = value;
    return;
  }
  if (phase_ != Phase::Command) return;
  bus_ = value;
  if (cmdLength_ == 0) {
    CommandShape shape = shapeOf(value & kCommandMask);
    const bool directionAlone =
        (value & kCommandMask) == kSeek && (value & (kRelative | kRelativeIn)) == kRelativeIn;
    if (shape.length == 0 || (value & 0xE0 & ~shape.allowed) || directionAlone) {
      result({kIcInvalid}, false);
      return;
    }
    cmdNeeded_ = shape.length;
  }
  cmd_[size_t(cmdLength_++)] = value;
  if (cmdLength_ == cmdNeeded_) {
    cmdLength_ = 0;
    startCommand(now);
  }
}

void FloppyController::result(std::initializer_list<uint8_t> bytes, bool interrupt) {
  resLength_ = 0;
  for (uint8_t b : bytes) res_[size_t(resLength_++)] = b;
  resPos_ = 0;
  phase_ = Phase::Result;
  if (interrupt) raiseInterrupt();
}

// ---------------------------------------------------------------------------
// Commands

void FloppyController::startCommand(uint64_t now) {
  const uint8_t op = cmd_[0] & kCommandMask;
  switch (op) {
    case kSpecify:
      srt_ = cmd_[1] >> 4;
      hut_ = cmd_[1] & 0x0F;
      hlt_ = cmd_[2] >> 1;
      nonDma_ = cmd_[2] & kSpecifyNonDma;
      phase_ = Phase::Command;
      return;
    case kSenseDrive: {
      int unit = cmd_[1] & 3, head = (cmd_[1] >> 2) & 1;
      const FloppyDrive* d = drives_[size_t(unit)];
      uint8_t st3 = uint8_t(kRY | kTS | head << 2 | unit);
      if (d && d->hasDiskette() && d->writeProtected()) st3 |= kWP;
      if (d && d->track0()) st3 |= kT0;
      result({st3}, false);
      return;
    }
    case kSenseInterrupt: {
      // Interrupt status is given in the order it arose: a seek end first
      // (it cancelled the polls), then the polls of a reset.
      setInterrupt(false);
      if (seekEndCount_ > 0) {
        SeekEnd e = seekEnds_[0];
        std::copy(seekEnds_.begin() + 1, seekEnds_.begin() + seekEndCount_, seekEnds_.begin());
        --seekEndCount_;
        result({e.st0, pcn_[size_t(e.unit)]}, false);
      } else if (polls_ > 0) {
        int u = nextPoll_++;
        --polls_;
        result({uint8_t(kIcPolling | u), pcn_[size_t(u)]}, false);
      } else {
        result({kIcInvalid}, false);
      }
      return;
    }
    case kVersion:
      result({kVersion82077}, false);
      return;
    case kConfigure:
      // The second byte is 0; the third EIS, EFIFO, POLL, FIFOTHR; the fourth PRETRK.
      config_.impliedSeek = cmd_[2] & 0x40;
      config_.fifoDisabled = cmd_[2] & 0x20;
      config_.pollDisabled = cmd_[2] & 0x10;
      config_.fifoThreshold = cmd_[2] & 0x0F;
      config_.precompTrack = cmd_[3];
      phase_ = Phase::Command;
      return;
    case kDumpreg:
      result({pcn_[0], pcn_[1], pcn_[2], pcn_[3], uint8_t(srt_ << 4 | hut_),
              uint8_t(hlt_ << 1 | (nonDma_ ? 1 : 0)), lastEot_,
              uint8_t((locked_ ? 0x80 : 0) | perpendicular_),
              uint8_t((config_.impliedSeek ? 0x40 : 0) | (config_.fifoDisabled ? 0x20 : 0) |
                      (config_.pollDisabled ? 0x10 : 0) | config_.fifoThreshold),
              config_.precompTrack},
             false);
      return;
    case kLock:
      locked_ = cmd_[0] & kMT;  // the LOCK bit
      result({uint8_t(locked_ ? 0x10 : 0x00)}, false);
      return;
    case kPerpendicular:
      // OW (bit 7) lets the drive bits 2-5 be overwritten; GAP and WGATE
      // (bits 1 and 0) are always taken.
      if (cmd_[1] & 0x80)
        perpendicular_ = uint8_t(cmd_[1] & 0x3F);
      else
        perpendicular_ = uint8_t((perpendicular_ & 0x3C) | (cmd_[1] & 0x03));
      phase_ = Phase::Command;
      return;
    case kRecalibrate:
      startSeek(cmd_[1] & 3, 0, 0, true, now);
      phase_ = Phase::Command;
      return;
    case kSeek:
      startSeek(cmd_[1] & 3, (cmd_[1] >> 2) & 1, cmd_[2], false, now);
      if (cmd_[0] & kRelative) {
        // RELATIVE SEEK: RCN steps, inwards when bit 6 is set.
        Seek& s = seeks_[size_t(cmd_[1] & 3)];
        s.relative = true;
        s.direction = (cmd_[0] & kRelativeIn) ? 1 : -1;
      }
      phase_ = Phase::Command;
      return;
    default:
      startTransfer(now);
      return;
  }
}

void FloppyController::startSeek(int unit, int head, int target, bool recalibrate, uint64_t now) {
  Seek& s = seeks_[size_t(unit)];
  s.active = true;
  s.recalibrate = recalibrate;
  s.target = target;
  s.steps = 0;
  s.relative = false;
  s.nextAt = now;
  s.head = uint8_t(head);
  // Anything waiting to be reported for this drive is superseded.
  for (int i = 0; i < seekEndCount_;) {
    if (seekEnds_[size_t(i)].unit == unit) {
      std::copy(seekEnds_.begin() + i + 1, seekEnds_.begin() + seekEndCount_,
                seekEnds_.begin() + i);
      --seekEndCount_;
    } else {
      ++i;
    }
  }
}

// One moment of a seek: either a step pulse or its end.
void FloppyController::runSeek(int unit) {
  Seek& s = seeks_[size_t(unit)];
  FloppyDrive* d = drives_[size_t(unit)];
  const uint64_t t = s.nextAt;
  bool done = false;
  uint8_t st0 = uint8_t(kSE | s.head << 2 | unit);
  if (s.recalibrate) {
    if (d && d->track0()) {
      done = true;
      pcn_[size_t(unit)] = 0;
    } else if (s.steps >= kRecalibrateSteps) {
      // The 765 gives up after 77 pulses: a head farther out is not at track 0.
      done = true;
      pcn_[size_t(unit)] = 0;
      st0 |= kIcAbnormal | kEC;
    } else {
      if (d) d->step(-1);
      ++s.steps;
    }
  } else if (s.relative) {
    // The head stops at track 0 (stepping out beyond it ends the seek with
    // EC) and at the drive's last cylinder; the controller counts its
    // present cylinder modulo 256 whatever the head does.
    uint8_t& pcn = pcn_[size_t(unit)];
    if (s.steps >= s.target) {
      done = true;
    } else if (s.direction < 0 && d && d->track0()) {
      done = true;
      st0 |= kIcAbnormal | kEC;
    } else {
      if (d) d->step(s.direction);
      pcn = uint8_t(pcn + s.direction);
      ++s.steps;
    }
  } else {
    uint8_t& pcn = pcn_[size_t(unit)];
    if (pcn == s.target) {
      done = true;
    } else {
      int dir = s.target > pcn ? 1 : -1;
      if (d) d->step(dir);
      pcn = uint8_t(pcn + dir);
    }
  }
  if (phase_ == Phase::Execution && ex_.surface && ex_.unit == unit && !done) resync(t);
  if (!done) {
    s.nextAt = t + stepNs();
    return;
  }
  s.active = false;
  // A seek that ends cancels the reset polls still unread.
  polls_ = 0;
  if (seekEndCount_ < 4) seekEnds_[size_t(seekEndCount_++)] = {st0, unit};
  raiseInterrupt();
}

void FloppyController::startTransfer(uint64_t now) {
  ex_ = Exec{};
  const uint8_t op = cmd_[0] & kCommandMask;
  ex_.op = op;
  ex_.mt = cmd_[0] & kMT;
  ex_.mf = cmd_[0] & kMF;
  ex_.sk = cmd_[0] & kSK;
  ex_.unit = cmd_[1] & kDriveMask;
  ex_.head = (cmd_[1] & kHeadSelect) ? 1 : 0;
  if (op == kFormat) {
    ex_.n = cmd_[2];
    ex_.eot = cmd_[3];  // sectors per track
    ex_.gpl = cmd_[4];
    ex_.dtl = cmd_[5];  // filler byte
  } else if (op != kReadId) {
    ex_.c = cmd_[2];
    ex_.h = cmd_[3];
    ex_.r = cmd_[4];
    ex_.n = cmd_[5];
    ex_.eot = cmd_[6];
    ex_.gpl = cmd_[7];
    ex_.dtl = cmd_[8];
  }
  if (op == kVerify) {
    // EC (second byte, bit 7): the last byte counts sectors (SC) instead of
    // giving DTL, and the count's end is an implied terminal count.
    ex_.ec = cmd_[1] & kVerifyEC;
    ex_.toVerify = ex_.ec ? (cmd_[8] ? cmd_[8] : 256) : 0;
  }
  if (isScan(op)) ex_.stp = cmd_[8];  // 1: every sector, 2: every second one
  if (op != kReadId) lastEot_ = ex_.eot;
  // The FIFO serves the data of reads, writes, FORMAT's IDs and the bytes a
  // scan compares with; VERIFY moves no data. Threshold = FIFOTHR + 1.
  ex_.fifoOn = !config_.fifoDisabled && op != kVerify;
  ex_.fifoOut = isWrite(op) || op == kFormat || isScan(op);
  ex_.fifoThreshold = uint8_t(config_.fifoThreshold + 1);
  ex_.fifoTrigger = uint8_t(std::max(1, int(kFifoSize) - ex_.fifoThreshold));  // SC of a FORMAT, EOT of the others (DUMPREG)
  phase_ = Phase::Execution;
  FloppyDrive* d = execDrive();
  if (d) d->selectHead(ex_.head);
  if ((isWrite(op) || op == kFormat) && d && d->hasDiskette() && d->writeProtected()) {
    finish(kIcAbnormal, kNW, 0, ex_.c, ex_.h, ex_.r, ex_.n);
    return;
  }
  ex_.afterWait = (op == kReadTrack || op == kFormat) ? State::WaitIndex : State::FindId;
  // A write's FIFO asks for data as soon as the execution phase begins.
  if (ex_.fifoOn && ex_.fifoOut) fifoFill();
  // With implied seek on, the controller first steps to the command's C, at
  // the SPECIFY step rate, without an interrupt of its own.
  if (config_.impliedSeek && takesCylinder(op) && pcn_[size_t(ex_.unit)] != ex_.c) {
    ex_.state = State::ImpliedSeek;
    ex_.timerAt = now;
    return;
  }
  loadHead(now);
}

// The head loads unless it is still loaded from the previous command.
void FloppyController::loadHead(uint64_t now) {
  if (headLoadedUntil_[size_t(ex_.unit)] > now) {
    ex_.state = ex_.afterWait;
    resync(now);
    if (ex_.state == State::FindId) beginSearch();
  } else {
    ex_.state = State::HeadLoad;
    ex_.timerAt = now + headLoadNs();
  }
}

// PERPENDICULAR MODE for the drive of the command: GAP and WGATE set the mode
// for every drive (WGATE alone 500 kbit/s, both 1 Mbit/s, GAP alone is
// reserved and conventional); with both clear a drive whose bit is set is
// perpendicular at the data rate selected. 0 conventional, 1 500 kbit/s,
// 2 1 Mbit/s.
int FloppyController::perpendicularMode() const {
  const bool gap = perpendicular_ & 0x02, wgate = perpendicular_ & 0x01;
  if (gap || wgate) return wgate ? (gap ? 2 : 1) : 0;
  if (!((perpendicular_ >> (2 + (ex_.unit & 3))) & 1)) return 0;
  const int kbps = dataRateKbps();
  return kbps == 1000 ? 2 : kbps == 500 ? 1 : 0;
}

uint32_t FloppyController::perpendicularGapWritten() const {
  switch (perpendicularMode()) {
    case 1:
      return 19;
    case 2:
      return 38;
    default:
      return 0;
  }
}

void FloppyController::impliedSeekStep() {
  uint8_t& pcn = pcn_[size_t(ex_.unit)];
  if (pcn == ex_.c) {
    loadHead(eventAt_);
    return;
  }
  const int dir = ex_.c > pcn ? 1 : -1;
  if (FloppyDrive* d = execDrive()) d->step(dir);
  pcn = uint8_t(pcn + dir);
  ex_.timerAt = eventAt_ + stepNs();
}

void FloppyController::finish(uint8_t ic, uint8_t st1, uint8_t st2, uint8_t c, uint8_t h, uint8_t r,
                              uint8_t n) {
  FloppyDrive* d = execDrive();
  headLoadedUntil_[size_t(ex_.unit)] = eventAt_ + headUnloadNs();
  ex_.surface = false;
  ex_.state = State::None;
  ex_.pending = false;
  dma_.setRequest(kDmaChannel, false);
  if (ex_.modified && d) d->save();
  ex_.modified = false;
  result({st0(ic), st1, st2, c, h, r, n}, true);
}

void FloppyController::abortExecution() {
  if (phase_ != Phase::Execution) return;
  FloppyDrive* d = execDrive();
  if (ex_.modified && d) d->save();
  ex_ = Exec{};
  dma_.setRequest(kDmaChannel, false);
}

// ---------------------------------------------------------------------------
// Events

uint64_t FloppyController::nextEvent() const {
  uint64_t t = kNever;
  for (const auto& s : seeks_)
    if (s.active) t = std::min(t, s.nextAt);
  if (phase_ == Phase::Execution) {
    if (ex_.state == State::HeadLoad || ex_.state == State::ImpliedSeek)
      t = std::min(t, ex_.timerAt);
    else if (ex_.surface && !ex_.stalled)
      t = std::min(t, ex_.byteEndAt);
  }
  return t;
}

void FloppyController::run(uint64_t now) {
  for (;;) {
    // Powered down, the controller's clock stands still.
    if (powerDown_) break;
    uint64_t seekAt = kNever;
    int seekUnit = -1;
    for (int u = 0; u < 4; ++u)
      if (seeks_[size_t(u)].active && seeks_[size_t(u)].nextAt < seekAt) {
        seekAt = seeks_[size_t(u)].nextAt;
        seekUnit = u;
      }
    const uint64_t limit = std::min(now, seekAt);
    // Bytes under the head up to the next seek event or now.
    if (phase_ == Phase::Execution && ex_.surface && !ex_.stalled && ex_.byteEndAt <= limit) {
      while (phase_ == Phase::Execution && ex_.surface && !ex_.stalled && ex_.byteEndAt <= limit) {
        skipQuietBytes(limit);
        if (ex_.byteEndAt <= limit) processByte();
      }
      continue;
    }
    if (phase_ == Phase::Execution && ex_.state == State::ImpliedSeek && ex_.timerAt <= limit) {
      eventAt_ = ex_.timerAt;
      impliedSeekStep();
      continue;
    }
    if (phase_ == Phase::Execution && ex_.state == State::HeadLoad && ex_.timerAt <= limit) {
      eventAt_ = ex_.timerAt;
      ex_.state = ex_.afterWait;
      resync(ex_.timerAt);
      if (ex_.state == State::FindId) beginSearch();
      continue;
    }
    if (seekUnit >= 0 && seekAt <= now) {
      eventAt_ = seekAt;
      runSeek(seekUnit);
      continue;
    }
    break;
  }
  updateNext();
}

void FloppyController::driveChanged(int unit) {
  eventAt_ = clock_.now();
  if (phase_ == Phase::Execution && ex_.surface && ex_.unit == unit) resync(eventAt_);
  updateNext();
}

}  // namespace quorvik::machine
