#include "media/TrackScan.h"

#include <algorithm>
#include <cstring>

#include "chips/Fdc765.h"
#include "media/Crc16.h"

namespace quorvik::media {

using fdc765::kIndexMark;
using fdc765::kIdMark;
using fdc765::kDataMark;
using fdc765::kDeletedDataMark;
using fdc765::kMfmSync;
using fdc765::kMfmIndexSync;

namespace {

// Reads the stream as a circle.
struct Ring {
  const Track& t;
  uint32_t n;
  explicit Ring(const Track& track) : t(track), n(uint32_t(track.bytes.size())) {}
  // Scans go at most a little past one turn: a compare spares the division.
  uint64_t at(uint64_t i) const { return i < n ? i : i % n; }
  uint8_t byte(uint64_t i) const { return t.bytes[at(i)]; }
  uint8_t flags(uint64_t i) const {
    const uint64_t k = at(i);
    return k < t.flags.size() ? t.flags[k] : 0;
  }
  // Calls f on each piece of [pos, pos + count) that lies in one turn, in order.
  template <typename F>
  void pieces(uint64_t pos, uint64_t count, F&& f) const {
    uint64_t p = at(pos);
    while (count > 0) {
      const uint64_t take = std::min<uint64_t>(count, n - p);
      f(std::span<const uint8_t>(t.bytes.data() + p, size_t(take)));
      count -= take;
      p = 0;
    }
  }
  bool markByte(uint64_t i, uint8_t value) const {
    return byte(i) == value && (flags(i) & (kMark | kNoFlux | kWeak)) == kMark;
  }
  bool plain(uint64_t i) const { return !(flags(i) & (kNoFlux | kWeak)); }
  // Whether any byte of [pos, pos + count) reads as noise: a controller
  // never gets a good CRC over such a field.
  bool noisy(uint64_t pos, uint64_t count) const {
    if (t.flags.empty()) return false;
    for (uint64_t k = 0; k < count; ++k)
      if (flags(pos + k) & (kNoFlux | kWeak)) return true;
    return false;
  }
};

// Whether position i holds the mark byte of an address mark whose value is in
// `values`; MFM needs the three flagged sync bytes in front of it.
bool isAddressMark(const Ring& r, uint64_t i, Modulation m, uint8_t value) {
  if (m == Modulation::FM) return r.markByte(i, value);
  if (r.byte(i) != value || !r.plain(i) || i < 3) return false;
  uint8_t sync = value == kIndexMark ? kMfmIndexSync : kMfmSync;
  return r.markByte(i - 1, sync) && r.markByte(i - 2, sync) && r.markByte(i - 3, sync);
}

}  // namespace

uint16_t markPrefixCrc(Modulation m, uint8_t mark) {
  uint16_t crc = 0xFFFF;
  if (m == Modulation::MFM)
    for (int i = 0; i < 3; ++i) crc = crc16Update(crc, kMfmSync);
  return crc16Update(crc, mark);
}

std::vector<IdField> scanTrack(const Track& track) {
  std::vector<IdField> ids;
  if (!track.formatted()) return ids;
  const Ring r(track);
  const Modulation m = track.modulation;
  const uint32_t window = m == Modulation::MFM ? kDataMarkWindowMfm : kDataMarkWindowFm;
  // MFM marks need three sync bytes before them; the scan starts where the
  // first could lie, which also lets a mark straddle the index.
  const uint64_t first = m == Modulation::MFM ? 3 : 0;
  const uint8_t* bytes = track.bytes.data();
  for (uint64_t i = first; i < r.n + first; ++i) {
    // Straight to the next byte that could be the mark.
    if (i < r.n && bytes[i] != kIdMark) {
      const void* next = std::memchr(bytes + i, kIdMark, size_t(r.n - i));
      i = next ? uint64_t(static_cast<const uint8_t*>(next) - bytes) : r.n;
      if (i >= r.n + first) break;
    }
    if (!isAddressMark(r, i, m, kIdMark)) continue;
    IdField id;
    id.pos = uint32_t(i % r.n);
    id.c = r.byte(i + 1);
    id.h = r.byte(i + 2);
    id.r = r.byte(i + 3);
    id.n = r.byte(i + 4);
    uint16_t crc = markPrefixCrc(m, kIdMark);
    for (int k = 1; k <= 4; ++k) crc = crc16Update(crc, r.byte(i + k));
    id.crcOk = crc == uint16_t((r.byte(i + 5) << 8) | r.byte(i + 6)) && !r.noisy(i + 1, 6);
    // The data mark must come within the window after the ID's CRC, and
    // before any other ID mark.
    const uint64_t end = i + 7;
    for (uint64_t j = end; j < end + window + 1 && j < i + r.n; ++j) {
      if (isAddressMark(r, j, m, kIdMark)) break;
      bool normal = isAddressMark(r, j, m, kDataMark);
      if (normal || isAddressMark(r, j, m, kDeletedDataMark)) {
        id.data.found = true;
        id.data.deleted = !normal;
        id.data.markPos = uint32_t(j % r.n);
        id.data.dataPos = uint32_t((j + 1) % r.n);
        break;
      }
    }
    ids.push_back(id);
  }
  return ids;
}

std::vector<uint32_t> orphanDataMarks(const Track& track, const std::vector<IdField>& ids) {
  std::vector<uint32_t> out;
  if (!track.formatted()) return out;
  const Ring r(track);
  const Modulation m = track.modulation;
  const uint64_t first = m == Modulation::MFM ? 3 : 0;
  const uint8_t* bytes = track.bytes.data();
  for (uint64_t i = first; i < r.n + first; ++i) {
    if (i < r.n && bytes[i] != kDataMark && bytes[i] != kDeletedDataMark) continue;
    const uint8_t v = r.byte(i);
    if ((v != kDataMark && v != kDeletedDataMark) || !isAddressMark(r, i, m, v)) continue;
    const uint32_t pos = uint32_t(i % r.n);
    const bool led = std::any_of(ids.begin(), ids.end(), [&](const IdField& id) {
      return id.data.found && id.data.markPos == pos;
    });
    if (!led) out.push_back(pos);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<uint32_t> findIndexMark(const Track& track) {
  if (!track.formatted()) return std::nullopt;
  const Ring r(track);
  const uint64_t first = track.modulation == Modulation::MFM ? 3 : 0;
  for (uint64_t i = first; i < r.n + first; ++i)
    if (isAddressMark(r, i, track.modulation, kIndexMark)) return uint32_t(i % r.n);
  return std::nullopt;
}

std::vector<uint8_t> readTrackBytes(const Track& track, uint32_t pos, uint32_t count) {
  std::vector<uint8_t> out;
  if (!track.formatted()) return out;
  const Ring r(track);
  out.reserve(count);
  r.pieces(pos, count, [&](std::span<const uint8_t> piece) { out.insert(out.end(), piece.begin(), piece.end()); });
  return out;
}

uint16_t computeDataCrc(const Track& track, const DataField& data, uint32_t length) {
  if (!track.formatted()) return 0;
  const Ring r(track);
  uint16_t crc = markPrefixCrc(track.modulation, r.byte(data.markPos));
  r.pieces(data.dataPos, length, [&](std::span<const uint8_t> piece) { crc = crc16Ccitt(piece, crc); });
  return crc;
}

uint16_t storedDataCrc(const Track& track, const DataField& data, uint32_t length) {
  if (!track.formatted()) return 0;
  const Ring r(track);
  uint64_t p = uint64_t(data.dataPos) + length;
  return uint16_t((r.byte(p) << 8) | r.byte(p + 1));
}

bool dataCrcOk(const Track& track, const DataField& data, uint32_t length) {
  return data.found && computeDataCrc(track, data, length) == storedDataCrc(track, data, length) &&
         !Ring(track).noisy(data.dataPos, uint64_t(length) + 2);
}

bool dataNoisy(const Track& track, const DataField& data, uint32_t length) {
  return data.found && track.formatted() && Ring(track).noisy(data.dataPos, uint64_t(length) + 2);
}

uint16_t dataCrcFitsLengths(const Track& track, const DataField& data) {
  if (!data.found || !track.formatted()) return 0;
  const Ring r(track);
  uint16_t crc = markPrefixCrc(track.modulation, r.byte(data.markPos));
  uint16_t fits = 0;
  uint32_t done = 0;
  for (int k = 0; k <= 8; ++k) {
    const uint32_t length = 128u << k;
    r.pieces(uint64_t(data.dataPos) + done, length - done,
             [&](std::span<const uint8_t> piece) { crc = crc16Ccitt(piece, crc); });
    done = length;
    if (crc == storedDataCrc(track, data, length) && !r.noisy(data.dataPos, uint64_t(length) + 2))
      fits |= uint16_t(1u << k);
  }
  return fits;
}

}  // namespace quorvik::media
