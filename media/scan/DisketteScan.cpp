#include "media/scan/DisketteScan.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "media/layouts/StandardLayout.h"
#include "media/TrackBuilder.h"
#include "media/TrackScan.h"

namespace quorvik::media {

const char* sectorStateName(SectorState s) {
  switch (s) {
    case SectorState::Good: return "good";
    case SectorState::IdCrcError: return "id-crc-error";
    case SectorState::NoData: return "no-data";
    case SectorState::Weak: return "weak";
    case SectorState::DataCrcError: return "data-crc-error";
    case SectorState::WrongPlace: return "wrong-place";
    case SectorState::Deleted: return "deleted";
  }
  return "good";
}

bool TrackReport::damaged() const {
  if (!weak.empty() || !missingIds.empty()) return true;
  for (const SectorReport& s : sectors)
    if (s.state == SectorState::IdCrcError || s.state == SectorState::NoData ||
        s.state == SectorState::Weak || s.state == SectorState::DataCrcError)
      return true;
  return false;
}

double TrackReport::micros(uint32_t offset) const {
  const uint32_t bytes = length ? length : nominalLength;
  return bytes ? double(offset) * revolutionMicros / bytes : 0.0;
}

const TrackReport* DisketteReport::find(int c, int h) const {
  if (c < 0 || h < 0 || c >= cylinders || h >= heads) return nullptr;
  return &tracks[size_t(c) * heads + h];
}

std::vector<WeakArea> weakAreasOf(const Track& t) {
  // The runs of bytes flagged weak, from the index in offset order; every
  // sector over one is reported weak, the map colours it and the totals
  // count it.
  std::vector<WeakArea> out;
  const size_t n = std::min(t.bytes.size(), t.flags.size());
  for (size_t i = 0; i < n; ++i) {
    if (!(t.flags[i] & kWeak)) continue;
    if (!out.empty() && out.back().offset + out.back().length == i)
      ++out.back().length;
    else
      out.push_back({uint32_t(i), 1, {}});
  }
  return out;
}

std::vector<WeakArea> noFluxAreasOf(const Track& t) {
  std::vector<WeakArea> out;
  const size_t n = std::min(t.bytes.size(), t.flags.size());
  for (size_t i = 0; i < n;) {
    if (!(t.flags[i] & kNoFlux)) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && (t.flags[j] & kNoFlux)) ++j;
    out.push_back({uint32_t(i), uint32_t(j - i), {}});
    i = j;
  }
  return out;
}

namespace {

// Positions on the circular stream.
struct Circle {
  const Track& t;
  uint32_t n;
  uint32_t wrap(uint64_t i) const { return uint32_t(i % n); }
  // Bytes from a forward to b (0 when equal).
  uint32_t distance(uint32_t a, uint32_t b) const { return (b + n - a % n) % n; }
  uint8_t byte(uint64_t i) const { return t.bytes[wrap(i)]; }
};

// The gap in front of a mark that starts at `markStart`, after a field that
// ended at `from`: the bytes between, less the run of zero sync bytes right
// before the mark.
uint32_t gapBefore(const Circle& c, uint64_t from, uint32_t markStart) {
  const uint32_t between = c.distance(c.wrap(from), markStart);
  uint32_t sync = 0;
  while (sync < between && c.byte(uint64_t(markStart) + c.n - 1 - sync) == 0x00) ++sync;
  return between - sync;
}

bool overlaps(const std::vector<WeakArea>& weak, uint64_t from, uint64_t to, uint32_t n) {
  for (const WeakArea& w : weak) {
    // Compare on the circle: the area and the field, each possibly wrapping.
    for (int turn = -1; turn <= 1; ++turn) {
      const int64_t a = int64_t(w.offset) + int64_t(turn) * n;
      if (a < int64_t(to) && a + int64_t(w.length) > int64_t(from)) return true;
    }
  }
  return false;
}

// Weak bytes less than kWeakJoinBytes apart as one region.
std::vector<WeakArea> joinRegions(std::vector<WeakArea> raw) {
  std::vector<WeakArea> out;
  for (WeakArea& w : raw) {
    if (!out.empty() && w.offset <= out.back().offset + out.back().length + kWeakJoinBytes) {
      out.back().length = w.offset + w.length - out.back().offset;
      continue;
    }
    out.push_back(std::move(w));
  }
  return out;
}

// Splits the regions into damage (touching a field, long enough to have
// hidden one, or just before a data field whose ID is missing) and gap noise.
// Gap 4a, between the index and the index mark that comes before every ID,
// holds no field: irregular flux there is gap noise however long it is (it
// is where a decoder that starts at the index is still locking on).
void classifyWeak(TrackReport& t, std::vector<WeakArea> regions, uint32_t n) {
  // Shorter than a whole ID field with its sync: cannot have hidden one.
  constexpr uint32_t kGapNoiseBytes = 16;
  uint32_t firstId = n;
  for (const SectorReport& s : t.sectors) firstId = std::min(firstId, s.idOffset);
  const uint32_t fieldless =
      t.indexMarkOffset && *t.indexMarkOffset < firstId ? *t.indexMarkOffset : 0;
  for (WeakArea& w : regions) {
    for (const SectorReport& s : t.sectors)
      if (overlaps({w}, s.idOffset, s.endOffset, n)) w.sectors.push_back(s.r);
    const bool inGap4a = uint64_t(w.offset) + w.length <= fieldless;
    bool damage = !w.sectors.empty() || (w.length >= kGapNoiseBytes && !inGap4a);
    for (uint32_t m : t.missingIds)
      damage |= overlaps({w}, m >= 64 ? m - 64 : 0, m + 1, n);
    (damage ? t.weak : t.gapNoise).push_back(std::move(w));
  }
}

SectorState stateOf(const SectorReport& s) {
  if (!s.idCrcOk) return SectorState::IdCrcError;
  if (s.mark == DataMark::None) return SectorState::NoData;
  if (s.weak) return SectorState::Weak;
  if (!s.dataCrcOk) return SectorState::DataCrcError;
  if (s.wrongPlace) return SectorState::WrongPlace;
  if (s.mark == DataMark::Deleted) return SectorState::Deleted;
  return SectorState::Good;
}

// Which standard layouts the track belongs to, by arithmetic on the
// positions a format of each gives. Several diskette layouts share a track
// layout (9 sectors at 250 kbit/s are 180K, 360K and 720K): all of those that
// have a track at this place are named, "360K/720K".
std::string matchStandard(const TrackReport& t) {
  if (!t.formatted || t.modulation != Modulation::MFM || t.length != t.nominalLength ||
      !t.indexMarkOffset)
    return {};
  const LayoutGaps g = layoutGaps(Modulation::MFM);
  const uint32_t mark = 4;  // A1 A1 A1 FE (or C2 C2 C2 FC)
  if (*t.indexMarkOffset != g.gap4a + g.sync) return {};
  std::string names;
  for (const StandardLayout& l : standardLayouts()) {
    if (l.rateKbps != t.rateKbps || l.rpm != t.rpm || size_t(l.sectors) != t.sectors.size() ||
        t.cylinder >= l.cylinders || t.head >= l.heads)
      continue;
    const uint32_t first = g.gap4a + g.sync + mark + g.gap1 + g.sync;
    const uint32_t idToData = mark + 4 + 2 + g.gap2 + g.sync;
    const uint32_t pitch = idToData + mark + StandardLayout::kSectorBytes + 2 + l.gap3 + g.sync;
    bool ok = true;
    for (size_t i = 0; i < t.sectors.size() && ok; ++i) {
      const SectorReport& s = t.sectors[i];
      ok = s.c == t.cylinder && s.h == t.head && s.r == i + 1 && s.n == 2 &&
           s.mark != DataMark::None && s.idOffset == first + i * pitch &&
           s.dataOffset == s.idOffset + idToData;
    }
    if (ok) names += (names.empty() ? "" : "/") + std::string(l.name);
  }
  return names;
}

bool namesInclude(const std::string& names, std::string_view name) {
  size_t from = 0;
  while (from <= names.size()) {
    size_t to = names.find('/', from);
    if (to == std::string::npos) to = names.size();
    if (std::string_view(names).substr(from, to - from) == name) return true;
    from = to + 1;
  }
  return false;
}

void logicalOrder(TrackReport& t, const TrackReport* previous) {
  const int count = int(t.sectors.size());
  if (count == 0) return;
  // Sector number to physical slot (-1: none), read in number order.
  std::array<int, 256> slotOf;
  slotOf.fill(-1);
  for (int i = 0; i < count; ++i) {
    int& slot = slotOf[t.sectors[size_t(i)].r];
    if (slot >= 0) return;  // a number twice: no order
    slot = i;
  }
  std::optional<int> step;
  bool even = true;
  int last = -1;
  for (int slot : slotOf) {
    if (slot < 0) continue;
    if (last < 0) {
      t.firstSectorSlot = slot;
    } else {
      const int d = (slot - last + count) % count;
      if (step && *step != d) even = false;
      step = d;
    }
    last = slot;
  }
  if (count >= 2 && even) t.interleave = step;
  if (previous && previous->firstSectorSlot && int(previous->sectors.size()) == count)
    t.skew = (*t.firstSectorSlot - *previous->firstSectorSlot + count) % count;
}

}  // namespace

TrackReport scanTrackReport(const Track& track, int c, int h, const TrackReport* previous) {
  TrackReport t;
  t.cylinder = c;
  t.head = h;
  t.rateKbps = track.rateKbps;
  t.modulation = track.modulation;
  t.rpm = track.rpm;
  t.nominalLength = track.nominalLength();
  t.revolutionMicros = track.rpm ? 60e6 / track.rpm : 0;
  t.formatted = track.formatted();
  if (!t.formatted) return t;
  t.length = uint32_t(track.size());
  std::vector<WeakArea> regions = joinRegions(weakAreasOf(track));
  t.weak = regions;
  t.noFlux = noFluxAreasOf(track);

  const Circle circle{track, t.length};
  const uint32_t prefix = track.modulation == Modulation::MFM ? 3 : 0;
  const uint32_t n = t.length;

  if (auto index = findIndexMark(track)) {
    t.indexMarkOffset = circle.wrap(uint64_t(*index) + n - prefix);
    t.gap4a = gapBefore(circle, 0, *t.indexMarkOffset);
  }

  const std::vector<IdField> ids = scanTrack(track);
  for (const IdField& id : ids) {
    SectorReport s;
    s.c = id.c;
    s.h = id.h;
    s.r = id.r;
    s.n = id.n;
    s.idOffset = circle.wrap(uint64_t(id.pos) + n - prefix);
    s.idMicros = t.micros(s.idOffset);
    s.idCrcOk = id.crcOk;
    s.size = id.length();
    s.dataLength = s.size;
    s.wrongPlace = id.c != c || id.h != h;
    // The ID field ends after C H R N and the CRC.
    uint64_t end = uint64_t(s.idOffset) + prefix + 1 + 6;
    if (id.data.found) {
      s.mark = id.data.deleted ? DataMark::Deleted : DataMark::Normal;
      s.dataOffset = circle.wrap(uint64_t(id.data.markPos) + n - prefix);
      s.dataMicros = t.micros(s.dataOffset);
      s.gap2 = gapBefore(circle, end, s.dataOffset);
      s.dataCrcOk = dataCrcOk(track, id.data, s.size);
      // The first data byte, counted on from the ID (past the end of the
      // stream when the field lies beyond the index).
      const uint64_t dataAt = uint64_t(s.idOffset) + circle.distance(s.idOffset, id.data.dataPos);
      // A format stops writing at the index, so a field that should run
      // past the end of the stream and whose CRC fails there was cut.
      const bool crossesIndex = dataAt < n && dataAt + s.size + 2 > n;
      if (!s.dataCrcOk) {
        const uint16_t fits = dataCrcFitsLengths(track, id.data) & ~(1u << (id.n > 8 ? 8 : id.n));
        if (fits) {
          for (int k = 0; k <= 8; ++k)
            if (fits & (1u << k)) {
              s.dataLength = 128u << k;
              break;
            }
        } else if (crossesIndex) {
          s.cutAtIndex = true;
          s.dataLength = uint32_t(n - dataAt);
        }
      }
      end = s.cutAtIndex ? uint64_t(n) : dataAt + s.dataLength + 2;
    }
    s.endOffset = uint32_t(std::min<uint64_t>(end, uint64_t(s.idOffset) + n));
    s.weak = overlaps(t.weak, s.idOffset, s.endOffset, n);
    s.state = stateOf(s);
    t.sectors.push_back(s);
  }
  for (uint32_t m : orphanDataMarks(track, ids)) t.missingIds.push_back(circle.wrap(uint64_t(m) + n - prefix));
  t.weak.clear();
  classifyWeak(t, std::move(regions), n);

  // Gaps between neighbours, gap 1 after the index mark, gap 4b to the index.
  // A field that runs into the next ID (its ID announcing more than the
  // field holds) leaves no gap 3 to count.
  for (size_t i = 0; i + 1 < t.sectors.size(); ++i)
    if (t.sectors[i].mark != DataMark::None && t.sectors[i].endOffset <= t.sectors[i + 1].idOffset)
      t.sectors[i].gap3 = gapBefore(circle, t.sectors[i].endOffset, t.sectors[i + 1].idOffset);
  if (!t.sectors.empty()) {
    const SectorReport& first = t.sectors.front();
    const SectorReport& last = t.sectors.back();
    if (t.indexMarkOffset && *t.indexMarkOffset < first.idOffset)
      t.gap1 = gapBefore(circle, *t.indexMarkOffset + prefix + 1, first.idOffset);
    if (last.endOffset <= n) {
      t.used = last.endOffset;
      if (t.sectors.size() >= 2) {
        const auto& before = t.sectors[t.sectors.size() - 2];
        if (before.gap3 && *before.gap3 <= n - t.used) t.used += *before.gap3;
      }
      t.gap4b = n - t.used;
    } else {
      t.used = n;
    }
  } else if (t.indexMarkOffset) {
    t.used = *t.indexMarkOffset + prefix + 1;
  }
  finishTrackReport(t, previous);
  return t;
}

void finishTrackReport(TrackReport& t, const TrackReport* previous) {
  logicalOrder(t, previous);
  t.standard = matchStandard(t);
}

DisketteReport scanDiskette(const Diskette& d) {
  DisketteReport r;
  r.cylinders = d.cylinders();
  r.heads = d.heads();
  r.tracks.reserve(size_t(r.cylinders) * r.heads);
  for (int c = 0; c < r.cylinders; ++c)
    for (int h = 0; h < r.heads; ++h) {
      const TrackReport* previous = r.tracks.empty() ? nullptr : &r.tracks.back();
      r.tracks.push_back(scanTrackReport(*d.find(c, h), c, h, previous));
    }
  totalUp(r);
  return r;
}

void totalUp(DisketteReport& r) {
  ScanTotals& n = r.totals;
  n = {};
  r.standard.clear();
  for (const TrackReport& t : r.tracks) {
    ++n.tracks;
    if (!t.formatted) continue;
    ++n.formattedTracks;
    if (!t.standard.empty()) ++n.standardTracks;
    if (t.damaged()) ++n.damagedTracks;
    n.weakAreas += int(t.weak.size());
    n.gapNoise += int(t.gapNoise.size());
    n.missingIds += int(t.missingIds.size());
    for (const SectorReport& s : t.sectors) {
      ++n.sectors;
      switch (s.state) {
        case SectorState::Good: ++n.good; break;
        case SectorState::IdCrcError: ++n.idCrcErrors; break;
        case SectorState::NoData: ++n.noData; break;
        case SectorState::Weak: ++n.weak; break;
        case SectorState::DataCrcError: ++n.dataCrcErrors; break;
        case SectorState::WrongPlace: ++n.wrongPlace; break;
        case SectorState::Deleted: ++n.deleted; break;
      }
      if (s.idCrcOk && s.mark != DataMark::None && s.dataCrcOk && !s.weak)
        n.goodDataBytes += s.size;
    }
  }
  // The diskette is of a standard layout when it has that layout's
  // cylinders and heads and every track is of it; its tracks then carry
  // that one name.
  for (const StandardLayout& l : standardLayouts()) {
    if (l.cylinders != r.cylinders || l.heads != r.heads) continue;
    const bool all = std::all_of(r.tracks.begin(), r.tracks.end(), [&](const TrackReport& t) {
      return namesInclude(t.standard, l.name);
    });
    if (!all) continue;
    r.standard = std::string(l.name);
    for (TrackReport& t : r.tracks) t.standard = r.standard;
    break;
  }
}

}  // namespace quorvik::media
