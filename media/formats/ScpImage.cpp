#include "media/formats/ScpImage.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "media/BitCells.h"
#include "media/flux/FluxDecoder.h"
#include "media/flux/FluxStatistics.h"
#include "media/LittleEndian.h"

namespace quorvik::media {

namespace {

constexpr std::array<std::string_view, 1> kExtensions{".scp"};
constexpr size_t kHeader = 16;
constexpr size_t kTable = kHeader + ScpImage::kTrackEntries * 4;
constexpr double kBaseTickNs = 25;
// Flag bits.
constexpr uint8_t kIndexCued = 0x01, kTpi96 = 0x02, kRpm360 = 0x04;

std::string hex(uint32_t v) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%08X", v);
  return s;
}

// The loops below work in blocks of a fixed length, which the compiler turns
// into vector code at the project's optimisation level; the remainder goes
// one by one.
constexpr size_t kBlock = 256;

// The sum of the bytes of `b` from `from` on, modulo 2^32 (as the header's
// checksum keeps it). A block's sum fits its 32 bits many times over.
uint32_t sumFrom(std::span<const uint8_t> b, size_t from) {
  const uint8_t* p = b.data() + std::min(from, b.size());
  const uint8_t* const end = b.data() + b.size();
  uint32_t s = 0;
  for (; end - p >= ptrdiff_t(16 * kBlock); p += 16 * kBlock) {
    uint32_t part = 0;
    for (size_t i = 0; i < 16 * kBlock; ++i) part += p[i];
    s += part;
  }
  for (; p < end; ++p) s += *p;
  return s;
}

// One flux value as stored: big-endian 16 bits, or a byte.
template <size_t kBytes>
uint32_t storedValue(const uint8_t* p) {
  if constexpr (kBytes == 2)
    return uint32_t(p[0]) << 8 | p[1];
  else
    return p[0];
}

template <size_t kBytes>
uint32_t widenBlock(const uint8_t* __restrict p, uint32_t* __restrict out) {
  uint32_t zeros = 0;
  for (size_t k = 0; k < kBlock; ++k) {
    const uint32_t v = storedValue<kBytes>(p + kBytes * k);
    out[k] = v;
    zeros += v == 0;
  }
  return zeros;
}

// A revolution's `count` stored values into intervals at `out` (room for
// `count`); returns how many intervals there are. A 0 adds the largest
// value plus one (65536 or 256) to the next interval and is no interval
// itself; zeros at the end add to nothing. The values are widened first,
// in blocks, and only a revolution holding a 0 is then folded in place.
template <size_t kBytes>
size_t unpackFlux(const uint8_t* p, uint32_t count, uint32_t* out) {
  uint32_t zeros = 0;
  size_t k = 0;
  for (; k + kBlock <= count; k += kBlock) zeros += widenBlock<kBytes>(p + kBytes * k, out + k);
  for (; k < count; ++k) {
    const uint32_t v = storedValue<kBytes>(p + kBytes * k);
    out[k] = v;
    zeros += v == 0;
  }
  if (zeros == 0) return count;
  constexpr uint32_t kWrap = kBytes == 2 ? 65536 : 256;
  uint32_t carry = 0;
  size_t n = 0;
  for (k = 0; k < count; ++k) {
    const uint32_t v = out[k];
    if (v == 0) {
      carry += kWrap;
      continue;
    }
    out[n++] = v + carry;
    carry = 0;
  }
  return n;
}

}  // namespace

std::span<const std::string_view> ScpImage::extensions() const { return kExtensions; }

int ScpImage::probe(std::span<const uint8_t> b) const {
  return b.size() >= 3 && b[0] == 'S' && b[1] == 'C' && b[2] == 'P' ? 100 : 0;
}

Diskette ScpImage::load(std::span<const uint8_t> b, ImageExtras& extras) const {
  extras = {};
  if (!probe(b)) throw FormatError("it does not start with \"SCP\"");
  if (b.size() < kTable)
    throw FormatError("truncated: " + std::to_string(b.size()) +
                      " bytes, shorter than the header and track table (" + std::to_string(kTable) +
                      " bytes)");
  const int revolutions = b[5];
  const unsigned firstTrack = b[6], lastTrack = b[7];
  const uint8_t flags = b[8], width = b[9], heads = b[10], resolution = b[11];
  if (revolutions == 0) throw FormatError("the header gives 0 revolutions");
  if (revolutions > kMaxRevolutions)
    throw FormatError("the header gives " + std::to_string(revolutions) +
                      " revolutions a track, more than any capture holds (" +
                      std::to_string(kMaxRevolutions) + " at most)");
  if (firstTrack > lastTrack || lastTrack >= kTrackEntries)
    throw FormatError("the header gives tracks " + std::to_string(firstTrack) + " to " +
                      std::to_string(lastTrack) + " (0 to " + std::to_string(kTrackEntries - 1) +
                      ")");
  if (width != 0 && width != 16 && width != 8)
    throw FormatError("flux of " + std::to_string(width) + " bits (only 8 and 16 are known)");
  if (heads > 2) throw FormatError("the header gives the heads field " + std::to_string(heads));
  const uint32_t stored = le32(b, 12);
  const uint32_t actual = sumFrom(b, kHeader);
  // A checksum of 0 means none was written.
  if (stored != 0 && stored != actual)
    throw FormatError("checksum mismatch: the header says " + hex(stored) +
                      ", the file's contents add up to " + hex(actual) +
                      " (the file is damaged or truncated)");
  const double tickNs = kBaseTickNs * (resolution + 1);
  const size_t cellBytes = width == 8 ? 1 : 2;

  // Single-sided captures number tracks 2 x cylinder + head too; older ones
  // number them one by one. Tell them apart by whether odd entries are used.
  bool even = false, odd = false;
  for (unsigned t = firstTrack; t <= lastTrack; ++t)
    if (le32(b, kHeader + 4 * t)) (t & 1 ? odd : even) = true;
  const bool consecutive = heads != 0 && even && odd;

  auto report = std::make_shared<FluxReport>();
  report->tickNs = tickNs;
  report->revolutions = revolutions;
  int cylinders = 0;
  for (unsigned t = firstTrack; t <= lastTrack; ++t)
    if (le32(b, kHeader + 4 * t)) cylinders = std::max(cylinders, int(consecutive ? t : t / 2) + 1);
  // A capture of a blank diskette lists no track: its extent is the header's.
  if (cylinders == 0) cylinders = int(lastTrack / 2) + 1;
  Diskette d(cylinders, heads == 1 ? 1 : 2);
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) d.at(c, h) = Track::unformatted(250, Modulation::MFM, 300);

  // One store for the intervals of a track's revolutions, kept from track
  // to track and replaced (never copied: a track fills it anew) when a
  // track needs more. Left uninitialised: every interval read is written first.
  std::unique_ptr<uint32_t[]> store;
  size_t storeSize = 0;
  std::vector<FluxRevolution> revs(static_cast<size_t>(revolutions));
  std::vector<uint64_t> revFrom(static_cast<size_t>(revolutions));
  for (unsigned t = firstTrack; t <= lastTrack; ++t) {
    const uint32_t offset = le32(b, kHeader + 4 * t);
    if (offset == 0) continue;
    const int c = int(consecutive ? t : t / 2);
    const int h = consecutive ? (heads == 2 ? 1 : 0) : int(t & 1);
    const std::string where = "track " + std::to_string(t) + " (" + trackName(c, h) + ")";
    const uint64_t headerEnd = uint64_t(offset) + 4 + 12 * uint64_t(revolutions);
    if (offset < kTable || headerEnd > b.size())
      throw FormatError(where + ": its offset " + std::to_string(offset) +
                        " lies outside the file (" + std::to_string(b.size()) + " bytes)");
    if (b[offset] != 'T' || b[offset + 1] != 'R' || b[offset + 2] != 'K')
      throw FormatError(where + ": no \"TRK\" at offset " + std::to_string(offset));
    if (b[offset + 3] != t)
      throw FormatError(where + ": the track at offset " + std::to_string(offset) +
                        " says it is track " + std::to_string(b[offset + 3]));
    // Every revolution checked, in order, before any is unpacked.
    uint64_t needed = 0;
    for (int r = 0; r < revolutions; ++r) {
      const size_t e = offset + 4 + 12 * size_t(r);
      const uint32_t index = le32(b, e), count = le32(b, e + 4), at = le32(b, e + 8);
      const uint64_t from = uint64_t(offset) + at;
      if (from + uint64_t(count) * cellBytes > b.size())
        throw FormatError(where + ": revolution " + std::to_string(r + 1) + " (" +
                          std::to_string(count) + " flux from offset " + std::to_string(from) +
                          ") runs past the end of the file");
      revs[size_t(r)].indexTicks = index;
      revFrom[size_t(r)] = from;
      needed += count;
    }
    if (needed > storeSize) {
      // Counts a 32-bit address space cannot hold fail as any allocation would.
      if (needed > SIZE_MAX / sizeof(uint32_t) / 2) throw std::bad_alloc();
      // A little room to spare, so that slightly longer tracks further on fit.
      const size_t size = size_t(needed + needed / 8);
      store.reset();
      store.reset(new uint32_t[size]);
      storeSize = size;
    }
    uint32_t* out = store.get();
    for (int r = 0; r < revolutions; ++r) {
      const uint32_t count = le32(b, offset + 4 + 12 * size_t(r) + 4);
      const uint8_t* p = b.data() + revFrom[size_t(r)];
      const size_t n = cellBytes == 2 ? unpackFlux<2>(p, count, out) : unpackFlux<1>(p, count, out);
      revs[size_t(r)].intervals = std::span<const uint32_t>(out, n);
      out += count;
    }
    FluxTrackReport tr;
    tr.cylinder = c;
    tr.head = h;
    Track track = decodeFluxTrack(revs, tickNs, tr);
    if (!track.formatted())
      track = Track::unformatted(tr.rateKbps ? tr.rateKbps : 250, tr.modulation,
                                 tr.writtenRpm ? tr.writtenRpm : (flags & kRpm360 ? 360 : 300));
    track.flux =
        fluxTrackStatistics(revs, tickNs, {tr.rateKbps, tr.modulation, tr.writtenRpm}, c, h, "SCP");
    d.at(c, h) = std::move(track);
    report->tracks.push_back(std::move(tr));
  }
  extras.flux = std::move(report);
  return d;
}

CanHold ScpImage::canHold(const Diskette& d) const {
  if (d.heads() > 2)
    return CanHold::no("SCP has two sides at most; the diskette has " + std::to_string(d.heads()));
  if (size_t(d.cylinders()) * 2 > kTrackEntries)
    return CanHold::no("SCP holds " + std::to_string(kTrackEntries / 2) + " cylinders at most");
  return CanHold::yes();
}

std::vector<uint8_t> ScpImage::save(const Diskette& d, const ImageExtras&) const {
  return saveRevolutions(d, 2);
}

ImageFormat::Encoded ScpImage::encode(const Diskette& d, const ImageExtras& extras,
                                      SaveMemo&) const {
  Encoded out;
  if (extras.flux) {
    out.hold = CanHold::no(
        "writing it back would replace the captured flux of every track with ideal flux");
    return out;
  }
  out.hold = canHold(d);
  if (out.hold) out.bytes = save(d, extras);
  return out;
}

std::vector<uint8_t> ScpImage::saveRevolutions(const Diskette& d, int revolutions) const {
  if (CanHold ok = canHold(d); !ok) throw FormatError(ok.reason);
  revolutions = std::clamp(revolutions, 1, 5);
  const int heads = std::max(1, d.heads());
  std::vector<uint8_t> out(kTable, 0);
  out[0] = 'S', out[1] = 'C', out[2] = 'P';
  out[3] = 0x22;  // version 2.2
  out[4] = 0x80;  // disk type: other
  out[5] = uint8_t(revolutions);
  size_t rpm360 = 0, tracks = 0;
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < heads; ++h)
      if (const Track* t = d.find(c, h); t && t->formatted()) {
        ++tracks;
        rpm360 += t->rpm == 360;
      }
  // Every track of the diskette, formatted or not, so that a blank one keeps its extent.
  const int lastTrack = std::max(0, 2 * d.cylinders() - (heads == 1 ? 2 : 1));
  out[6] = 0;
  out[7] = uint8_t(lastTrack);
  out[8] =
      uint8_t(kIndexCued | (d.cylinders() > 42 ? kTpi96 : 0) | (rpm360 * 2 > tracks ? kRpm360 : 0));
  out[9] = 0;  // 16-bit flux
  out[10] = heads == 1 ? 1 : 0;
  out[11] = 0;  // 25 ns

  // One reservation for the whole file, from the tracks' lengths: a track
  // of n bytes is 16n cells, and 16-bit flux values take two bytes per
  // transition, at most one every two cells (MFM and FM alike). Should a
  // track hold more, the vector grows by its own factor, never by exactly
  // what the next revolution needs (which copied the whole file each time).
  size_t estimate = out.size();
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < heads; ++h)
      if (const Track* t = d.find(c, h); t && t->formatted())
        estimate += 4 + 16 * size_t(revolutions) + size_t(revolutions) * 16 * t->size();
  out.reserve(estimate);

  std::vector<uint32_t> flux;
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < heads; ++h) {
      const Track* t = d.find(c, h);
      if (!t || !t->formatted()) continue;
      const int number = 2 * c + h;
      const Track::Cells cells = t->cells && t->cells->count ? *t->cells : encodeCells(*t);
      const double revolutionNs = 60e9 / (t->rpm ? t->rpm : 300);
      const size_t start = out.size();
      setLe32(out, kHeader + 4 * size_t(number), uint32_t(start));
      out.insert(out.end(), {'T', 'R', 'K', uint8_t(number)});
      out.resize(out.size() + 12 * size_t(revolutions), 0);
      for (int r = 0; r < revolutions; ++r) {
        uint64_t index = 0;
        flux = cellsToFlux(cells, revolutionNs, kBaseTickNs,
                           (uint64_t(number) << 8 | uint64_t(r)) * 0x9E3779B97F4A7C15ull, index);
        const size_t entry = start + 4 + 12 * size_t(r);
        const size_t at = out.size();
        uint32_t count = 0;
        for (uint32_t v : flux) {
          for (; v > 0xFFFF; v -= 0x10000, ++count) out.push_back(0), out.push_back(0);
          out.push_back(uint8_t(v >> 8));
          out.push_back(uint8_t(v));
          ++count;
        }
        setLe32(out, entry, uint32_t(index));
        setLe32(out, entry + 4, count);
        setLe32(out, entry + 8, uint32_t(at - start));
      }
    }
  setLe32(out, 12, sumFrom(out, kHeader));
  return out;
}

}  // namespace quorvik::media
