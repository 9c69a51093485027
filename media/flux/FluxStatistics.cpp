#include "media/flux/FluxStatistics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "media/flux/FluxDecoder.h"

namespace quorvik::media {

namespace {

// What an interval in a bucket is to the decoder's windows.
enum Class : uint8_t { kInner, kInWindow, kIrregular, kNoFluxGap };

// An interval this many cells long or more is a stretch without flux, as
// the decoder takes it.
constexpr double kNoFluxCells = 48;
// Without windows (no rate found), gaps this long are stretches without
// flux (the last bucket, which holds every longer interval, among them).
constexpr double kNoFluxNsUnknownRate = 50'000;

// A peak must stand this high above the smoothed histogram's highest
// point, and hold this share of the intervals.
constexpr double kPeakHeight = 0.002;
constexpr double kPeakShare = 0.001;
// Two maxima are one peak when the valley between them is no deeper than this.
constexpr double kValleyDepth = 0.6;
constexpr size_t kMaxPeaks = 8;

// Captures sampled this finely or coarser are counted by tick value, then
// folded into buckets: one tick value per counter up to the longest bucket.
constexpr size_t kTickCounters = 4096;

// Working arrays of the passes, one set per thread (a track's statistics
// run on the thread that loads it). Each pass leaves them clear.
struct Accumulator {
  // Four sets of counts, interval by interval in turn: runs of intervals
  // of one length (all of clean flux) then make four short chains of
  // increments of one counter, not one long one.
  std::array<std::array<uint32_t, kTickCounters>, 4> counts{};
  std::array<uint32_t, kFluxBuckets> count{};  // the histogram, folded
  std::array<uint8_t, kFluxBuckets> cls{};
  std::array<uint32_t, kFluxSlices> sliceFlux{};
  std::array<uint32_t, kFluxSlices> sliceIrregular{};
};

double cellNs(const FluxRate& rate, double revolutionNs) {
  // Half a bit cell: the MFM cell; FM cells are twice as wide.
  const double bits = double(rate.rateKbps) * 1000.0 * 60.0 / rate.writtenRpm;
  return revolutionNs / (2 * bits);
}

void classify(Accumulator& a, const FluxRate& rate, double revolutionNs) {
  const std::vector<FluxWindow> windows = fluxWindows(rate, revolutionNs / 1000);
  double noFluxNs = kNoFluxNsUnknownRate;
  if (!windows.empty())
    noFluxNs = kNoFluxCells * cellNs(rate, revolutionNs) * (rate.modulation == Modulation::FM ? 2 : 1);
  for (size_t b = 0; b < kFluxBuckets; ++b) {
    const double ns = double(b) * kFluxBucketNs;
    uint8_t c = ns >= noFluxNs ? kNoFluxGap : kIrregular;
    for (const FluxWindow& w : windows) {
      const double us = ns / 1000;
      if (us >= w.fromMicros && us < w.toMicros) {
        const double quarter = (w.toMicros - w.fromMicros) / 4;
        c = std::fabs(us - w.centreMicros) <= quarter ? kInner : kInWindow;
        break;
      }
    }
    a.cls[b] = c;
  }
}

// The counts between the first and last used bucket, looked for in [from, to).
FluxHistogram trimmed(const std::array<uint32_t, kFluxBuckets>& count, size_t from = 0,
                      size_t to = kFluxBuckets) {
  FluxHistogram h;
  size_t first = from, last = to;
  while (first < to && count[first] == 0) ++first;
  while (last > first && count[last - 1] == 0) --last;
  h.first = uint32_t(first);
  h.counts.assign(count.begin() + first, count.begin() + last);
  return h;
}

// The peaks of counts[0..] standing for buckets from `offset` on.
std::vector<FluxPeak> findPeaks(std::span<const uint32_t> count, size_t offset = 0) {
  std::vector<FluxPeak> peaks;
  const size_t n = count.size();
  uint64_t total = 0;
  for (uint32_t c : count) total += c;
  if (total == 0) return peaks;
  // A triangular smoothing over +-3 buckets (75 ns each way).
  std::vector<double> sm(n, 0);
  for (size_t b = 0; b < n; ++b) {
    if (count[b] == 0) continue;
    for (int k = -3; k <= 3; ++k) {
      const int64_t j = int64_t(b) + k;
      if (j >= 0 && j < int64_t(n)) sm[size_t(j)] += double(count[b]) * (4 - std::abs(k));
    }
  }
  const double top = *std::max_element(sm.begin(), sm.end());
  std::vector<size_t> maxima;
  for (size_t b = 1; b + 1 < n; ++b)
    if (sm[b] >= top * kPeakHeight && sm[b] > sm[b - 1] && sm[b] >= sm[b + 1]) maxima.push_back(b);
  // Maxima without a real valley between them are one peak, at the higher.
  std::vector<size_t> kept;
  for (size_t m : maxima) {
    if (!kept.empty()) {
      const size_t prev = kept.back();
      const double valley = *std::min_element(sm.begin() + prev, sm.begin() + m + 1);
      if (valley > kValleyDepth * std::min(sm[prev], sm[m])) {
        if (sm[m] > sm[prev]) kept.back() = m;
        continue;
      }
    }
    kept.push_back(m);
  }
  // Each peak's intervals lie between the valleys to its neighbours; the
  // outer ones reach as far again as the half of their peak's distance to
  // its neighbour, or a quarter of its position when it has none.
  for (size_t i = 0; i < kept.size() && peaks.size() < kMaxPeaks; ++i) {
    const size_t p = kept[i];
    auto valleyBetween = [&](size_t a, size_t b) {
      return size_t(std::min_element(sm.begin() + a, sm.begin() + b + 1) - sm.begin());
    };
    const size_t reach = i + 1 < kept.size() ? (kept[i + 1] - p) / 2
                         : i > 0             ? (p - kept[i - 1]) / 2
                                             : p / 4 + 1;
    const size_t from = i > 0 ? valleyBetween(kept[i - 1], p) + 1 : p - std::min(p, reach);
    const size_t to = i + 1 < kept.size() ? valleyBetween(p, kept[i + 1]) + 1
                                          : std::min(n, p + reach + 1);
    // Buckets are centred on whole multiples of their width.
    uint64_t c = 0;
    double s = 0;
    for (size_t b = from; b < to; ++b) c += count[b], s += double(count[b]) * double(b + offset);
    if (c == 0 || double(c) < kPeakShare * double(total)) continue;
    const double mean = s / double(c) * kFluxBucketNs;
    double var = 0;
    for (size_t b = from; b < to; ++b)
      if (count[b]) {
        const double m = double(b + offset) * kFluxBucketNs - mean;
        var += count[b] * m * m;
      }
    peaks.push_back({mean / 1000, std::sqrt(var / double(c)) / 1000, uint32_t(c)});
  }
  return peaks;
}

// Irregular slices: runs of slices with irregular flux, a gap of one slice
// bridged; a run needs three irregular intervals to be a place.
std::vector<FluxPlace> placesOf(const FluxRevolutionStats& r) {
  std::vector<FluxPlace> out;
  const double sliceUs = r.micros / kFluxSlices;
  auto marked = [&](size_t s) {
    const uint32_t irr = r.slicesIrregular[s];
    return irr >= 2 || (irr >= 1 && irr * 4 >= r.slicesFlux[s]);
  };
  size_t s = 0;
  while (s < kFluxSlices) {
    if (!marked(s)) {
      ++s;
      continue;
    }
    size_t end = s + 1;
    uint32_t irr = r.slicesIrregular[s];
    while (end < kFluxSlices) {
      if (marked(end)) {
        irr += r.slicesIrregular[end++];
      } else if (end + 1 < kFluxSlices && marked(end + 1)) {
        irr += r.slicesIrregular[end] + r.slicesIrregular[end + 1];
        end += 2;
      } else {
        break;
      }
    }
    if (irr >= 3) out.push_back({double(s) * sliceUs, double(end) * sliceUs, irr});
    s = end;
  }
  return out;
}

// The windows in ticks, for the pass: an interval is irregular when it
// lies outside [low, low + span) (the windows touch, in both modulations)
// and is shorter than a stretch without flux.
struct TickWindows {
  uint32_t low = 0, span = 0, gap = 0;
};

TickWindows tickWindows(const FluxRate& rate, double revolutionNs, double tickNs) {
  TickWindows t;
  const std::vector<FluxWindow> w = fluxWindows(rate, revolutionNs / 1000);
  const double gapNs = w.empty() ? kNoFluxNsUnknownRate
                                 : kNoFluxCells * cellNs(rate, revolutionNs) *
                                       (rate.modulation == Modulation::FM ? 2 : 1);
  auto ticks = [&](double ns) {
    return uint32_t(std::clamp(std::ceil(ns / tickNs), 0.0, double(UINT32_MAX)));
  };
  t.gap = ticks(gapNs);
  if (!w.empty()) {
    t.low = ticks(w.front().fromMicros * 1000);
    t.span = ticks(w.back().toMicros * 1000) - t.low;
  }
  return t;
}

// One pass over a revolution's intervals: their counts by index (tick
// value or bucket), the flux of each slice, and the irregular intervals of
// each slice. `inRange` gives the index of an interval within the windows,
// `clamped` that of any interval. Everything the pass touches is a local or
// a plain pointer, so that it stays in registers.
struct IndexRange {
  size_t low = SIZE_MAX, high = 0;  // inclusive; low > high: none
};

template <class InRange, class Clamped>
IndexRange countIntervals(std::span<const uint32_t> iv, uint64_t indexTicks, const TickWindows& w,
                    InRange inRange, Clamped clamped, Accumulator& a) {
  const double sliceTicks = double(indexTicks) / double(kFluxSlices);
  size_t slice = 0;
  uint64_t boundary = uint64_t(sliceTicks);
  size_t sliceStart = 0;  // the first interval ending in the slice
  uint32_t* const sliceFlux = a.sliceFlux.data();
  uint32_t* const sliceIrregular = a.sliceIrregular.data();
  uint32_t* const c0 = a.counts[0].data();
  uint32_t* const c1 = a.counts[1].data();
  uint32_t* const c2 = a.counts[2].data();
  uint32_t* const c3 = a.counts[3].data();
  const uint32_t* const v = iv.data();
  const size_t n = iv.size();
  const uint32_t low = w.low, span = w.span, gap = w.gap;
  uint64_t now = 0;
  // The indices used: the windows', and those of the intervals outside them.
  IndexRange used;
  auto advance = [&](size_t i) {
    while (now >= boundary && slice + 1 < kFluxSlices) {
      sliceFlux[slice] = uint32_t(i - sliceStart);
      sliceStart = i;
      ++slice;
      boundary = uint64_t(sliceTicks * double(slice + 1));
    }
  };
  auto step = [&](size_t i, uint32_t* counts) __attribute__((always_inline)) {
    const uint32_t x = v[i];
    now += x;
    if (now >= boundary) [[unlikely]]
      advance(i);
    if (uint32_t(x - low) < span) [[likely]] {
      ++counts[inRange(x)];
    } else {
      const size_t k = clamped(x);
      ++counts[k];
      used.low = std::min(used.low, k);
      used.high = std::max(used.high, k);
      if (x < gap) ++sliceIrregular[slice];
    }
  };
  // The first interval runs from the index, not from a transition: it
  // counts as flux in its slice but not in the histogram.
  if (n) {
    now = v[0];
    advance(0);
  }
  size_t i = 1;
  for (; i + 3 < n; i += 4) {
    step(i, c0);
    step(i + 1, c1);
    step(i + 2, c2);
    step(i + 3, c3);
  }
  for (; i < n; ++i) step(i, c0);
  sliceFlux[slice] = uint32_t(n - sliceStart);
  if (n > 1 && span) {
    used.low = std::min(used.low, inRange(low));
    used.high = std::max(used.high, inRange(low + span - 1));
  }
  return used;
}

FluxRevolutionStats revolutionStats(const FluxRevolution& rev, double tickNs,
                                    const TickWindows& w, Accumulator& a, bool haveWindows,
                                    std::array<uint32_t, kFluxBuckets>& trackCount) {
  FluxRevolutionStats r;
  const double revolutionNs = double(rev.indexTicks) * tickNs;
  r.micros = revolutionNs / 1000;
  r.rpm = revolutionNs > 0 ? 60e9 / revolutionNs : 0;
  // Ticks to the nearest bucket in 20-bit fixed point: no division.
  const uint64_t toBucket = uint64_t(std::llround(tickNs / kFluxBucketNs * double(1 << 20)));
  auto bucketOf = [toBucket](uint64_t ticks) {
    return std::min<size_t>(kFluxBuckets - 1, size_t((ticks * toBucket + (1 << 19)) >> 20));
  };
  // Tick values up to the last bucket, or buckets straight away for a
  // capture sampled too finely for that.
  const size_t ticksToLast = size_t(std::ceil(double(kFluxBuckets) * kFluxBucketNs / tickNs)) + 1;
  IndexRange bucketsUsed{0, 0};
  if (ticksToLast <= kTickCounters) {
    // The windows end well before the last bucket: within them no clamp is needed.
    const uint32_t top = uint32_t(ticksToLast - 1);
    const TickWindows in{w.low, std::min(w.span, top > w.low ? top - w.low : 0), w.gap};
    const IndexRange used = countIntervals(
        rev.intervals, rev.indexTicks, in, [](uint32_t x) { return size_t(x); },
        [top](uint32_t x) { return size_t(std::min(x, top)); }, a);
    for (auto& c : a.counts)
      for (size_t t = used.low; t <= used.high; ++t)
        if (c[t]) a.count[bucketOf(t)] += c[t], c[t] = 0;
    if (used.low <= used.high) bucketsUsed = {bucketOf(used.low), bucketOf(used.high)};
  } else {
    const IndexRange used = countIntervals(rev.intervals, rev.indexTicks, w, bucketOf, bucketOf, a);
    for (auto& c : a.counts)
      for (size_t b = used.low; b <= used.high; ++b) a.count[b] += c[b], c[b] = 0;
    if (used.low <= used.high) bucketsUsed = {used.low, used.high};
  }
  r.slicesFlux.resize(kFluxSlices);
  r.slicesIrregular.resize(kFluxSlices);
  for (size_t k = 0; k < kFluxSlices; ++k) {
    r.slicesFlux[k] = uint16_t(std::min<uint32_t>(a.sliceFlux[k], 0xFFFF));
    r.slicesIrregular[k] = uint16_t(std::min<uint32_t>(a.sliceIrregular[k], 0xFFFF));
  }
  a.sliceFlux.fill(0);
  a.sliceIrregular.fill(0);
  r.histogram = trimmed(a.count, bucketsUsed.low, bucketsUsed.high + 1);
  const size_t lo = r.histogram.first, hi = lo + r.histogram.counts.size();
  uint64_t counted = 0, inner = 0, irregular = 0;
  for (size_t b = lo; b < hi; ++b) {
    if (!a.count[b]) continue;
    counted += a.cls[b] != kNoFluxGap ? a.count[b] : 0;
    inner += a.cls[b] == kInner ? a.count[b] : 0;
    irregular += a.cls[b] == kIrregular ? a.count[b] : 0;
  }
  r.intervals = uint32_t(counted);
  r.irregular = uint32_t(irregular);
  r.inner = uint32_t(inner);
  if (haveWindows && counted) r.quality = 100.0 * double(inner) / double(counted);
  // Room around the buckets used for the smoothing.
  const size_t from = lo - std::min<size_t>(lo, 4), reach = std::min(kFluxBuckets, hi + 4);
  r.peaks = findPeaks(std::span(a.count).subspan(from, reach - from), from);
  r.places = placesOf(r);
  for (size_t b = lo; b < hi; ++b) trackCount[b] += a.count[b], a.count[b] = 0;
  return r;
}

}  // namespace

uint64_t FluxHistogram::total() const {
  uint64_t t = 0;
  for (uint32_t c : counts) t += c;
  return t;
}

double FluxTrackStats::meanRpm() const {
  double us = 0;
  for (const FluxRevolutionStats& r : revolutions) us += r.micros;
  return us > 0 ? 60e6 * double(revolutions.size()) / us : 0;
}

const FluxTrackStats* FluxStatistics::find(int c, int h) const {
  for (const auto& t : tracks)
    if (t->cylinder == c && t->head == h) return t.get();
  return nullptr;
}

double FluxStatistics::quality() const {
  double sum = 0;
  int n = 0;
  for (const auto& t : tracks)
    if (t->quality >= 0) sum += t->quality, ++n;
  return n ? sum / n : -1;
}

const char* FluxStatistics::source() const { return tracks.empty() ? "" : tracks[0]->source; }
bool FluxStatistics::nominalSpeed() const { return !tracks.empty() && tracks[0]->nominalSpeed; }

FluxStatistics fluxStatisticsOf(const Diskette& d) {
  FluxStatistics s;
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h)
      if (const Track* t = d.find(c, h); t && t->flux) {
        // The track's place now, whatever it was read as.
        if (t->flux->cylinder == c && t->flux->head == h) {
          s.tracks.push_back(t->flux);
        } else {
          auto moved = std::make_shared<FluxTrackStats>(*t->flux);
          moved->cylinder = c;
          moved->head = h;
          s.tracks.push_back(std::move(moved));
        }
      }
  return s;
}

std::vector<FluxWindow> fluxWindows(const FluxRate& rate, double revolutionMicros) {
  std::vector<FluxWindow> w;
  if (!rate.rateKbps || !rate.writtenRpm || revolutionMicros <= 0) return w;
  const double h = cellNs(rate, revolutionMicros * 1000) / 1000;
  if (rate.modulation == Modulation::MFM) {
    for (int k : {2, 3, 4}) w.push_back({(k - 0.5) * h, k * h, (k + 0.5) * h, k});
  } else {
    for (int k : {2, 4}) w.push_back({(k - 1) * h, k * h, (k + 1) * h, k});
  }
  return w;
}

FluxTrackStats fluxTrackStatistics(std::span<const FluxRevolution> revs, double tickNs,
                                   const FluxRate& rate, int cylinder, int head) {
  FluxTrackStats t;
  t.cylinder = cylinder;
  t.head = head;
  t.rateKbps = rate.rateKbps;
  t.modulation = rate.modulation;
  t.writtenRpm = rate.writtenRpm;
  if (revs.empty() || tickNs <= 0) return t;
  // Left clear by every pass, so one per thread serves every track.
  thread_local const std::unique_ptr<Accumulator> kept = std::make_unique<Accumulator>();
  Accumulator* const accumulator = kept.get();
  Accumulator& a = *accumulator;
  std::array<uint32_t, kFluxBuckets> count{};
  const bool haveWindows = rate.rateKbps && rate.writtenRpm;
  // The windows at the mean revolution's length: revolutions differ by a
  // fraction of a percent, which moves a window by a fraction of a bucket.
  uint64_t indexSum = 0;
  size_t indexed = 0;
  for (const FluxRevolution& rev : revs)
    if (rev.indexTicks) indexSum += rev.indexTicks, ++indexed;
  if (!indexed) return t;
  const double meanNs = double(indexSum) / double(indexed) * tickNs;
  classify(a, rate, meanNs);
  const TickWindows w = tickWindows(rate, meanNs, tickNs);
  double qualitySum = 0;
  int qualityCount = 0;
  for (const FluxRevolution& rev : revs) {
    if (rev.indexTicks == 0) continue;
    t.revolutions.push_back(revolutionStats(rev, tickNs, w, a, haveWindows, count));
    if (t.revolutions.back().quality >= 0) qualitySum += t.revolutions.back().quality, ++qualityCount;
  }
  if (qualityCount) t.quality = qualitySum / qualityCount;
  const double rpm = t.meanRpm();
  if (rpm > 0) t.windows = fluxWindows(rate, 60e6 / rpm);
  t.histogram = trimmed(count);
  const size_t lo = t.histogram.first, hi = lo + t.histogram.counts.size();
  const size_t from = lo - std::min<size_t>(lo, 4), reach = std::min(kFluxBuckets, hi + 4);
  t.peaks = findPeaks(std::span(count).subspan(from, reach - from), from);
  return t;
}

std::shared_ptr<const FluxTrackStats> fluxTrackStatistics(std::span<const FluxRevolution> revs,
                                                          double tickNs, const FluxRate& rate,
                                                          int c, int h, const char* source,
                                                          bool nominalSpeed) {
  auto s = std::make_shared<FluxTrackStats>(fluxTrackStatistics(revs, tickNs, rate, c, h));
  s->source = source;
  s->nominalSpeed = nominalSpeed;
  return s;
}

FluxTrackStats fluxTrackStatisticsFromCells(const Track& track, int cylinder, int head) {
  if (!track.cells || track.cells->count == 0 || !track.rpm) {
    FluxTrackStats t;
    t.cylinder = cylinder;
    t.head = head;
    return t;
  }
  const Track::Cells& c = *track.cells;
  const uint32_t count = std::min<uint32_t>(c.count, uint32_t(c.bits.size() * 8));
  // One tick a cell. Weak cells read as noise: intervals of 5 to 7 cells,
  // which neither modulation writes.
  std::vector<uint32_t> iv;
  iv.reserve(count / 3 + 16);
  uint32_t last = 0;
  size_t w = 0;
  uint32_t noise = 0;
  for (uint32_t i = 0; i < count; ++i) {
    while (w < c.weak.size() && c.weak[w].end <= i) ++w;
    bool flux;
    if (w < c.weak.size() && i >= c.weak[w].begin)
      flux = i + 1 - last >= 5 + (noise % 3) && (++noise, true);
    else
      flux = (c.bits[i >> 3] & (0x80 >> (i & 7))) != 0;
    if (!flux) continue;
    // Transitions sit at the middle of their cells.
    iv.push_back(i + 1 - last);
    last = i + 1;
  }
  const FluxRevolution rev{iv, count};
  const double tickNs = 60e9 / track.rpm / count;
  const FluxRate rate{track.rateKbps, track.modulation, track.rpm};
  return fluxTrackStatistics(std::span(&rev, 1), tickNs,
                             track.formatted() ? rate : FluxRate{}, cylinder, head);
}

void addCellStatistics(Diskette& d, const char* source) {
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) {
      const Track* t = std::as_const(d).find(c, h);
      if (!t || !t->cells || !t->cells->count) continue;
      auto s = std::make_shared<FluxTrackStats>(fluxTrackStatisticsFromCells(*t, c, h));
      s->source = source;
      s->nominalSpeed = true;
      d.find(c, h)->flux = std::move(s);
    }
}

}  // namespace quorvik::media
