// The machine's seeded random source: one deterministic stream per machine,
// so that what the hardware leaves to chance (where a diskette stands when its
// motor starts) differs from seed to seed and repeats exactly for the same
// seed. SplitMix64: small, fast, and good enough for physical noise.
#pragma once

#include <cstdint>

namespace quorvik::machine {

class Random {
 public:
  static constexpr uint64_t kDefaultSeed = 1;

  explicit Random(uint64_t seed = kDefaultSeed) : state_(seed) {}

  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A value in [0, n); 0 when n is 0. The bias of the modulo is far below
  // anything a diskette's timing could show.
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }

 private:
  uint64_t state_;
};

}  // namespace quorvik::machine
