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
#include "media/flux/FluxLoop.h"
#include "media/TrackScan.h"

namespace quorvik::media {

using fdc765::kIdMark;
using fdc765::kDataMark;
using fdc765::kDeletedDataMark;
using fdc765::kMfmSync;

namespace {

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

struct DecodedRevolution {
  Track track;
  std::vector<IdField> ids;
  std::vector<uint32_t> orphans;  // data marks no ID leads to
  uint32_t score = 0;
  bool complete = false;  // every ID and data field good, none missing, no weak byte
};

bool goodSector(const Track& t, const IdField& id) {
  return id.crcOk && id.data.found && dataCrcOk(t, id.data, id.length());
}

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
  if (std::none_of(zones.begin(), zones.end(), [](const FluxZone& z) { return z.damaged; }))
    return;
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
std::vector<DecodedRevolution> decodeRevolutions(std::span<const FluxRevolution> revs,
                                                 const Try& t, bool stopWhenComplete) {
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

// ---- Stage 3: the merge, sector by sector ----------------------------------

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

// Bytes from an ID's mark to the end of its data field's CRC.
uint32_t spanOf(const Track& t, const IdField& id) {
  if (!id.data.found) return 7;
  const uint32_t n = uint32_t(t.size());
  return (id.data.dataPos + n - id.pos) % n + id.length() + 2;
}

bool sameId(const IdField& a, const IdField& b) {
  return a.c == b.c && a.h == b.h && a.r == b.r && a.n == b.n;
}

class Merge {
 public:
  Merge(Track base, std::vector<IdField> ids, uint32_t fromRevolution)
      : out_(std::move(base)), baseIds_(std::move(ids)), n_(uint32_t(out_.size())) {
    prefix_ = out_.modulation == Modulation::MFM ? 3 : 0;
    for (const IdField& id : baseIds_)
      if (!find(id, id.pos))
        sectors_.push_back({id, id.pos, goodSector(out_, id) ? fromRevolution : kNone, false,
                            spanOf(out_, id)});
  }

  // Takes from `d` every sector it holds good that the merge lacks.
  void take(const DecodedRevolution& d, uint32_t revolution, bool retry) {
    if (!d.track.formatted() || &d.track == &out_) return;
    const Track& t = d.track;
    const Anchors anchors = anchorsOf(d);
    for (const IdField& id : d.ids) {
      const uint32_t at = mapped(anchors, d, id.pos);
      Sector* s = find(id, at);
      const bool good = goodSector(t, id);
      if (!good || (s && s->from != kNone)) continue;
      // The whole sector, sync to data CRC, from this revolution.
      const uint32_t span = spanOf(t, id);
      if (span + prefix_ >= n_ / 2) continue;
      // Never over a sector already read good (a copy that does not fit).
      if (overlapsGood(s, (at + n_ - prefix_) % n_, span + prefix_)) {
        if (splice(d, id, at, s, revolution, retry)) continue;
        // Known, and not on this base: unresolved.
        if (!s) sectors_.push_back({id, at, kNone, false, span});
        continue;
      }
      if (!s) {
        sectors_.push_back({id, at, kNone, false, span});
        s = &sectors_.back();
      }
      copySpan(t, (id.pos + uint32_t(t.size()) - prefix_) % uint32_t(t.size()), out_,
               (s->pos + n_ - prefix_) % n_, span + prefix_);
      s->from = revolution;
      s->retry = retry;
      s->span = span;
      patched_ = true;
    }
  }

  // Sectors no revolution read well: where the revolutions disagree byte for
  // byte, the flux is weak.
  // Whether every sector still wanting lies over a stretch of irregular
  // flux (a weak area) in every revolution: another loop reads the same
  // flux, and would not make it regular, so the retries are spared.
  bool onlyWeakFlux(const std::vector<DecodedRevolution>& all) const {
    constexpr uint32_t kRun = 8;
    bool any = false;
    for (const Sector& s : sectors_) {
      if (s.from != kNone) continue;
      any = true;
      for (const DecodedRevolution& d : all) {
        const uint32_t m = uint32_t(d.track.size());
        const IdField* k = nullptr;
        for (const IdField& id : d.ids)
          if (sameId(id, s.id) && id.data.found) k = &id;
        if (!k || m == 0) return false;
        uint32_t run = 0, longest = 0;
        for (uint32_t i = 0; i < k->length() + 2; ++i) {
          run = (d.track.flags[(k->data.dataPos + i) % m] & kWeak) ? run + 1 : 0;
          longest = std::max(longest, run);
        }
        if (longest < kRun) return false;
      }
    }
    return any && orphans().empty() && holes().empty();
  }

  // A sector no copy reads good: byte by byte the value most copies agree
  // on, taken only when its CRC then holds (three copies at least, so that
  // a vote decides every byte).
  void voteSectors(const std::vector<const DecodedRevolution*>& all) {
    for (Sector& s : sectors_) {
      if (s.from != kNone) continue;
      const IdField* here = nullptr;
      const std::vector<IdField> ids = scanTrack(out_);
      for (const IdField& id : ids)
        if (sameId(id, s.id) && id.crcOk && id.data.found && distance(id.pos, s.pos, n_) < 64)
          here = &id;
      if (!here) continue;
      const uint32_t len = here->length() + 2;
      std::vector<std::vector<uint8_t>> copies;
      for (const DecodedRevolution* d : all) {
        const uint32_t m = uint32_t(d->track.size());
        for (const IdField& k : d->ids)
          if (sameId(k, s.id) && k.data.found) {
            std::vector<uint8_t> c(len);
            for (uint32_t i = 0; i < len; ++i) c[i] = d->track.bytes[(k.data.dataPos + i) % m];
            copies.push_back(std::move(c));
            break;
          }
      }
      if (copies.size() < 3) continue;
      std::vector<uint8_t> oldBytes(len), oldFlags(len);
      for (uint32_t i = 0; i < len; ++i) {
        const uint32_t at = (here->data.dataPos + i) % n_;
        oldBytes[i] = out_.bytes[at], oldFlags[i] = out_.flags[at];
        std::array<uint32_t, 256> count{};
        uint8_t best = copies[0][i];
        for (const auto& c : copies)
          if (++count[c[i]] > count[best]) best = c[i];
        out_.bytes[at] = best;
        out_.flags[at] = 0;
      }
      if (dataCrcOk(out_, here->data, here->length())) {
        s.from = 0, s.retry = true, s.combined = true, s.span = spanOf(out_, *here);
        patched_ = true;
        continue;
      }
      for (uint32_t i = 0; i < len; ++i) {
        const uint32_t at = (here->data.dataPos + i) % n_;
        out_.bytes[at] = oldBytes[i], out_.flags[at] = oldFlags[i];
      }
    }
  }

  // A sector every copy reads with a bad CRC, where the copies differ: noise
  // moves single transitions, so each copy's errors lie where it differs
  // from the others, and elsewhere they agree on the right bytes. The
  // differing stretches (differences up to kJoin bytes apart are one
  // stretch) are taken each from one of the copies, in every combination
  // up to kMaxGuesses, and each guess is checked by the data CRC. A guess
  // is kept only when it is the one combination of all those tried whose
  // CRC holds; two that hold leave the sector damaged.
  //
  // The bound: at most kMaxGuesses (16) CRC-checked guesses a sector. A
  // wrong guess differs from the right bytes in whole stretches; one stretch
  // of up to 16 bits is always caught by CRC-CCITT, and otherwise a wrong
  // guess passes with a chance of 2^-16, so a false good sector has a chance
  // of at most 16 * 2^-16 (about 2.4e-4) for each sector guessed at, and
  // only when the right combination is not among the guesses (when it is,
  // a second passing guess leaves the sector damaged).
  static constexpr uint32_t kMaxGuesses = 16;
  static constexpr uint32_t kJoin = 2;
  static constexpr uint32_t kMaxStretches = 6;

  void combineSectors(const std::vector<const DecodedRevolution*>& all) {
    for (Sector& s : sectors_) {
      if (s.from != kNone) continue;
      const IdField* here = nullptr;
      const std::vector<IdField> ids = scanTrack(out_);
      for (const IdField& id : ids)
        if (sameId(id, s.id) && id.crcOk && id.data.found && distance(id.pos, s.pos, n_) < 64)
          here = &id;
      if (!here) continue;
      const uint32_t len = here->length() + 2;
      // The distinct copies, each from a good ID, without weak or blank bytes.
      std::vector<std::vector<uint8_t>> copies;
      for (const DecodedRevolution* d : all) {
        const uint32_t m = uint32_t(d->track.size());
        for (const IdField& k : d->ids) {
          if (!sameId(k, s.id) || !k.crcOk || !k.data.found || m == 0) continue;
          std::vector<uint8_t> c(len);
          bool clean = true;
          for (uint32_t i = 0; i < len && clean; ++i) {
            const uint32_t at = (k.data.dataPos + i) % m;
            c[i] = d->track.bytes[at];
            clean = !(d->track.flags[at] & (kWeak | kNoFlux));
          }
          if (clean && std::find(copies.begin(), copies.end(), c) == copies.end())
            copies.push_back(std::move(c));
          break;
        }
      }
      if (copies.size() < 2) continue;
      // The stretches where the copies differ, and each one's variants.
      struct Stretch {
        uint32_t from, to;
        std::vector<size_t> variants;  // copies giving distinct bytes here
      };
      std::vector<Stretch> stretches;
      for (uint32_t i = 0; i < len; ++i) {
        bool differ = false;
        for (size_t c = 1; c < copies.size() && !differ; ++c) differ = copies[c][i] != copies[0][i];
        if (!differ) continue;
        if (!stretches.empty() && i <= stretches.back().to + kJoin)
          stretches.back().to = i + 1;
        else
          stretches.push_back({i, i + 1, {}});
        if (stretches.size() > kMaxStretches) break;
      }
      if (stretches.size() > kMaxStretches) continue;
      uint64_t combinations = 1;
      for (Stretch& st : stretches) {
        for (size_t c = 0; c < copies.size(); ++c) {
          bool seen = false;
          for (size_t v : st.variants)
            seen |= std::equal(copies[c].begin() + st.from, copies[c].begin() + st.to,
                               copies[v].begin() + st.from);
          if (!seen) st.variants.push_back(c);
        }
        combinations *= st.variants.size();
      }
      // The copies themselves are among the combinations and known bad.
      if (combinations > kMaxGuesses + copies.size()) continue;
      std::vector<uint8_t> oldBytes(len), oldFlags(len);
      for (uint32_t i = 0; i < len; ++i) {
        const uint32_t at = (here->data.dataPos + i) % n_;
        oldBytes[i] = out_.bytes[at], oldFlags[i] = out_.flags[at];
        out_.flags[at] = 0;
      }
      std::vector<uint8_t> guess = copies[0], found;
      uint32_t passing = 0;
      for (uint64_t k = 0; k < combinations && passing < 2; ++k) {
        uint64_t rest = k;
        for (const Stretch& st : stretches) {
          const size_t v = st.variants[rest % st.variants.size()];
          rest /= st.variants.size();
          std::copy(copies[v].begin() + st.from, copies[v].begin() + st.to, guess.begin() + st.from);
        }
        if (std::find(copies.begin(), copies.end(), guess) != copies.end()) continue;
        for (uint32_t i = 0; i < len; ++i) out_.bytes[(here->data.dataPos + i) % n_] = guess[i];
        if (dataCrcOk(out_, here->data, here->length())) {
          ++passing;
          found = guess;
        }
      }
      if (passing == 1) {
        for (uint32_t i = 0; i < len; ++i) out_.bytes[(here->data.dataPos + i) % n_] = found[i];
        s.from = 0, s.retry = true, s.combined = true, s.span = spanOf(out_, *here);
        patched_ = true;
        continue;
      }
      for (uint32_t i = 0; i < len; ++i) {
        const uint32_t at = (here->data.dataPos + i) % n_;
        out_.bytes[at] = oldBytes[i], out_.flags[at] = oldFlags[i];
      }
    }
  }

  void markDisagreements(const std::vector<const DecodedRevolution*>& all) {
    const std::vector<IdField> ids = patched_ ? scanTrack(out_) : baseIds_;
    for (const IdField& id : ids) {
      if (!id.data.found || goodSector(out_, id)) continue;
      for (const DecodedRevolution* d : all) {
        if (&d->track == &out_ || !d->track.formatted()) continue;
        const Anchors anchors = anchorsOf(*d);
        for (const IdField& other : d->ids) {
          const uint32_t at = mapped(anchors, *d, other.pos);
          if (other.r != id.r || other.c != id.c || other.h != id.h || !other.data.found ||
              distance(at, id.pos, n_) > 64)
            continue;
          markDifferences(d->track, other, id);
          break;
        }
      }
    }
  }

  // The sectors the merge knows of by a good ID (each once, wherever it was
  // placed), their data read good or not.
  size_t known() const {
    std::vector<uint32_t> keys;
    for (const Sector& s : sectors_)
      if (s.id.crcOk)
        keys.push_back(uint32_t(s.id.c) << 24 | uint32_t(s.id.h) << 16 | uint32_t(s.id.r) << 8 |
                       s.id.n);
    std::sort(keys.begin(), keys.end());
    return size_t(std::unique(keys.begin(), keys.end()) - keys.begin());
  }

  // Sectors without a good copy, and data fields without their ID.
  size_t unresolved() const {
    return size_t(std::count_if(sectors_.begin(), sectors_.end(),
                                [](const Sector& s) { return s.from == kNone; })) +
           orphans().size() + holes().size();
  }

  bool complete() const {
    if (std::any_of(sectors_.begin(), sectors_.end(), [](const Sector& s) { return s.from == kNone; }))
      return false;
    return orphans().empty() && holes().empty();
  }

  // Where a sector no revolution gave an ID for must lie: between two
  // sectors whose numbers leave one out (R and R + 2 of the same cylinder
  // and head) and which lie far enough apart to have held it. The stretch
  // between their fields, in the base.
  std::vector<std::pair<uint32_t, uint32_t>> holes() const {
    std::vector<const Sector*> order;
    for (const Sector& s : sectors_) order.push_back(&s);
    std::sort(order.begin(), order.end(), [](const Sector* a, const Sector* b) { return a->pos < b->pos; });
    std::vector<uint32_t> steps;
    for (size_t i = 1; i < order.size(); ++i) steps.push_back(order[i]->pos - order[i - 1]->pos);
    std::vector<std::pair<uint32_t, uint32_t>> out;
    if (steps.size() < 2) return out;
    std::vector<uint32_t> sorted = steps;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const uint32_t typical = sorted[sorted.size() / 2];
    for (size_t i = 1; i < order.size(); ++i) {
      const Sector &a = *order[i - 1], &b = *order[i];
      if (a.id.c != b.id.c || a.id.h != b.id.h || uint32_t(b.id.r) != uint32_t(a.id.r) + 2) continue;
      if (steps[i - 1] * 2 < typical * 3) continue;
      const bool named = std::any_of(sectors_.begin(), sectors_.end(), [&](const Sector& s) {
        return s.id.c == a.id.c && s.id.h == a.id.h && s.id.r == a.id.r + 1;
      });
      if (!named) out.push_back({a.pos + a.span, b.pos - prefix_});
    }
    return out;
  }

  // Irregular flux in a gap between two good sectors, where another
  // revolution reads the same gap (between the same two sectors) regular and
  // without a mark, is noise of one read, not a weak area: that
  // revolution's gap replaces it. Irregular in every revolution, it stays.
  void settleNoise(const std::vector<const DecodedRevolution*>& others) {
    std::vector<const Sector*> order;
    for (const Sector& s : sectors_) order.push_back(&s);
    std::sort(order.begin(), order.end(), [](const Sector* a, const Sector* b) { return a->pos < b->pos; });
    for (size_t i = 0; i < order.size() && order.size() >= 2; ++i) {
      const Sector &a = *order[i], &b = *order[(i + 1) % order.size()];
      if (a.from == kNone || b.from == kNone) continue;
      const uint32_t from = (a.pos + a.span) % n_;
      const uint32_t len = (b.pos + n_ - prefix_ - from) % n_;
      if (!anyFlag(out_, from, len, kWeak)) continue;
      for (const DecodedRevolution* d : others) {
        const uint32_t m = uint32_t(d->track.size());
        const IdField* ad = goodId(*d, a.id);
        const IdField* bd = goodId(*d, b.id);
        if (!ad || !bd || m == 0) continue;
        const uint32_t dfrom = (ad->pos + spanOf(d->track, *ad)) % m;
        const uint32_t dlen = (bd->pos + m - prefix_ - dfrom) % m;
        if (anyFlag(d->track, dfrom, dlen, kWeak | kNoFlux) || holdsFieldMark(d->track, dfrom, dlen))
          continue;
        if (replaceStretch(from, len, d->track, dfrom, dlen)) break;
      }
    }
  }

  // Puts `dlen` bytes of `t` from `dfrom` in place of [from, from + len) of
  // the base, which grows or shrinks; sectors after it move along. A stretch
  // over the index must begin at the same place in both.
  bool replaceStretch(uint32_t from, uint32_t len, const Track& t, uint32_t dfrom, uint32_t dlen) {
    const uint32_t m = uint32_t(t.size());
    auto put = [&](uint32_t at, uint32_t count, uint32_t dat, uint32_t dcount) {
      std::vector<uint8_t> b, f;
      for (uint32_t k = 0; k < dcount; ++k) b.push_back(t.bytes[(dat + k) % m]), f.push_back(t.flags[(dat + k) % m]);
      out_.bytes.erase(out_.bytes.begin() + at, out_.bytes.begin() + at + count);
      out_.bytes.insert(out_.bytes.begin() + at, b.begin(), b.end());
      out_.flags.erase(out_.flags.begin() + at, out_.flags.begin() + at + count);
      out_.flags.insert(out_.flags.begin() + at, f.begin(), f.end());
      const int64_t delta = int64_t(dcount) - int64_t(count);
      for (Sector& k : sectors_)
        if (k.pos >= at + count) k.pos = uint32_t(int64_t(k.pos) + delta);
      n_ = uint32_t(out_.size());
    };
    if (from + len <= n_ && dfrom + dlen <= m) {
      put(from, len, dfrom, dlen);
    } else if (from + len > n_ && dfrom + dlen > m) {
      const uint32_t head = from + len - n_, dhead = dfrom + dlen - m;
      if (head != dhead) return false;
      for (uint32_t k = 0; k < head; ++k) out_.bytes[k] = t.bytes[k], out_.flags[k] = t.flags[k];
      put(from, n_ - from, dfrom, m - dfrom);
    } else {
      return false;
    }
    patched_ = true;
    return true;
  }

  static bool anyFlag(const Track& t, uint32_t from, uint32_t len, uint8_t mask) {
    const uint32_t m = uint32_t(t.size());
    for (uint32_t k = 0; k < len; ++k)
      if (t.flags[(from + k) % m] & mask) return true;
    return false;
  }

  // Whether a stretch holds the sync of an ID or data field (the index
  // mark's may lie in a gap).
  static bool holdsFieldMark(const Track& t, uint32_t from, uint32_t len) {
    const uint32_t m = uint32_t(t.size());
    for (uint32_t k = 0; k < len; ++k) {
      const uint32_t i = (from + k) % m;
      if (!(t.flags[i] & kMark)) continue;
      const uint8_t v = t.bytes[i];
      if (v == kMfmSync || v == kIdMark || v == kDataMark || v == kDeletedDataMark) return true;
    }
    return false;
  }

  static const IdField* goodId(const DecodedRevolution& d, const IdField& id) {
    for (const IdField& k : d.ids)
      if (sameId(k, id) && goodSector(d.track, k)) return &k;
    return nullptr;
  }

  // A sector some read shows (its ID, read good or not, or a data field
  // without its ID) where the result holds no field at all: the base lacks
  // it and no read gave it good, so that the track would read as one
  // sector fewer. Its place becomes irregular flux, which the scan reports
  // as a weak area there. A place that overlaps a field of the result is
  // that field (the sector is there, good or damaged), wherever the read
  // maps it.
  void markLost(const std::vector<const DecodedRevolution*>& all) {
    // The shortest data field a mark can begin: mark, 128 bytes, CRC.
    const uint32_t dataSpan = prefix_ + 1 + 128 + 2;
    struct Stretch {
      uint32_t start, len;
    };
    const std::vector<IdField> ids = patched_ ? scanTrack(out_) : baseIds_;
    std::vector<Stretch> fields;
    // An ID without its data field holds the place where that field would
    // lie (a read's data field there is this sector's, already damaged).
    const uint32_t window =
        out_.modulation == Modulation::MFM ? kDataMarkWindowMfm : kDataMarkWindowFm;
    for (const IdField& id : ids) {
      const uint32_t len =
          id.data.found ? spanOf(out_, id) : 7 + window + 1 + std::min(id.length(), 1024u) + 2;
      fields.push_back({(id.pos + n_ - prefix_) % n_, len + prefix_});
    }
    for (uint32_t o : orphanDataMarks(out_, ids))
      fields.push_back({(o + n_ - prefix_) % n_, dataSpan});
    // The places of sectors the numbers leave out are markHoles' to mark.
    for (const auto& [from, to] : holes())
      if (from < to) fields.push_back({from % n_, to - from});
    auto free = [&](const Stretch& w) {
      for (const Stretch& f : fields) {
        const uint32_t a = (f.start + n_ - w.start) % n_, b = (w.start + n_ - f.start) % n_;
        if (a < w.len || b < f.len) return false;
      }
      return true;
    };
    std::vector<Stretch> lost;
    auto note = [&](uint32_t at, uint32_t len) {
      const Stretch w{(at + n_ - prefix_) % n_, len};
      if (len >= n_ / 2 || !free(w)) return;
      fields.push_back(w);
      lost.push_back(w);
    };
    for (const DecodedRevolution* d : all) {
      const Anchors anchors = anchorsOf(*d);
      if (!d->track.formatted() || anchors.empty()) continue;
      for (const IdField& id : d->ids)
        note(nearest(anchors, id.pos), spanOf(d->track, id) + prefix_);
      for (uint32_t o : d->orphans) note(nearest(anchors, o), dataSpan);
    }
    for (const Stretch& w : lost)
      for (uint32_t k = 0; k < w.len; ++k) out_.flags[(w.start + k) % n_] |= kWeak;
    if (!lost.empty()) patched_ = true;
    lost_ = uint32_t(lost.size());
  }

  // What stays missing is irregular flux where it should lie: the scan
  // reports the track damaged.
  uint32_t markHoles() {
    const auto h = holes();
    for (const auto& [from, to] : h)
      for (uint32_t i = from + 8; i + 8 < to && i < n_; ++i) out_.flags[i] |= kWeak, patched_ = true;
    return uint32_t(h.size());
  }
  std::vector<uint32_t> orphans() const {
    return orphanDataMarks(out_, patched_ ? scanTrack(out_) : baseIds_);
  }

  void report(FluxTrackReport& r) const {
    for (const Sector& s : sectors_) {
      if (s.from == kNone) {
        ++r.sectorsBad;
        continue;
      }
      if (s.combined) {
        ++r.sectorsCombined;
        continue;
      }
      if (s.from < r.sectorsFrom.size()) ++r.sectorsFrom[s.from];
      r.sectorsFromRetries += s.retry;
    }
    r.sectorsMissing = uint32_t(orphans().size() + holes().size()) + lost_;
  }

  Track finish() {
    if (patched_) out_.cells.reset();
    return std::move(out_);
  }

 private:
  static constexpr uint32_t kNone = ~0u;
  struct Sector {
    IdField id;
    uint32_t pos;   // in the base
    uint32_t from;  // revolution of the good copy, or kNone
    bool retry;
    uint32_t span = 0;  // ID mark to the end of the data CRC
    bool combined = false;  // put together from several reads (vote, combination)
  };

  Sector* find(const IdField& id, uint32_t pos) {
    for (Sector& s : sectors_)
      if (sameId(s.id, id) && distance(s.pos, pos, n_) < 64) return &s;
    return nullptr;
  }

  // Where another revolution's bytes lie in the base: counted on from the
  // nearest good ID before them that both hold (wherever the revolution's
  // index fell, and whatever its length).
  struct Anchor {
    uint32_t pos;   // in the revolution
    uint32_t base;  // in the base
  };
  using Anchors = std::vector<Anchor>;

  Anchors anchorsOf(const DecodedRevolution& d) const {
    Anchors out;
    for (const IdField& b : d.ids) {
      if (!b.crcOk) continue;
      for (const Sector& s : sectors_)
        if (sameId(s.id, b) && s.from != kNone) {
          out.push_back({b.pos, s.pos});
          break;
        }
    }
    return out;
  }

  uint32_t mapped(const Anchors& anchors, const DecodedRevolution& d, uint32_t pos) const {
    if (anchors.empty()) return pos % n_;
    const uint32_t m = uint32_t(d.track.size());
    const Anchor* best = &anchors[0];
    uint32_t bestAhead = ~0u;
    for (const Anchor& a : anchors) {
      const uint32_t ahead = (pos + m - a.pos) % m;
      if (ahead < bestAhead) bestAhead = ahead, best = &a;
    }
    return (best->base + bestAhead) % n_;
  }

  // Where a place of another revolution lies in the base, counted from the
  // nearest anchor before or after it in the same revolution: never over
  // the revolution's index, since a read the loop lost cells in is shorter
  // than the base, and a place before its first ID counted on from its last
  // would land in the gap around the index.
  uint32_t nearest(const Anchors& anchors, uint32_t pos) const {
    int64_t best = 0;
    uint32_t bestDistance = ~0u;
    for (const Anchor& a : anchors) {
      const uint32_t d = a.pos > pos ? a.pos - pos : pos - a.pos;
      if (d >= bestDistance) continue;
      bestDistance = d;
      best = int64_t(a.base) + (a.pos > pos ? -int64_t(d) : int64_t(d));
    }
    return uint32_t(((best % int64_t(n_)) + int64_t(n_)) % int64_t(n_));
  }

  // Where the loop lost lock over part of the base (a burst), the base
  // holds fewer bytes between two good sectors than the sector needs: the
  // stretch between the same two sectors in `d` replaces it whole.
  bool splice(const DecodedRevolution& d, const IdField& id, uint32_t at, Sector* s,
              uint32_t revolution, bool retry) {
    const Sector *p = nullptr, *q = nullptr;
    for (const Sector& k : sectors_) {
      if (k.from == kNone) continue;
      if (k.pos < at && (!p || k.pos > p->pos)) p = &k;
      if (k.pos > at && (!q || k.pos < q->pos)) q = &k;
    }
    if (!p || !q) return false;
    const IdField *pd = nullptr, *qd = nullptr;
    for (const IdField& k : d.ids) {
      if (!goodSector(d.track, k)) continue;
      if (sameId(k, p->id) && k.pos < id.pos) pd = &k;
      if (sameId(k, q->id) && k.pos > id.pos && !qd) qd = &k;
    }
    if (!pd || !qd) return false;
    const uint32_t from0 = p->pos + p->span, to0 = q->pos - prefix_;
    const uint32_t from1 = pd->pos + spanOf(d.track, *pd), to1 = qd->pos - prefix_;
    if (from0 > to0 || from1 > to1 || to0 > n_ || to1 > d.track.size()) return false;
    const auto b = d.track.bytes.begin(), f = d.track.flags.begin();
    out_.bytes.erase(out_.bytes.begin() + from0, out_.bytes.begin() + to0);
    out_.bytes.insert(out_.bytes.begin() + from0, b + from1, b + to1);
    out_.flags.erase(out_.flags.begin() + from0, out_.flags.begin() + to0);
    out_.flags.insert(out_.flags.begin() + from0, f + from1, f + to1);
    const int64_t delta = int64_t(to1 - from1) - int64_t(to0 - from0);
    for (Sector& k : sectors_)
      if (k.pos >= to0) k.pos = uint32_t(int64_t(k.pos) + delta);
    n_ = uint32_t(out_.size());
    const uint32_t pos = from0 + (id.pos - from1);
    if (s) {
      s->pos = pos, s->from = revolution, s->retry = retry, s->span = spanOf(d.track, id);
    } else {
      sectors_.push_back({id, pos, revolution, retry, spanOf(d.track, id)});
    }
    patched_ = true;
    return true;
  }

  // Whether [from, from + count) of the base holds part of a good sector
  // other than `self`.
  bool overlapsGood(const Sector* self, uint32_t from, uint32_t count) const {
    for (const Sector& s : sectors_) {
      if (&s == self || s.from == kNone) continue;
      const uint32_t start = (s.pos + n_ - prefix_) % n_;
      const uint32_t len = s.span + prefix_;
      const uint32_t a = (start + n_ - from) % n_, b = (from + n_ - start) % n_;
      if (a < count || b < len) return true;
    }
    return false;
  }

  void markDifferences(const Track& t, const IdField& other, const IdField& id) {
    const uint32_t len = id.length() + 2;
    for (uint32_t k = 0; k < len; ++k) {
      const uint32_t a = (id.data.dataPos + k) % n_;
      const uint32_t b = (other.data.dataPos + k) % uint32_t(t.size());
      if (t.bytes[b] != out_.bytes[a] && !(out_.flags[a] & kWeak)) {
        out_.flags[a] |= kWeak;
        patched_ = true;
      }
    }
  }

  Track out_;
  std::vector<IdField> baseIds_;
  uint32_t n_;
  uint32_t prefix_ = 0;
  std::vector<Sector> sectors_;
  bool patched_ = false;
  uint32_t lost_ = 0;  // sectors markLost found no field for
};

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
  Chosen chosen = chooseClock(std::span(&rev, 1),
                              guessClocks(h, double(p.revolutionTicks) * p.tickNs, p.rpm), window,
                              &p.zones);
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
  Chosen chosen = chooseClock(std::span<const FluxRevolution>(probe, 1),
                              guessClocks(h, probeNs, speed.rpm));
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
