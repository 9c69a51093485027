// Shared helpers of the media tests: sample diskettes, scratch folders and
// comparison of what a controller would read from two diskettes.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/ScratchDir.h"
#include "media/layouts/StandardLayout.h"
#include "media/TrackScan.h"

namespace quorvik::media::testing {

inline std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(g());
  return v;
}

inline Diskette standardDiskette(std::string_view layout, unsigned seed) {
  const StandardLayout* l = findLayoutByName(layout);
  return l->buildDiskette(randomBytes(l->imageBytes, seed));
}

using testsupport::quoted;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

// What a controller finds on every track: IDs, marks, CRC verdicts and the
// data of each field at the length its ID announces.
inline void expectSameSurface(const Diskette& a, const Diskette& b) {
  ASSERT_EQ(a.cylinders(), b.cylinders());
  ASSERT_EQ(a.heads(), b.heads());
  for (int c = 0; c < a.cylinders(); ++c)
    for (int h = 0; h < a.heads(); ++h) {
      SCOPED_TRACE("cylinder " + std::to_string(c) + " head " + std::to_string(h));
      const Track& ta = *a.find(c, h);
      const Track& tb = *b.find(c, h);
      ASSERT_EQ(ta.formatted(), tb.formatted());
      if (!ta.formatted()) continue;
      EXPECT_EQ(ta.modulation, tb.modulation);
      EXPECT_EQ(uint32_t(ta.rateKbps) * tb.rpm, uint32_t(tb.rateKbps) * ta.rpm);
      auto ia = scanTrack(ta), ib = scanTrack(tb);
      ASSERT_EQ(ia.size(), ib.size());
      for (size_t i = 0; i < ia.size(); ++i) {
        EXPECT_EQ(ia[i].c, ib[i].c);
        EXPECT_EQ(ia[i].h, ib[i].h);
        EXPECT_EQ(ia[i].r, ib[i].r);
        EXPECT_EQ(ia[i].n, ib[i].n);
        EXPECT_EQ(ia[i].crcOk, ib[i].crcOk);
        EXPECT_EQ(ia[i].data.found, ib[i].data.found);
        EXPECT_EQ(ia[i].data.deleted, ib[i].data.deleted);
        if (!ia[i].data.found || !ib[i].data.found) continue;
        const uint32_t len = ia[i].length();
        EXPECT_EQ(dataCrcOk(ta, ia[i].data, len), dataCrcOk(tb, ib[i].data, len));
        ASSERT_EQ(readTrackBytes(ta, ia[i].data.dataPos, len),
                  readTrackBytes(tb, ib[i].data.dataPos, len))
            << "sector " << int(ia[i].r);
      }
    }
}

}  // namespace quorvik::media::testing
