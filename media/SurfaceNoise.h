// What the head reads where the surface gives no reliable flux (weak areas
// and no-flux zones): noise from a seeded generator, so that two reads of a
// weak byte differ while a run started with the same seed reads the same.
#pragma once

#include <cstdint>

namespace quorvik::media {

// SplitMix64: small, fast, and every seed gives a full-period sequence.
class SurfaceNoise {
 public:
  explicit SurfaceNoise(uint64_t seed = 0) : state_(seed) {}
  void seed(uint64_t s) { state_ = s; }

  uint64_t next64() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint8_t nextByte() { return uint8_t(next64() >> 56); }

 private:
  uint64_t state_;
};

}  // namespace quorvik::media
