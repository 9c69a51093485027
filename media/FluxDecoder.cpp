#include "media/FluxDecoder.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "media/BitCells.h"
#include "media/SurfaceNoise.h"
#include "media/TrackScan.h"

namespace quorvik::media {

namespace {

// Loop gains: the phase moves this share of each transition's error, the
// cell width this share of it per cell. Small enough that one noisy
// transition hardly moves the window, large enough to follow a wobble of a
// few percent within a revolution.
constexpr double kPhaseGain = 0.08;
constexpr double kFrequencyGain = 0.002;
// How far the cell width may drift from the nominal one.
constexpr double kWidthRange = 0.12;
// An interval this many cells long or more is a zone without flux (a
// blank or erased stretch), not irregular flux; the loop takes up the next
// transition's phase as it is.
constexpr uint32_t kNoFluxCells = 48;
// Irregular flux becomes a weak range when it spans at least this many
// cells; a single odd interval (noise shifting one transition a cell) is
// only a read error, which another revolution mends.
constexpr uint32_t kWeakCells = 12;

struct Histogram {
  // 25 ns buckets up to 51 microseconds.
  static constexpr size_t kBuckets = 2048;
  static constexpr double kBucketNs = 25;
  std::array<uint32_t, kBuckets> count{};
  uint64_t total = 0;
};

// The spacing of the closest transitions in nanoseconds (one MFM data bit,
// two cells; one FM cell), and the share of intervals 1.5 times as long
// (which only MFM writes). 0 when there is too little flux.
struct Spacing {
  double ns = 0;
  double midShare = 0;
};

Spacing measureSpacing(std::span<const uint32_t> iv, double tickNs) {
  Spacing s;
  if (iv.size() < 64) return s;
  Histogram h;
  for (uint32_t v : iv) {
    const double ns = v * tickNs;
    const size_t b = std::min<size_t>(Histogram::kBuckets - 1, size_t(ns / Histogram::kBucketNs));
    ++h.count[b];
  }
  h.total = iv.size();
  // Skip the shortest 2% (noise, splices), then the class that starts there.
  uint64_t seen = 0;
  size_t low = 0;
  for (; low < Histogram::kBuckets; ++low) {
    seen += h.count[low];
    if (seen * 50 >= h.total) break;
  }
  // The class's peak within 40% above the low end, and its centroid.
  const size_t top = std::min(Histogram::kBuckets, low + low * 2 / 5 + 2);
  size_t peak = low;
  for (size_t b = low; b < top; ++b)
    if (h.count[b] > h.count[peak]) peak = b;
  double sum = 0, n = 0;
  const size_t from = peak - std::min(peak, peak / 5 + 1),
               to = std::min(Histogram::kBuckets, peak + peak / 5 + 2);
  for (size_t b = from; b < to; ++b) sum += h.count[b] * (b + 0.5), n += h.count[b];
  if (n == 0) return s;
  s.ns = sum / n * Histogram::kBucketNs;
  uint64_t mid = 0;
  for (size_t b = size_t(s.ns * 1.3 / Histogram::kBucketNs);
       b < std::min(Histogram::kBuckets, size_t(s.ns * 1.7 / Histogram::kBucketNs)); ++b)
    mid += h.count[b];
  s.midShare = double(mid) / double(h.total);
  return s;
}

struct RateChoice {
  uint16_t rateKbps = 0;
  uint16_t rpm = 0;
};

// The rate and speed a track was written at, from the bits one revolution
// holds; the speed the drive turned at decides between the two that fit.
RateChoice chooseRate(double bitsPerRevolution, double measuredRpm) {
  const uint16_t first = measuredRpm > 330 ? 360 : 300;
  for (uint16_t rpm : {first, uint16_t(first == 300 ? 360 : 300)}) {
    double best = 1e9;
    uint16_t rate = 0;
    for (uint16_t k : {250, 300, 500, 1000}) {
      const double off = std::fabs(std::log(bitsPerRevolution / (k * 1000.0 * 60.0 / rpm)));
      if (off < best) best = off, rate = k;
    }
    if (best < 0.1) return {rate, rpm};
  }
  return {};
}

uint32_t cellsPerRevolution(uint16_t rate, uint16_t rpm, Modulation m) {
  const uint64_t bits = uint64_t(rate) * 1000u * 60u / rpm;
  return uint32_t(m == Modulation::MFM ? 2 * bits : bits);
}

// Adds irregular stretches to the cells' weak ranges once they are long enough.
class IrregularRuns {
 public:
  explicit IrregularRuns(Track::Cells& c) : c_(c) {}
  void add(uint64_t begin, uint64_t end) {
    if (open_ && begin <= end_ + 16) {
      end_ = std::max(end_, end);
      ++count_;
      return;
    }
    close();
    open_ = true, begin_ = begin, end_ = end, count_ = 1;
  }
  void close() {
    if (open_ && (end_ - begin_ >= kWeakCells || count_ >= 3))
      addWeakRange(c_, uint32_t(begin_), uint32_t(end_));
    open_ = false;
  }

 private:
  Track::Cells& c_;
  bool open_ = false;
  uint64_t begin_ = 0, end_ = 0;
  uint32_t count_ = 0;
};

}  // namespace

Track::Cells fluxToCells(const FluxRevolution& rev, double cellTicks, Modulation m) {
  Track::Cells c;
  if (cellTicks <= 0) return c;
  const double expected = double(rev.indexTicks) / cellTicks;
  const uint64_t capacity = uint64_t(expected * (1 + kWidthRange)) + 64;
  if (capacity > (uint64_t(1) << 26)) return c;  // more cells than any track has
  c.bits.assign(size_t((capacity + 7) / 8), 0);
  const uint32_t minRun = m == Modulation::MFM ? 2 : 1;
  const uint32_t maxRun = m == Modulation::MFM ? 4 : 2;
  const double nominal = cellTicks;
  double width = cellTicks;
  double inverse = 1 / width;
  // Where the centre of the last transition's cell lies; the index is the
  // start of cell 0.
  double centre = -0.5 * width;
  uint64_t now = 0;
  uint64_t cells = 0;  // cells emitted so far
  IrregularRuns irregular(c);
  bool first = true;
  // The frequency gain over the cells of an interval, without a division.
  static const auto kShare = [] {
    std::array<double, kNoFluxCells> t{};
    for (uint32_t k = 1; k < kNoFluxCells; ++k) t[k] = kFrequencyGain / k;
    return t;
  }();
  uint8_t* const bits = c.bits.data();
  for (uint32_t v : rev.intervals) {
    now += v;
    const double d = double(now) - centre;
    const double q = d * inverse;
    if (q < 0.5) {
      // A second transition in the same cell: flux no controller writes.
      if (!first) irregular.add(cells ? cells - 1 : 0, cells);
      continue;
    }
    const uint64_t n = uint64_t(q + 0.5);
    if (cells + n > capacity) break;
    const double err = d - double(n) * width;
    if (n >= kNoFluxCells) {
      // After a stretch without flux the loop starts again from this transition.
      irregular.close();
      centre = double(now);
    } else {
      centre += double(n) * width + kPhaseGain * err;
      width += err * kShare[n];
      width = std::clamp(width, nominal * (1 - kWidthRange), nominal * (1 + kWidthRange));
      // One Newton step keeps the inverse exact enough: the width moves by
      // a tiny share per transition, and a division would cost more than
      // the rest of the loop.
      inverse *= 2 - width * inverse;
      if ((n < minRun || n > maxRun) && !first) [[unlikely]]
        irregular.add(cells, cells + n);
    }
    first = false;
    cells += n;
    const uint64_t cell = cells - 1;
    bits[cell >> 3] |= uint8_t(0x80 >> (cell & 7));
  }
  irregular.close();
  // The cells between the last transition and the index. A capture that
  // puts transitions at the middle of their cells leaves a whole number, one
  // that puts them at the end half a cell less; both are the same count.
  if (double(rev.indexTicks) > centre) {
    const double tail = (double(rev.indexTicks) - centre) * inverse - 0.5;
    cells += uint64_t(std::max(0.0, std::ceil(tail - 0.25)));
  }
  c.count = uint32_t(std::min(cells, capacity));
  c.bits.resize((c.count + 7) / 8);
  if (c.count & 7) c.bits.back() &= uint8_t(0xFF00 >> (c.count & 7));
  while (!c.weak.empty() && c.weak.back().begin >= c.count) c.weak.pop_back();
  if (!c.weak.empty()) c.weak.back().end = std::min(c.weak.back().end, c.count);
  return c;
}

namespace {

struct DecodedRevolution {
  Track track;
  std::vector<IdField> ids;
  uint32_t score = 0;
};

bool goodSector(const Track& t, const IdField& id) {
  return id.crcOk && id.data.found && dataCrcOk(t, id.data, id.length());
}

uint32_t distance(uint32_t a, uint32_t b, uint32_t n) {
  const uint32_t d = a > b ? a - b : b - a;
  return std::min(d, n - std::min(d, n));
}

// Copies [from, from + count) of `src` over `dst` at `to`, both as circles.
void copySpan(const Track& src, uint32_t from, Track& dst, uint32_t to, uint32_t count) {
  const uint32_t ns = uint32_t(src.size()), nd = uint32_t(dst.size());
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t s = (from + k) % ns, d = (to + k) % nd;
    dst.bytes[d] = src.bytes[s];
    dst.flags[d] = src.flags[s];
  }
}

Track decodeRevolution(const FluxRevolution& rev, double cellTicks, Modulation m, uint16_t rate,
                       uint16_t rpm) {
  Track t = Track::unformatted(rate, m, rpm);
  Track::Cells cells = fluxToCells(rev, cellTicks, m);
  DecodedBytes dec = decodeCells(m, cells);
  const bool anyFlux = std::any_of(dec.flags.begin(), dec.flags.end(),
                                   [](uint8_t f) { return !(f & (kNoFlux | kWeak)); });
  if (!anyFlux) return t;
  t.bytes = std::move(dec.bytes);
  t.flags = std::move(dec.flags);
  t.cells = std::move(cells);
  return t;
}

}  // namespace

Track decodeFluxTrack(std::span<const FluxRevolution> revs, double tickNs,
                      FluxTrackReport& report) {
  report.revolutions = int(revs.size());
  report.sectorsFrom.assign(revs.size(), 0);
  if (revs.empty() || tickNs <= 0) return Track::unformatted(500, Modulation::MFM, 300);
  uint64_t indexSum = 0;
  for (const FluxRevolution& r : revs) indexSum += r.indexTicks;
  const double revolutionNs = double(indexSum) / double(revs.size()) * tickNs;
  report.rpm = revolutionNs > 0 ? 60e9 / revolutionNs : 0;

  // Rate, speed and modulation from the first revolution with enough flux.
  Spacing sp;
  const FluxRevolution* probe = nullptr;
  for (const FluxRevolution& r : revs)
    if ((sp = measureSpacing(r.intervals, tickNs)).ns > 0) {
      probe = &r;
      break;
    }
  if (!probe || revolutionNs <= 0) return Track::unformatted(500, Modulation::MFM, 300);
  const double probeNs = double(probe->indexTicks) * tickNs;
  const RateChoice rc = chooseRate(probeNs / sp.ns, report.rpm);
  if (!rc.rateKbps) return Track::unformatted(500, Modulation::MFM, 300);
  Modulation m = sp.midShare > 0.05 ? Modulation::MFM : Modulation::FM;

  auto cellTicksFor = [&](const FluxRevolution& r, Modulation mod) {
    return double(r.indexTicks) / cellsPerRevolution(rc.rateKbps, rc.rpm, mod);
  };
  // Revolutions are decoded until one reads perfectly (every ID and data
  // field good): the others could add nothing to it.
  std::vector<DecodedRevolution> decoded;
  auto decodeAll = [&](Modulation mod) {
    size_t marks = 0;
    decoded.clear();
    for (size_t i = 0; i < revs.size(); ++i) {
      DecodedRevolution& d = decoded.emplace_back();
      d.track = decodeRevolution(revs[i], cellTicksFor(revs[i], mod), mod, rc.rateKbps, rc.rpm);
      d.ids = scanTrack(d.track);
      marks += d.ids.size();
      const bool perfect =
          !d.ids.empty() && std::all_of(d.ids.begin(), d.ids.end(),
                                        [&](const IdField& id) { return goodSector(d.track, id); });
      if (perfect) break;
    }
    return marks;
  };
  if (decodeAll(m) == 0) {
    const Modulation other = m == Modulation::MFM ? Modulation::FM : Modulation::MFM;
    if (decodeAll(other) > 0)
      m = other;
    else
      decodeAll(m);
  }

  // The revolution with the most good IDs and data fields is the base.
  size_t base = 0;
  for (size_t i = 0; i < decoded.size(); ++i) {
    DecodedRevolution& d = decoded[i];
    for (const IdField& id : d.ids) d.score += id.crcOk + goodSector(d.track, id);
    if (d.score > decoded[base].score) base = i;
  }
  report.decoded = int(decoded.size());
  Track out = std::move(decoded[base].track);
  std::vector<IdField> baseIds = std::move(decoded[base].ids);
  report.formatted = out.formatted();
  report.rateKbps = rc.rateKbps;
  report.writtenRpm = rc.rpm;
  report.modulation = m;
  if (!out.formatted()) return out;

  const uint32_t n = uint32_t(out.size());
  const uint32_t prefix = m == Modulation::MFM ? 3 : 0;
  bool patched = false;
  // Where in the base each other revolution's bytes lie: the mean offset of
  // the IDs both hold.
  std::vector<int64_t> offset(decoded.size(), 0);
  for (size_t j = 0; j < decoded.size(); ++j) {
    if (j == base || !decoded[j].track.formatted()) continue;
    int64_t sum = 0, count = 0;
    for (const IdField& a : baseIds)
      for (const IdField& b : decoded[j].ids)
        if (a.c == b.c && a.h == b.h && a.r == b.r && a.n == b.n &&
            distance(a.pos, b.pos, n) < 256) {
          int64_t d = int64_t(a.pos) - int64_t(b.pos);
          if (d > int64_t(n) / 2) d -= n;
          if (d < -int64_t(n) / 2) d += n;
          sum += d, ++count;
          break;
        }
    offset[j] = count ? sum / count : 0;
  }
  auto mapped = [&](size_t j, uint32_t pos) {
    return uint32_t(((int64_t(pos) + offset[j]) % int64_t(n) + int64_t(n)) % int64_t(n));
  };

  // Every sector some revolution holds: taken from the first good copy.
  struct Sector {
    uint8_t c, h, r, nn;
    uint32_t pos;  // in the base
    size_t from;   // revolution with a good copy, or SIZE_MAX
  };
  std::vector<Sector> sectors;
  auto findSector = [&](const IdField& id, uint32_t pos) -> Sector* {
    for (Sector& s : sectors)
      if (s.c == id.c && s.h == id.h && s.r == id.r && s.nn == id.n && distance(s.pos, pos, n) < 64)
        return &s;
    return nullptr;
  };
  for (const IdField& id : baseIds)
    if (!findSector(id, id.pos))
      sectors.push_back({id.c, id.h, id.r, id.n, id.pos, goodSector(out, id) ? base : SIZE_MAX});
  for (size_t j = 0; j < decoded.size(); ++j) {
    if (j == base) continue;
    const Track& t = decoded[j].track;
    for (const IdField& id : decoded[j].ids) {
      const uint32_t at = mapped(j, id.pos);
      Sector* s = findSector(id, at);
      const bool good = goodSector(t, id);
      if (!s) {
        if (!good) continue;
        sectors.push_back({id.c, id.h, id.r, id.n, at, SIZE_MAX});
        s = &sectors.back();
      }
      if (s->from != SIZE_MAX || !good) continue;
      // The whole sector, sync to data CRC, from this revolution.
      const uint32_t span = (id.data.dataPos + n - id.pos) % uint32_t(t.size()) + id.length() + 2;
      if (span + prefix >= n / 2) continue;
      copySpan(t, (id.pos + uint32_t(t.size()) - prefix) % uint32_t(t.size()), out,
               (s->pos + n - prefix) % n, span + prefix);
      s->from = j;
      patched = true;
    }
  }

  // Sectors no revolution read well: where the revolutions disagree byte for
  // byte, the flux is weak.
  if (decoded.size() > 1) {
    const std::vector<IdField> ids = patched ? scanTrack(out) : baseIds;
    for (const IdField& id : ids) {
      if (!id.data.found || goodSector(out, id)) continue;
      const uint32_t len = id.length() + 2;
      for (size_t j = 0; j < decoded.size(); ++j) {
        if (j == base) continue;
        const Track& t = decoded[j].track;
        if (!t.formatted()) continue;
        for (const IdField& other : decoded[j].ids) {
          if (other.r != id.r || other.c != id.c || other.h != id.h || !other.data.found ||
              distance(mapped(j, other.pos), id.pos, n) > 64)
            continue;
          for (uint32_t k = 0; k < len; ++k) {
            const uint32_t a = (id.data.dataPos + k) % n;
            const uint32_t b = (other.data.dataPos + k) % uint32_t(t.size());
            if (t.bytes[b] != out.bytes[a] && !(out.flags[a] & kWeak)) {
              out.flags[a] |= kWeak;
              patched = true;
            }
          }
          break;
        }
      }
    }
  }
  if (patched) out.cells.reset();

  for (const Sector& s : sectors) {
    if (s.from == SIZE_MAX)
      ++report.sectorsBad;
    else
      ++report.sectorsFrom[s.from];
  }
  report.weakBytes = uint32_t(
      std::count_if(out.flags.begin(), out.flags.end(), [](uint8_t f) { return f & kWeak; }));
  return out;
}

std::vector<uint32_t> cellsToFlux(const Track::Cells& cells, double revolutionNs, double tickNs,
                                  uint64_t seed, uint64_t& indexTicks) {
  std::vector<uint32_t> out;
  const uint32_t count = std::min<uint32_t>(cells.count, uint32_t(cells.bits.size() * 8));
  indexTicks = uint64_t(std::llround(revolutionNs / tickNs));
  if (count == 0) return out;
  out.reserve(count / 3 + 16);
  const double cellTicks = revolutionNs / tickNs / count;
  uint64_t last = 0;
  auto emit = [&](uint64_t cell) {
    const uint64_t at = uint64_t((double(cell) + 0.5) * cellTicks + 0.5);
    if (at <= last && !out.empty()) return;
    out.push_back(uint32_t(at - last));
    last = at;
  };
  SurfaceNoise noise(seed);
  size_t w = 0;
  for (uint32_t i = 0; i < count;) {
    if (w < cells.weak.size() && i >= cells.weak[w].begin) {
      // Irregular flux: transitions 5 to 7 cells apart (no FM or MFM run is
      // that long), keeping 5 cells clear of both ends so that the intervals
      // reaching into the zone are irregular too.
      const uint32_t end = std::min(cells.weak[w].end, count);
      for (uint64_t k = uint64_t(i) + 5; k + 5 <= end; k += 5 + noise.next64() % 3) emit(k);
      i = std::max(i, end);
      ++w;
      continue;
    }
    if ((i & 7) == 0 && cells.bits[i >> 3] == 0 &&
        (w >= cells.weak.size() || i + 8 <= cells.weak[w].begin)) {
      i += 8;
      continue;
    }
    if (cellAt(cells, i)) emit(i);
    ++i;
  }
  return out;
}

}  // namespace quorvik::media
