// The controller's work on the surface: where the head is on the turning
// track, marks as the data separator finds them, ID and data fields read,
// compared (SCAN) or checked (VERIFY), fields and whole tracks written.
#include "machine/FloppyController.h"

#include <algorithm>

#include "chips/Fdc765.h"
#include "machine/Dma8237.h"
#include "machine/FloppyDrive.h"
#include "machine/FloppyControllerRules.h"
#include "media/Crc16.h"
#include "media/TrackBuilder.h"
#include "media/TrackScan.h"

namespace quorvik::machine {

using namespace fdc765;
using namespace fdcrules;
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

}  // namespace quorvik::machine
