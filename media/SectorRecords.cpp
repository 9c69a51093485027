#include "media/SectorRecords.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "chips/Fdc765.h"
#include "media/Crc16.h"
#include "media/layouts/StandardLayout.h"
#include "media/TrackScan.h"

namespace quorvik::media {

using fdc765::kIndexMark;
using fdc765::kIdMark;
using fdc765::kDataMark;
using fdc765::kDeletedDataMark;

namespace {

// Bytes in front of a mark byte that belong to the mark: A1 A1 A1 (or C2 C2
// C2) in MFM, none in FM.
uint32_t markPrefix(Modulation m) { return m == Modulation::MFM ? 3 : 0; }

// Bytes a sector takes besides gap 3: sync, ID mark, C H R N, CRC, gap 2,
// sync, data mark, data, CRC.
uint64_t sectorBytes(const LayoutGaps& g, Modulation m, const SectorRecord& s) {
  const uint64_t mark = markPrefix(m) + 1;
  uint64_t n = g.sync + mark + 4 + 2 + g.gap2;
  if (s.hasData) n += g.sync + mark + s.size + 2;
  return n;
}

uint64_t fixedBytes(const LayoutGaps& g, Modulation m) {
  return g.gap4a + g.sync + markPrefix(m) + 1 + g.gap1;
}

// The length of a data field whose CRC fits neither the length its ID
// announces nor any other sector size: the one, shorter than `announced`,
// after which the field's CRC is good and nothing but gap and sync follows
// up to the next mark (a field kept short of its ID's size, like the 6144
// bytes of an 8K sector that a track cannot hold). Nullopt when none is.
std::optional<uint32_t> crcFitBeforeNextMark(const Track& t, const DataField& data,
                                             uint32_t announced) {
  const uint32_t n = uint32_t(t.bytes.size());
  auto at = [&](uint64_t i) { return uint32_t(i % n); };
  auto flagsAt = [&](uint32_t i) -> uint8_t { return i < t.flags.size() ? t.flags[i] : 0; };
  // The next mark byte after the data mark, round the track.
  uint32_t next = 0;
  while (next < n && !(flagsAt(at(uint64_t(data.dataPos) + next)) & kMark)) ++next;
  if (next < 3) return std::nullopt;
  // Back from it over gap and sync: the CRC ends where they start.
  const uint8_t gapByte = layoutGaps(t.modulation).gapByte;
  uint32_t gapFrom = next;
  while (gapFrom > 0) {
    const uint32_t p = at(uint64_t(data.dataPos) + gapFrom - 1);
    if ((t.bytes[p] != gapByte && t.bytes[p] != 0) || (flagsAt(p) & (kWeak | kNoFlux))) break;
    --gapFrom;
  }
  // The CRC's own bytes may look like gap: then it ends up to two bytes on.
  const uint32_t from = gapFrom >= 2 ? gapFrom - 2 : 0;
  for (uint32_t k = 0; k < std::min(next, from + 4); ++k)
    if (flagsAt(at(uint64_t(data.dataPos) + k)) & (kWeak | kNoFlux)) return std::nullopt;
  uint16_t crc = markPrefixCrc(t.modulation, t.bytes[data.markPos]);
  for (uint32_t k = 0; k < from; ++k) crc = crc16Update(crc, t.bytes[at(uint64_t(data.dataPos) + k)]);
  for (uint32_t length = from; length + 2 <= next && length <= from + 2 && length < announced;
       ++length) {
    const uint16_t stored = uint16_t(t.bytes[at(uint64_t(data.dataPos) + length)] << 8 |
                                     t.bytes[at(uint64_t(data.dataPos) + length + 1)]);
    if (length > 0 && crc == stored) return length;
    crc = crc16Update(crc, t.bytes[at(uint64_t(data.dataPos) + length)]);
  }
  return std::nullopt;
}

}  // namespace

TrackSpeedAndGap defaultSpeedAndGap(uint16_t rateKbps, Modulation m,
                                    const std::vector<SectorRecord>& sectors) {
  const bool all512 = !sectors.empty() && std::all_of(sectors.begin(), sectors.end(), [](auto& s) {
    return s.id.n == 2 && s.size == 512;
  });
  if (m == Modulation::MFM && all512) {
    for (const StandardLayout& l : standardLayouts()) {
      if (size_t(l.sectors) != sectors.size()) continue;
      if (l.rateKbps == rateKbps) return {l.rpm, l.gap3};
      // A double-density layout in a 1.2M drive: 300 kbit/s at 360 RPM.
      if (rateKbps == 300 && l.rateKbps == 250 && l.rpm == 300) return {360, l.gap3};
    }
  }
  // The 2HD layouts of 77 cylinders (8 sectors of 1024 bytes, the 1.25M of
  // Japanese machines; 26 of 256, the 8-inch double density) spin at 360 RPM.
  auto allOf = [&](size_t count, uint8_t n) {
    return sectors.size() == count && std::all_of(sectors.begin(), sectors.end(), [&](auto& s) {
             return s.id.n == n && s.size == (128u << n);
           });
  };
  const bool twoHd360 = m == Modulation::MFM && rateKbps == 500 && (allOf(8, 3) || allOf(26, 1));
  const uint16_t rpm =
      (rateKbps == 300 || (m == Modulation::FM && rateKbps == 500) || twoHd360) ? 360 : 300;
  const LayoutGaps g = layoutGaps(m);
  const uint8_t most = m == Modulation::MFM ? 0x54 : 0x1B;
  int64_t left = int64_t(Track::nominalLength(rateKbps, m, rpm)) - int64_t(fixedBytes(g, m));
  for (const SectorRecord& s : sectors) left -= int64_t(sectorBytes(g, m, s));
  // Share what is left between the gaps 3 and gap 4b.
  int64_t gap3 = left / int64_t(sectors.size() + 1);
  return {rpm, uint8_t(std::clamp<int64_t>(gap3, 1, most))};
}

uint32_t sectorTrackLength(const SectorTrack& st) {
  const LayoutGaps g = layoutGaps(st.modulation);
  uint64_t need = fixedBytes(g, st.modulation);
  for (const SectorRecord& s : st.sectors) need += sectorBytes(g, st.modulation, s) + st.gap3;
  return uint32_t(
      std::max<uint64_t>(Track::nominalLength(st.rateKbps, st.modulation, st.rpm), need));
}

bool readsBackAsGiven(const SectorTrack& st) {
  return std::all_of(st.sectors.begin(), st.sectors.end(), [](const SectorRecord& s) {
    // An ID without data reads back as not deleted, whatever the list said.
    if (!s.hasData) return !s.deleted;
    return !s.dataError && s.weak.empty() && s.size == (128u << (s.id.n > 8 ? 8 : s.id.n));
  });
}

Track buildSectorTrack(const SectorTrack& st) {
  const Modulation m = st.modulation;
  const LayoutGaps g = layoutGaps(m);
  uint64_t need = fixedBytes(g, m);
  for (const SectorRecord& s : st.sectors) need += sectorBytes(g, m, s) + st.gap3;
  const uint32_t nominal = Track::nominalLength(st.rateKbps, m, st.rpm);
  const uint32_t length = uint32_t(std::max<uint64_t>(nominal, need));

  Track t = Track::unformatted(st.rateKbps, m, st.rpm);
  TrackWriter w(t, 0, length);
  w.put(g.gapByte, 0, g.gap4a);
  w.putMark(kIndexMark, g.sync);
  w.put(g.gapByte, 0, g.gap1);
  for (const SectorRecord& s : st.sectors) {
    w.putMark(kIdMark, g.sync);
    const uint8_t chrn[] = {s.id.c, s.id.h, s.id.r, s.id.n};
    w.put(chrn);
    if (s.idError) {
      // The inverted CRC, as a damaged ID reads.
      const uint16_t crc = uint16_t(~crc16Ccitt(chrn, markPrefixCrc(m, kIdMark)));
      w.put(uint8_t(crc >> 8));
      w.put(uint8_t(crc));
    } else {
      w.putCrc();
    }
    w.put(g.gapByte, 0, g.gap2);
    if (s.hasData) {
      const uint8_t mark = s.deleted ? kDeletedDataMark : kDataMark;
      w.putMark(mark, g.sync);
      std::span<const uint8_t> data(s.data);
      if (data.size() > s.size) data = data.first(s.size);
      const uint32_t dataStart = w.pos();
      w.put(data);
      w.put(0xF6, 0, s.size - data.size());
      for (size_t i = 0; i < s.weak.size() && i < s.size; ++i)
        if (s.weak[i] && dataStart + i < t.flags.size()) t.flags[dataStart + i] |= kWeak;
      uint16_t crc = markPrefixCrc(m, mark);
      crc = crc16Ccitt(data, crc);
      for (size_t i = data.size(); i < s.size; ++i) crc = crc16Update(crc, 0xF6);
      if (s.dataError) crc = uint16_t(~crc);
      w.put(uint8_t(crc >> 8));
      w.put(uint8_t(crc));
    }
    w.put(g.gapByte, 0, st.gap3);
  }
  if (w.pos() < length) w.put(g.gapByte, 0, length - w.pos());
  return t;
}

std::optional<std::vector<SectorRecord>> readSectorRecords(const Track& t, std::string* problem,
                                                           SectorListRules rules) {
  auto fail = [&](std::string why) -> std::optional<std::vector<SectorRecord>> {
    if (problem) *problem = std::move(why);
    return std::nullopt;
  };
  std::vector<SectorRecord> out;
  if (!t.formatted()) return out;
  const uint32_t n = uint32_t(t.bytes.size());
  auto flagsAt = [&](uint32_t i) -> uint8_t { return i < t.flags.size() ? t.flags[i] : 0; };
  bool anyWeak = false;
  const uint32_t flagged = uint32_t(std::min<size_t>(n, t.flags.size()));
  for (uint32_t i = 0; i < flagged; ++i) {
    if (t.flags[i] & kNoFlux) return fail("an unformatted zone at byte " + std::to_string(i));
    if (t.flags[i] & kWeak) {
      if (!rules.weakData) return fail("a weak area at byte " + std::to_string(i));
      anyWeak = true;
    }
  }

  const std::vector<IdField> ids = scanTrack(t);
  const std::optional<uint32_t> index = findIndexMark(t);
  if (ids.empty() && !index) return fail("no address mark at all (no sync)");

  const uint32_t prefix = markPrefix(t.modulation);
  std::vector<uint8_t> covered(n, 0);
  // Marks the field [from, from + count) as taken; false when it runs into
  // another field (or itself, round the whole track).
  auto cover = [&](int64_t from, uint64_t count) {
    if (count > n) return false;
    uint32_t p = uint32_t((from % int64_t(n) + int64_t(n)) % int64_t(n));
    for (uint64_t left = count; left > 0; p = 0) {
      const uint32_t take = uint32_t(std::min<uint64_t>(left, n - p));
      if (std::memchr(covered.data() + p, 1, take)) return false;
      std::memset(covered.data() + p, 1, take);
      left -= take;
    }
    return true;
  };
  if (index && !cover(int64_t(*index) - prefix, prefix + 1))
    return fail("an index mark inside a field");

  for (size_t s = 0; s < ids.size(); ++s) {
    const IdField& id = ids[s];
    const std::string sector = "sector " + std::to_string(s + 1) + " (R=" + hex2(id.r) + ") ";
    if (!id.crcOk && !rules.idErrors) return fail(sector + "has an ID CRC error");
    if (id.n > 8)
      return fail(sector + "has the size code N=" + hex2(id.n) + ", longer than any track");
    if (!cover(int64_t(id.pos) - prefix, prefix + 7))
      return fail(sector + "has its ID inside another field");
    SectorRecord r;
    r.id = {id.c, id.h, id.r, id.n};
    r.size = id.length();
    r.hasData = id.data.found;
    r.idError = !id.crcOk;
    if (id.data.found) {
      bool ok = dataCrcOk(t, id.data, r.size);
      if (!ok) {
        if (const uint16_t fits = dataCrcFitsLengths(t, id.data) & ~(1u << id.n)) {
          const uint32_t length = 128u << std::countr_zero(fits);
          if (!rules.sizeMismatch)
            return fail(sector + "has an ID with N=" + hex2(id.n) + " but a data field of " +
                        std::to_string(length) + " bytes");
          r.size = length;
          ok = true;
        } else if (rules.sizeMismatch && !anyWeak) {
          if (const auto length = crcFitBeforeNextMark(t, id.data, r.size)) {
            r.size = *length;
            ok = true;
          }
        }
      }
      if (!cover(int64_t(id.data.markPos) - prefix, prefix + 1 + uint64_t(r.size) + 2))
        return fail(sector + "has a data field that runs into another field");
      r.deleted = id.data.deleted;
      r.dataError = !ok;
      r.data = readTrackBytes(t, id.data.dataPos, r.size);
      if (anyWeak) {
        // Weak bytes of the field; the field then always fails its CRC.
        std::vector<uint8_t> weak(r.size, 0);
        bool some = false;
        for (uint32_t k = 0, p = id.data.dataPos; k < r.size; ++k, p = p + 1 == n ? 0 : p + 1)
          if (flagsAt(p) & kWeak) weak[k] = 1, some = true;
        if (some) {
          r.weak = std::move(weak);
          r.dataError = true;
        }
      }
    }
    out.push_back(std::move(r));
  }

  if (anyWeak) {
    // Weak bytes may lie only in the data the records keep.
    std::vector<uint8_t> inData(n, 0);
    for (size_t s = 0; s < ids.size(); ++s)
      if (ids[s].data.found)
        for (uint32_t k = 0, p = ids[s].data.dataPos; k < out[s].size; ++k, p = p + 1 == n ? 0 : p + 1)
          inData[p] = 1;
    for (uint32_t i = 0; i < n; ++i)
      if ((flagsAt(i) & kWeak) && !inData[i])
        return fail("a weak area outside the sectors' data at byte " + std::to_string(i));
  }

  // What lies between the fields must be gap and sync: no marks, nothing but
  // zeros and at most two other values (the gap byte and a write splice).
  uint32_t start = 0;
  while (!covered[start]) ++start;
  uint8_t values[2] = {0, 0};  // the nonzero values of the current run
  uint32_t runStart = 0;
  bool inRun = false;
  // Goes over [from, to), the fields at once; the start of the run that holds
  // something else than gap and sync, or -1.
  auto badRun = [&](uint32_t from, uint32_t to) -> int64_t {
    for (uint32_t p = from; p < to;) {
      if (covered[p]) {
        inRun = false;
        const void* gap = std::memchr(covered.data() + p, 0, to - p);
        p = gap ? uint32_t(static_cast<const uint8_t*>(gap) - covered.data()) : to;
        continue;
      }
      if (!inRun) {
        inRun = true;
        runStart = p;
        values[0] = values[1] = 0;
      }
      const uint8_t b = t.bytes[p];
      bool other = false;
      if (b != 0 && b != values[0] && b != values[1]) {
        if (values[0] == 0) values[0] = b;
        else if (values[1] == 0) values[1] = b;
        else other = true;
      }
      if ((flagsAt(p) & kMark) || other) return runStart;
      ++p;
    }
    return -1;
  };
  // Round the track from just after the first field, back to it.
  int64_t bad = badRun(start + 1, n);
  if (bad < 0) bad = badRun(0, start + 1);
  if (bad >= 0)
    return fail("bytes between fields that are not gap or sync (from byte " +
                std::to_string(bad) + ")");
  return out;
}

}  // namespace quorvik::media

namespace quorvik::media {

SectorRecord sectorFromStored(const StoredSector& s, uint8_t filler) {
  SectorRecord r;
  r.id = s.id;
  r.idError = s.idError;
  r.deleted = s.deleted;
  const uint32_t announced = 128u << (s.id.n > 8 ? 8 : s.id.n);
  r.size = announced;
  if (s.noData) {
    r.hasData = false;
    return r;
  }
  if (s.data.size() == announced) {
    r.dataError = s.dataError;
    r.data.assign(s.data.begin(), s.data.end());
  } else if (s.dataError && !s.data.empty()) {
    // A field of another length (a sector size 128 << k, or any shorter
    // one: a dump kept short, 6144 of 8192 bytes) gets a good CRC after its
    // own bytes, so that the field tells its true length; read at the
    // length the ID announces it still fails its CRC. A longer one of no
    // sector size cannot be told from the gap after it.
    r.size = uint32_t(s.data.size());
    r.data.assign(s.data.begin(), s.data.end());
    r.dataError = r.size > announced && !std::has_single_bit(r.size);
  } else {
    const auto kept = s.data.first(std::min<size_t>(s.data.size(), announced));
    r.data.assign(kept.begin(), kept.end());
    r.data.resize(announced, filler);
    r.dataError = s.dataError;
  }
  return r;
}

std::string sectorsReadBackDiffer(const Track& track, const std::vector<SectorRecord>& sectors,
                                  SectorListRules rules) {
  const auto back = readSectorRecords(track, nullptr, rules);
  // A track a sector list cannot describe at all is for the writer's
  // canHold to refuse, not the reader.
  if (!back) return {};
  if (back->size() != sectors.size()) return "its sectors do not read back as one ID each";
  for (size_t i = 0; i < sectors.size(); ++i) {
    const SectorRecord &a = sectors[i], &b = (*back)[i];
    if (a.hasData && b.hasData && a.size != b.size)
      return "sector " + std::to_string(i + 1) + " (R=" + hex2(a.id.r) + ") has " +
             std::to_string(a.size) + " bytes of data that hold their own CRC after " +
             std::to_string(b.size) + ", so they read as a sector of that length";
    if (!(a.id == b.id) || a.hasData != b.hasData || a.deleted != b.deleted ||
        a.dataError != b.dataError || a.idError != b.idError)
      return "sector " + std::to_string(i + 1) + " (R=" + hex2(a.id.r) +
             ") does not read back as the file gives it";
  }
  return {};
}

}  // namespace quorvik::media
