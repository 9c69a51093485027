#include "media/BitCells.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "chips/Fdc765.h"

namespace quorvik::media {

using fdc765::kIndexMark;
using fdc765::kIdMark;
using fdc765::kDataMark;
using fdc765::kDeletedDataMark;
using fdc765::kMfmSync;
using fdc765::kMfmIndexSync;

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

uint8_t fmMarkClock(uint8_t byte) { return byte == kIndexMark ? 0xD7 : 0xC7; }

constexpr uint16_t kFmMarks[] = {interleave(0xC7, kIdMark), interleave(0xC7, kDataMark),
                                 interleave(0xC7, kDeletedDataMark), interleave(0xD7, kIndexMark)};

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
    if (byte == kMfmSync) w &= uint16_t(~0x0020);
    if (byte == kMfmIndexSync) w &= uint16_t(~0x0080);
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

namespace {

// The data bits of the cells of one byte of cells (bits 6, 4, 2, 0).
constexpr std::array<uint8_t, 256> kDataNibble = [] {
  std::array<uint8_t, 256> t{};
  for (int v = 0; v < 256; ++v) t[size_t(v)] = uint8_t(dataOf(uint16_t(v)) & 0x0F);
  return t;
}();

uint8_t dataOfFast(uint16_t w) { return uint8_t(kDataNibble[w >> 8] << 4 | kDataNibble[w & 0xFF]); }

// Cells [pos, pos + 64) of `bits`, the first in the most significant bit;
// cells past the end of `bits` read as zero.
uint64_t cells64(const std::vector<uint8_t>& bits, uint32_t pos) {
  const size_t at = pos >> 3;
  const unsigned shift = pos & 7;
  uint64_t w = 0;
  if (at + 9 <= bits.size()) {
    std::memcpy(&w, bits.data() + at, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return shift ? (w << shift) | (bits[at + 8] >> (8 - shift)) : w;
  }
  for (size_t i = 0; i < 8; ++i) w = w << 8 | (at + i < bits.size() ? bits[at + i] : 0);
  if (shift && at + 8 < bits.size()) return (w << shift) | (bits[at + 8] >> (8 - shift));
  return w << shift;
}

// Of the 49 windows of 16 cells in `x` (window j: bits 63 - j down to
// 48 - j), those equal to `pattern`, as bit 63 - j.
template <uint16_t pattern>
uint64_t windowsEqual(uint64_t x) {
  uint64_t differ = 0;
#pragma GCC unroll 16
  for (int b = 0; b < 16; ++b) differ |= (x << b) ^ ((pattern >> (15 - b)) & 1 ? ~uint64_t(0) : 0);
  return ~differ;
}

// The windows of `x` holding a mark pattern of modulation `m`.
template <Modulation m>
uint64_t syncWindows(uint64_t x) {
  if constexpr (m == Modulation::MFM)
    return windowsEqual<kMfmA1>(x);
  else
    return windowsEqual<kFmMarks[0]>(x) | windowsEqual<kFmMarks[1]>(x) |
           windowsEqual<kFmMarks[2]>(x) | windowsEqual<kFmMarks[3]>(x);
}

// Windows tested at once: those of 16 cells within 64 cells, rounded down to
// whole bytes of cells so that a block without a mark gives three bytes.
constexpr uint32_t kBlock = 48;
constexpr uint64_t kBlockWindows = ~uint64_t(0) << (64 - kBlock);

template <Modulation m>
DecodedBytes decode(const Track::Cells& cells) {
  DecodedBytes out;
  const uint32_t count = std::min<uint32_t>(cells.count, uint32_t(cells.bits.size() * 8));
  auto isSync = [](uint16_t w) { return m == Modulation::MFM ? w == kMfmA1 : isFmMark(w); };

  // Alignment before the first mark: that of the first mark. Windows end at
  // cell 15 or later; a block looks at the windows ending at i .. i + 47.
  uint32_t start = 0;
  for (uint32_t i = 15; i < count; i += kBlock) {
    uint64_t found = syncWindows<m>(cells64(cells.bits, i - 15)) & kBlockWindows;
    if (count - i < kBlock)
      found &= ~(~uint64_t(0) >> (count - i));  // windows ending past the cells
    if (found) {
      start = (i + uint32_t(std::countl_zero(found)) + 1) % 16;
      break;
    }
  }
  // Every byte but the first takes 16 cells, and a mark that comes sooner
  // replaces the byte before it: count / 16 + 1 bytes at most. The room is
  // still checked, so that a slip in that reckoning is an error, not a
  // write past the end.
  const size_t room = count / 16 + 1;
  out.bytes.resize(room);
  out.flags.resize(room);
  uint8_t* const bytes = out.bytes.data();
  uint8_t* const flags = out.flags.data();
  size_t n = 0;
  auto put = [&](uint8_t byte, uint8_t f) {
    if (n == room) [[unlikely]]
      throw std::length_error("more bytes decoded than the cells can hold");
    bytes[n] = byte;
    flags[n++] = f;
  };

  // A byte of 16 cells holding no weak cell.
  auto putByte = [&](uint16_t w) {
    uint8_t f = 0;
    if (w == 0)
      f = kNoFlux;
    else if (m == Modulation::MFM && w == kMfmC2)
      f = kMark;  // C2 only counts when in step: the pattern is legal MFM out of step
    if (f & kMark) ++out.marks;
    put(f & kNoFlux ? 0 : dataOfFast(w), f);
  };
  auto putMark = [&](uint16_t w, uint32_t filled) {
    // A mark overlapping the byte just emitted: that byte was misaligned.
    if (filled < 16 && n > 0) --n;
    put(m == Modulation::MFM ? kMfmSync : dataOfFast(w), kMark);
    ++out.marks;
  };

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
  for (uint32_t i = start; i < count;) {
    // At a byte boundary, with the register full and no weak cell in it nor
    // in the next block, a block of cells is decoded at once: the bytes up
    // to the first mark, or three bytes when it holds none.
    if (filled == 0 && seen == 16 && sinceWeak >= 16 && count - i >= kBlock &&
        (w == weak.size() || weak[w].begin >= i + kBlock)) {
      const uint64_t x = cells64(cells.bits, i - 15);
      const uint64_t found = syncWindows<m>(x) & kBlockWindows;
      const uint64_t cellsFromI = x << 15;  // cell i in the top bit
      if (!found) {
        for (uint32_t b = 0; b < kBlock / 16; ++b) putByte(uint16_t(cellsFromI >> (48 - 16 * b)));
        i += kBlock;
        reg = uint16_t(cellsFromI >> (64 - kBlock));
        continue;
      }
      // The window ending at cell i + j holds a mark; the whole bytes before
      // that cell are bytes, then the mark realigns.
      const uint32_t j = uint32_t(std::countl_zero(found));
      for (uint32_t b = 0; b < j / 16; ++b) putByte(uint16_t(cellsFromI >> (48 - 16 * b)));
      reg = uint16_t(x >> (48 - j));
      putMark(reg, j % 16 + 1);
      i += j + 1;
      continue;
    }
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
    ++i;
    if (seen == 16 && sinceWeak >= 16 && isSync(reg)) {
      putMark(reg, filled);
      filled = 0;
      weakInByte = 0;
      continue;
    }
    if (filled == 16) {
      const bool weakByte = weakInByte >= 8;
      weakInByte = 0;
      filled = 0;
      if (weakByte) {
        put(dataOfFast(reg), kWeak);
        ++out.weakBytes;
      } else {
        putByte(reg);
      }
    }
  }
  out.bytes.resize(n);
  out.flags.resize(n);
  return out;
}

}  // namespace

DecodedBytes decodeCells(Modulation m, const Track::Cells& cells) {
  return m == Modulation::MFM ? decode<Modulation::MFM>(cells) : decode<Modulation::FM>(cells);
}

}  // namespace quorvik::media
