// Decoding a track from its revolutions, in named stages: the speed from the
// index times, the clock from the interval histogram confirmed by address
// marks, each revolution through the loop, the sector-by-sector merge, and
// the retries for what is still missing: first a loop that mends the runs
// MFM never writes, then other bandwidths and windows. A sector no read
// gives good is then voted on (three copies or more), or combined from the
// first reads where they differ (a bounded number of CRC-checked guesses),
// before it is left damaged.
#include "media/flux/FluxDecoder.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "chips/Fdc765.h"
#include "media/BitCells.h"
#include "media/TrackScan.h"
#include "media/flux/FluxLoop.h"
#include "media/flux/FluxMerge.h"

namespace quorvik::media {

using fdc765::kDataMark;
using fdc765::kDeletedDataMark;
using fdc765::kIdMark;
using fdc765::kMfmSync;

namespace {

using fluxmerge::DecodedRevolution;
using fluxmerge::goodSector;
using fluxmerge::Merge;

// ---- Stage 1: the clock, from the interval histogram -----------------------

struct Histogram {
  // 25 ns buckets up to 51 microseconds.
  static constexpr size_t kBuckets = 2048;
  static constexpr double kBucketNs = 25;
  std::array<uint32_t, kBuckets> count{};
  uint64_t total = 0;
};

Histogram histogramOf(std::span<const uint32_t> iv, double tickNs) {
  Histogram h;
  const double scale = tickNs / Histogram::kBucketNs;
  // Neighbouring intervals mostly fall in the same few buckets: counted in
  // four tallies in turn, no increment waits on the one before it.
  constexpr size_t kWays = 4;
  std::array<std::array<uint32_t, Histogram::kBuckets>, kWays> part{};
  auto bucket = [&](uint32_t v) {
    return std::min<int64_t>(Histogram::kBuckets - 1, int64_t(v * scale));
  };
  size_t i = 0;
  for (; i + kWays <= iv.size(); i += kWays)
    for (size_t w = 0; w < kWays; ++w) ++part[w][size_t(bucket(iv[i + w]))];
  for (; i < iv.size(); ++i) ++part[0][size_t(bucket(iv[i]))];
  for (size_t b = 0; b < Histogram::kBuckets; ++b)
    h.count[b] = part[0][b] + part[1][b] + part[2][b] + part[3][b];
  h.total = iv.size();
  return h;
}

// The local maxima holding at least 2% of the intervals (smoothed over 5
// buckets), shortest first: what FluxClock::peaksNs shows.
std::vector<double> peaksOf(const Histogram& h) {
  std::vector<double> peaks;
  std::array<uint32_t, Histogram::kBuckets> s{};
  for (size_t b = 2; b + 2 < Histogram::kBuckets; ++b)
    for (size_t k = b - 2; k <= b + 2; ++k) s[b] += h.count[k];
  for (size_t b = 3; b + 3 < Histogram::kBuckets && peaks.size() < 8; ++b)
    if (s[b] >= s[b - 1] && s[b] > s[b + 1] && s[b] * 50 >= h.total)
      peaks.push_back((double(b) + 0.5) * Histogram::kBucketNs);
  return peaks;
}

// One way the track may have been written.
struct ClockGuess {
  uint16_t rateKbps = 0;
  uint16_t rpm = 0;
  Modulation modulation = Modulation::MFM;
  double cellNs = 0;  // at the measured speed
  double score = 0;
};

uint32_t cellsPerRevolution(uint16_t rate, uint16_t rpm, Modulation m) {
  const uint64_t bits = uint64_t(rate) * 1000u * 60u / rpm;
  return uint32_t(m == Modulation::MFM ? 2 * bits : bits);
}

// How well the histogram fits a cell width and the runs a modulation writes:
// the share of intervals near a whole run, each weighted by its closeness
// (1 on the run, 0 half a cell off). Peak shift moves single intervals by up
// to a quarter cell, and they still count.
double fitOf(const Histogram& h, double cellNs, uint32_t minRun, uint32_t maxRun) {
  double sum = 0;
  for (size_t b = 0; b < Histogram::kBuckets; ++b) {
    if (!h.count[b]) continue;
    const double q = (double(b) + 0.5) * Histogram::kBucketNs / cellNs;
    const double k = std::clamp(std::round(q), double(minRun), double(maxRun));
    const double off = std::fabs(q - k) * 2;
    if (off < 1) sum += h.count[b] * (1 - off * off);
  }
  return h.total ? sum / double(h.total) : 0;
}

// Share of intervals near three cells: only MFM writes them.
double oddShare(const Histogram& h, double cellNs) {
  uint64_t n = 0;
  for (size_t b = size_t(cellNs * 2.7 / Histogram::kBucketNs);
       b < std::min(Histogram::kBuckets, size_t(cellNs * 3.3 / Histogram::kBucketNs)); ++b)
    n += h.count[b];
  return h.total ? double(n) / double(h.total) : 0;
}

// Every standard rate, speed and modulation ranked by how well the
// histogram's peaks fit it; where two give the same cells (300 kbit/s at 360
// RPM and 250 at 300), the written speed the drive turns at comes first.
std::vector<ClockGuess> guessClocks(const Histogram& h, double revolutionNs, double measuredRpm) {
  std::vector<ClockGuess> out;
  const uint16_t near = measuredRpm > 330 ? 360 : 300;
  for (uint16_t rpm : {near, uint16_t(near == 300 ? 360 : 300)})
    for (uint16_t rate : {500, 250, 300, 1000})
      for (Modulation m : {Modulation::MFM, Modulation::FM}) {
        ClockGuess g{rate, rpm, m, revolutionNs / cellsPerRevolution(rate, rpm, m), 0};
        const bool mfm = m == Modulation::MFM;
        g.score = fitOf(h, g.cellNs, mfm ? 2 : 1, mfm ? 4 : 2);
        // FM's runs are a subset of MFM's at half the cell: without intervals
        // of three MFM cells the track is FM.
        const double odd = oddShare(h, mfm ? g.cellNs : g.cellNs / 2);
        if (mfm ? odd < 0.02 : odd >= 0.02) g.score *= 0.5;
        out.push_back(g);
      }
  std::stable_sort(out.begin(), out.end(), [](const ClockGuess& a, const ClockGuess& b) {
    return a.score > b.score + 0.02;
  });
  return out;
}

// ---- Stage 2: one revolution through the loop ------------------------------

// Whether the sector numbers of each cylinder and head found run without a gap.
bool numbersRunOn(const std::vector<IdField>& ids) {
  std::vector<uint32_t> keys;
  for (const IdField& id : ids) keys.push_back(uint32_t(id.c) << 16 | uint32_t(id.h) << 8 | id.r);
  std::sort(keys.begin(), keys.end());
  for (size_t i = 1; i < keys.size(); ++i)
    if ((keys[i] >> 8) == (keys[i - 1] >> 8) && keys[i] - keys[i - 1] > 1) return false;
  return true;
}

struct Try {
  ClockGuess clock;
  FluxLoopGains gains;
  double window = 1;  // the nominal cell scaled by this
  bool mendRuns = false;
};

// The weak ranges of exact flux: the cells its damaged zones cover, and no
// others. A zone's place in cells is interpolated between the cells of the
// transitions around it (the index is cell 0's start, the track's end the
// end of its last cell).
void weakOnlyInZones(Track::Cells& c, const FluxRevolution& rev, std::span<const FluxZone> zones,
                     double cellTicks) {
  c.weak.clear();
  if (std::none_of(zones.begin(), zones.end(), [](const FluxZone& z) { return z.damaged; })) return;
  // The loop sets one cell per transition unless two fall in one cell;
  // then the transitions are not paired with cells, and the nominal width
  // places the zones.
  size_t set = 0;
  for (uint32_t i = 0; i < c.count; ++i) set += cellAt(c, i);
  const bool paired = set == rev.intervals.size();
  struct Point {
    double at;    // ticks from the index
    double cell;  // in cells from the index
  };
  Point before{0, 0};
  size_t next = 0;  // transitions before `before`
  uint32_t cell = 0;
  double at = 0;
  auto following = [&]() -> Point {
    if (next >= rev.intervals.size()) return {double(rev.indexTicks), double(c.count)};
    const double t = at + rev.intervals[next];
    uint32_t k = cell;
    while (k < c.count && !cellAt(c, k)) ++k;
    return {t, double(k) + 0.5};
  };
  for (const FluxZone& z : zones) {
    if (!z.damaged) continue;
    auto place = [&](double x) {
      if (!paired) return x / cellTicks;
      // Carry `before` on to the last transition at or before x.
      for (Point p = following(); next < rev.intervals.size() && p.at <= x; p = following()) {
        before = p;
        at = p.at;
        cell = uint32_t(p.cell) + 1;
        ++next;
      }
      const Point after = following();
      if (after.at <= before.at) return before.cell;
      return before.cell + (x - before.at) * (after.cell - before.cell) / (after.at - before.at);
    };
    const double from = place(z.start), to = place(z.end);
    const uint32_t b = uint32_t(std::clamp(std::floor(from + 0.01), 0.0, double(c.count)));
    const uint32_t e = uint32_t(std::clamp(std::ceil(to - 0.01), 0.0, double(c.count)));
    if (b < e) addWeakRange(c, b, e);
  }
}

// `exactZones`: the revolution is an image's exact flux with these zones
// (decodeFluxPlaces), not a capture.
DecodedRevolution decodeRevolution(const FluxRevolution& rev, const Try& t,
                                   const std::span<const FluxZone>* exactZones = nullptr) {
  DecodedRevolution d;
  const ClockGuess& g = t.clock;
  d.track = Track::unformatted(g.rateKbps, g.modulation, g.rpm);
  const double cellTicks =
      double(rev.indexTicks) / cellsPerRevolution(g.rateKbps, g.rpm, g.modulation) * t.window;
  Track::Cells cells =
      fluxToCellsWith(rev, cellTicks, g.modulation, FluxLoopOptions{t.gains, t.mendRuns});
  if (exactZones) weakOnlyInZones(cells, rev, *exactZones, cellTicks);
  DecodedBytes dec = decodeCells(g.modulation, cells);
  const bool anyFlux = std::any_of(dec.flags.begin(), dec.flags.end(),
                                   [](uint8_t f) { return !(f & (kNoFlux | kWeak)); });
  if (!anyFlux) return d;
  d.track.bytes = std::move(dec.bytes);
  d.track.flags = std::move(dec.flags);
  d.track.cells = std::move(cells);
  d.ids = scanTrack(d.track);
  d.orphans = orphanDataMarks(d.track, d.ids);
  for (const IdField& id : d.ids) d.score += id.crcOk + goodSector(d.track, id);
  d.complete = !d.ids.empty() && d.orphans.empty() && dec.weakBytes == 0 && numbersRunOn(d.ids) &&
               std::all_of(d.ids.begin(), d.ids.end(),
                           [&](const IdField& id) { return goodSector(d.track, id); });
  return d;
}

// Revolutions in order; with `stopWhenComplete`, up to the first that
// holds the whole track (the others could add nothing to it).
std::vector<DecodedRevolution> decodeRevolutions(std::span<const FluxRevolution> revs, const Try& t,
                                                 bool stopWhenComplete) {
  std::vector<DecodedRevolution> out;
  for (const FluxRevolution& r : revs) {
    out.push_back(decodeRevolution(r, t));
    if (stopWhenComplete && out.back().complete) break;
  }
  return out;
}

uint32_t goodIds(const std::vector<DecodedRevolution>& d) {
  uint32_t n = 0;
  for (const DecodedRevolution& r : d) n += r.score;
  return n;
}

// The loop for exact flux (an image's, without noise): a fast one, which
// takes up at once a track written a few percent long or short and
// squeezed into one revolution, there being no jitter to ride out.
constexpr FluxLoopGains kExactGains{0.5, 0.05};

// The first guess whose loop finds address marks, among the best few.
struct Chosen {
  Try first;
  std::vector<DecodedRevolution> decoded;
};

Chosen chooseClock(std::span<const FluxRevolution> revs, const std::vector<ClockGuess>& guesses,
                   double window = 1, const std::span<const FluxZone>* exactZones = nullptr) {
  Chosen best;
  uint32_t bestMarks = 0;
  for (size_t i = 0; i < guesses.size() && i < 6; ++i) {
    if (guesses[i].score < 0.3 && i > 0) break;
    Try t{guesses[i], exactZones ? kExactGains : FluxLoopGains{}, window};
    std::vector<DecodedRevolution> d;
    d.push_back(decodeRevolution(revs[0], t, exactZones));
    const uint32_t marks = goodIds(d);
    if (i == 0 || marks > bestMarks) {
      bestMarks = marks;
      best.first = t;
      best.decoded = std::move(d);
    }
    // Confirmed: good IDs and data fields, most of those the marks promise.
    if (marks > 0 && best.decoded[0].score * 4 >= best.decoded[0].ids.size() * 2 * 3) break;
  }
  return best;
}

// ---- Stage 3: the merge, sector by sector (FluxMerge.h) ------------------

size_t bestRevolution(const std::vector<DecodedRevolution>& d) {
  size_t base = 0;
  for (size_t i = 0; i < d.size(); ++i)
    if (d[i].score > d[base].score || (!d[base].track.formatted() && d[i].track.formatted()))
      base = i;
  return base;
}

// ---- Stage 4: retries ------------------------------------------------------

// Other loops to read the track with when sectors are still missing: the
// nominal loop mending runs MFM never writes (FluxLoop.h), a fast loop
// (follows bursts and wobble), a slow one (rides out peak shift), and the
// nominal loop with the window a little narrower and wider.
std::vector<Try> retriesFor(const Try& first) {
  std::vector<Try> out;
  // First the nominal loop mending the runs MFM never writes: under timing
  // noise most lost sectors hold one transition moved over the middle of
  // a cell, which this reading puts back (checked, like every retry, by
  // the sector's CRC).
  if (first.clock.modulation == Modulation::MFM) out.push_back({first.clock, first.gains, 1, true});
  for (const auto& [phase, frequency, window] :
       std::initializer_list<std::array<double, 3>>{{0.3, 0.02, 1.0},
                                                    {0.02, 0.0005, 1.0},
                                                    {0.6, 0.05, 1.0},
                                                    {0.08, 0.002, 0.985},
                                                    {0.08, 0.002, 1.015},
                                                    {0.15, 0.008, 1.0}})
    out.push_back({first.clock, {phase, frequency}, window});
  return out;
}

void describeClock(FluxClock& c, const Try& t, std::vector<double> peaks, int attempts) {
  const bool mfm = t.clock.modulation == Modulation::MFM;
  c.cellNs = t.clock.cellNs * t.window;
  c.minCellNs = c.cellNs * 0.88;
  c.maxCellNs = c.cellNs * 1.12;
  c.minRun = mfm ? 2 : 1;
  c.maxRun = mfm ? 4 : 2;
  c.gains = t.gains;
  c.attempts = attempts;
  c.peaksNs = std::move(peaks);
}

struct Source {
  const DecodedRevolution* d;
  uint32_t revolution;
  bool retry;
};

// The merge of every revolution in `pool` onto the one at `base`.
Merge mergeOnto(const std::vector<Source>& pool, size_t base) {
  const DecodedRevolution& b = *pool[base].d;
  Merge m(b.track, b.ids, pool[base].revolution);
  for (size_t j = 0; j < pool.size(); ++j)
    if (j != base) m.take(*pool[j].d, pool[j].revolution, pool[j].retry);
  return m;
}

struct Speed {
  double revolutionNs = 0;
  double rpm = 0;
};

Speed measureSpeed(std::span<const FluxRevolution> revs, double tickNs) {
  uint64_t indexSum = 0;
  for (const FluxRevolution& r : revs) indexSum += r.indexTicks;
  Speed s;
  s.revolutionNs = double(indexSum) / double(revs.size()) * tickNs;
  s.rpm = s.revolutionNs > 0 ? 60e9 / s.revolutionNs : 0;
  return s;
}

const FluxRevolution* firstWithFlux(std::span<const FluxRevolution> revs) {
  for (const FluxRevolution& r : revs)
    if (r.intervals.size() >= 64) return &r;
  return nullptr;
}

}  // namespace

Track decodeFluxPlaces(const FluxPlaces& p, FluxTrackReport& report) {
  report.revolutions = 1;
  report.sectorsFrom.assign(1, 0);
  report.rpm = p.rpm;
  const uint64_t end = std::max(p.endTicks, p.revolutionTicks);
  if (p.transitions.size() < 64 || p.revolutionTicks == 0 || p.tickNs <= 0)
    return Track::unformatted(500, Modulation::MFM, p.rpm);
  thread_local std::vector<uint32_t> intervals;
  intervals.resize(p.transitions.size());
  uint32_t last = 0;
  for (size_t i = 0; i < p.transitions.size(); ++i)
    intervals[i] = p.transitions[i] - last, last = p.transitions[i];
  const FluxRevolution rev{intervals, end};
  const Histogram h = histogramOf(intervals, p.tickNs);
  // The cells are the nominal revolution's, wherever the track ends.
  const double window = double(p.revolutionTicks) / double(end);
  Chosen chosen =
      chooseClock(std::span(&rev, 1), guessClocks(h, double(p.revolutionTicks) * p.tickNs, p.rpm),
                  window, &p.zones);
  const Try& t = chosen.first;
  // Exact flux may put each transition at the start of its cell (where one
  // orientation of the surface gives way to the other) rather than at its
  // centre, where the loop looks for it; half way between two centres the
  // loop would take the first for the start of its cell and the index for
  // the end of one, a cell too many. Moved half a cell on, every transition
  // lies in the cell it starts.
  const double cell = double(p.revolutionTicks) /
                      cellsPerRevolution(t.clock.rateKbps, t.clock.rpm, t.clock.modulation);
  const size_t probe = std::min<size_t>(p.transitions.size(), 32);
  bool atStarts = true;
  for (size_t i = 0; i < probe && atStarts; ++i) {
    const double phase = std::fmod(double(p.transitions[i]), cell) / cell;
    atStarts = phase < 0.02 || phase > 0.98;
  }
  if (atStarts && intervals[0] + cell / 2 < double(UINT32_MAX)) {
    intervals[0] += uint32_t(std::lround(cell / 2));
    chosen.decoded[0] = decodeRevolution(rev, t, &p.zones);
  }
  report.rateKbps = t.clock.rateKbps;
  report.writtenRpm = t.clock.rpm;
  report.modulation = t.clock.modulation;
  report.decoded = 1;
  DecodedRevolution& d = chosen.decoded[0];
  report.formatted = d.track.formatted();
  describeClock(report.clock, t, peaksOf(h), 1);
  if (!report.formatted) return std::move(d.track);
  for (const IdField& id : d.ids) {
    if (goodSector(d.track, id))
      ++report.sectorsFrom[0];
    else
      ++report.sectorsBad;
  }
  report.sectorsMissing = uint32_t(d.orphans.size());
  report.weakBytes = uint32_t(std::count_if(d.track.flags.begin(), d.track.flags.end(),
                                            [](uint8_t f) { return f & kWeak; }));
  return std::move(d.track);
}

Track decodeFluxTrack(std::span<const FluxRevolution> revs, double tickNs,
                      FluxTrackReport& report) {
  report.revolutions = int(revs.size());
  report.sectorsFrom.assign(revs.size(), 0);
  if (revs.empty() || tickNs <= 0) return Track::unformatted(500, Modulation::MFM, 300);
  const Speed speed = measureSpeed(revs, tickNs);
  report.rpm = speed.rpm;
  const FluxRevolution* probe = firstWithFlux(revs);
  if (!probe || speed.revolutionNs <= 0) return Track::unformatted(500, Modulation::MFM, 300);

  // The clock, confirmed by the marks of the first revolution with flux.
  const Histogram h = histogramOf(probe->intervals, tickNs);
  const double probeNs = double(probe->indexTicks) * tickNs;
  Chosen chosen =
      chooseClock(std::span<const FluxRevolution>(probe, 1), guessClocks(h, probeNs, speed.rpm));
  const Try& first = chosen.first;
  report.rateKbps = first.clock.rateKbps;
  report.writtenRpm = first.clock.rpm;
  report.modulation = first.clock.modulation;

  // Every revolution up to the first that holds the whole track.
  std::vector<DecodedRevolution> decoded;
  const size_t skip = size_t(probe - revs.data());
  for (size_t i = 0; i < skip; ++i) decoded.push_back(decodeRevolution(revs[i], first));
  decoded.push_back(std::move(chosen.decoded[0]));
  if (!decoded.back().complete)
    for (size_t i = skip + 1; i < revs.size(); ++i) {
      decoded.push_back(decodeRevolution(revs[i], first));
      if (decoded.back().complete) break;
    }
  report.decoded = int(decoded.size());
  int attempts = 1;

  const size_t base = bestRevolution(decoded);
  if (!decoded[base].track.formatted()) {
    describeClock(report.clock, first, peaksOf(h), attempts);
    return std::move(decoded[base].track);
  }
  // Every revolution read, from any try: what the merge draws on.
  std::vector<Source> pool;
  for (size_t j = 0; j < decoded.size(); ++j) pool.push_back({&decoded[j], uint32_t(j), false});
  Merge merge = mergeOnto(pool, base);

  // What no revolution gave: the revolutions again through other loops.
  std::vector<std::vector<DecodedRevolution>> retried;
  retried.reserve(retriesFor(first).size());
  Try used = first;
  if (!merge.complete() && !merge.onlyWeakFlux(decoded))
    for (const Try& t : retriesFor(first)) {
      ++attempts;
      retried.push_back(decodeRevolutions(revs, t, false));
      for (size_t j = 0; j < retried.back().size(); ++j) {
        pool.push_back({&retried.back()[j], uint32_t(j), true});
        merge.take(retried.back()[j], uint32_t(j), true);
      }
      used = t;
      if (merge.complete()) break;
    }
  // A base the loop lost part of (a burst near the end of a revolution
  // leaves it short) cannot take a sector that does not fit: another
  // revolution may make the better base.
  if (!merge.complete()) {
    used = first;
    for (size_t b = 0; b < pool.size() && !merge.complete(); ++b) {
      if (b == base || !pool[b].d->track.formatted()) continue;
      Merge other = mergeOnto(pool, b);
      // Never one that knows fewer sectors: a revolution the loop lost an ID
      // in would leave fewer unresolved by not knowing that sector at all,
      // and the track would lose it unreported.
      if (other.unresolved() < merge.unresolved() && other.known() >= merge.known())
        merge = std::move(other);
    }
  }
  report.formatted = true;

  if (decoded.size() > 1 || !retried.empty()) {
    std::vector<const DecodedRevolution*> all, every;
    for (const DecodedRevolution& d : decoded) all.push_back(&d);
    for (const Source& p : pool) every.push_back(p.d);
    if (!merge.complete()) merge.voteSectors(every);
    // The first reads only: a retry's loop that slipped a cell differs from
    // there to the end of the field, which leaves nothing to combine.
    if (!merge.complete()) merge.combineSectors(all);
    merge.settleNoise(every);
    merge.markDisagreements(all);
    merge.markLost(every);
  }
  merge.report(report);
  merge.markHoles();
  describeClock(report.clock, used, peaksOf(h), attempts);
  Track out = merge.finish();
  report.weakBytes = uint32_t(
      std::count_if(out.flags.begin(), out.flags.end(), [](uint8_t f) { return f & kWeak; }));
  return out;
}

}  // namespace quorvik::media
