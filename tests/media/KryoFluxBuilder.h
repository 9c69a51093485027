// A KryoFlux stream file made from one track: one revolution of ideal flux
// between two index blocks, then stream end and end of file.
#pragma once

#include <cstdint>
#include <vector>

#include "media/BitCells.h"
#include "media/flux/FluxDecoder.h"
#include "media/formats/KryoFluxImage.h"

namespace quorvik::media::testing {

// Appends one flux value as a stream holds it (overflow codes for values
// past 16 bits), counting the stream position on.
inline void appendKryoFluxValue(std::vector<uint8_t>& s, uint32_t& pos, uint32_t v) {
  for (; v >= 0x10000; v -= 0x10000) s.push_back(0x0B), pos += 1;
  if (v >= 0x0E && v <= 0xFF) {
    s.push_back(uint8_t(v)), pos += 1;
  } else if (v < 0x800) {
    s.insert(s.end(), {uint8_t(v >> 8), uint8_t(v)}), pos += 2;
  } else {
    s.insert(s.end(), {0x0C, uint8_t(v >> 8), uint8_t(v)}), pos += 3;
  }
}

inline std::vector<uint8_t> kryoFluxStream(const Track& t) {
  uint64_t index = 0;
  const double tickNs = 1e9 / KryoFluxImage::kSampleClock;
  const std::vector<uint32_t> flux = cellsToFlux(encodeCells(t), 200e6, tickNs, 1, index);
  std::vector<uint8_t> s;
  auto oob = [&](uint8_t type, std::vector<uint8_t> payload) {
    s.insert(s.end(), {0x0D, type, uint8_t(payload.size()), uint8_t(payload.size() >> 8)});
    s.insert(s.end(), payload.begin(), payload.end());
  };
  auto u32 = [](uint32_t pos, uint32_t sample, uint32_t counter) {
    std::vector<uint8_t> p;
    for (uint32_t v : {pos, sample, counter})
      for (int i = 0; i < 4; ++i) p.push_back(uint8_t(v >> (8 * i)));
    return p;
  };
  uint32_t pos = 0;
  oob(2, u32(0, 0, 0));
  for (uint32_t v : flux) appendKryoFluxValue(s, pos, v);
  uint64_t sum = 0;
  for (uint32_t v : flux) sum += v;
  // The flux the second index falls in, that long after the last transition.
  const uint32_t after = uint32_t(index - sum);
  const uint32_t last = after + 100;
  oob(2, u32(pos, after, 600000));
  s.insert(s.end(), {0x0C, uint8_t(last >> 8), uint8_t(last)}), pos += 3;
  oob(3, u32(pos, 0, 0));
  s.insert(s.end(), {0x0D, 0x0D, 0x0D, 0x0D});
  return s;
}

}  // namespace quorvik::media::testing
