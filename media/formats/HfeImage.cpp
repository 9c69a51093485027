/*
 * Converts between HFE files and diskettes, working on raw cells rather than sectors. Loading
 * checks the header, follows the track list, gathers each side from its interleaved chunks,
 * interprets the opcodes of version 3, and then decodes the cells into bytes. Cells are held most
 * significant first in memory and are bit-reversed just where file bytes are read or written.
 * Saving picks version 1 or 3, and canHold() and write() share planOf() and the cell helpers so
 * that what is accepted is what gets written. The speed is not stored per track, so canHold() runs
 * the reader's own guess to see that it comes back right.
 */
#include "media/formats/HfeImage.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>

#include "media/BitCells.h"
#include "media/flux/FluxStatistics.h"
#include "media/LittleEndian.h"

namespace quorvik::media {

namespace {

constexpr std::array<std::string_view, 1> kExtensions{".hfe"};
constexpr char kSignatureV1[] = "HXCPICFE";
constexpr char kSignatureV3[] = "HXCHFEV3";
constexpr size_t kBlock = 512;
// Each 512-byte block holds 256 bytes of side 0 followed by 256 bytes of side 1.
constexpr size_t kSideChunk = 256;
// track_len is 16 bits and counts both sides.
constexpr size_t kMaxSideBytes = 0xFFFF / 2;
// The fastest bit rate a header may give; version 3 opcodes go faster.
constexpr uint16_t kMaxHeaderRate = 1000;

// Track encodings and floppy interface modes of the header.
constexpr uint8_t kEncodingIsoMfm = 0x00, kEncodingIsoFm = 0x02;
constexpr uint8_t kIbmPcDd = 0x00, kIbmPcHd = 0x01, kShugartDd = 0x07, kIbmPcEd = 0x08;

// Version 3 opcodes, most significant cell first.
constexpr uint8_t kNop = 0xF0, kSetIndex = 0xF1, kSetBitRate = 0xF2, kSkipBits = 0xF3,
                  kRandom = 0xF4;

// Swaps nibbles, then pairs, then neighbouring bits: 0x01 becomes 0x10, 0x40 and finally 0x80.
// Applying it twice gives the byte back, so reading and writing share it.
constexpr uint8_t reverse8(uint8_t b) {
  b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Any encoding not known as FM counts as MFM. That is a first guess, which trackFromCells() drops
// if just the other modulation shows marks.
Modulation encodingModulation(uint8_t e) {
  return e == kEncodingIsoFm || e == 0x03 ? Modulation::FM : Modulation::MFM;
}

Modulation other(Modulation m) { return m == Modulation::MFM ? Modulation::FM : Modulation::MFM; }

// The HFE bit rate: two cells per bit, whatever the modulation.
uint16_t hfeRate(const Track& t) {
  // FM tracks carry twice the HFE figure in rateKbps, so one at 500 gives 250 here;
  // trackFromCells() doubles it again on reading.
  return t.modulation == Modulation::MFM ? t.rateKbps : uint16_t(t.rateKbps / 2);
}

// Cells in one revolution: 250 kbit/s at 300 RPM gives 250 * 2000 * 60 / 300 = 100000, and at 360
// RPM 83333. rpm must not be 0.
uint64_t expectedCells(uint32_t hfeKbps, uint32_t rpm) {
  return uint64_t(hfeKbps) * 2000 * 60 / rpm;
}

// The speed a track of `cells` cells at this bit rate turns at: the header's,
// or 300 or 360 RPM when its length says so clearly better.
uint16_t speedOf(uint32_t hfeKbps, uint64_t cells, uint16_t headerRpm) {
  // A tie keeps the header's speed, since a candidate must be strictly closer. With 83400 cells at
  // 250 kbit/s and a header of 300 RPM, the distance is 16600 for 300 but 67 for 360, so 360 wins.
  uint16_t best = headerRpm;
  auto off = [&](uint16_t rpm) {
    int64_t d = int64_t(cells) - int64_t(expectedCells(hfeKbps, rpm));
    return d < 0 ? -d : d;
  };
  for (uint16_t rpm : {uint16_t(300), uint16_t(360)})
    if (off(rpm) < off(best)) best = rpm;
  return best;
}

// Appends cells most significant first.
struct CellSink {
  Track::Cells cells;
  void put(uint8_t bits, unsigned count) {       // the low `count` bits of `bits`
    if (count == 8 && (cells.count & 7) == 0) {  // whole bytes: most of a track
      cells.bits.push_back(bits);
      cells.count += 8;
      return;
    }
    for (int i = int(count) - 1; i >= 0; --i) {
      // A new byte starts as zero, so just the set cells need writing and the unused end of the
      // last byte stays clear.
      if ((cells.count & 7) == 0) cells.bits.push_back(0);
      if ((bits >> i) & 1) cells.bits.back() |= uint8_t(0x80 >> (cells.count & 7));
      ++cells.count;
    }
  }
};

// Makes cell `start` the first one and moves the cells before it to the end.
Track::Cells rotate(const Track::Cells& c, uint32_t start) {
  CellSink out;
  out.cells.bits.reserve(c.bits.size());
  for (uint32_t k = start; k < c.count; ++k) out.put(cellAt(c, k), 1);
  for (uint32_t k = 0; k < start && k < c.count; ++k) out.put(cellAt(c, k), 1);
  // The weak ranges turn with the cells; one that straddles the new start
  // is cut in two.
  std::vector<CellRange> tail, head;
  // With 100 cells, start 30 and a weak range 20 to 40, the tail part becomes 0 to 10 and the head
  // part 90 to 100.
  for (const CellRange& r : c.weak) {
    if (r.end > start) tail.push_back({std::max(r.begin, start) - start, r.end - start});
    if (r.begin < start)
      head.push_back({r.begin + (c.count - start), std::min(r.end, start) + (c.count - start)});
  }
  // Tail parts precede head parts in the turned track. Adding them first keeps ascending ranges
  // ascending, which the single forward walks in trackFromCells() and version3Stream() depend on.
  for (const CellRange& r : tail) addWeakRange(out.cells, r.begin, r.end);
  for (const CellRange& r : head) addWeakRange(out.cells, r.begin, r.end);
  return out.cells;
}

// Prefers the recorded cells, which may hold what the decoded bytes cannot, and encodes the bytes
// when there are none.
Track::Cells cellsOf(const Track& t) {
  if (t.cells && t.cells->count) return *t.cells;
  return encodeCells(t);
}

// What both reading and writing agree on for a diskette: the header's bit
// rate, speed and modulation.
struct Plan {
  // These defaults stand when the diskette has no formatted track to count.
  uint16_t rate = 250;
  uint16_t rpm = 300;
  Modulation modulation = Modulation::MFM;
  std::array<std::optional<Modulation>, 2> track0;  // track 0 sides in another modulation
};

// Takes a vote over the formatted tracks, so the header describes the majority.
Plan planOf(const Diskette& d) {
  std::map<uint16_t, size_t> rates, rpms;
  size_t fm = 0, mfm = 0;
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) {
      const Track& t = *d.find(c, h);
      if (!t.formatted()) continue;
      ++rates[hfeRate(t)];
      ++rpms[t.rpm];
      ++(t.modulation == Modulation::FM ? fm : mfm);
    }
  Plan p;
  // The map runs upward and a later value must have more votes, so a tie goes to the lower one:
  // two tracks each at 250 and 500 give 250.
  auto most = [](const std::map<uint16_t, size_t>& m, uint16_t dflt) {
    uint16_t best = dflt;
    size_t n = 0;
    for (auto [k, v] : m)
      if (v > n) best = k, n = v;
    return best;
  };
  p.rate = most(rates, 250);
  p.rpm = most(rpms, 300);
  // Equal counts give MFM.
  p.modulation = fm > mfm ? Modulation::FM : Modulation::MFM;
  for (int h = 0; h < std::min(2, d.heads()); ++h) {
    const Track* t = d.find(0, h);
    if (t && t->formatted() && t->modulation != p.modulation) p.track0[h] = t->modulation;
  }
  return p;
}

// Turns cells into a track, trying the expected modulation first.
Track trackFromCells(Track::Cells cells, Modulation expected, uint32_t hfeKbps,
                     uint16_t headerRpm) {
  Modulation m = expected;
  DecodedBytes dec = decodeCells(m, cells);
  // The other modulation replaces the expected one just when it finds marks where the expected one
  // found none. If neither finds any, the expected one stands.
  if (dec.marks == 0) {
    DecodedBytes alt = decodeCells(other(m), cells);
    if (alt.marks > 0) m = other(m), dec = std::move(alt);
  }
  const uint16_t rate = uint16_t(m == Modulation::MFM ? hfeKbps : hfeKbps * 2);
  // Uses the HFE rate, not the doubled FM rate, because the number of cells in a revolution
  // follows from the former.
  const uint16_t rpm = speedOf(hfeKbps, cells.count, headerRpm);
  // Weak cells alone (a side of 0xF4 opcodes) are how version 3 writes a
  // blank side: blank is no flux outside the weak ranges.
  bool blank = true;
  // Byte k covers cells 8k to 8k + 7. Zero bytes hold no flux and are skipped, and w moves forward
  // past the weak ranges that ended before this byte.
  for (size_t k = 0, w = 0; k < cells.bits.size() && blank; ++k) {
    if (!cells.bits[k]) continue;
    while (w < cells.weak.size() && cells.weak[w].end <= 8 * k) ++w;
    for (uint32_t i = uint32_t(8 * k); i < 8 * k + 8 && i < cells.count; ++i)
      if (cellAt(cells, i) &&
          !(w < cells.weak.size() && i >= cells.weak[w].begin && i < cells.weak[w].end))
        blank = false;
  }
  // A blank side keeps its rate, modulation and speed, but its cells are dropped.
  if (blank) return Track::unformatted(rate, m, rpm);
  Track t = Track::unformatted(rate, m, rpm);
  t.bytes = std::move(dec.bytes);
  t.flags = std::move(dec.flags);
  t.cells = std::move(cells);
  return t;
}

struct SideStream {
  Track::Cells cells;
  uint32_t hfeKbps;
};

// A version 3 side: opcodes interpreted, weak bytes as cells without flux,
// turned so that the index comes first. The bit rate is the one most cells
// were recorded at.
SideStream parseVersion3(std::span<const uint8_t> s, uint16_t headerRate, const std::string& name) {
  CellSink sink;
  std::map<uint32_t, uint64_t> cellsAtRate;
  uint32_t rate = headerRate;
  uint64_t cellsHere = 0;  // cells at `rate` not yet counted in the map
  std::optional<uint32_t> index;
  for (size_t i = 0; i < s.size();) {
    const uint8_t b = s[i];
    // Fetches the k-th byte after the opcode, refusing to read beyond the side's data.
    auto arg = [&](size_t k) -> uint8_t {
      if (i + k >= s.size())
        throw FormatError(name + ": the opcode at byte " + std::to_string(i) +
                          " is cut off by the end of the track");
      return s[i + k];
    };
    switch (b) {
      case kNop:
        i += 1;
        break;
      case kSetIndex:
        // Notes the cell position, not the byte position, since opcodes produce no cells. If
        // several index opcodes occur, the last one counts.
        index = sink.cells.count;
        i += 1;
        break;
      case kSetBitRate: {
        const uint8_t v = arg(1);
        if (v == 0) throw FormatError(name + ": a bit rate opcode with the divisor 0");
        // The cells so far are credited to the old rate before it changes. Returning to an earlier
        // rate adds to the same entry.
        cellsAtRate[rate] += cellsHere;
        cellsHere = 0;
        rate = uint32_t((HfeImage::kEmulatorClock / (2u * v) + 500) / 1000);
        i += 2;
        break;
      }
      case kSkipBits: {
        const uint8_t skip = arg(1);
        if (skip > 8)
          throw FormatError(name + ": a skip-bits opcode skipping " + std::to_string(skip) +
                            " bits");
        // The byte after the skip count is taken as plain cells even if its value is an opcode,
        // which lets the writer escape such bytes. Skip 3 keeps its low 5 bits; skip 8 adds
        // nothing.
        sink.put(arg(2), 8u - skip);
        cellsHere += 8u - skip;
        i += 3;
        break;
      }
      case kRandom:
        // The range is set from the count before its eight cells are added; after put() it would
        // lie eight cells too late.
        addWeakRange(sink.cells, sink.cells.count, sink.cells.count + 8);
        sink.put(0, 8);
        cellsHere += 8;
        i += 1;
        break;
      default:
        // Values above 0xF4 land here too and are ordinary cells.
        sink.put(b, 8);
        cellsHere += 8;
        i += 1;
    }
  }
  // The last run has no rate opcode after it, so it is credited here.
  cellsAtRate[rate] += cellsHere;
  uint32_t best = headerRate;
  uint64_t n = 0;
  for (auto [r, count] : cellsAtRate)
    if (count > n) best = r, n = count;
  Track::Cells cells = std::move(sink.cells);
  // An index at the very start or end leaves the order as it is.
  if (index && *index > 0 && *index < cells.count) cells = rotate(cells, *index);
  return {std::move(cells), best};
}

// Version 3 bytes (most significant cell first) for a side's cells.
std::vector<uint8_t> version3Stream(const Track::Cells& c, uint16_t hfeKbps) {
  // The divisor for 250 kbit/s is 72. canHold() has checked that a formatted track's rate divides
  // 18000 evenly and that the result fits a byte.
  std::vector<uint8_t> out{kSetBitRate, uint8_t(18000 / hfeKbps), kSetIndex};
  const uint32_t whole = c.count / 8;
  size_t w = 0;
  for (uint32_t i = 0; i < whole; ++i) {
    const uint8_t b = c.bits[i];
    while (w < c.weak.size() && c.weak[w].end <= 8 * i) ++w;
    // A weak range is widened to whole bytes: cells 12 to 20 turn bytes 1 and 2 into random
    // opcodes.
    if (w < c.weak.size() && c.weak[w].begin < 8 * i + 8)
      out.push_back(kRandom);  // a byte that touches a weak range
    else if (b == 0)
      out.push_back(kRandom);  // no flux: played as weak cells
    else if (b >= kNop && b <= kRandom)
      out.insert(out.end(), {kSkipBits, 0, b});  // a cell byte that reads as an opcode
    else
      out.push_back(b);
  }
  // Keeps the exact cell count when it is no multiple of 8. With 3 cells left in 0xA0, the byte
  // becomes 0x05 with a skip of 5, and the parser puts back its low 3 bits.
  if (const uint32_t rest = c.count % 8) {
    const uint8_t last = uint8_t(c.bits[whole] >> (8 - rest));
    out.insert(out.end(), {kSkipBits, uint8_t(8 - rest), last});
  }
  return out;
}

}  // namespace

std::span<const std::string_view> HfeImage::extensions() const { return kExtensions; }

int HfeImage::probe(std::span<const uint8_t> bytes) const {
  if (bytes.size() < 8) return 0;
  const std::string_view sig(reinterpret_cast<const char*>(bytes.data()), 8);
  return sig == kSignatureV1 || sig == kSignatureV3 ? 100 : 0;
}

Diskette HfeImage::load(std::span<const uint8_t> b, ImageExtras& extras) const {
  extras = {};
  if (!probe(b)) throw FormatError("it does not start with \"HXCPICFE\" or \"HXCHFEV3\"");
  if (b.size() < kBlock)
    throw FormatError("it is " + std::to_string(b.size()) +
                      " bytes long, shorter than its 512-byte header");
  const bool v3 = std::string_view(reinterpret_cast<const char*>(b.data()), 8) == kSignatureV3;
  const uint8_t revision = b[8], cylinders = b[9], sides = b[10], encoding = b[11];
  const uint16_t bitRate = le16(b, 12);
  uint16_t rpm = le16(b, 14);
  const uint16_t listBlock = le16(b, 18);
  if (!v3 && revision != 0)
    throw FormatError("format revision " + std::to_string(revision) +
                      " (only revision 0 is known)");
  if (cylinders == 0) throw FormatError("the header gives no tracks");
  if (sides == 0 || sides > 2)
    throw FormatError("the header gives " + std::to_string(sides) + " sides (1 or 2)");
  if (bitRate == 0 || bitRate > kMaxHeaderRate)
    throw FormatError("the header gives a bit rate of " + std::to_string(bitRate) + " kbit/s");
  if (rpm == 0 || rpm > 1000) rpm = 300;  // not used by the emulator; many files leave it 0
  const size_t list = size_t(listBlock) * kBlock;
  // Block 0 is the header itself, so a list there is refused. The second test covers four bytes
  // for each cylinder, so the reads in the loop below stay inside the file.
  if (list < kBlock || list + size_t(cylinders) * 4 > b.size())
    throw FormatError("the track list at block " + std::to_string(listBlock) +
                      " lies outside the file");

  Diskette d(cylinders, sides);
  for (int c = 0; c < cylinders; ++c) {
    const size_t offset = size_t(le16(b, list + 4 * c)) * kBlock;
    // The listed length counts both sides together.
    const size_t sideBytes = le16(b, list + 4 * c + 2) / 2;
    if (sideBytes == 0) continue;
    if (offset < kBlock)
      throw FormatError(trackName(c, 0) + ": its track data would overlap the header");
    // The last byte of the last side read must lie in the file.
    const size_t last = offset + (sideBytes - 1) / kSideChunk * kBlock + (sides - 1) * kSideChunk +
                        (sideBytes - 1) % kSideChunk;
    // With 300 bytes a side, two sides and offset 1024, the last byte is at 1024 + 512 + 256 + 43
    // = 1835. Padding after it may be absent.
    if (last >= b.size())
      throw FormatError(trackName(c, 0) + ": its track data (" + std::to_string(sideBytes) +
                        " bytes a side from byte " + std::to_string(offset) +
                        ") runs past the end of the file");
    for (int h = 0; h < sides; ++h) {
      std::vector<uint8_t> s(sideBytes);
      // Picks the block, then the side's half, then the byte in it: byte 300 of side 1 is 512 +
      // 256 + 44 = 812 bytes past the offset.
      for (size_t k = 0; k < sideBytes; ++k)
        s[k] = reverse8(b[offset + k / kSideChunk * kBlock + h * kSideChunk + k % kSideChunk]);
      Modulation m = encodingModulation(encoding);
      // Track 0 may override the header's encoding per side; a 0x00 flag switches the override on.
      if (c == 0 && b[22 + 2 * h] == 0x00) m = encodingModulation(b[23 + 2 * h]);
      SideStream side;
      if (v3) {
        side = parseVersion3(s, bitRate, trackName(c, h));
      } else {
        // The count must be taken before the bytes are moved away.
        side.cells.count = uint32_t(s.size() * 8);
        side.cells.bits = std::move(s);
        side.hfeKbps = bitRate;
      }
      // A version 3 side can consist of opcodes alone and yield no cells; it stays as the new
      // diskette has it.
      if (side.cells.count == 0) continue;
      d.at(c, h) = trackFromCells(std::move(side.cells), m, side.hfeKbps, rpm);
    }
  }
  addCellStatistics(d, v3 ? "HFE v3" : "HFE");
  return d;
}

// Looks for the first thing version 1 cannot express: weak cells, a second bit rate, a part byte
// of cells, or two sides of unequal length.
bool HfeImage::needsVersion3(const Diskette& d) {
  std::optional<uint16_t> rate;
  for (int c = 0; c < d.cylinders(); ++c) {
    // Starts afresh for each cylinder, because the track list gives a length per cylinder;
    // different cylinders may differ.
    std::optional<uint32_t> length;
    for (int h = 0; h < d.heads(); ++h) {
      const Track& t = *d.find(c, h);
      if (!t.formatted()) continue;
      // Only version 3 can say that cells are weak.
      if (t.cells ? !t.cells->weak.empty() : t.hasWeakAreas()) return true;
      if (rate && *rate != hfeRate(t)) return true;
      rate = hfeRate(t);
      // Without recorded cells each byte counts as 16 cells, which saves encoding the track here.
      const uint32_t cells = t.cells && t.cells->count ? t.cells->count : uint32_t(t.size() * 16);
      if (cells % 8) return true;
      if (length && *length != cells) return true;
      length = cells;
    }
  }
  return false;
}

CanHold HfeImage::canHold(const Diskette& d) const {
  if (d.heads() > 2)
    return CanHold::no("HFE has two sides at most; the diskette has " + std::to_string(d.heads()));
  const Plan plan = planOf(d);
  if (plan.rate > kMaxHeaderRate)
    return CanHold::no("most tracks are recorded at " + std::to_string(plan.rate) +
                       " kbit/s in HFE's terms; an HFE header gives " +
                       std::to_string(kMaxHeaderRate) + " at most");
  const bool v3 = needsVersion3(d);
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) {
      const Track& t = *d.find(c, h);
      if (!t.formatted()) continue;
      const std::string at = trackName(c, h) + ": ";
      if (c > 255) return CanHold::no(at + "HFE numbers tracks up to 255");
      const uint16_t rate = hfeRate(t);
      // The rate is written as a one-byte divisor of 18000: 300 gives 60 and passes, 50 gives 360
      // and is refused.
      if (rate == 0 || 18000 % rate != 0 || 18000 / rate > 255)
        return CanHold::no(at + "recorded at " + std::to_string(t.rateKbps) +
                           " kbit/s, a rate the HxC emulator cannot play");
      const Track::Cells cells = cellsOf(t);
      // What save() writes: version 3 escapes cell bytes that read as opcodes.
      if ((v3 ? version3Stream(cells, rate).size() : cells.count / 8 + 8) > kMaxSideBytes)
        return CanHold::no(at + std::to_string(cells.count) + " cells, " +
                           (v3 ? "as version 3 opcodes " : "") + "longer than an HFE track can be");
      // A track of 100000 cells at 250 kbit/s marked 360 RPM would be read back as 300 RPM, so it
      // is refused.
      if (speedOf(rate, cells.count, plan.rpm) != t.rpm)
        return CanHold::no(at + "recorded at " + std::to_string(t.rpm) +
                           " RPM, which HFE cannot tell from " + std::to_string(cells.count) +
                           " cells at " + std::to_string(rate) + " kbit/s");
      const Modulation expected = c == 0 && plan.track0[h] ? *plan.track0[h] : plan.modulation;
      // Reading tries the expected modulation first and keeps it if marks appear, so such a track
      // would come back in the wrong one.
      if (t.modulation != expected && decodeCells(expected, cells).marks > 0)
        return CanHold::no(at + "its cells read both as FM and as MFM");
    }
  return CanHold::yes();
}

std::vector<uint8_t> HfeImage::save(const Diskette& d, const ImageExtras&) const {
  return write(d, needsVersion3(d));
}

std::vector<uint8_t> HfeImage::saveVersion3(const Diskette& d) const { return write(d, true); }

std::vector<uint8_t> HfeImage::write(const Diskette& d, bool v3) const {
  // Checked again here because callers may not have asked, and the rate divisors below rely on it.
  if (CanHold ok = canHold(d); !ok) throw FormatError(ok.reason);
  const Plan plan = planOf(d);
  // An empty diskette still gets one blank cylinder, which is why find() is tested for null below.
  const int cylinders = std::max(1, d.cylinders());
  const int sides = std::clamp(d.heads(), 1, 2);

  // Header bytes not set below stay 0xFF, which leaves the track 0 overrides off.
  std::vector<uint8_t> out(kBlock, 0xFF);
  std::copy_n(v3 ? kSignatureV3 : kSignatureV1, 8, out.begin());
  out[8] = 0;
  out[9] = uint8_t(cylinders);
  out[10] = uint8_t(sides);
  out[11] = plan.modulation == Modulation::FM ? kEncodingIsoFm : kEncodingIsoMfm;
  out[12] = uint8_t(plan.rate);
  out[13] = uint8_t(plan.rate >> 8);
  out[14] = uint8_t(plan.rpm);
  out[15] = uint8_t(plan.rpm >> 8);
  out[16] = plan.modulation == Modulation::FM ? kShugartDd
            : plan.rate >= 1000               ? kIbmPcEd
            : plan.rate >= 500                ? kIbmPcHd
                                              : kIbmPcDd;
  out[17] = 0x01;
  out[18] = 1;  // the track list follows the header
  out[19] = 0;
  out[20] = 0xFF;  // write allowed
  out[21] = 0xFF;  // single step
  for (int h = 0; h < 2; ++h)
    if (plan.track0[h]) {
      out[22 + 2 * h] = 0x00;
      out[23 + 2 * h] = *plan.track0[h] == Modulation::FM ? kEncodingIsoFm : kEncodingIsoMfm;
    }

  // Rounds up to whole blocks: 80 cylinders need 320 bytes and one block, 200 need 800 and two.
  const size_t listBlocks = (size_t(cylinders) * 4 + kBlock - 1) / kBlock;
  out.resize(kBlock * (1 + listBlocks), 0xFF);
  const uint64_t blankCells = expectedCells(plan.rate, plan.rpm);

  for (int c = 0; c < cylinders; ++c) {
    std::array<std::vector<uint8_t>, 2> side;  // most significant cell first
    for (int h = 0; h < sides; ++h) {
      const Track* t = d.find(c, h);
      if (!t || !t->formatted()) continue;
      const Track::Cells cells = cellsOf(*t);
      if (v3) {
        side[h] = version3Stream(cells, hfeRate(*t));
      } else {
        // Whole bytes lose nothing here, since a count that is no multiple of 8 has already forced
        // version 3.
        side[h].assign(cells.bits.begin(), cells.bits.begin() + cells.count / 8);
      }
    }
    // The longer formatted side, or 0 if both are blank.
    size_t length = std::max(side[0].size(), side[1].size());
    for (int h = 0; h < sides; ++h) {
      if (!side[h].empty()) continue;
      // An unformatted side: cells without flux, as long as the other side
      // or one revolution; at the fastest rates a revolution is more than an
      // HFE track holds, and a blank track is cut short with nothing lost.
      const size_t bytes = length ? length : std::min<size_t>(blankCells / 8, kMaxSideBytes);
      if (v3) {
        side[h] = {kSetBitRate, uint8_t(18000 / plan.rate), kSetIndex};
        // The total length includes the three opening bytes, and the maximum keeps them whole when
        // the other side is shorter. The random opcodes read back as weak cells without flux,
        // hence as a blank side.
        side[h].resize(std::max(bytes, side[h].size()), kRandom);
      } else {
        side[h].assign(bytes, 0);
      }
    }
    // Measured again, since the blank sides filled in above may have set the length.
    length = std::max(side[0].size(), side[1].size());
    if (length > kMaxSideBytes)
      throw FormatError(trackName(c, 0) + ": " + std::to_string(length) +
                        " bytes a side, more than HFE can hold");
    // Version 3 pads with an opcode that adds no cells, so the shorter side keeps its count. On a
    // one-sided diskette this also fills the unused second side, which the copy below reads.
    for (auto& s : side) s.resize(length, v3 ? kNop : 0);

    // Each append is a multiple of 512 bytes, so the current end is a block boundary.
    const size_t block = out.size() / kBlock;
    const size_t listAt = kBlock + 4 * size_t(c);
    out[listAt] = uint8_t(block);
    out[listAt + 1] = uint8_t(block >> 8);
    // The side limit of 32767 bytes keeps the doubled length at 65534 or less, within 16 bits.
    out[listAt + 2] = uint8_t(2 * length);
    out[listAt + 3] = uint8_t((2 * length) >> 8);
    const size_t blocks = (length + kSideChunk - 1) / kSideChunk;
    const size_t base = out.size();
    // Rounded up to full blocks, so 300 bytes a side take two; the rest of the last block stays
    // zero.
    out.resize(base + blocks * kBlock, 0);
    for (int h = 0; h < 2; ++h)
      for (size_t k = 0; k < length; ++k)
        out[base + k / kSideChunk * kBlock + h * kSideChunk + k % kSideChunk] =
            reverse8(side[h][k]);
  }
  // Tested once at the end: a block number that no longer fitted in the list makes the whole save
  // fail instead of being returned cut short.
  if (out.size() / kBlock > 0xFFFF)
    throw FormatError("the diskette is too large for HFE's 16-bit block offsets");
  return out;
}

}  // namespace quorvik::media
