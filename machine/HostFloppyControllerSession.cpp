// The helper's side of the host controller: command bytes handed to the
// real controller, its result phase read, the session's notices and its end,
// the set-up after a reset (data rate, SPECIFY, FIFO), and the recovery of a
// write the controller did not end.
#include "chips/Fdc765.h"
#include "machine/HostFdcGuard.h"
#include "machine/HostFloppyController.h"

namespace quorvik::machine {

using fdc765::kCM;
using fdc765::kEN;
using fdc765::kMsrBusy;
using fdc765::kMsrDio;
using fdc765::kMsrNonDma;
using fdc765::kMsrRqm;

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
  if (!sendCommand({fdc765::kConfigure, 0x00, want, programPretrk_})) return false;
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
  readBack[0] =
      uint8_t((command[0] & (fdc765::kMT | fdc765::kMF | fdc765::kSK)) |
              ((command[0] & fdc765::kCommandMask) == fdc765::kWriteDeleted ? fdc765::kReadDeleted
                                                                            : fdc765::kReadData));
  if (!sendCommand(readBack)) return false;
  auto d = link_->dataPhase(false, uint32_t(data.size()), {}, kFirstDataMs);
  if (!d) {
    lost();
    return false;
  }
  std::vector<uint8_t> res;
  const bool read = readHostResult(res, kResultMs) && res.size() == 7;
  if (!link_) return false;
  if (!read || (res[0] & fdc765::kIcMask && (res[1] & ~kEN || res[2] & ~kCM)) || d->bytes != data) {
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
    if (!sendCommand({fdc765::kSenseInterrupt})) return false;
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
  for (const std::vector<uint8_t>& step : {std::vector<uint8_t>{fdc765::kRecalibrate, hu},
                                           std::vector<uint8_t>{fdc765::kSeek, hu, cylinder}}) {
    if (!sendCommand(step)) return false;
    waitSeekEnd(uint8_t(1 << (hu & 3)));
    if (!link_ || !senseOnce()) return false;
  }
  return true;
}

void HostFloppyController::resetHost() {
  if (!link_) return;
  const uint8_t d = hostDor(dor_);
  if (!link_->out(2, uint8_t(d & ~fdc765::kDorRunning)) ||
      !link_->out(2, uint8_t(d | fdc765::kDorRunning))) {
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
}  // namespace quorvik::machine
