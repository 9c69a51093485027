// SCP files built and taken apart field by field for the tests, apart from
// the reader and the writer they check: tracks as intervals (in 25 ns ticks)
// per revolution, with the index ticks of each.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quorvik::media::testing {

// An SCP file of the given revolutions (intervals in 25 ns ticks) per track,
// its flux 16 bits wide or (`cellBytes` 1) 8 bits; `trailingZeros` more zeros
// (adding to no interval) stored at the end of every revolution. An 8-bit
// file cannot hold an interval that is a multiple of 256.
struct ScpTrack {
  int number;
  std::vector<std::vector<uint32_t>> revolutions;
  std::vector<uint32_t> indexTicks;
};

inline std::vector<uint8_t> buildScp(const std::vector<ScpTrack>& tracks, int revolutions,
                                     int cellBytes = 2, int trailingZeros = 0) {
  std::vector<uint8_t> out(16 + 168 * 4, 0);
  out[0] = 'S', out[1] = 'C', out[2] = 'P', out[5] = uint8_t(revolutions);
  out[7] = uint8_t(tracks.back().number);
  out[8] = 1;
  out[9] = cellBytes == 1 ? 8 : 0;
  const uint32_t largest = cellBytes == 1 ? 0xFF : 0xFFFF;
  auto putFlux = [&](uint32_t v) {
    if (cellBytes == 2) out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
  };
  for (const ScpTrack& t : tracks) {
    const size_t start = out.size();
    put32(16 + 4 * size_t(t.number), uint32_t(start));
    out.insert(out.end(), {'T', 'R', 'K', uint8_t(t.number)});
    out.resize(out.size() + 12 * size_t(revolutions));
    for (int r = 0; r < revolutions; ++r) {
      const size_t at = out.size();
      uint32_t count = 0;
      for (uint32_t v : t.revolutions[size_t(r)]) {
        for (; v > largest; v -= largest + 1, ++count) putFlux(0);
        putFlux(v);
        ++count;
      }
      for (int z = 0; z < trailingZeros; ++z, ++count) putFlux(0);
      put32(start + 4 + 12 * size_t(r), t.indexTicks[size_t(r)]);
      put32(start + 8 + 12 * size_t(r), count);
      put32(start + 12 + 12 * size_t(r), uint32_t(at - start));
    }
  }
  uint32_t sum = 0;
  for (size_t i = 16; i < out.size(); ++i) sum += out[i];
  put32(12, sum);
  return out;
}

// The tracks of an SCP file as intervals per revolution.
inline std::vector<ScpTrack> parseScp(std::span<const uint8_t> b) {
  auto le32 = [&](size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
  };
  std::vector<ScpTrack> tracks;
  const int revs = b[5];
  for (int t = b[6]; t <= b[7]; ++t) {
    const uint32_t off = le32(16 + 4 * size_t(t));
    if (!off) continue;
    ScpTrack st{t, {}, {}};
    for (int r = 0; r < revs; ++r) {
      const size_t e = off + 4 + 12 * size_t(r);
      st.indexTicks.push_back(le32(e));
      const uint32_t count = le32(e + 4), at = off + le32(e + 8);
      std::vector<uint32_t> iv;
      uint32_t carry = 0;
      for (uint32_t k = 0; k < count; ++k) {
        const uint32_t v = uint32_t(b[at + 2 * k]) << 8 | b[at + 2 * k + 1];
        if (!v) {
          carry += 65536;
          continue;
        }
        iv.push_back(v + carry);
        carry = 0;
      }
      st.revolutions.push_back(std::move(iv));
    }
    tracks.push_back(std::move(st));
  }
  return tracks;
}

}  // namespace quorvik::media::testing
