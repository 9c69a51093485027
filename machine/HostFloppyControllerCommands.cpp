// The commands' execution phases on the real controller, and the result
// bytes the program is given for them: the seeks, READ ID and VERIFY as they
// ran, the DMA transfers in segments ended where the channel's terminal count
// would end them, FORMAT's IDs from memory, and the program's own non-DMA
// mode.
#include <algorithm>

#include "chips/Fdc765.h"
#include "machine/Dma8237.h"
#include "machine/HostFdcGuard.h"
#include "machine/HostFloppyController.h"

namespace quorvik::machine {

using fdc765::kCM;
using fdc765::kEN;
using fdc765::kIcAbnormal;
using fdc765::kMsrBusy;
using fdc765::kMsrDio;
using fdc765::kMsrNonDma;
using fdc765::kMsrRqm;
using fdc765::kMT;
using fdc765::kOR;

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
  if (kind == Kind::SenseInt && res.size() == 2 && (res[0] & fdc765::kIcMask) != fdc765::kIcPolling)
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
  const uint8_t op = cmd_[0] & fdc765::kCommandMask;
  ndProgram_ = cmd_;
  ndCommand_ = cmd_;
  ndCommand_[1] = mapUnitByte(ndCommand_[1]);
  ndData_.clear();
  ndPos_ = 0;
  if (op == fdc765::kFormat || op == fdc765::kWriteData || op == fdc765::kWriteDeleted) {
    if (op == fdc765::kFormat) {
      ndNeeded_ = 4u * cmd_[3];
    } else {
      const uint8_t r = cmd_[4], n = cmd_[5], eot = cmd_[6];
      const uint32_t length = n ? 128u << std::min<uint8_t>(n, 8) : std::max<uint32_t>(cmd_[8], 1);
      uint32_t sectors = r <= eot ? uint32_t(eot - r + 1) : 1;
      if ((cmd_[0] & kMT) && !(cmd_[1] & fdc765::kHeadSelect)) sectors += eot;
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
  uint32_t sectors = op == fdc765::kReadTrack ? eot : (r <= eot ? uint32_t(eot - r + 1) : 1);
  if (op != fdc765::kReadTrack && (cmd_[0] & kMT) && !(cmd_[1] & fdc765::kHeadSelect))
    sectors += eot;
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
    const uint8_t op = ndCommand_[0] & fdc765::kCommandMask;
    if (all && op != fdc765::kFormat &&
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
  if (all && (ndCommand_[0] & fdc765::kCommandMask) != fdc765::kFormat &&
      writeEnd_ == WriteEnd::Unknown)
    writeEnd_ = WriteEnd::Ends;
  res[0] = mapUnitByte(res[0]);
  present(res, true);
}

void HostFloppyController::runFormat() {
  const int unit = cmd_[1] & 3, head = (cmd_[1] >> 2) & 1;
  const uint8_t n = cmd_[2], sectors = cmd_[3];
  if (!(dor_ & fdc765::kDorDmaGate) || !dma_.serves(kDmaChannel)) {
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
  const uint8_t op = cmd_[0] & fdc765::kCommandMask;
  const int unit = cmd_[1] & 3, head0 = (cmd_[1] >> 2) & 1;
  const uint8_t c = cmd_[2], h = cmd_[3], r = cmd_[4], n = cmd_[5];
  TransferRun run;
  run.readTrack = readTrack;
  run.toController = op == fdc765::kWriteData || op == fdc765::kWriteDeleted;
  run.length = n ? 128u << std::min<uint8_t>(n, 8) : std::max<uint32_t>(cmd_[8], 1);

  if (!(dor_ & fdc765::kDorDmaGate) || !dma_.serves(kDmaChannel)) {
    // The first byte would find no DMA to take it: an overrun, the surface untouched.
    present({uint8_t(kIcAbnormal | head0 << 2 | unit), kOR, 0, c, h, r, n}, true);
    return;
  }
  const std::vector<Segment> segs = transferSegments(readTrack, run.length);
  if (!configureFifo()) return;
  for (const Segment& s : segs)
    if (!transferSegment(s, run)) return;
  endTransfer(segs.back(), run);
}

// The sectors the channel's count covers: from R on the command's head, and
// with MT from head 0 on to the other head from sector 1.
std::vector<HostFloppyController::Segment> HostFloppyController::transferSegments(
    bool readTrack, uint32_t length) const {
  const bool mt = cmd_[0] & kMT;
  const int head0 = (cmd_[1] >> 2) & 1;
  const uint8_t h = cmd_[3], r = cmd_[4], eot = cmd_[6];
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
  return segs;
}

bool HostFloppyController::transferSegment(const Segment& s, TransferRun& t) {
  const int unit = cmd_[1] & 3;
  const uint8_t c = cmd_[2], n = cmd_[5];
  const uint32_t count = t.readTrack ? s.last : uint32_t(s.last >= s.r ? s.last - s.r + 1 : 1);
  const uint32_t len = count * t.length;
  std::vector<uint8_t> out;
  if (t.toController) {
    // From memory until the terminal count; the 765 writes zeros after it.
    out.assign(len, 0);
    for (uint32_t i = 0; i < len && !t.tc; ++i) {
      Dma8237::Cycle cy = dma_.transfer(kDmaChannel, 0);
      out[i] = cy.byte;
      t.tc = cy.terminalCount;
    }
  }
  const std::vector<uint8_t> command{uint8_t(cmd_[0] & ~kMT),
                                     uint8_t(mapUnitByte(uint8_t(unit)) | s.head << 2),
                                     c,
                                     s.h,
                                     s.r,
                                     n,
                                     s.last,
                                     cmd_[7],
                                     cmd_[8]};
  if (!sendCommand(command)) return false;
  auto d = link_->dataPhase(t.toController, len, out, kFirstDataMs);
  if (!d) {
    lost();
    return false;
  }
  if (!t.toController) {
    for (uint8_t b : d->bytes) {
      if (t.tc) break;  // the rest of the last sector goes nowhere
      t.tc = dma_.transfer(kDmaChannel, b).terminalCount;
    }
  }
  if (dataPhaseBroke(*d, "a transfer", ": no sector was found")) return false;
  if (!readSegmentResult(s, command, out, *d, len, t)) return false;
  std::vector<uint8_t>& res = t.res;
  res[0] = mapUnitByte(res[0]);
  const uint8_t ic = res[0] & fdc765::kIcMask;
  const bool plainEnd =
      ic == 0 || (ic == kIcAbnormal && (res[1] & ~kEN) == 0 && (res[2] & ~kCM) == 0);
  if (!plainEnd) {
    present(res, true);  // a real error: the real controller's own result
    return false;
  }
  t.st1 |= uint8_t(res[1] & ~kEN);
  t.st2 |= res[2];
  if (d->status == hostfdc::kDataEnded || d->moved < len) {
    // Ended before its EOT without an error: a mark of the other kind
    // ended it (SK 0), as the emulated controller ends it there.
    res[0] = uint8_t(res[0] & ~fdc765::kIcMask);
    res[1] = uint8_t(res[1] & ~kEN);
    present(res, true);
    return false;
  }
  return true;
}

bool HostFloppyController::readSegmentResult(const Segment& s, const std::vector<uint8_t>& command,
                                             const std::vector<uint8_t>& out,
                                             const HostFdcLink::Data& d, uint32_t len,
                                             TransferRun& t) {
  const int unit = cmd_[1] & 3;
  const uint8_t c = cmd_[2], n = cmd_[5];
  std::vector<uint8_t>& res = t.res;
  const bool allWritten = t.toController && d.status == hostfdc::kDataDone && d.moved == len;
  if (!readHostResult(res, allWritten ? kWriteEndMs : kResultMs) || res.size() != 7) {
    if (link_ && allWritten &&
        (lastMsr_ & (kMsrRqm | kMsrNonDma | kMsrBusy)) == (kMsrNonDma | kMsrBusy)) {
      // Every byte was taken, and the command did not end: it counts as
      // ended at this EOT only where the controller is known to do that
      // and the sectors read back equal.
      if (!stalledWriteDone(command, out)) return false;
      res = {uint8_t(mapUnitByte(uint8_t(unit)) | s.head << 2), 0, 0, c, s.h, s.last, n};
      res[0] = mapUnitByte(res[0]);  // mapped back by the caller
    } else {
      if (link_)
        stuck(driveName() + " gave no result after a transfer (status " + hex(lastMsr_) + ", " +
              std::to_string(d.moved) + " of " + std::to_string(len) + " bytes moved)");
      return false;
    }
  } else if (allWritten && writeEnd_ == WriteEnd::Unknown) {
    writeEnd_ = WriteEnd::Ends;
  }
  return true;
}

// The end of a transfer that ran through all its segments: the sector after
// the last one transferred, as the end by terminal count (or at the
// program's EOT) reports it.
void HostFloppyController::endTransfer(const Segment& last, TransferRun& t) {
  const bool mt = cmd_[0] & kMT;
  const int unit = cmd_[1] & 3;
  const uint8_t c = cmd_[2], n = cmd_[5], eot = cmd_[6];
  std::vector<uint8_t>& res = t.res;
  if (t.readTrack) {
    res[0] = t.tc ? uint8_t(res[0] & ~fdc765::kIcMask)
                  : uint8_t((res[0] & ~fdc765::kIcMask) | kIcAbnormal);
    res[1] = t.tc ? t.st1 : uint8_t(t.st1 | kEN);
    present(res, true);
    return;
  }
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
  const uint8_t st0 = uint8_t(last.head << 2 | unit);
  if (t.tc)
    present({st0, t.st1, t.st2, rc, rh, rr, n}, true);
  else
    present({uint8_t(kIcAbnormal | st0), uint8_t(t.st1 | kEN), t.st2, rc, rh, rr, n}, true);
}

}  // namespace quorvik::machine
