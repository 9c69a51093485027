// The phase-locked loop every flux source goes through, and its inverse
// (cells as ideal flux) for the writers.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "media/BitCells.h"
#include "media/flux/FluxDecoder.h"
#include "media/flux/FluxLoop.h"
#include "media/SurfaceNoise.h"

namespace quorvik::media {

namespace {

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
// A run of this many intervals of the sync field's length (two cells: the
// zeros before every address mark, in FM and MFM) sets the loop's phase and
// cell width from those transitions alone, as a controller's data separator
// locks on the sync field: after a burst the loop is right again before the
// next mark.
constexpr uint32_t kSyncRun = 16;
// A run MFM never writes (one cell too short or too long) is mended by
// moving one of its transitions a cell when that costs less than this much
// of a cell in distance from the cell's centre (a transition this far off
// lay near the middle between two cells: about 0.3 of a cell or more off).
constexpr double kMendCost = 0.4;
// How far the loop's cell width must be from the sync run's for the run to
// set it.
constexpr double kRelockShare = 0.02;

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

// The transitions of the current run of sync-length intervals.
struct SyncRun {
  std::array<double, kSyncRun> time{};
  std::array<uint64_t, kSyncRun> cell{};
  uint32_t length = 0;
};

// The loop's state: where the centre of the last transition's cell lies
// (the index is the start of cell 0), and the cell width.
struct Loop {
  double nominal, width, inverse, centre;
  // Phase and width from the run's transitions: the width over the run,
  // the centre as their mean once each is carried on to the last cell.
  void lock(const SyncRun& s) {
    const double span = double(s.cell[kSyncRun - 1] - s.cell[0]);
    if (span <= 0) return;
    const double measured = (s.time[kSyncRun - 1] - s.time[0]) / span;
    // A loop in lock keeps its own width, which noise moves less than the
    // run's: only a loop thrown off (by a burst) takes the run's.
    if (std::fabs(measured - width) < kRelockShare * nominal) return;
    width = std::clamp(measured, nominal * (1 - kWidthRange), nominal * (1 + kWidthRange));
    inverse = 1 / width;
    double sum = 0;
    for (uint32_t j = 0; j < kSyncRun; ++j)
      sum += s.time[j] + double(s.cell[kSyncRun - 1] - s.cell[j]) * width;
    centre = sum / kSyncRun;
  }
};

// The loop's state between the common transitions and the others.
struct FastState {
  double centre, width, inverse;
  int64_t now;
  uint64_t cells;
  uint32_t syncLength;
  uint64_t lastRun;  // cells of the last interval taken
};
struct FastLimits {
  double lowest, highest, phase;
  int64_t minRun, maxRun;
};

// The common transitions from `i` on: runs the modulation writes that
// neither fill the cells nor end a sync run. Returns at the first other
// one (or the end), which the whole step decides. A function of its own
// without a call in it, so that the state stays in registers; the
// arithmetic is the whole step's, operation for operation.
[[gnu::noinline]] size_t fastRun(const uint32_t* iv, size_t i, size_t size, FastState& s,
                                 SyncRun& sync, const double* share, uint8_t* bits,
                                 uint64_t capacity, const FastLimits& k) {
  double centre = s.centre, width = s.width, inverse = s.inverse;
  int64_t now = s.now;
  uint64_t cells = s.cells;
  uint32_t length = s.syncLength;
  uint64_t lastRun = s.lastRun;
  const double lowest = k.lowest, highest = k.highest, phase = k.phase;
  const int64_t minRun = k.minRun, maxRun = k.maxRun;
  for (; i < size; ++i) {
    const int64_t t = now + int64_t(iv[i]);
    const double at = double(t);
    const double d = at - centre;
    const double q = d * inverse;
    // floor(q + 0.5) by adding and taking away 2^52 (which rounds to the
    // nearest whole number, a tie to the even one), a tie then put up:
    // exactly what the whole step's conversion gives, in fewer cycles. For
    // q from 0.5 to 2^52 the sum's low bits are that whole number too.
    const double big = q + 0x1p52;
    double r = big - 0x1p52;
    uint64_t n = std::bit_cast<uint64_t>(big) & 0xFF;
    if (r - q == -0.5) [[unlikely]] r += 1, n += 1;
    if (q < 0.5 || q >= 64 || int64_t(n) < minRun || int64_t(n) > maxRun) [[unlikely]] break;
    if (cells + n > capacity || (n == 2 && length + 1 == kSyncRun)) [[unlikely]] break;
    const double err = d - r * width;
    centre += r * width + phase * err;
    width += err * share[n];
    // std::clamp as branches, which the processor predicts (the width
    // stays inside), where minimum and maximum would wait on it.
    if (width < lowest) [[unlikely]]
      width = lowest;
    else if (highest < width) [[unlikely]]
      width = highest;
    inverse *= 2 - width * inverse;
    if (n == 2) {
      sync.time[length] = at;
      sync.cell[length] = cells + n;
      ++length;
    } else {
      length = 0;
    }
    now = t;
    cells += n;
    lastRun = n;
    const uint64_t cell = cells - 1;
    bits[cell >> 3] |= uint8_t(0x80 >> (cell & 7));
  }
  s = {centre, width, inverse, now, cells, length, lastRun};
  return i;
}

void finishCells(Track::Cells& c, const FluxRevolution& rev, const Loop& loop, uint64_t cells,
                 uint64_t capacity) {
  // The cells between the last transition and the index. A capture that
  // puts transitions at the middle of their cells leaves a whole number, one
  // that puts them at the end half a cell less; both are the same count.
  if (double(rev.indexTicks) > loop.centre) {
    const double tail = (double(rev.indexTicks) - loop.centre) * loop.inverse - 0.5;
    cells += uint64_t(std::max(0.0, std::ceil(tail - 0.25)));
  }
  c.count = uint32_t(std::min(cells, capacity));
  c.bits.resize((c.count + 7) / 8);
  if (c.count & 7) c.bits.back() &= uint8_t(0xFF00 >> (c.count & 7));
  while (!c.weak.empty() && c.weak.back().begin >= c.count) c.weak.pop_back();
  if (!c.weak.empty()) c.weak.back().end = std::min(c.weak.back().end, c.count);
}

}  // namespace

Track::Cells fluxToCells(const FluxRevolution& rev, double cellTicks, Modulation m) {
  return fluxToCells(rev, cellTicks, m, FluxLoopGains{});
}

Track::Cells fluxToCells(const FluxRevolution& rev, double cellTicks, Modulation m,
                         const FluxLoopGains& gains) {
  return fluxToCellsWith(rev, cellTicks, m, FluxLoopOptions{gains, false});
}

Track::Cells fluxToCellsWith(const FluxRevolution& rev, double cellTicks, Modulation m,
                             const FluxLoopOptions& options) {
  const FluxLoopGains& gains = options.gains;
  Track::Cells c;
  if (cellTicks <= 0) return c;
  const double expected = double(rev.indexTicks) / cellTicks;
  const uint64_t capacity = uint64_t(expected * (1 + kWidthRange)) + 64;
  if (capacity > (uint64_t(1) << 26)) return c;  // more cells than any track has
  c.bits.assign(size_t((capacity + 7) / 8), 0);
  const uint32_t minRun = m == Modulation::MFM ? 2 : 1;
  const uint32_t maxRun = m == Modulation::MFM ? 4 : 2;
  Loop loop{cellTicks, cellTicks, 1 / cellTicks, -0.5 * cellTicks};
  // The loop's state lives in locals (registers) through the loop, and in
  // `loop` only around a relock: stored and loaded each transition it would
  // lengthen the chain every transition waits on.
  double centre = loop.centre, width = loop.width, inverse = loop.inverse;
  const double lowest = loop.nominal * (1 - kWidthRange), highest = loop.nominal * (1 + kWidthRange);
  const double phase = gains.phase;
  // Times and counts stay far below 2^53: signed conversions, which the
  // processor does in one instruction where unsigned ones take several.
  int64_t now = 0;
  uint64_t cells = 0;  // cells emitted so far
  IrregularRuns irregular(c);
  SyncRun sync;
  bool first = true;
  uint64_t lastRun = 0;  // cells of the last interval (0: none to mend with)
  const bool mend = options.mendRuns && m == Modulation::MFM;
  // The frequency gain over the cells of an interval, without a division.
  std::array<double, kNoFluxCells> share{};
  for (uint32_t k = 1; k < kNoFluxCells; ++k) share[k] = gains.frequency / k;
  uint8_t* const bits = c.bits.data();
  const uint32_t* const iv = rev.intervals.data();
  const FastLimits fast{lowest, highest, phase, int64_t(minRun), int64_t(maxRun)};
  const size_t size = rev.intervals.size();
  for (size_t i = 0; i < size; ++i) {
    // The common transition, a run the modulation writes that neither fills
    // the cells nor ends a sync run, without a call (so that the loop's
    // state stays in registers). Anything else, and the first transition,
    // leaves for the whole step below, which decides the same way.
    if (!first) {
      FastState st{centre, width, inverse, now, cells, sync.length, lastRun};
      i = fastRun(iv, i, size, st, sync, share.data(), bits, capacity, fast);
      centre = st.centre, width = st.width, inverse = st.inverse;
      now = st.now, cells = st.cells, sync.length = st.syncLength, lastRun = st.lastRun;
      if (i == size) break;
    }
    // Where the last transition lay in its cell (in cells, late positive),
    // from the phase its step left: before this one moves it.
    const double lastOffset =
        lastRun ? (double(now) - centre) / (1 - phase) * inverse : 0.0;
    now += iv[i];
    const double at = double(now);
    const double d = at - centre;
    const double q = d * inverse;
    if (q < 0.5) {
      // A second transition in the same cell: flux no controller writes.
      if (!first) irregular.add(cells ? cells - 1 : 0, cells);
      sync.length = 0;
      continue;
    }
    int64_t whole = int64_t(q + 0.5);
    bool mended = false;
    uint64_t runAfterMend = 0;  // this run when the last transition moved
    if (mend && !first && lastRun && (whole + 1 == int64_t(minRun) || whole == int64_t(maxRun) + 1))
        [[unlikely]] {
      // One run too short or too long, which MFM never writes: noise moved
      // a transition over the middle of a cell. Of the two transitions
      // around the run, the one nearest the middle of its cell, moved one
      // cell the way that makes both its runs legal, is where it was
      // written (the likeliest reading); taken only when that transition
      // lay far enough off its cell's centre to have been moved.
      const double offset = (d - double(whole) * width) * inverse;
      const int64_t toward = whole < int64_t(minRun) ? 1 : -1;  // longer or shorter
      // This transition one cell later (toward +1) or earlier.
      const double costHere = std::fabs(offset - double(toward)) - std::fabs(offset);
      // The last one one cell earlier (toward +1) or later, when its own
      // run stays legal.
      const int64_t lastMoved = int64_t(lastRun) - toward;
      const bool lastCan = lastMoved >= int64_t(minRun) && lastMoved <= int64_t(maxRun);
      const double costLast =
          lastCan ? std::fabs(lastOffset + double(toward)) - std::fabs(lastOffset) : 2.0;
      if (std::min(costHere, costLast) < kMendCost) {
        if (costHere <= costLast) {
          whole += toward;
        } else {
          // Only the last transition's cell changes: this one stays where
          // the loop put it, and the loop's phase goes on from there.
          const uint64_t was = cells - 1, moved = uint64_t(int64_t(was) - toward);
          bits[was >> 3] &= uint8_t(~(0x80 >> (was & 7)));
          bits[moved >> 3] |= uint8_t(0x80 >> (moved & 7));
          runAfterMend = uint64_t(whole + toward);
        }
        mended = true;
        sync.length = 0;
      }
    }
    const uint64_t n = uint64_t(whole);
    if (cells + n > capacity) break;
    const double cellsNow = double(whole);
    const double err = d - cellsNow * width;
    if (n >= kNoFluxCells) [[unlikely]] {
      // After a stretch without flux the loop starts again from this transition.
      irregular.close();
      centre = at;
      sync.length = 0;
    } else {
      centre += cellsNow * width + phase * err;
      width += err * share[n];
      width = std::clamp(width, lowest, highest);
      // One Newton step keeps the inverse exact enough: the width moves by
      // a tiny share per transition, and a division would cost more than
      // the rest of the loop.
      inverse *= 2 - width * inverse;
      if ((n < minRun || n > maxRun) && !first && !mended) [[unlikely]]
        irregular.add(cells, cells + n);
      if (n == 2) {
        sync.time[sync.length] = at;
        sync.cell[sync.length] = cells + n;
        if (++sync.length == kSyncRun) [[unlikely]] {
          loop.centre = centre, loop.width = width, loop.inverse = inverse;
          loop.lock(sync);
          centre = loop.centre, width = loop.width, inverse = loop.inverse;
          sync.length = 0;
        }
      } else {
        sync.length = 0;
      }
    }
    first = false;
    cells += n;
    lastRun = runAfterMend ? runAfterMend : n < kNoFluxCells ? n : 0;
    const uint64_t cell = cells - 1;
    bits[cell >> 3] |= uint8_t(0x80 >> (cell & 7));
  }
  loop.centre = centre, loop.width = width, loop.inverse = inverse;
  irregular.close();
  finishCells(c, rev, loop, cells, capacity);
  return c;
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
