#include "machine/FloppyController.h"

#include <algorithm>

#include "chips/Fdc765.h"

#include "machine/Dma8237.h"
#include "machine/FloppyDrive.h"
#include "media/Crc16.h"
#include "media/TrackBuilder.h"
#include "media/TrackScan.h"

namespace quorvik::machine {

namespace {

using namespace fdc765;

struct CommandShape {
  uint8_t length;   // bytes including the first
  uint8_t allowed;  // of MT, MF, SK
};

// Length and option bits of each command; length 0: invalid.
CommandShape shapeOf(uint8_t op) {
  switch (op) {
    case kReadTrack:
      return {9, kMT | kMF | kSK};  // MT and SK mean nothing here
    case kSpecify:
      return {3, 0};
    case kSenseDrive:
      return {2, 0};
    case kWriteData:
      return {9, kMT | kMF};
    case kReadData:
      return {9, kMT | kMF | kSK};
    case kRecalibrate:
      return {2, 0};
    case kSenseInterrupt:
      return {1, 0};
    case kWriteDeleted:
      return {9, kMT | kMF};
    case kReadId:
      return {2, kMF};
    case kReadDeleted:
      return {9, kMT | kMF | kSK};
    case kFormat:
      return {6, kMF};
    case kSeek:
      return {3, kMT | kMF};  // RELATIVE SEEK: bit 7, and the direction in bit 6
    case kVersion:
      return {1, 0};
    case kDumpreg:
      return {1, 0};
    case kPerpendicular:
      return {2, 0};
    case kConfigure:
      return {4, 0};
    case kLock:
      return {1, kMT};  // bit 7 is the LOCK bit
    case kVerify:
      return {9, kMT | kMF | kSK};
    case kScanEqual:
    case kScanLowOrEqual:
    case kScanHighOrEqual:
      return {9, kMT | kMF | kSK};
    default:
      return {0, 0};
  }
}

bool isWrite(uint8_t op) { return op == kWriteData || op == kWriteDeleted; }

bool isScan(uint8_t op) {
  return op == kScanEqual || op == kScanLowOrEqual || op == kScanHighOrEqual;
}

// The transfers whose C byte names a cylinder the head must be on.
bool takesCylinder(uint8_t op) {
  return op == kReadData || op == kReadDeleted || op == kReadTrack || isWrite(op) ||
         op == kVerify || isScan(op);
}

uint32_t sectorLength(uint8_t n) { return 128u << (n > 8 ? 8 : n); }

}  // namespace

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

// ---------------------------------------------------------------------------
// The surface

// Finds where on the track the head is at time t. A drive that does not turn
// (no diskette, motor off, no drive) stops the command where it is.
void FloppyController::resync(uint64_t t) {
  ex_.surface = true;
  FloppyDrive* d = execDrive();
  if (!d || !d->spinning()) {
    ex_.stalled = true;
    ex_.track = nullptr;
    ex_.syncRun = 0;
    return;
  }
  ex_.stalled = false;
  d->selectHead(ex_.head);
  ex_.track = d->trackForUpdate();
  const media::Track* tr = ex_.track;
  const bool formatted = tr && tr->formatted();
  if (formatted) {
    ex_.size = uint32_t(tr->size());
    // A track turned faster or slower than it was written at is read at a
    // rate scaled alike (a 250 kbit/s 300 RPM track reads at 300 kbit/s in a
    // 360 RPM drive).
    uint64_t eff = uint64_t(tr->rateKbps) * d->rpm() / (tr->rpm ? tr->rpm : d->rpm());
    uint64_t want = uint64_t(dataRateKbps());
    ex_.readable =
        eff * 100 >= want * 97 && eff * 100 <= want * 103 && tr->modulation == modulation();
  } else {
    ex_.size = media::Track::nominalLength(uint16_t(dataRateKbps()), modulation(), d->rpm());
    ex_.readable = false;
  }
  if (ex_.size == 0) ex_.size = 1;
  ex_.motorStart = d->motorStartNs();
  ex_.startAngle = d->startAngleNs();
  ex_.revolution = d->revolutionNs();
  const uint64_t elapsed = (t >= ex_.motorStart ? t - ex_.motorStart : 0) + ex_.startAngle;
  const uint64_t turns = elapsed / ex_.revolution;
  const uint64_t into = elapsed % ex_.revolution;
  const uint64_t idx = (into * ex_.size + ex_.revolution - 1) / ex_.revolution;
  ex_.byte = turns * ex_.size + idx;
  ex_.byteEndAt = byteStart(ex_.byte + 1);
  ex_.syncRun = 0;
}

// A mark as the data separator finds it: in MFM three A1 with a missing
// clock and the byte after them, in FM one byte written with a mark clock.
// Returns the mark byte, or -1.
int FloppyController::markAfter(uint8_t value, uint8_t flags) {
  if (flags & media::kNoFlux) {
    ex_.syncRun = 0;
    return -1;
  }
  if (ex_.mf) {
    if ((flags & media::kMark) && value == kMfmSync) {
      if (ex_.syncRun < 3) ++ex_.syncRun;
      return -1;
    }
    bool after = ex_.syncRun >= 3 && !(flags & media::kMark);
    ex_.syncRun = 0;
    return after ? value : -1;
  }
  return (flags & media::kMark) ? value : -1;
}

void FloppyController::beginSearch() {
  ex_.state = State::FindId;
  ex_.indexes = 0;
  ex_.idSeen = false;
  ex_.wrongCylinder = false;
  ex_.badCylinder = false;
  ex_.syncRun = 0;
}

bool FloppyController::onIndex() {
  switch (ex_.state) {
    case State::WaitIndex:
      if (ex_.op == kFormat) {
        startFormat();
        return true;
      } else {
        beginSearch();
        ex_.indexes = 1;  // this index starts the count for MA
      }
      break;
    case State::FindId:
      ++ex_.indexes;
      if (ex_.op == kReadTrack) {
        if (ex_.indexes >= 2 && ex_.sectors == 0 && !ex_.idSeen)
          finish(kIcAbnormal, uint8_t(ex_.st1 | kMA), ex_.st2, ex_.c, ex_.h, ex_.r, ex_.n);
      } else if (ex_.indexes >= 2) {
        if (ex_.op == kReadId || !ex_.idSeen)
          finish(kIcAbnormal, uint8_t(ex_.st1 | kMA), ex_.st2, ex_.c, ex_.h, ex_.r, ex_.n);
        else
          finish(kIcAbnormal, uint8_t(ex_.st1 | kND),
                 uint8_t(ex_.st2 | (ex_.wrongCylinder ? kWC : 0) | (ex_.badCylinder ? kBC : 0)),
                 ex_.c, ex_.h, ex_.r, ex_.n);
      }
      break;
    default:
      break;
  }
  return phase_ != Phase::Execution || !ex_.surface;
}

void FloppyController::skipQuietBytes(uint64_t limit) {
  const bool waiting = ex_.state == State::WaitIndex;
  if (!waiting && !(ex_.state == State::FindId && ex_.syncRun == 0)) return;
  // A few bytes (under 0.1 ms of them) go quicker one by one: a busy
  // program looks every few microseconds.
  if (limit - ex_.byteEndAt < 100'000) return;
  const uint64_t p = ex_.byte % ex_.size;
  if (p == 0) return;  // the index
  // Bytes that have passed by `limit`: byte b has passed when byteStart(b + 1)
  // is not after it (bytes count from the index before the motor started).
  if (limit < ex_.motorStart) return;
  const uint64_t elapsed = limit - ex_.motorStart + ex_.startAngle;
  const uint64_t into = elapsed % ex_.revolution;
  const uint64_t started = elapsed / ex_.revolution * ex_.size +
                           std::min<uint64_t>(ex_.size - 1, ((into + 1) * ex_.size - 1) / ex_.revolution);
  // Up to the end of this revolution, then up to the first mark: without a
  // mark, a byte in the search leaves the separator as it is (no A1 seen).
  uint64_t end = std::min<uint64_t>(ex_.size, p + (started > ex_.byte ? started - ex_.byte : 0));
  if (!waiting && ex_.readable) {
    const media::Track* tr = ex_.track;
    const uint64_t stored = std::min<uint64_t>(end, tr->flags.size());
    for (uint64_t i = p; i < stored; ++i)
      if (tr->flags[i] & media::kMark) {
        end = i;
        break;
      }
  }
  if (end <= p) return;
  ex_.byte += end - p;
  eventAt_ = byteStart(ex_.byte);
  ex_.byteEndAt = byteStart(ex_.byte + 1);
}

void FloppyController::processByte() {
  const uint32_t p = uint32_t(ex_.byte % ex_.size);
  media::Track* tr = ex_.track;
  uint8_t v = 0, f = media::kNoFlux;
  if (ex_.readable && p < tr->bytes.size()) {
    v = tr->bytes[p];
    f = tr->flags[p];
    if (f & (media::kWeak | media::kNoFlux)) {
      // No reliable flux: the data separator makes bytes of noise (from the
      // machine's seeded random source), no marks, and the field it falls
      // in fails its CRC.
      v = uint8_t(random_->next() >> 56);
      f = media::kNoFlux;
      ex_.noisy = true;
    }
  }
  // This byte has passed now; the next one is on its way.
  eventAt_ = ex_.byteEndAt;
  ++ex_.byte;
  ex_.byteEndAt = byteStart(ex_.byte + 1);

  if (p == 0 && onIndex()) return;

  switch (ex_.state) {
    case State::FindId:
      if (markAfter(v, f) == kIdMark) openIdField();
      break;
    case State::IdField:
      idFieldByte(v);
      break;
    case State::FindData:
      findDataByte(markAfter(v, f));
      break;
    case State::Data:
      dataFieldByte(v);
      break;
    case State::WriteGap:
      if (--ex_.window <= 0) {
        ex_.state = State::WriteField;
        ex_.pos = 0;
      }
      break;
    case State::WriteField:
      writeFieldByte(p);
      break;
    case State::Format:
      formatByte(p);
      break;
    default:
      break;
  }
}

// --- Reading fields: the CRC runs over the mark and the field's bytes and is
// compared with the two bytes that follow them.

void FloppyController::openIdField() {
  ex_.state = State::IdField;
  ex_.idPos = 0;
  ex_.crc = media::markPrefixCrc(modulation(), kIdMark);
  ex_.noisy = false;
}

bool FloppyController::crcMatches(uint8_t high, uint8_t low) const {
  return ex_.crc == uint16_t(high << 8 | low) && !ex_.noisy;
}

void FloppyController::idFieldByte(uint8_t v) {
  ex_.id[ex_.idPos] = v;
  if (ex_.idPos < 4) ex_.crc = media::crc16Update(ex_.crc, v);
  if (++ex_.idPos == 6) onIdField();
}

// After a matching ID: the data mark, or the sign that there is none (another
// ID mark, or the window for the data mark has passed).
void FloppyController::findDataByte(int mark) {
  if (mark == kDataMark || mark == kDeletedDataMark) {
    openDataField(uint8_t(mark));
    return;
  }
  if (mark != kIdMark && --ex_.window > 0) return;
  if (ex_.op != kReadTrack) {
    finish(kIcAbnormal, uint8_t(ex_.st1 | kMA), uint8_t(ex_.st2 | kMD), ex_.c, ex_.h, ex_.r, ex_.n);
    return;
  }
  // READ TRACK notes the missing field and goes on with the next ID.
  ex_.st1 |= kMA;
  ex_.st2 |= kMD;
  if (!readTrackSectorPassed()) return;
  ex_.state = State::FindId;
  if (mark == kIdMark) openIdField();
}

void FloppyController::openDataField(uint8_t mark) {
  ex_.deleted = mark == kDeletedDataMark;
  ex_.crc = media::markPrefixCrc(modulation(), mark);
  ex_.noisy = false;
  ex_.state = State::Data;
  ex_.pos = 0;
  if (ex_.op == kReadTrack) {
    ex_.controlMark = false;
    ex_.skipping = false;
    return;
  }
  const bool wantDeleted = ex_.op == kReadDeleted;
  ex_.controlMark = ex_.deleted != wantDeleted;
  ex_.skipping = ex_.controlMark && ex_.sk;
  if (ex_.controlMark) ex_.st2 |= kCM;
  if (isScan(ex_.op)) {
    ex_.scanEqual = ex_.scanMet = true;
    // Without the FIFO the first byte to compare is asked for now, one byte
    // time ahead of the first data byte.
    if (!ex_.skipping && !ex_.fifoOn && !ex_.tc) askHost();
  }
}

// The byte the host gives a scan to compare with the diskette's next one.
bool FloppyController::scanHostByte(uint8_t& byte) {
  if (ex_.fifoOn) return fifoTake(byte);
  ex_.asked = false;
  if (!takeFromHost(byte)) return false;
  if (ex_.pos + 1 < ex_.transferLength && !ex_.tc) askHost();
  return true;
}

// One byte of a scan: 0xFF on either side matches anything; otherwise the
// diskette's byte must equal, not exceed (LOW OR EQUAL) or not fall short of
// (HIGH OR EQUAL) the host's, every byte of the sector.
void FloppyController::scanByte(uint8_t disk) {
  uint8_t host = 0;
  // After the terminal count no more bytes come: the rest of the sector is
  // not compared (bytes already in the FIFO still are).
  const bool more = ex_.fifoOn ? (ex_.fifoCount > 0 || !ex_.tc) : ex_.asked;
  if (!more) return;
  if (!scanHostByte(host)) return;
  if (disk == 0xFF || host == 0xFF || disk == host) return;
  ex_.scanEqual = false;
  switch (ex_.op) {
    case kScanLowOrEqual:
      if (disk > host) ex_.scanMet = false;
      break;
    case kScanHighOrEqual:
      if (disk < host) ex_.scanMet = false;
      break;
    default:
      ex_.scanMet = false;
      break;
  }
}

// One byte of a data field being read: a data byte for the host (or skipped),
// or one of the two CRC bytes.
void FloppyController::dataFieldByte(uint8_t v) {
  if (ex_.pos < ex_.length) {
    ex_.crc = media::crc16Update(ex_.crc, v);
    if (isScan(ex_.op)) {
      if (!ex_.skipping && ex_.pos < ex_.transferLength) {
        scanByte(v);
        if (phase_ != Phase::Execution) return;
      }
    } else if (ex_.op != kVerify && !ex_.skipping && !ex_.tc && ex_.pos < ex_.transferLength) {
      if (!offerToHost(v)) return;
    } else if (!settlePending()) {
      return;
    }
    ++ex_.pos;
    return;
  }
  if (!settlePending()) return;
  ex_.id[4 + (ex_.pos - ex_.length)] = v;
  if (++ex_.pos < ex_.length + 2) return;
  // A read's FIFO must be empty between fields; a scan's holds what the host
  // gave ahead for the next sector.
  if (ex_.fifoOn && !ex_.fifoOut && !fifoSettled()) return;
  const bool crcOk = crcMatches(ex_.id[4], ex_.id[5]);
  if (ex_.op == kReadTrack) {
    if (!crcOk) {
      ex_.st1 |= kDE;
      ex_.st2 |= kDD;
    }
    if (readTrackSectorPassed()) ex_.state = State::FindId;
    return;
  }
  if (!crcOk) {
    finish(kIcAbnormal, uint8_t(ex_.st1 | kDE), uint8_t(ex_.st2 | kDD), ex_.c, ex_.h, ex_.r, ex_.n);
    return;
  }
  sectorDone();
}

// READ TRACK counts a sector (its data field read, or missing); false when
// that ended the command: at EOT (EN unless the terminal count came), or on
// terminal count.
bool FloppyController::readTrackSectorPassed() {
  ++ex_.sectors;
  ++ex_.r;
  if (!ex_.tc && ex_.sectors < ex_.eot) return true;
  uint8_t st1 = ex_.st1, st2 = ex_.st2;
  if (!ex_.tc) st1 |= kEN;
  const bool bad = st1 || (st2 & (kDD | kMD));
  finish(bad ? kIcAbnormal : kIcNormal, st1, st2, ex_.c, ex_.h, ex_.r, ex_.n);
  return false;
}

// --- Writing

// WRITE DATA after gap 2: sync, mark, the host's bytes and the CRC.
void FloppyController::writeFieldByte(uint32_t p) {
  const uint32_t hl = ex_.headerLength;
  if (ex_.pos < hl) {
    writeByte(p, ex_.header[ex_.pos], ex_.headerFlags[ex_.pos]);
    if (ex_.pos == hl - 1 && ex_.transferLength > 0 && !ex_.fifoOn) askHost();
  } else if (ex_.pos < hl + ex_.length) {
    const uint32_t i = ex_.pos - hl;
    // Bytes after the terminal count are written as zeros.
    uint8_t b = 0;
    if (ex_.fifoOn) {
      if (i < ex_.transferLength && !fifoTake(b)) return;
    } else if (ex_.asked) {
      ex_.asked = false;
      if (!takeFromHost(b)) return;
      if (i + 1 < ex_.transferLength && !ex_.tc) askHost();
    }
    ex_.crc = media::crc16Update(ex_.crc, b);
    writeByte(p, b, 0);
  } else {
    const uint32_t k = ex_.pos - hl - ex_.length;
    writeByte(p, k == 0 ? uint8_t(ex_.crc >> 8) : uint8_t(ex_.crc), 0);
    if (k == 1) {
      ++ex_.pos;
      sectorDone();
      return;
    }
  }
  ++ex_.pos;
}

// FORMAT: the layout's byte at p, or one of an ID's four bytes from the host,
// or the ID's CRC computed from them. (A head stepped while formatting lands
// on a track of another length: past the layout there is only gap.)
void FloppyController::formatByte(uint32_t p) {
  const bool inLayout = p < ex_.layout.bytes.size();
  uint8_t b = inLayout ? ex_.layout.bytes[p] : media::layoutGaps(modulation()).gapByte;
  const uint8_t fl = inLayout ? ex_.layout.flags[p] : 0;
  const int k = ex_.idNext;
  if (k < ex_.idCount) {
    const uint32_t at = ex_.idAt[size_t(k)];  // the FE byte
    if (p == at) {
      if (!ex_.fifoOn) askHost();
    } else if (p > at && p <= at + 4) {
      // Each ID byte from the FIFO (refilled at its threshold) or, without
      // it, asked one byte time ahead.
      if (ex_.fifoOn) {
        if (!fifoTake(b)) return;
      } else {
        if (!takeFromHost(b)) return;
        if (p < at + 4) askHost();
      }
      ex_.lastId[p - at - 1] = b;
      if (p == at + 4) {
        uint16_t crc = media::markPrefixCrc(modulation(), kIdMark);
        for (uint8_t x : ex_.lastId) crc = media::crc16Update(crc, x);
        ex_.crc = crc;
      }
    } else if (p == at + 5) {
      b = uint8_t(ex_.crc >> 8);
    } else if (p == at + 6) {
      b = uint8_t(ex_.crc);
      ++ex_.idNext;
    }
  }
  writeByte(p, b, fl);
  // The index that ends the revolution ends the command.
  if (p + 1 == ex_.size)
    finish(kIcNormal, 0, 0, ex_.lastId[0], ex_.lastId[1], ex_.lastId[2], ex_.lastId[3]);
}

void FloppyController::onIdField() {
  const uint8_t* id = ex_.id;
  const bool crcOk = crcMatches(id[4], id[5]);
  if (ex_.op == kReadId) {
    if (crcOk) {
      finish(kIcNormal, 0, 0, id[0], id[1], id[2], id[3]);
      return;
    }
    ex_.state = State::FindId;
    return;
  }
  ex_.idSeen = true;
  if (ex_.op == kReadTrack) {
    if (!crcOk) ex_.st1 |= kDE;
    if (id[0] != ex_.c || id[1] != ex_.h || id[2] != ex_.r || id[3] != ex_.n) ex_.st1 |= kND;
  } else {
    const bool match = id[0] == ex_.c && id[1] == ex_.h && id[2] == ex_.r && id[3] == ex_.n;
    if (!match) {
      if (crcOk && id[0] != ex_.c && id[1] == ex_.h && id[2] == ex_.r && id[3] == ex_.n) {
        ex_.wrongCylinder = true;
        if (id[0] == 0xFF) ex_.badCylinder = true;
      }
      ex_.state = State::FindId;
      return;
    }
    if (!crcOk) {
      finish(kIcAbnormal, uint8_t(ex_.st1 | kDE), ex_.st2, ex_.c, ex_.h, ex_.r, ex_.n);
      return;
    }
  }
  // Lengths: 128 << N, or DTL bytes of a 128-byte field when N is 0 (a scan's
  // last byte is STP and VERIFY's with EC a count, not DTL).
  ex_.length = sectorLength(ex_.n);
  const bool dtlGiven = !isScan(ex_.op) && !(ex_.op == kVerify && ex_.ec);
  ex_.transferLength =
      ex_.n || !dtlGiven ? ex_.length : (ex_.dtl && ex_.dtl < 128 ? ex_.dtl : 128);
  if (isWrite(ex_.op)) {
    // Gap 2 stays; the controller writes sync, mark, data and CRC after it.
    // For a perpendicular drive the write gate opens 3 bytes into gap 2, and
    // the rest of gap 2 (19 bytes at 500 kbit/s, 38 at 1 Mbit/s) is written
    // before the sync, to let the pre-erase head catch up.
    const media::LayoutGaps g = media::layoutGaps(modulation());
    const uint32_t gapWritten = perpendicularGapWritten();
    ex_.state = State::WriteGap;
    ex_.window = int(gapWritten ? 3 : g.gap2);
    const uint8_t mark = ex_.op == kWriteDeleted ? kDeletedDataMark : kDataMark;
    uint32_t n = 0;
    for (uint32_t i = 0; i < gapWritten; ++i) {
      ex_.header[n] = g.gapByte;
      ex_.headerFlags[n++] = 0;
    }
    for (uint32_t i = 0; i < g.sync; ++i) {
      ex_.header[n] = 0x00;
      ex_.headerFlags[n++] = 0;
    }
    if (ex_.mf) {
      for (int i = 0; i < 3; ++i) {
        ex_.header[n] = kMfmSync;
        ex_.headerFlags[n++] = media::kMark;
      }
      ex_.header[n] = mark;
      ex_.headerFlags[n++] = 0;
    } else {
      ex_.header[n] = mark;
      ex_.headerFlags[n++] = media::kMark;
    }
    ex_.headerLength = n;
    ex_.crc = media::markPrefixCrc(modulation(), mark);
    return;
  }
  ex_.state = State::FindData;
  ex_.window = int(ex_.mf ? media::kDataMarkWindowMfm : media::kDataMarkWindowFm);
  // In 1 Mbit/s perpendicular mode the data separator waits out the longer gap 2.
  if (perpendicularMode() == 2) ex_.window += int(kPerpendicularGap2 - media::layoutGaps(modulation()).gap2);
  ex_.syncRun = 0;
}

// The result ID after a normal end: the next sector, or at the end of the
// track the next cylinder (or the other side with MT on side 0).
void FloppyController::nextId(uint8_t& c, uint8_t& h, uint8_t& r) const {
  c = ex_.c;
  h = ex_.h;
  r = ex_.r;
  if (r != ex_.eot) {
    r = uint8_t(r + (isScan(ex_.op) ? ex_.stp : 1));
    return;
  }
  r = 1;
  if (ex_.mt) {
    h ^= 1;
    if (ex_.head == 1) c = uint8_t(c + 1);
  } else {
    c = uint8_t(c + 1);
  }
}

void FloppyController::sectorDone() {
  if (isScan(ex_.op) && scanSectorDone()) return;
  // A mark of the other kind met without SK ends the command after that sector.
  if (ex_.controlMark && !ex_.skipping) {
    finish(kIcNormal, ex_.st1, ex_.st2, ex_.c, ex_.h, ex_.r, ex_.n);
    return;
  }
  uint8_t c, h, r;
  nextId(c, h, r);
  // VERIFY with EC: the count's end is the terminal count it cannot get
  // from the DMA.
  if (ex_.op == kVerify && ex_.ec && --ex_.toVerify == 0) ex_.tc = true;
  if (ex_.tc) {
    finish(kIcNormal, ex_.st1, ex_.st2, c, h, r, ex_.n);
    return;
  }
  if (ex_.r == ex_.eot) {
    if (ex_.mt && ex_.head == 0) {
      ex_.head = 1;
      ex_.h ^= 1;
      ex_.r = 1;
      resync(eventAt_);
      beginSearch();
      return;
    }
    // VERIFY without EC is meant to end at EOT: a normal end. Anything else
    // (a read or write, a count that runs past the track) is end of cylinder.
    if (ex_.op == kVerify && !ex_.ec)
      finish(kIcNormal, ex_.st1, ex_.st2, c, h, r, ex_.n);
    else if (isScan(ex_.op))
      finish(kIcNormal, ex_.st1, uint8_t(ex_.st2 | kSN), c, h, r, ex_.n);
    else
      finish(kIcAbnormal, uint8_t(ex_.st1 | kEN), ex_.st2, c, h, r, ex_.n);
    return;
  }
  ex_.r = uint8_t(ex_.r + (isScan(ex_.op) ? ex_.stp : 1));
  beginSearch();
}

// A scanned sector has passed: a sector that met the condition ends the
// command (SH when every byte was equal); so does the terminal count, and a
// mark of the other kind without SK, which counts as the last sector of the
// cylinder (SN: not met).
bool FloppyController::scanSectorDone() {
  uint8_t c, h, r;
  nextId(c, h, r);
  if (!ex_.skipping && ex_.scanMet) {
    finish(kIcNormal, ex_.st1, uint8_t(ex_.st2 | (ex_.scanEqual ? kSH : 0)), c, h, r, ex_.n);
    return true;
  }
  if (ex_.tc || (ex_.controlMark && !ex_.skipping)) {
    finish(kIcNormal, ex_.st1, uint8_t(ex_.st2 | kSN), c, h, r, ex_.n);
    return true;
  }
  return false;
}

void FloppyController::writeByte(uint32_t p, uint8_t value, uint8_t flags) {
  media::Track* tr = ex_.track;
  if (!tr || p >= tr->bytes.size()) return;
  // Once per command, and again after anything saved the diskette in the
  // middle of it: what follows is a change the file does not hold yet.
  FloppyDrive* d = execDrive();
  const uint64_t saves = d ? d->saves() : 0;
  if (!ex_.modified || saves != ex_.savesAtTouch) {
    tr->touch();
    ex_.modified = true;
    ex_.savesAtTouch = saves;
    if (d) d->markChanged();
  }
  tr->bytes[p] = value;
  tr->flags[p] = flags;
}

// FORMAT starts at the index: the new track takes the controller's rate and
// modulation and the drive's speed, and is written byte by byte from here.
void FloppyController::startFormat() {
  FloppyDrive* d = execDrive();
  media::Track* tr = d ? d->writableTrack() : nullptr;
  if (!tr) return;
  media::TrackFormat tf;
  tf.rateKbps = uint16_t(dataRateKbps());
  tf.modulation = modulation();
  tf.rpm = d->rpm();
  tf.n = ex_.n;
  tf.gap3 = ex_.gpl;
  tf.filler = ex_.dtl;
  // A 1 Mbit/s perpendicular drive gets the longer gap 2.
  if (perpendicularMode() == 2) tf.gap2 = kPerpendicularGap2;
  tf.ids.assign(ex_.eot, media::SectorId{0, 0, 0, 0});
  ex_.layout = media::buildTrack(tf);
  const uint32_t size = uint32_t(ex_.layout.bytes.size());
  // Where each ID's FE byte lies, by the layout's arithmetic.
  const media::LayoutGaps g = media::layoutGaps(tf.modulation);
  const uint32_t markLength = ex_.mf ? 4 : 1;
  const uint32_t first = g.gap4a + g.sync + markLength + g.gap1;
  const uint32_t gap2 = tf.gap2 ? tf.gap2 : g.gap2;
  const uint32_t per = g.sync + markLength + 4 + 2 + gap2 + g.sync + markLength +
                       sectorLength(ex_.n) + 2 + ex_.gpl;
  ex_.idCount = 0;
  for (int s = 0; s < ex_.eot; ++s) {
    uint64_t at = uint64_t(first) + uint64_t(s) * per + g.sync + markLength - 1;
    if (at >= size) break;
    ex_.idAt[size_t(ex_.idCount++)] = uint32_t(at);
  }
  ex_.idNext = 0;
  ex_.lastId[3] = ex_.n;
  // What the old track held stays where the new one is not yet written when
  // it turns at the same rate; otherwise it cannot be read back anyway.
  const bool keep = tr->formatted() && tr->size() == size && tr->rateKbps == tf.rateKbps &&
                    tr->modulation == tf.modulation && tr->rpm == tf.rpm;
  tr->touch();
  ex_.savesAtTouch = d->saves();
  if (!keep) {
    *tr = media::Track::unformatted(tf.rateKbps, tf.modulation, tf.rpm);
    tr->bytes.assign(size, 0);
    tr->flags.assign(size, media::kNoFlux);
  }
  ex_.modified = true;
  d->markChanged();
  ex_.state = State::Format;
  // The index passed at the start of the byte just seen; the byte count
  // restarts there for the new length.
  resync(byteStart(ex_.byte - 1));
}

// ---------------------------------------------------------------------------
// Host transfers: a byte waits in the data register for one byte time; if the
// DMA (or the program, in non-DMA mode) has not taken it when the next one
// comes, the transfer ends with an overrun.

// Whether the DMA channel can take a cycle now; while the controller's DMA
// gate is shut or the channel is not served, the request is raised and waits.
bool FloppyController::dmaReady() {
  if ((dor_ & kDorDmaGate) && dma_.serves(kDmaChannel)) return true;
  dma_.setRequest(kDmaChannel, true);
  return false;
}

bool FloppyController::serveByDma() {
  if (!ex_.pending) return true;
  if (nonDma_) return false;
  if (!dmaReady()) return false;
  Dma8237::Cycle cy = dma_.transfer(kDmaChannel, ex_.pendingByte);
  if (!ex_.toHost) ex_.received = cy.byte;
  ex_.pending = false;
  if (cy.terminalCount) ex_.tc = true;
  return true;
}

bool FloppyController::settlePending() {
  if (ex_.fifoOn) {
    drainFifo();
    return true;
  }
  if (!ex_.pending || serveByDma()) return true;
  overrun();
  return false;
}

// --- The FIFO (CONFIGURE EFIFO 0), for data read from the diskette. Bytes
// gather in its 16 places; service is asked for (a DMA request, or RQM and the
// interrupt in non-DMA mode) once it holds 16 minus the threshold, or the last
// byte of the transfer, and the host empties it. A byte that finds it full is
// an overrun.

bool FloppyController::fifoPush(uint8_t byte, bool last) {
  drainFifo();
  if (ex_.fifoCount == kFifoSize) {
    overrun();
    return false;
  }
  ex_.fifo[(ex_.fifoHead + ex_.fifoCount) % kFifoSize] = byte;
  ++ex_.fifoCount;
  if (ex_.fifoCount >= ex_.fifoTrigger || last) ex_.fifoRequest = true;
  drainFifo();
  return true;
}

uint8_t FloppyController::fifoPop() {
  const uint8_t b = ex_.fifo[ex_.fifoHead];
  ex_.fifoHead = uint8_t((ex_.fifoHead + 1) % kFifoSize);
  if (--ex_.fifoCount == 0) ex_.fifoRequest = false;
  return b;
}

void FloppyController::drainFifo() {
  if (ex_.fifoOut || !ex_.fifoRequest || ex_.fifoCount == 0) return;
  if (nonDma_) {
    setInterrupt(true);
    return;
  }
  if (!dmaReady()) return;
  while (ex_.fifoCount > 0) {
    Dma8237::Cycle cy = dma_.transfer(kDmaChannel, fifoPop());
    if (cy.terminalCount) {
      // No more data wanted: what is left in the FIFO is dropped.
      ex_.tc = true;
      ex_.fifoCount = 0;
      ex_.fifoRequest = false;
    }
  }
  dma_.setRequest(kDmaChannel, false);
}

// --- The FIFO for data written to the diskette: filled when the execution
// phase starts, asked to fill again when it holds no more than the threshold,
// until the terminal count; the write takes one byte from it per byte time,
// and finding it empty before the terminal count is an underrun (OR).

void FloppyController::fifoFill() {
  if (ex_.tc || ex_.fifoCount == kFifoSize) {
    ex_.fifoRequest = false;
    return;
  }
  ex_.fifoRequest = true;
  if (nonDma_) {
    setInterrupt(true);
    return;
  }
  if (!dmaReady()) return;
  while (ex_.fifoCount < kFifoSize && !ex_.tc) {
    Dma8237::Cycle cy = dma_.transfer(kDmaChannel, 0);
    ex_.fifo[(ex_.fifoHead + ex_.fifoCount) % kFifoSize] = cy.byte;
    ++ex_.fifoCount;
    if (cy.terminalCount) ex_.tc = true;
  }
  ex_.fifoRequest = false;
  dma_.setRequest(kDmaChannel, false);
}

bool FloppyController::fifoTake(uint8_t& byte) {
  if (ex_.fifoCount == 0) {
    fifoFill();  // a request the DMA could not serve before may be served now
    if (ex_.fifoCount == 0) {
      if (ex_.tc) {
        byte = 0;
        return true;
      }
      overrun();
      return false;
    }
  }
  byte = ex_.fifo[ex_.fifoHead];
  ex_.fifoHead = uint8_t((ex_.fifoHead + 1) % kFifoSize);
  --ex_.fifoCount;
  if (ex_.fifoCount <= ex_.fifoThreshold || ex_.fifoRequest) fifoFill();
  return true;
}

// Between fields the FIFO must have been emptied: data still in it when the
// field is over were not taken in time.
bool FloppyController::fifoSettled() {
  drainFifo();
  if (ex_.fifoCount == 0) return true;
  overrun();
  return false;
}

bool FloppyController::offerToHost(uint8_t byte) {
  if (ex_.fifoOn) return fifoPush(byte, ex_.pos + 1 >= ex_.transferLength);
  if (!settlePending()) return false;
  ex_.pending = true;
  ex_.toHost = true;
  ex_.pendingByte = byte;
  if (nonDma_)
    setInterrupt(true);
  else
    serveByDma();
  return true;
}

void FloppyController::askHost() {
  ex_.asked = true;
  ex_.pending = true;
  ex_.toHost = false;
  ex_.pendingByte = 0;
  if (nonDma_)
    setInterrupt(true);
  else
    serveByDma();
}

bool FloppyController::takeFromHost(uint8_t& byte) {
  if (!settlePending()) return false;
  byte = ex_.received;
  return true;
}

void FloppyController::overrun() {
  finish(kIcAbnormal, uint8_t(ex_.st1 | kOR), ex_.st2, ex_.c, ex_.h, ex_.r, ex_.n);
}

}  // namespace quorvik::machine
