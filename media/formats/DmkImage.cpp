#include "media/formats/DmkImage.h"

#include <algorithm>
#include <array>

#include "chips/Fdc765.h"
#include "media/formats/HeaderBounds.h"
#include "media/LittleEndian.h"
#include "media/TrackScan.h"

namespace quorvik::media {

using fdc765::kIndexMark;
using fdc765::kIdMark;
using fdc765::kDataMark;
using fdc765::kDeletedDataMark;
using fdc765::kMfmSync;
using fdc765::kMfmIndexSync;

namespace {

constexpr std::array<std::string_view, 1> kExtensions{".dmk"};
constexpr size_t kHeaderBytes = 16;
constexpr size_t kIdamTable = 128;  // 64 little-endian pointers before each track's bytes
constexpr size_t kIdams = 64;
constexpr uint16_t kDoubleDensity = 0x8000;
constexpr uint16_t kOffsetMask = 0x3FFF;
constexpr uint8_t kSingleSided = 0x10;
constexpr uint8_t kSingleDensity = 0x40;
constexpr uint8_t kIgnoreDensity = 0x80;
constexpr uint8_t kProtected = 0xFF;
constexpr uint32_t kRealDrive = 0x12345678;

// The drive a track length stands for: DMK keeps no rate, so the length of a
// revolution in MFM bytes tells 250 kbit/s at 300 RPM (5.25 and 3.5-inch
// double density), 500 at 360 (8-inch and 1.2M), 500 at 300 (1.44M) and
// 1000 at 300 (2.88M), each up to half way to the next.
struct Speed {
  uint16_t rateKbps, rpm;
};
Speed speedFor(uint64_t mfmBytes) {
  if (mfmBytes < 8333) return {250, 300};
  if (mfmBytes < 11458) return {500, 360};
  if (mfmBytes < 18750) return {500, 300};
  return {1000, 300};
}
uint32_t mfmNominal(const Track& t) {
  return Track::nominalLength(t.rateKbps, Modulation::MFM, t.rpm);
}

bool isDataMark(uint8_t b) { return b == kDataMark || b == kDeletedDataMark; }

// Flags the marks of a track from its bytes and the positions of its ID
// marks (the FE bytes): the sync bytes before each ID mark in MFM (the mark
// byte itself in FM), the data mark that follows within the controller's
// window, and the index mark before the first ID.
std::vector<uint8_t> marksFrom(const std::vector<uint8_t>& bytes, Modulation m,
                               const std::vector<uint32_t>& idams) {
  const size_t n = bytes.size();
  std::vector<uint8_t> flags(n, 0);
  const bool mfm = m == Modulation::MFM;
  auto flagMark = [&](size_t pos, uint8_t sync) {
    if (!mfm) {
      flags[pos] |= kMark;
      return;
    }
    for (size_t k = 1; k <= 3 && k <= pos; ++k)
      if (bytes[pos - k] == sync) flags[pos - k] |= kMark;
  };
  auto syncBefore = [&](size_t pos, uint8_t sync) {
    if (!mfm) return pos >= 1 && bytes[pos - 1] == 0x00;
    return pos >= 3 && bytes[pos - 1] == sync && bytes[pos - 2] == sync && bytes[pos - 3] == sync;
  };
  const size_t first = idams.empty() ? n : *std::min_element(idams.begin(), idams.end());
  for (size_t i = mfm ? 3 : 1; i < first; ++i)
    if (bytes[i] == kIndexMark && syncBefore(i, mfm ? kMfmIndexSync : 0x00)) {
      flagMark(i, kMfmIndexSync);
      break;
    }
  const uint32_t window = mfm ? kDataMarkWindowMfm : kDataMarkWindowFm;
  for (size_t k = 0; k < idams.size(); ++k) {
    const size_t pos = idams[k];
    flagMark(pos, kMfmSync);
    size_t next = n;
    for (uint32_t other : idams)
      if (other > pos) next = std::min<size_t>(next, other);
    for (size_t j = pos + 7; j <= pos + 7 + window && j < n; ++j) {
      if (mfm && j + 3 > next) break;
      if (j >= next) break;
      if (isDataMark(bytes[j]) && syncBefore(j, kMfmSync)) {
        flagMark(j, kMfmSync);
        break;
      }
    }
  }
  return flags;
}

// The ID marks of a track as DMK points at them: the FE byte of every ID the
// controller finds, in stream order.
std::vector<uint32_t> idamsOf(const Track& t) {
  std::vector<uint32_t> out;
  for (const IdField& id : scanTrack(t)) out.push_back(id.pos);
  return out;
}

// The reader keeps at least one revolution and every ID field; beyond that a
// tail repeating the byte at that point is the padding up to the common
// track length.
size_t keptLength(size_t nominal, const std::vector<uint32_t>& idams) {
  size_t least = nominal;
  for (uint32_t p : idams) least = std::max<size_t>(least, size_t(p) + 7);
  return least;
}

// Whether every formatted track is FM: the header then says single density
// and no byte is doubled.
bool allFm(const Diskette& d) {
  bool any = false;
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h)
      if (const Track& t = *d.find(c, h); t.formatted()) {
        if (t.modulation != Modulation::FM) return false;
        any = true;
      }
  return any;
}

// Bytes a track takes in the file after its pointers.
uint64_t storedBytes(const Track& t, bool singleDensity) {
  return t.modulation == Modulation::FM && !singleDensity ? 2 * t.size() : t.size();
}
uint64_t storedNominal(const Track& t, bool singleDensity) {
  return singleDensity ? Track::nominalLength(t.rateKbps, Modulation::FM, t.rpm) : mfmNominal(t);
}

// The track length field for the diskette: the longest track, at least one
// revolution.
uint64_t trackLengthFor(const Diskette& d, bool singleDensity) {
  uint64_t most = 0;
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h)
      if (const Track& t = *d.find(c, h); t.formatted())
        most = std::max({most, storedBytes(t, singleDensity), storedNominal(t, singleDensity)});
  return kIdamTable + (most ? most : 6250);
}

}  // namespace

std::span<const std::string_view> DmkImage::extensions() const { return kExtensions; }

int DmkImage::probe(std::span<const uint8_t> b) const {
  // No signature: the header must describe exactly the file's size.
  if (b.size() < kHeaderBytes) return 0;
  if (b[0] != 0 && b[0] != kProtected) return 0;
  const size_t tracks = b[1], length = le16(b, 2);
  if (tracks == 0 || length <= kIdamTable) return 0;
  if (b[4] & ~(kSingleSided | kSingleDensity | kIgnoreDensity)) return 0;
  for (size_t i = 5; i < 12; ++i)
    if (b[i] != 0) return 0;
  const size_t sides = (b[4] & kSingleSided) ? 1 : 2;
  const size_t want = kHeaderBytes + tracks * sides * length;
  if (b.size() != want) return 0;
  // The first track's first pointer, if any, lies inside the track.
  const uint16_t p = le16(b, kHeaderBytes) & kOffsetMask;
  if (p != 0 && (p < kIdamTable || p >= length)) return 0;
  return 80;
}

bool DmkImage::writeProtected(const ImageExtras& e) {
  return e.header.size() == kHeaderBytes && e.header[0] == kProtected;
}

Diskette DmkImage::load(std::span<const uint8_t> b, ImageExtras& extras) const {
  requireHeader(b, kHeaderBytes);
  const uint32_t realDrive =
      uint32_t(b[12]) | uint32_t(b[13]) << 8 | uint32_t(b[14]) << 16 | uint32_t(b[15]) << 24;
  if (realDrive == kRealDrive)
    throw FormatError("it is a DMK pointer to a real drive, not a diskette image");
  const size_t tracks = b[1], length = le16(b, 2);
  const uint8_t flags = b[4];
  if (tracks == 0) throw FormatError("the header gives 0 tracks");
  if (length <= kIdamTable)
    throw FormatError("the header gives a track length of " + std::to_string(length) +
                      " bytes, not more than its 128 bytes of ID pointers");
  const size_t sides = (flags & kSingleSided) ? 1 : 2;
  const size_t want = kHeaderBytes + tracks * sides * length;
  requireClaimedBytes(b, want,
                      std::to_string(tracks) + " tracks of " + std::to_string(length) +
                          " bytes on " + std::to_string(sides) + (sides == 1 ? " side" : " sides") +
                          " (" + std::to_string(want) + " bytes)");
  const bool undoubled = flags & (kSingleDensity | kIgnoreDensity);
  extras.header.assign(b.begin(), b.begin() + kHeaderBytes);
  extras.footer.clear();

  Diskette d(static_cast<int>(tracks), static_cast<int>(sides));
  for (size_t c = 0; c < tracks; ++c)
    for (size_t h = 0; h < sides; ++h) {
      const std::string name = trackName(int(c), int(h));
      const auto raw = b.subspan(kHeaderBytes + (c * sides + h) * length, length);
      std::vector<std::pair<uint16_t, bool>> pointers;  // offset, double density
      for (size_t k = 0; k < kIdams; ++k) {
        const uint16_t p = le16(raw, 2 * k);
        if (p == 0) break;
        const uint16_t off = p & kOffsetMask;
        if (off < kIdamTable || off >= length)
          throw FormatError(name + ": ID pointer " + std::to_string(k + 1) + " (" +
                            std::to_string(off) + ") lies outside the track (128 to " +
                            std::to_string(length - 1) + ")");
        pointers.push_back({off, (p & kDoubleDensity) != 0});
      }
      const auto body = raw.subspan(kIdamTable);
      Modulation m = (flags & kSingleDensity) ? Modulation::FM : Modulation::MFM;
      if (!pointers.empty()) {
        m = pointers.front().second ? Modulation::MFM : Modulation::FM;
        for (const auto& p : pointers)
          if (p.second != (m == Modulation::MFM))
            throw FormatError(name + ": it mixes FM and MFM ID marks in one track");
      }
      const bool doubled = m == Modulation::FM && !undoubled;
      const uint64_t mfmBytes = (m == Modulation::FM && undoubled) ? 2 * body.size() : body.size();
      const Speed speed = speedFor(mfmBytes);
      Track& t = d.at(int(c), int(h));
      t = Track::unformatted(speed.rateKbps, m, speed.rpm);
      if (pointers.empty() &&
          std::all_of(body.begin(), body.end(), [&](uint8_t v) { return v == body[0]; }))
        continue;  // nothing but one value: an unformatted track
      if (doubled) {
        t.bytes.resize(body.size() / 2);
        for (size_t i = 0; i < t.bytes.size(); ++i) t.bytes[i] = body[2 * i];
      } else {
        t.bytes.assign(body.begin(), body.end());
      }
      std::vector<uint32_t> idams;
      for (const auto& p : pointers) {
        const uint32_t pos = uint32_t(p.first - kIdamTable) / (doubled ? 2 : 1);
        // A pointer that does not point at an FE byte finds no ID, as on a
        // controller that found none there.
        if (pos < t.bytes.size() && t.bytes[pos] == kIdMark) idams.push_back(pos);
      }
      // The buffer is as long as the longest track: a uniform tail beyond one
      // revolution is padding, not track.
      size_t keep = t.bytes.size();
      const size_t least = keptLength(t.nominalLength(), idams);
      while (keep > least && t.bytes[keep - 1] == t.bytes[least - 1]) --keep;
      t.bytes.resize(keep);
      std::erase_if(idams, [&](uint32_t p) { return p >= keep; });
      t.flags = marksFrom(t.bytes, m, idams);
    }
  return d;
}

CanHold DmkImage::canHold(const Diskette& d) const {
  if (d.cylinders() > 255) return CanHold::no("DMK holds up to 255 cylinders");
  if (d.heads() > 2) return CanHold::no("DMK has heads 0 and 1 only");
  const bool single = allFm(d);
  const uint64_t length = trackLengthFor(d, single);
  if (length > 0xFFFF) return CanHold::no("a track is longer than a DMK track may be");
  const uint64_t bufferMfm = single ? 2 * (length - kIdamTable) : length - kIdamTable;
  const Speed speed = speedFor(bufferMfm);
  // The revolution most tracks have: the track named is one that differs.
  std::vector<std::pair<uint32_t, int>> revolutions;
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h)
      if (const Track& t = *d.find(c, h); t.formatted()) {
        auto it = std::find_if(revolutions.begin(), revolutions.end(),
                               [&](auto& r) { return r.first == mfmNominal(t); });
        if (it == revolutions.end())
          revolutions.push_back({mfmNominal(t), 1});
        else
          ++it->second;
      }
  const uint32_t usual =
      revolutions.empty()
          ? 0
          : std::max_element(revolutions.begin(), revolutions.end(), [](auto& a, auto& b) {
              return a.second < b.second;
            })->first;
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) {
      const Track& t = *d.find(c, h);
      if (t.formatted() && mfmNominal(t) != usual)
        return CanHold::no(trackName(c, h) + ": recorded at " + std::to_string(t.rateKbps) +
                           " kbit/s and " + std::to_string(t.rpm) +
                           " RPM unlike the other tracks; DMK keeps one track length for all");
    }
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) {
      const Track& t = *d.find(c, h);
      if (!t.formatted()) continue;
      const std::string at = trackName(c, h) + ": ";
      if (mfmNominal(t) != Track::nominalLength(speed.rateKbps, Modulation::MFM, speed.rpm))
        return CanHold::no(
            at + "recorded at " + std::to_string(t.rateKbps) + " kbit/s and " +
            std::to_string(t.rpm) + " RPM; DMK keeps no rate and its track length gives " +
            std::to_string(speed.rateKbps) + " kbit/s at " + std::to_string(speed.rpm) + " RPM");
      // DMK bytes are plain bytes: no unformatted zone, no weak area, only
      // marks (found again below).
      for (size_t i = 0; i < t.flags.size(); ++i)
        if (t.flags[i] & kNoFlux)
          return CanHold::no(at + "an unformatted zone at byte " + std::to_string(i));
        else if (t.flags[i] & ~kMark)
          return CanHold::no(at + "a weak area at byte " + std::to_string(i));
      const std::vector<uint32_t> idams = idamsOf(t);
      if (idams.size() > kIdams) return CanHold::no(at + "more than 64 ID marks");
      const uint32_t step = (t.modulation == Modulation::FM && !single) ? 2 : 1;
      for (uint32_t p : idams)
        if (kIdamTable + uint64_t(p) * step > kOffsetMask)
          return CanHold::no(at + "an ID mark beyond the reach of a DMK pointer");
      if (std::all_of(t.bytes.begin(), t.bytes.end(), [&](uint8_t v) { return v == t.bytes[0]; }))
        return CanHold::no(at +
                           "a formatted track of one repeated byte, which DMK cannot tell "
                           "from an unformatted one");
      // Marks are found again from the bytes and the ID pointers; the track
      // must have no others, and lose none.
      std::vector<uint8_t> want = marksFrom(t.bytes, t.modulation, idams);
      std::vector<uint8_t> have(t.bytes.size(), 0);
      for (size_t i = 0; i < t.flags.size() && i < have.size(); ++i) have[i] = t.flags[i] & kMark;
      if (want != have) {
        size_t i = 0;
        while (want[i] == have[i]) ++i;
        return CanHold::no(at + "a mark at byte " + std::to_string(i) +
                           " that no DMK ID pointer accounts for");
      }
      // A track longer than a revolution must not end in the padding the
      // reader cuts off.
      const size_t least = keptLength(t.nominalLength(), idams);
      if (t.size() > least && t.bytes.back() == t.bytes[least - 1])
        return CanHold::no(at + "a long track ending in gap bytes, which DMK gives back shorter");
    }
  return CanHold::yes();
}

std::vector<uint8_t> DmkImage::save(const Diskette& d, const ImageExtras& extras) const {
  if (CanHold ok = canHold(d); !ok) throw FormatError(ok.reason);
  const bool single = allFm(d);
  const size_t length = size_t(trackLengthFor(d, single));
  const size_t sides = d.heads() >= 2 ? 2 : 1;
  const size_t tracks = size_t(std::max(d.cylinders(), 1));
  std::vector<uint8_t> out(kHeaderBytes, 0);
  if (extras.header.size() == kHeaderBytes && extras.header[0] == kProtected) out[0] = kProtected;
  out[1] = uint8_t(tracks);
  out[2] = uint8_t(length);
  out[3] = uint8_t(length >> 8);
  out[4] = uint8_t((sides == 1 ? kSingleSided : 0) | (single ? kSingleDensity : 0));
  out.reserve(kHeaderBytes + tracks * sides * length);
  for (size_t c = 0; c < tracks; ++c)
    for (size_t h = 0; h < sides; ++h) {
      const size_t start = out.size();
      out.resize(start + length, 0);
      const Track* t = d.find(int(c), int(h));
      if (!t || !t->formatted()) continue;
      const bool doubled = t->modulation == Modulation::FM && !single;
      const size_t step = doubled ? 2 : 1;
      const std::vector<uint32_t> idams = idamsOf(*t);
      for (size_t k = 0; k < idams.size(); ++k) {
        const uint16_t p = uint16_t(kIdamTable + idams[k] * step) |
                           (t->modulation == Modulation::MFM ? kDoubleDensity : 0);
        out[start + 2 * k] = uint8_t(p);
        out[start + 2 * k + 1] = uint8_t(p >> 8);
      }
      uint8_t* body = out.data() + start + kIdamTable;
      const size_t room = length - kIdamTable;
      size_t i = 0;
      for (uint8_t v : t->bytes)
        for (size_t k = 0; k < step; ++k) body[i++] = v;
      // Padding up to the common length, which the reader cuts off again: a
      // track shorter than a revolution comes back that long.
      const size_t least = keptLength(t->nominalLength(), idams);
      const uint8_t pad = least <= t->size() ? t->bytes[least - 1] : t->bytes.back();
      std::fill(body + i, body + room, pad);
    }
  return out;
}

}  // namespace quorvik::media
