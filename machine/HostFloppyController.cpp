#include "machine/HostFloppyController.h"

#include <chrono>

#include "chips/Fdc765.h"
#include "machine/Clock.h"
#include "machine/HostFdcGuard.h"

// The device's registers and the program's side of a command: the command
// bytes collected, the result bytes and non-DMA data offered, the interrupt.
// The steps on the real controller are in HostFloppyControllerSession.cpp,
// the commands' execution phases in HostFloppyControllerCommands.cpp.

namespace quorvik::machine {

using fdc765::kMsrBusy;
using fdc765::kMsrDio;
using fdc765::kMsrNonDma;
using fdc765::kMsrRqm;

namespace {

uint64_t steadyNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

}  // namespace

std::string HostFloppyController::hex(uint8_t b) {
  const char* d = "0123456789abcdef";
  return std::string("0x") + d[b >> 4] + d[b & 15];
}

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
      if (value & fdc765::kDsrReset) {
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
  if (!(value & fdc765::kDorRunning)) {
    phase_ = Phase::Reset;
    cmd_.clear();
    res_.clear();
    setInterrupt(false);
  } else if (!(old & fdc765::kDorRunning) || wasReset) {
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
  bool out = intLine_ && (dor_ & fdc765::kDorDmaGate);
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
    present({fdc765::kIcInvalid}, false);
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
}  // namespace quorvik::machine
