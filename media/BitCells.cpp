#include "media/BitCells.h"

namespace quorvik::media {

namespace {

constexpr uint16_t kMfmA1 = 0x4489;
constexpr uint16_t kMfmC2 = 0x5224;

// Interleaves a clock byte and a data byte into 16 cells, clock first.
constexpr uint16_t interleave(uint8_t clock, uint8_t data) {
  uint16_t w = 0;
  for (int i = 7; i >= 0; --i)
    w = uint16_t((w << 2) | (((clock >> i) & 1) << 1) | ((data >> i) & 1));
  return w;
}

constexpr uint8_t dataOf(uint16_t w) {
  uint8_t d = 0;
  for (int i = 7; i >= 0; --i) d = uint8_t((d << 1) | ((w >> (2 * i)) & 1));
  return d;
}

uint8_t fmMarkClock(uint8_t byte) { return byte == 0xFC ? 0xD7 : 0xC7; }

constexpr uint16_t kFmMarks[] = {interleave(0xC7, 0xFE), interleave(0xC7, 0xFB),
                                 interleave(0xC7, 0xF8), interleave(0xD7, 0xFC)};

bool isFmMark(uint16_t w) {
  for (uint16_t m : kFmMarks)
    if (w == m) return true;
  return false;
}

class CellWriter {
 public:
  explicit CellWriter(Track::Cells& c) : c_(c) {}
  void put16(uint16_t w) {
    // Cells are appended in whole bytes when aligned, which they always are here.
    c_.bits.push_back(uint8_t(w >> 8));
    c_.bits.push_back(uint8_t(w));
    c_.count += 16;
  }

 private:
  Track::Cells& c_;
};

}  // namespace

uint16_t encodeByteCells(Modulation m, uint8_t byte, uint8_t flags, bool previousBit) {
  if (flags & kNoFlux) return 0;
  if (m == Modulation::FM) return interleave((flags & kMark) ? fmMarkClock(byte) : 0xFF, byte);
  uint8_t clock = 0;
  bool prev = previousBit;
  for (int i = 7; i >= 0; --i) {
    bool bit = (byte >> i) & 1;
    clock = uint8_t((clock << 1) | (!prev && !bit));
    prev = bit;
  }
  uint16_t w = interleave(clock, byte);
  if (flags & kMark) {
    // The dropped clock: between data bits 4 and 3 of A1 (0x44A9 -> 0x4489),
    // between bits 3 and 2 of C2 (0x52A4 -> 0x5224).
    if (byte == 0xA1) w &= uint16_t(~0x0020);
    if (byte == 0xC2) w &= uint16_t(~0x0080);
  }
  return w;
}

void addWeakRange(Track::Cells& cells, uint32_t begin, uint32_t end) {
  if (end <= begin) return;
  auto& w = cells.weak;
  if (!w.empty() && begin <= w.back().end) {
    w.back().end = std::max(w.back().end, end);
    return;
  }
  w.push_back({begin, end});
}

Track::Cells encodeCells(const Track& track) {
  Track::Cells cells;
  cells.bits.reserve(track.bytes.size() * 2);
  CellWriter out(cells);
  const size_t n = track.bytes.size();
  // The stream is a circle: the first clock depends on the last bit before the index.
  bool prev = n ? (track.bytes[n - 1] & 1) && !(track.flags[n - 1] & kNoFlux) : false;
  for (size_t i = 0; i < n; ++i) {
    uint8_t f = i < track.flags.size() ? track.flags[i] : 0;
    // A weak byte keeps the cells of the value it last read as, so that
    // the cells after it stay in step; the range says they are not to be trusted.
    if (f & kWeak) addWeakRange(cells, uint32_t(16 * i), uint32_t(16 * i + 16));
    out.put16(encodeByteCells(track.modulation, track.bytes[i], uint8_t(f & ~kWeak), prev));
    prev = (f & kNoFlux) ? false : (track.bytes[i] & 1);
  }
  return cells;
}

DecodedBytes decodeCells(Modulation m, const Track::Cells& cells) {
  DecodedBytes out;
  const uint32_t count = std::min<uint32_t>(cells.count, uint32_t(cells.bits.size() * 8));
  auto isSync = [m](uint16_t w) { return m == Modulation::MFM ? w == kMfmA1 : isFmMark(w); };

  // Alignment before the first mark: that of the first mark.
  uint32_t start = 0;
  {
    uint16_t reg = 0;
    for (uint32_t i = 0; i < count; ++i) {
      reg = uint16_t((reg << 1) | cellAt(cells, i));
      if (i >= 15 && isSync(reg)) {
        start = (i + 1) % 16;
        break;
      }
    }
  }
  out.bytes.reserve(count / 16 + 1);
  out.flags.reserve(count / 16 + 1);

  uint16_t reg = 0;
  uint32_t filled = 0;  // cells in the register since the last byte boundary
  uint32_t seen = 0;    // cells in the register at all, up to 16
  // Weak cells: the next weak range, how many of the current byte's cells
  // were weak, and how far back the last weak cell lies (no sync is found
  // in a register holding one).
  const std::vector<CellRange>& weak = cells.weak;
  size_t w = 0;
  while (w < weak.size() && weak[w].end <= start) ++w;
  uint32_t weakInByte = 0;
  uint32_t sinceWeak = 16;
  for (uint32_t i = start; i < count; ++i) {
    reg = uint16_t((reg << 1) | cellAt(cells, i));
    ++filled;
    if (seen < 16) ++seen;
    if (w < weak.size() && i >= weak[w].begin) {
      ++weakInByte;
      sinceWeak = 0;
      if (i + 1 >= weak[w].end) ++w;
    } else if (sinceWeak < 16) {
      ++sinceWeak;
    }
    if (seen == 16 && sinceWeak >= 16 && isSync(reg)) {
      if (filled < 16 && !out.bytes.empty()) {
        // The mark overlaps the byte just emitted: that byte was misaligned.
        out.bytes.pop_back();
        out.flags.pop_back();
      }
      out.bytes.push_back(m == Modulation::MFM ? 0xA1 : dataOf(reg));
      out.flags.push_back(kMark);
      ++out.marks;
      filled = 0;
      weakInByte = 0;
      continue;
    }
    if (filled == 16) {
      uint8_t f = 0;
      const bool weakByte = weakInByte >= 8;
      weakInByte = 0;
      if (weakByte)
        f = kWeak;
      else if (reg == 0)
        f = kNoFlux;
      else if (m == Modulation::MFM && reg == kMfmC2)
        f = kMark;  // C2 only counts when in step: the pattern is legal MFM out of step
      if (f & kMark) ++out.marks;
      out.bytes.push_back(f & kNoFlux ? 0 : dataOf(reg));
      if (f & kWeak) ++out.weakBytes;
      out.flags.push_back(f);
      filled = 0;
    }
  }
  return out;
}

}  // namespace quorvik::media
