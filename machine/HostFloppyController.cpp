#include "machine/HostFloppyController.h"

#include <algorithm>
#include <chrono>

#include "chips/Fdc765.h"
#include "machine/Clock.h"
#include "machine/Dma8237.h"
#include "machine/HostFdcGuard.h"

namespace quorvik::machine {

namespace {

constexpr uint8_t kMsrRqm = 0x80, kMsrDio = 0x40, kMsrNonDma = 0x20, kMsrBusy = 0x10;
constexpr uint8_t kIcAbnormal = 0x40;
constexpr uint8_t kEN = 0x80, kOR = 0x10;
constexpr uint8_t kCM = 0x40;

std::string hex(uint8_t b) {
  const char* d = "0123456789abcdef";
  return std::string("0x") + d[b >> 4] + d[b & 15];
}

uint64_t steadyNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

}  // namespace

HostFloppyController::HostFloppyController(std::unique_ptr<HostFdcLink> link, int emulatedUnit,
                                           int hostUnit, Dma8237& dma, Clock& clock,
                                           std::function<void()> raiseIrq)
    : link_(std::move(link)),
      emulatedUnit_(emulatedUnit & 1),
      unitXor_(uint8_t((emulatedUnit ^ hostUnit) & 1)),
      dma_(dma),
      clock_(clock),
      raiseIrq_(std::move(raiseIrq)) {
  if (link_) {
    servedUnits_ = link_->servedUnits();
    fifo_ = link_->controllerVersion() == fdc765::kVersion82077;
    for (const auto& n : link_->setupNotes()) notice(n);
  }
}

void HostFloppyController::attach(IoBus& bus) {
  bus.attach(0x3F2, this);
  bus.attach(0x3F4, 0x3F5, this);
  bus.attach(0x3F7, this);
}

std::vector<std::string> HostFloppyController::takeNotices() {
  std::vector<std::string> n;
  n.swap(notices_);
  return n;
}

uint8_t HostFloppyController::mainStatus() const {
  if (!link_) return 0x00;  // not ready, for ever
  switch (phase_) {
    case Phase::Reset:
      return 0x00;
    case Phase::Command:
      return uint8_t(kMsrRqm | (cmd_.empty() ? 0 : kMsrBusy));
    case Phase::Result:
      return uint8_t(kMsrRqm | kMsrDio | kMsrBusy);
    case Phase::NonDmaOut:
      return uint8_t(kMsrRqm | kMsrDio | kMsrNonDma | kMsrBusy);
    case Phase::NonDmaIn:
      return uint8_t(kMsrRqm | kMsrNonDma | kMsrBusy);
    case Phase::Stuck:
      return kMsrBusy;  // a DMA command that never ends, as with no diskette
  }
  return 0;
}

// The real controller sees the program's DOR with the units mapped and the
// DMA gate closed: the gate also holds DMA mode on some controllers, and the
// interrupt it lets through is of no use here (completion is polled).
// Only the drives the helper serves, as its guard would have it.
uint8_t HostFloppyController::hostDor(uint8_t value) const {
  uint8_t v = uint8_t(value & 0xF7);
  if (unitXor_) {
    uint8_t motors = uint8_t(v & 0xF0);
    motors = uint8_t((motors & 0xA0) >> 1 | (motors & 0x50) << 1);
    v = uint8_t(motors | (v & 0x0C) | ((v & 3) ^ 1));
  }
  return hostfdc::Guard(servedUnits_).dor(v);
}

std::string HostFloppyController::driveName() const {
  int unit = cmd_.size() > 1 ? (cmd_[1] & 3) : emulatedUnit_;
  return std::string("the host's drive ") + char('A' + (unit & 1)) + ":";
}

void HostFloppyController::spendRealTime(uint64_t startNs) { clock_.spend(steadyNs() - startNs); }

uint8_t HostFloppyController::portIn(uint16_t port) {
  if (!link_) {
    // A controller that is not ready, at once: the driver's handshake
    // fails without waiting on a helper that has gone.
    if (port == 0x3F4) return mainStatus();
    if (port == 0x3F2) return dor_;
    return 0xFF;
  }
  switch (port) {
    case 0x3F2:
      return dor_;
    case 0x3F4:
      return mainStatus();
    case 0x3F5:
      return readFifo();
    case 0x3F7: {
      // A drive that is not there has no disk-change line.
      if (!serves(dor_ & 3)) return 0x7F;
      auto v = link_->in(7);
      if (!v) {
        lost();
        return 0xFF;
      }
      return *v;
    }
    default:
      return 0xFF;
  }
}

void HostFloppyController::portOut(uint16_t port, uint8_t value) {
  if (!link_) return;
  const uint64_t start = steadyNs();
  switch (port) {
    case 0x3F2:
      writeDor(value);
      break;
    case 0x3F4:  // data-rate select; bit 7 resets
      if (!link_->out(4, value)) {
        lost();
        break;
      }
      rate_ = value & 3;
      if (value & 0x80) {
        phase_ = Phase::Reset;
        cmd_.clear();
        res_.clear();
        setInterrupt(false);
        writeDor(dor_);  // leaves the reset again when the DOR lets the controller run
      }
      break;
    case 0x3F5:
      writeFifo(value);
      break;
    case 0x3F7:
      rate_ = value & 3;
      if (!link_->out(7, value)) lost();
      break;
    default:
      break;
  }
  spendRealTime(start);
}

void HostFloppyController::writeDor(uint8_t value) {
  const uint8_t old = dor_;
  const bool wasReset = phase_ == Phase::Reset;
  dor_ = value;
  if (!link_->out(2, hostDor(value))) {
    lost();
    return;
  }
  if (!(value & 0x04)) {
    phase_ = Phase::Reset;
    cmd_.clear();
    res_.clear();
    setInterrupt(false);
  } else if (!(old & 0x04) || wasReset) {
    phase_ = Phase::Command;
    cmd_.clear();
    res_.clear();
    afterReset();
    if (!link_) return;
    // A reset may drop the non-DMA mode; the last SPECIFY goes again.
    if (!specify_.empty() && !sendCommand(specify_)) return;
    setInterrupt(true);  // the reset polls
  }
  updateIrqOutput();
}

void HostFloppyController::setInterrupt(bool on) {
  intLine_ = on;
  updateIrqOutput();
}

void HostFloppyController::updateIrqOutput() {
  bool out = intLine_ && (dor_ & 0x08);
  if (out && !irqOut_ && raiseIrq_) raiseIrq_();
  irqOut_ = out;
}

uint8_t HostFloppyController::readFifo() {
  if (phase_ == Phase::NonDmaOut) {
    uint8_t b = ndData_[ndPos_++];
    setInterrupt(false);
    if (ndPos_ == ndData_.size())
      present(ndResult_, true);
    else
      setInterrupt(true);  // the next byte is offered
    bus_ = b;
    return b;
  }
  if (phase_ == Phase::Result && resPos_ < res_.size()) {
    uint8_t b = res_[resPos_++];
    if (resPos_ == 1) setInterrupt(false);
    if (resPos_ == res_.size()) {
      phase_ = Phase::Command;
      res_.clear();
      resPos_ = 0;
    }
    bus_ = b;
    return b;
  }
  return bus_;
}

// How many bytes each command has and how it runs here. VERSION, DUMPREG,
// LOCK and anything the real controller may reject on its own go as one byte.
HostFloppyController::Shape HostFloppyController::shapeOf(uint8_t first) {
  switch (first & fdc765::kCommandMask) {
    case fdc765::kReadTrack:
      return {9, Kind::ReadTrack};
    case fdc765::kSpecify:
      return {3, Kind::Specify};
    case fdc765::kSenseDrive:
      return {2, Kind::SenseDrive};
    case fdc765::kWriteData:
    case fdc765::kReadData:
    case fdc765::kWriteDeleted:
    case fdc765::kReadDeleted:
      return {9, Kind::Transfer};
    case fdc765::kRecalibrate:
      return {2, Kind::Seek};
    case fdc765::kSenseInterrupt:
      return {1, Kind::SenseInt};
    case fdc765::kReadId:
      return {2, Kind::Exec};
    case fdc765::kFormat:
      return {6, Kind::Format};
    case fdc765::kSeek:
      return {3, Kind::Seek};
    case fdc765::kPerpendicular:
      return {2, Kind::Plain};
    case fdc765::kConfigure:
      return {4, Kind::Plain};
    case fdc765::kVerify:
      return {9, Kind::Exec};
    default:
      return {1, Kind::Plain};
  }
}

void HostFloppyController::writeFifo(uint8_t value) {
  if (phase_ == Phase::NonDmaIn) {
    ndData_.push_back(value);
    bus_ = value;
    setInterrupt(false);
    if (ndData_.size() < ndNeeded_) {
      setInterrupt(true);  // the next byte is asked for
      return;
    }
    const uint64_t start = steadyNs();
    finishNonDmaWrite();
    spendRealTime(start);
    return;
  }
  if (phase_ != Phase::Command) return;
  bus_ = value;
  if (cmd_.empty() && hostfdc::Guard::shapeOf(value).length == 0) {
    // Not a command the helper passes (nor one the 82077 knows): invalid.
    present({0x80}, false);
    return;
  }
  if (cmd_.empty()) {
    Shape shape = shapeOf(value);
    cmdNeeded_ = shape.length;
    kind_ = shape.kind;
  }
  cmd_.push_back(value);
  if (cmd_.size() < cmdNeeded_) return;
  runCommand();
  cmd_.clear();
}

void HostFloppyController::runCommand() {
  if (hostfdc::Guard::shapeOf(cmd_[0]).unitByte && !serves(cmd_[1] & 3) && answerUnserved()) return;
  switch (kind_) {
    case Kind::Specify: {
      // Non-DMA whatever the program asked: this device does the DMA.
      programNonDma_ = cmd_[2] & 1;
      std::vector<uint8_t> s{cmd_[0], cmd_[1], uint8_t(cmd_[2] | 1)};
      if (sendCommand(s)) specify_ = s;
      return;
    }
    case Kind::Seek:
      runSeek();
      return;
    case Kind::Transfer:
    case Kind::ReadTrack:
    case Kind::Format:
      if (programNonDma_)
        runNonDma();
      else if (kind_ == Kind::Format)
        runFormat();
      else
        runTransfer(kind_ == Kind::ReadTrack);
      return;
    case Kind::Exec:
      runExec();
      return;
    case Kind::SenseInt:
      setInterrupt(false);
      plainCommand(kind_);
      return;
    case Kind::SenseDrive:
    case Kind::Plain:
      if ((cmd_[0] & fdc765::kCommandMask) == fdc765::kConfigure && cmd_.size() == 4) {
        // The program's CONFIGURE: its implied seek, polling and
        // precompensation, with the FIFO as this device needs it.
        programConfig_ = cmd_[2];
        programPretrk_ = cmd_[3];
        if (fifo_) {
          configSent_ = -1;
          configureFifo();
          return;
        }
      }
      plainCommand(kind_);
      return;
  }
}

// A command for the machine's unit that reaches no drive the helper serves:
// as a controller with no drive there.
bool HostFloppyController::answerUnserved() {
  const int unit = cmd_[1] & 3;
  const std::string why =
      (unit < 2 ? std::string("drive ") + char('A' + unit) + ":" : "unit " + std::to_string(unit)) +
      " is not connected (quorvik-hostfdc serves the host's drive " +
      std::to_string(hostUnit(emulatedUnit_)) + " only)";
  switch (kind_) {
    case Kind::SenseDrive:
      present({uint8_t(cmd_[1] & 7)}, false);  // neither ready nor at track 0
      return true;
    case Kind::Seek:
      notice(why);  // no interrupt: the program's wait times out
      return true;
    default:
      notice(why);
      phase_ = Phase::Stuck;  // as with an empty drive, until a reset
      return true;
  }
}

// ---------------------------------------------------------------------------
// Talking to the real controller

bool HostFloppyController::sendCommand(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) {
    auto w = link_->waitStatus(kMsrRqm | kMsrDio, kMsrRqm, kCommandByteMs);
    if (!w) {
      lost();
      return false;
    }
    if (!w->met && (w->msr & (kMsrRqm | kMsrDio)) == (kMsrRqm | kMsrDio)) {
      // Result bytes nobody read (the program began anew): drop them.
      if (!link_->readResult()) {
        lost();
        return false;
      }
      w = link_->waitStatus(kMsrRqm | kMsrDio, kMsrRqm, kCommandByteMs);
      if (!w) {
        lost();
        return false;
      }
    }
    if (!w->met) {
      stuck(driveName() + " does not respond: its controller takes no command (status " +
            std::to_string(w->msr) + ")");
      return false;
    }
    if (!link_->out(5, b)) {
      lost();
      return false;
    }
  }
  return true;
}

// Waits for the result phase (RQM and DIO, the execution phase over) and
// reads it.
bool HostFloppyController::readHostResult(std::vector<uint8_t>& out, uint16_t boundMs) {
  auto w = link_->waitStatus(kMsrRqm | kMsrDio | kMsrNonDma, kMsrRqm | kMsrDio, boundMs);
  if (!w) {
    lost();
    return false;
  }
  lastMsr_ = w->msr;
  if (!w->met) return false;
  auto r = link_->readResult();
  if (!r) {
    lost();
    return false;
  }
  out = *r;
  return true;
}

void HostFloppyController::present(const std::vector<uint8_t>& bytes, bool interrupt) {
  if (bytes.empty()) {
    phase_ = Phase::Command;
    return;
  }
  res_ = bytes;
  resPos_ = 0;
  phase_ = Phase::Result;
  if (interrupt) setInterrupt(true);
}

void HostFloppyController::stuck(const std::string& why) {
  notice(why);
  resetHost();
  // As the emulated controller with an empty drive: the command does not
  // end until the program resets the controller.
  phase_ = Phase::Stuck;
}

void HostFloppyController::notice(const std::string& text) {
  // A command retried in a loop says the same thing each time; once is enough.
  if (text != lastNotice_ || notices_.empty()) {
    if (notices_.empty() || notices_.back() != text) notices_.push_back(text);
  }
  lastNotice_ = text;
}

void HostFloppyController::lost() {
  const std::string reason = link_ ? link_->endReason() : std::string();
  notice(reason.empty() ? "quorvik-hostfdc, the helper that drives the host's floppy controller, "
                          "has gone; the host's drive no longer answers"
                        : reason + "; the host's drive no longer answers");
  link_.reset();
  lost_ = true;
  phase_ = Phase::Command;
  setInterrupt(false);
}

// After every reset release: the data rate again (some controllers, qemu's
// among them, lose it in the reset), and the FIFO set up anew before the next
// data command.
void HostFloppyController::afterReset() {
  configSent_ = -1;
  if (rate_ >= 0 && !link_->out(7, uint8_t(rate_))) lost();
}

// On an 82077: the FIFO on, at a threshold of 16 bytes (the deepest): the
// helper polls, so a request per byte costs it nothing, and the threshold is
// how late it may be (16 bytes' time: 510 us at 250 kbit/s, 425 at 300, 255
// at 500, 127 at 1000). The program's own implied seek, polling and
// precompensation stay.
bool HostFloppyController::configureFifo() {
  if (!fifo_ || !link_) return true;
  const uint8_t want = uint8_t((programConfig_ & 0x50) | 0x0F);
  if (configSent_ == want) return true;
  if (!sendCommand({0x13, 0x00, want, programPretrk_})) return false;
  auto w = link_->waitStatus(kMsrRqm | kMsrBusy, kMsrRqm, kCommandByteMs);
  if (!w) {
    lost();
    return false;
  }
  configSent_ = want;
  return true;
}

// A seek's end, in waits the helper allows.
bool HostFloppyController::waitSeekEnd(uint8_t busyMask) {
  for (uint32_t waited = 0; waited < kSeekMs; waited += hostfdc::kMaxWaitMs) {
    auto w = link_->waitStatus(busyMask, 0, hostfdc::kMaxWaitMs);
    if (!w) {
      lost();
      return false;
    }
    if (w->met) return true;
  }
  return false;
}

// Every byte of a write was taken, but the controller neither asks for more
// nor ends the command (qemu's controller does this at the last sector of a
// non-DMA write). Where the first write of the session showed that, the
// controller is reset and brought back to the cylinder, and the sectors are
// read back: equal, the write counts as ended at its EOT. A controller whose
// writes end has hung: that is an error, and the write may be lost.
bool HostFloppyController::stalledWriteDone(const std::vector<uint8_t>& command,
                                            const std::vector<uint8_t>& data) {
  if (writeEnd_ == WriteEnd::Ends) {
    stuck(driveName() + " did not end a write after its last byte (status " + hex(lastMsr_) +
          "); the sectors may not have been written");
    return false;
  }
  writeEnd_ = WriteEnd::Stalls;
  if (!stallNoticed_) {
    stallNoticed_ = true;
    notice(driveName() +
           "'s controller does not end a write after its last byte (a known fault of qemu's "
           "controller); each such write is ended by a reset and read back to verify it");
  }
  if (!recoverStalledWrite(mapUnitByte(command[1]) & 3, command[2]) || !configureFifo())
    return false;
  std::vector<uint8_t> readBack = command;
  readBack[0] = uint8_t((command[0] & 0xE0) | ((command[0] & 0x1F) == 0x09 ? 0x0C : 0x06));
  if (!sendCommand(readBack)) return false;
  auto d = link_->dataPhase(false, uint32_t(data.size()), {}, kFirstDataMs);
  if (!d) {
    lost();
    return false;
  }
  std::vector<uint8_t> res;
  const bool read = readHostResult(res, kResultMs) && res.size() == 7;
  if (!link_) return false;
  if (!read || (res[0] & 0xC0 && (res[1] & ~kEN || res[2] & ~kCM)) || d->bytes != data) {
    stuck(driveName() + ": a write the controller did not end reads back otherwise" +
          (read ? "" : " (no result)") + "; the sectors may not have been written");
    return false;
  }
  return true;
}

bool HostFloppyController::recoverStalledWrite(int unit, uint8_t cylinder) {
  resetHost();
  if (!link_) return false;
  // The four reset polls, then the controller learns where the head is.
  auto senseOnce = [&]() -> bool {
    if (!sendCommand({0x08})) return false;
    std::vector<uint8_t> r;
    if (!readHostResult(r, kCommandByteMs)) {
      if (link_) stuck(driveName() + " does not respond after a reset");
      return false;
    }
    return true;
  };
  for (int i = 0; i < 4; ++i)
    if (!senseOnce()) return false;
  const uint8_t hu = mapUnitByte(uint8_t(unit));
  for (const std::vector<uint8_t>& step :
       {std::vector<uint8_t>{0x07, hu}, std::vector<uint8_t>{0x0F, hu, cylinder}}) {
    if (!sendCommand(step)) return false;
    waitSeekEnd(uint8_t(1 << (hu & 3)));
    if (!link_ || !senseOnce()) return false;
  }
  return true;
}

void HostFloppyController::resetHost() {
  if (!link_) return;
  const uint8_t d = hostDor(dor_);
  if (!link_->out(2, uint8_t(d & ~0x04)) || !link_->out(2, uint8_t(d | 0x04))) {
    lost();
    return;
  }
  afterReset();
  if (!link_) return;
  if (!specify_.empty()) {
    // Not through sendCommand: a controller that failed again must not loop.
    for (uint8_t b : specify_) {
      auto w = link_->waitStatus(kMsrRqm | kMsrDio, kMsrRqm, kCommandByteMs);
      if (!w) {
        lost();
        return;
      }
      if (!w->met) return;
      if (!link_->out(5, b)) {
        lost();
        return;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Commands

void HostFloppyController::plainCommand(Kind kind) {
  std::vector<uint8_t> bytes = cmd_;
  if (kind == Kind::SenseDrive) bytes[1] = mapUnitByte(bytes[1]);
  if (!sendCommand(bytes)) return;
  auto w = link_->waitStatus(kMsrRqm, kMsrRqm, kCommandByteMs);
  if (!w) {
    lost();
    return;
  }
  if (!w->met) {
    stuck(driveName() + " does not respond: its controller gives no result");
    return;
  }
  if (!(w->msr & kMsrDio)) {
    present({}, false);  // a command without result bytes
    return;
  }
  std::vector<uint8_t> res;
  if (!readHostResult(res, kCommandByteMs)) {
    if (link_) stuck(driveName() + " does not respond: its controller gives no result");
    return;
  }
  if (kind == Kind::SenseDrive && res.size() == 1) res[0] = mapUnitByte(res[0]);
  // Reset polls report positions in order; a seek's end names its unit.
  if (kind == Kind::SenseInt && res.size() == 2 && (res[0] & 0xC0) != 0xC0)
    res[0] = mapUnitByte(res[0]);
  present(res, false);
}

void HostFloppyController::runSeek() {
  std::vector<uint8_t> bytes = cmd_;
  bytes[1] = mapUnitByte(bytes[1]);
  if (!sendCommand(bytes)) return;
  const uint8_t busy = uint8_t(1 << (bytes[1] & 3));
  const bool ended = waitSeekEnd(busy);
  if (!link_) return;
  if (!ended) {
    // As on the real machine: no interrupt, and the program's wait times out.
    notice(driveName() + " did not finish seeking");
    return;
  }
  setInterrupt(true);
}

void HostFloppyController::runExec() {
  std::vector<uint8_t> bytes = cmd_;
  bytes[1] = mapUnitByte(bytes[1]);
  if (!sendCommand(bytes)) return;
  std::vector<uint8_t> res;
  if (!readHostResult(res, kResultMs)) {
    if (link_) stuck("no diskette in " + driveName() + " (or it does not turn): no ID was found");
    return;
  }
  if (!res.empty()) res[0] = mapUnitByte(res[0]);
  present(res, true);
}

// The program's non-DMA mode: the real command runs as given (no terminal
// count exists in this mode, so it ends at its EOT as the program expects).
void HostFloppyController::runNonDma() {
  const uint8_t op = cmd_[0] & 0x1F;
  ndProgram_ = cmd_;
  ndCommand_ = cmd_;
  ndCommand_[1] = mapUnitByte(ndCommand_[1]);
  ndData_.clear();
  ndPos_ = 0;
  if (op == 0x0D || op == 0x05 || op == 0x09) {
    if (op == 0x0D) {
      ndNeeded_ = 4u * cmd_[3];
    } else {
      const uint8_t r = cmd_[4], n = cmd_[5], eot = cmd_[6];
      const uint32_t length = n ? 128u << std::min<uint8_t>(n, 8) : std::max<uint32_t>(cmd_[8], 1);
      uint32_t sectors = r <= eot ? uint32_t(eot - r + 1) : 1;
      if ((cmd_[0] & 0x80) && !(cmd_[1] & 0x04)) sectors += eot;
      ndNeeded_ = sectors * length;
    }
    if (ndNeeded_ == 0) {
      finishNonDmaWrite();
      return;
    }
    phase_ = Phase::NonDmaIn;
    setInterrupt(true);
    return;
  }
  const uint8_t r = cmd_[4], n = cmd_[5], eot = cmd_[6];
  const uint32_t length = n ? 128u << std::min<uint8_t>(n, 8) : std::max<uint32_t>(cmd_[8], 1);
  uint32_t sectors = op == 0x02 ? eot : (r <= eot ? uint32_t(eot - r + 1) : 1);
  if (op != 0x02 && (cmd_[0] & 0x80) && !(cmd_[1] & 0x04)) sectors += eot;
  if (!configureFifo() || !sendCommand(ndCommand_)) return;
  auto d = link_->dataPhase(false, sectors * length, {}, kFirstDataMs);
  if (!d) {
    lost();
    return;
  }
  if (dataPhaseBroke(*d, "a transfer", "")) return;
  std::vector<uint8_t> res;
  if (!readHostResult(res, kResultMs) || res.empty()) {
    if (link_) stuck(driveName() + " gave no result after a transfer");
    return;
  }
  res[0] = mapUnitByte(res[0]);
  ndResult_ = res;
  ndData_ = std::move(d->bytes);
  if (ndData_.empty()) {
    present(ndResult_, true);
    return;
  }
  phase_ = Phase::NonDmaOut;
  setInterrupt(true);
}

bool HostFloppyController::dataPhaseBroke(const HostFdcLink::Data& d, const char* what,
                                          const char* noDiskDetail) {
  if (d.status != hostfdc::kDataTimeout && d.status != hostfdc::kDataDirection) return false;
  stuck(d.moved == 0 ? "no diskette in " + driveName() + " (or it does not turn)" + noDiskDetail
                     : driveName() + " stopped in the middle of " + what);
  return true;
}

void HostFloppyController::finishNonDmaWrite() {
  if (!configureFifo() || !sendCommand(ndCommand_)) return;
  auto d = link_->dataPhase(true, uint32_t(ndData_.size()), ndData_, kFirstDataMs);
  if (!d) {
    lost();
    return;
  }
  if (dataPhaseBroke(*d, "a transfer", "")) return;
  std::vector<uint8_t> res;
  const bool all = d->status == hostfdc::kDataDone;
  if (!readHostResult(res, all ? kWriteEndMs : kResultMs) || res.empty()) {
    if (!link_) return;
    const uint8_t op = ndCommand_[0] & 0x1F;
    if (all && op != 0x0D &&
        (lastMsr_ & (kMsrRqm | kMsrNonDma | kMsrBusy)) == (kMsrNonDma | kMsrBusy)) {
      // The stall of a write at its EOT (see stalledWriteDone): the end a
      // real controller gives there without terminal count.
      if (!stalledWriteDone(ndCommand_, ndData_)) return;
      present({uint8_t(kIcAbnormal | (ndProgram_[1] & 7)), kEN, 0, uint8_t(ndProgram_[2] + 1),
               ndProgram_[3], 1, ndProgram_[5]},
              true);
      return;
    }
    stuck(driveName() + " gave no result after a transfer");
    return;
  }
  if (all && (ndCommand_[0] & 0x1F) != 0x0D && writeEnd_ == WriteEnd::Unknown)
    writeEnd_ = WriteEnd::Ends;
  res[0] = mapUnitByte(res[0]);
  present(res, true);
}

void HostFloppyController::runFormat() {
  const int unit = cmd_[1] & 3, head = (cmd_[1] >> 2) & 1;
  const uint8_t n = cmd_[2], sectors = cmd_[3];
  if (!(dor_ & 0x08) || !dma_.serves(kDmaChannel)) {
    present({uint8_t(kIcAbnormal | head << 2 | unit), kOR, 0, 0, 0, 0, n}, true);
    return;
  }
  // The four ID bytes of each sector, from memory through the channel.
  const uint32_t length = 4u * sectors;
  std::vector<uint8_t> ids(length, 0);
  bool tc = false;
  for (uint32_t i = 0; i < length && !tc; ++i) {
    Dma8237::Cycle cy = dma_.transfer(kDmaChannel, 0);
    ids[i] = cy.byte;
    tc = cy.terminalCount;
  }
  std::vector<uint8_t> bytes = cmd_;
  bytes[1] = mapUnitByte(bytes[1]);
  if (!configureFifo() || !sendCommand(bytes)) return;
  auto d = link_->dataPhase(true, length, ids, kFirstDataMs);
  if (!d) {
    lost();
    return;
  }
  if (dataPhaseBroke(*d, "a format", "")) return;
  std::vector<uint8_t> res;
  if (!readHostResult(res, kResultMs) || res.size() != 7) {
    if (link_) stuck(driveName() + " gave no result after a format (status " + hex(lastMsr_) + ")");
    return;
  }
  res[0] = mapUnitByte(res[0]);
  present(res, true);
}

void HostFloppyController::runTransfer(bool readTrack) {
  const uint8_t op = cmd_[0] & 0x1F;
  const bool mt = cmd_[0] & 0x80;
  const bool toController = op == 0x05 || op == 0x09;
  const int unit = cmd_[1] & 3, head0 = (cmd_[1] >> 2) & 1;
  const uint8_t c = cmd_[2], h = cmd_[3], r = cmd_[4], n = cmd_[5], eot = cmd_[6];
  const uint8_t gpl = cmd_[7], dtl = cmd_[8];
  const uint32_t length = n ? 128u << std::min<uint8_t>(n, 8) : std::max<uint32_t>(dtl, 1);
  auto st0 = [&](uint8_t ic, int head) { return uint8_t(ic | head << 2 | unit); };

  if (!(dor_ & 0x08) || !dma_.serves(kDmaChannel)) {
    // The first byte would find no DMA to take it: an overrun, the surface untouched.
    present({st0(kIcAbnormal, head0), kOR, 0, c, h, r, n}, true);
    return;
  }
  // The sectors the channel's count covers.
  const uint32_t bytesLeft = uint32_t(dma_.currentCount(kDmaChannel)) + 1;
  const uint32_t k = (bytesLeft + length - 1) / length;
  std::vector<Segment> segs;
  if (readTrack) {
    segs.push_back({head0, h, r, uint8_t(std::min<uint32_t>(eot, k))});
  } else {
    const uint32_t side0 = r <= eot ? uint32_t(eot - r + 1) : 1;
    if (k <= side0) {
      segs.push_back({head0, h, r, uint8_t(r + k - 1)});
    } else {
      segs.push_back({head0, h, r, r <= eot ? eot : r});
      if (mt && head0 == 0 && eot >= 1)
        segs.push_back({1, uint8_t(h ^ 1), 1, uint8_t(std::min<uint32_t>(k - side0, eot))});
    }
  }

  if (!configureFifo()) return;
  uint8_t st1 = 0, st2 = 0;
  bool tc = false;
  std::vector<uint8_t> res;
  for (const Segment& s : segs) {
    const uint32_t count = readTrack ? s.last : uint32_t(s.last >= s.r ? s.last - s.r + 1 : 1);
    const uint32_t len = count * length;
    std::vector<uint8_t> out;
    if (toController) {
      // From memory until the terminal count; the 765 writes zeros after it.
      out.assign(len, 0);
      for (uint32_t i = 0; i < len && !tc; ++i) {
        Dma8237::Cycle cy = dma_.transfer(kDmaChannel, 0);
        out[i] = cy.byte;
        tc = cy.terminalCount;
      }
    }
    const std::vector<uint8_t> command{uint8_t(cmd_[0] & 0x7F),
                                       uint8_t(mapUnitByte(uint8_t(unit)) | s.head << 2),
                                       c,
                                       s.h,
                                       s.r,
                                       n,
                                       s.last,
                                       gpl,
                                       dtl};
    if (!sendCommand(command)) return;
    auto d = link_->dataPhase(toController, len, out, kFirstDataMs);
    if (!d) {
      lost();
      return;
    }
    if (!toController) {
      for (uint8_t b : d->bytes) {
        if (tc) break;  // the rest of the last sector goes nowhere
        tc = dma_.transfer(kDmaChannel, b).terminalCount;
      }
    }
    if (dataPhaseBroke(*d, "a transfer", ": no sector was found")) return;
    const bool allWritten = toController && d->status == hostfdc::kDataDone && d->moved == len;
    if (!readHostResult(res, allWritten ? kWriteEndMs : kResultMs) || res.size() != 7) {
      if (link_ && allWritten &&
          (lastMsr_ & (kMsrRqm | kMsrNonDma | kMsrBusy)) == (kMsrNonDma | kMsrBusy)) {
        // Every byte was taken, and the command did not end: it counts as
        // ended at this EOT only where the controller is known to do that
        // and the sectors read back equal.
        if (!stalledWriteDone(command, out)) return;
        res = {uint8_t(mapUnitByte(uint8_t(unit)) | s.head << 2), 0, 0, c, s.h, s.last, n};
        res[0] = mapUnitByte(res[0]);  // mapped back below
      } else {
        if (link_)
          stuck(driveName() + " gave no result after a transfer (status " + hex(lastMsr_) + ", " +
                std::to_string(d->moved) + " of " + std::to_string(len) + " bytes moved)");
        return;
      }
    } else if (allWritten && writeEnd_ == WriteEnd::Unknown) {
      writeEnd_ = WriteEnd::Ends;
    }
    res[0] = mapUnitByte(res[0]);
    const uint8_t ic = res[0] & 0xC0;
    const bool plainEnd =
        ic == 0 || (ic == kIcAbnormal && (res[1] & ~kEN) == 0 && (res[2] & ~kCM) == 0);
    if (!plainEnd) {
      present(res, true);  // a real error: the real controller's own result
      return;
    }
    st1 |= uint8_t(res[1] & ~kEN);
    st2 |= res[2];
    if (d->status == hostfdc::kDataEnded || d->moved < len) {
      // Ended before its EOT without an error: a mark of the other kind
      // ended it (SK 0), as the emulated controller ends it there.
      res[0] = uint8_t(res[0] & 0x3F);
      res[1] = uint8_t(res[1] & ~kEN);
      present(res, true);
      return;
    }
  }

  const Segment& last = segs.back();
  if (readTrack) {
    res[0] = tc ? uint8_t(res[0] & 0x3F) : uint8_t((res[0] & 0x3F) | kIcAbnormal);
    res[1] = tc ? st1 : uint8_t(st1 | kEN);
    present(res, true);
    return;
  }
  // The sector after the last one transferred, as the end by terminal count
  // (or at the program's EOT) reports it.
  uint8_t rc = c, rh = last.h, rr = last.last;
  if (rr != eot) {
    rr = uint8_t(rr + 1);
  } else {
    rr = 1;
    if (mt) {
      rh ^= 1;
      if (last.head == 1) rc = uint8_t(rc + 1);
    } else {
      rc = uint8_t(rc + 1);
    }
  }
  if (tc)
    present({st0(0, last.head), st1, st2, rc, rh, rr, n}, true);
  else
    present({st0(kIcAbnormal, last.head), uint8_t(st1 | kEN), st2, rc, rh, rr, n}, true);
}

}  // namespace quorvik::machine
