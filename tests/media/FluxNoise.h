// Seeded generators of drive-like noise and damage for flux captures, for
// the decoder's tables: each alters the transition times of one track's
// revolutions the way worn media and tired drives do. All work on times in
// sample ticks and are pure functions of their seed.
//
//   jitter        Gaussian noise on every transition
//   wobble        the drive's speed swinging once a revolution, from a phase
//                 of its own in each revolution
//   moveIndex     a revolution's index moved into a sector's ID field
//   burst         heavy jitter over one field, a different one each revolution
//   peakShift     pattern-dependent shift: a transition after a short
//                 interval arrives late, one before a short interval early
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace quorvik::media::testing {

struct NoisyTrack {
  std::vector<std::vector<uint32_t>> revolutions;  // intervals in ticks
  std::vector<uint32_t> indexTicks;
};

// Absolute times of a revolution's transitions, and back.
inline std::vector<double> timesOf(const std::vector<uint32_t>& iv) {
  std::vector<double> t;
  t.reserve(iv.size());
  double at = 0;
  for (uint32_t v : iv) t.push_back(at += v);
  return t;
}
inline std::vector<uint32_t> intervalsOf(const std::vector<double>& t) {
  std::vector<uint32_t> iv;
  iv.reserve(t.size());
  double last = 0;
  for (double x : t) {
    const double moved = std::max(last + 1, std::round(x));
    iv.push_back(uint32_t(moved - last));
    last = moved;
  }
  return iv;
}

template <typename F>
void eachRevolution(NoisyTrack& t, F&& f) {
  for (size_t r = 0; r < t.revolutions.size(); ++r) {
    std::vector<double> times = timesOf(t.revolutions[r]);
    f(r, times);
    t.revolutions[r] = intervalsOf(times);
  }
}

inline void jitter(NoisyTrack& t, double sigmaTicks, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> n(0.0, sigmaTicks);
  eachRevolution(t, [&](size_t, std::vector<double>& x) {
    for (double& v : x) v += n(g);
  });
}

inline void wobble(NoisyTrack& t, double fraction, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(0, 2 * M_PI);
  for (size_t r = 0; r < t.revolutions.size(); ++r) {
    const double period = t.indexTicks[r], phase = u(g), w = 2 * M_PI / period;
    auto warp = [&](double x) { return x + fraction / w * (std::cos(w * x + phase) - std::cos(phase)); };
    std::vector<double> times = timesOf(t.revolutions[r]);
    for (double& v : times) v = warp(v);
    t.revolutions[r] = intervalsOf(times);
    t.indexTicks[r] = uint32_t(std::lround(warp(period)));
  }
}

// Revolution `r` as if the index came `shift` ticks later: the flux after
// the new index, then the flux up to it from the next turn.
inline void rotate(NoisyTrack& t, size_t r, double shift) {
  const double period = t.indexTicks[r];
  std::vector<double> x = timesOf(t.revolutions[r]), out;
  for (double v : x)
    if (v > shift) out.push_back(v - shift);
  for (double v : x)
    if (v <= shift) out.push_back(v + period - shift);
  t.revolutions[r] = intervalsOf(out);
}

// `fields` are the start times of ID fields in ticks from the index (the
// sync's first byte); in each of the revolutions picked by the seed (at
// least one) the index moves into one of them.
inline void moveIndex(NoisyTrack& t, const std::vector<double>& fields, double byteTicks,
                      uint64_t seed) {
  if (fields.empty()) return;
  std::mt19937_64 g(seed);
  const size_t r = g() % t.revolutions.size();
  // 13 bytes into the field: past sync and marks, inside C H R N.
  const double at = fields[g() % fields.size()] + (14 + g() % 3) * byteTicks;
  rotate(t, r, at);
}

// `fields`: [start, end) times of the fields one burst may hit; revolution
// r takes its burst in field (seed + r * step) so that no two revolutions
// lose the same one.
inline void burst(NoisyTrack& t, const std::vector<std::pair<double, double>>& fields,
                  double sigmaTicks, double lengthTicks, uint64_t seed) {
  if (fields.empty()) return;
  std::mt19937_64 g(seed);
  std::normal_distribution<double> n(0.0, sigmaTicks);
  const size_t first = g() % fields.size();
  const size_t step = 1 + g() % std::max<size_t>(1, fields.size() / 2);
  eachRevolution(t, [&](size_t r, std::vector<double>& x) {
    const auto& [from, to] = fields[(first + r * step) % fields.size()];
    const double start = from + std::uniform_real_distribution<double>(0, std::max(0.0, to - from - lengthTicks))(g);
    for (double& v : x)
      if (v >= start && v < start + lengthTicks) v += n(g);
  });
}

// Intervals shorter than `shortTicks` push their ends apart by `shiftTicks`.
inline void peakShift(NoisyTrack& t, double shortTicks, double shiftTicks) {
  for (std::vector<uint32_t>& iv : t.revolutions) {
    std::vector<double> x = timesOf(iv), out = x;
    for (size_t i = 0; i < x.size(); ++i) {
      const double before = i ? x[i] - x[i - 1] : x[i];
      const double after = i + 1 < x.size() ? x[i + 1] - x[i] : 1e18;
      if (before < shortTicks) out[i] += shiftTicks;
      if (after < shortTicks) out[i] -= shiftTicks;
    }
    iv = intervalsOf(out);
  }
}

// The same flux sampled at another clock (25 ns SCP ticks to KryoFlux's).
inline void resample(NoisyTrack& t, double fromNs, double toNs) {
  for (size_t r = 0; r < t.revolutions.size(); ++r) {
    std::vector<double> x = timesOf(t.revolutions[r]);
    for (double& v : x) v = v * fromNs / toNs;
    t.revolutions[r] = intervalsOf(x);
    t.indexTicks[r] = uint32_t(std::lround(t.indexTicks[r] * fromNs / toNs));
  }
}

}  // namespace quorvik::media::testing
