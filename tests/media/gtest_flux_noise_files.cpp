// Noisy captures as whole files, read the way a user reads them: a 720K,
// 1.44M and 1.2M diskette written as two-revolution flux, given 100 ns of
// Gaussian jitter on every transition and 1.5 % speed wobble, then kept as
// an SCP file and as a KryoFlux stream set (the flux resampled at
// KryoFlux's clock, index blocks where each revolution starts). Each file
// is opened by the image layer, its raw sectors must equal the diskette's
// byte for byte, and the scan the tools run must find nothing damaged.
//
// The decoder's own tables (gtest_flux_noise) decode sample tracks
// directly; this run goes through the file readers, every track of every
// capture.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/Sanitizer.h"
#include "FluxNoise.h"
#include "ImageTestSupport.h"
#include "KryoFluxBuilder.h"
#include "ScpTestFile.h"
#include "media/ImageFile.h"
#include "media/formats/KryoFluxImage.h"
#include "media/formats/RawImage.h"
#include "media/formats/ScpImage.h"
#include "media/scan/ImageScan.h"

namespace quorvik::media::testing {
namespace {

constexpr int kSeeds = testsupport::kUnderSanitizer ? 1 : 2;

constexpr double kScpTickNs = 25;

// A KryoFlux stream of the given revolutions (intervals in sample ticks):
// an index block before the first flux of each revolution and one after
// the last, then stream end and end of file.
std::vector<uint8_t> kryoFluxStream(const NoisyTrack& t) {
  std::vector<uint8_t> s;
  auto oob = [&](uint8_t type, std::initializer_list<uint32_t> words) {
    const uint16_t size = uint16_t(4 * words.size());
    s.insert(s.end(), {0x0D, type, uint8_t(size), uint8_t(size >> 8)});
    for (uint32_t v : words)
      for (int i = 0; i < 4; ++i) s.push_back(uint8_t(v >> (8 * i)));
  };
  uint32_t pos = 0, indexCounter = 1000;
  auto value = [&](uint32_t v) { appendKryoFluxValue(s, pos, v); };
  for (const std::vector<uint32_t>& rev : t.revolutions) {
    oob(2, {pos, 0, indexCounter});
    indexCounter += 200000;
    for (uint32_t v : rev) value(v);
  }
  oob(2, {pos, 0, indexCounter});
  value(100);
  oob(3, {pos, 0});
  s.insert(s.end(), {0x0D, 0x0D, 0x0D, 0x0D});
  return s;
}

struct Case {
  const char* layout;
  bool kryoFlux;
};

class NoisyFiles : public ::testing::TestWithParam<Case> {};

TEST_P(NoisyFiles, EverySectorRightAndNothingDamaged) {
  const Case c = GetParam();
  const Diskette source = standardDiskette(c.layout, 28);
  const std::vector<uint8_t> want = RawImage().save(source, {});
  const std::vector<ScpTrack> clean = parseScp(ScpImage().saveRevolutions(source, 2));
  const double kfTickNs = 1e9 / KryoFluxImage::kSampleClock;

  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScratchDir dir("quorvik-noisy-files");
    std::vector<ScpTrack> noisy;
    for (const ScpTrack& st : clean) {
      NoisyTrack t{st.revolutions, st.indexTicks};
      const uint64_t s = uint64_t(seed) * 7919 + uint64_t(st.number);
      wobble(t, 0.015, s ^ 0x33);
      jitter(t, 100 / kScpTickNs, s ^ 0x44);
      if (c.kryoFlux) {
        resample(t, kScpTickNs, kfTickNs);
        const int cyl = st.number / source.heads(), head = st.number % source.heads();
        char name[32];
        std::snprintf(name, sizeof name, "track%02d.%d.raw", cyl, head);
        writeFile(dir / name, kryoFluxStream(t));
      }
      noisy.push_back({st.number, t.revolutions, t.indexTicks});
    }
    const std::filesystem::path file =
        c.kryoFlux ? dir / "track00.0.raw" : dir / "noisy.scp";
    if (!c.kryoFlux) writeFile(file, buildScp(noisy, 2));

    const LoadedImage loaded = openImage(file);
    ASSERT_STREQ(loaded.format->name().data(), c.kryoFlux ? "KryoFlux" : "SCP");
    // The sectors as `convert` to raw writes them from a capture (whose
    // gaps are the drive's, not ours).
    std::string why;
    const std::optional<std::vector<uint8_t>> sectors = RawImage::sectorsOf(loaded.diskette, &why);
    ASSERT_TRUE(sectors) << why;
    const std::vector<uint8_t>& got = *sectors;
    ASSERT_EQ(got.size(), want.size());
    size_t wrong = 0;
    for (size_t i = 0; i < want.size(); i += 512)
      wrong += !std::equal(want.begin() + long(i), want.begin() + long(i + 512), got.begin() + long(i));
    EXPECT_EQ(wrong, 0u) << "sectors of 512 bytes not equal to the diskette's";

    const ImageScan scan = scanImageFile(file);
    EXPECT_FALSE(scan.report.damaged())
        << scan.report.totals.damagedTracks << " damaged tracks, "
        << scan.report.totals.weakAreas << " weak areas";
    EXPECT_EQ(scan.report.totals.good, scan.report.totals.sectors);
    for (const TrackReport& t : scan.report.tracks)
      for (const WeakArea& w : t.weak)
        ADD_FAILURE() << "weak area on " << trackName(t.cylinder, t.head) << " at byte "
                      << w.offset << ", " << w.length << " bytes, in " << w.sectors.size()
                      << " sectors";
  }
}

INSTANTIATE_TEST_SUITE_P(Captures, NoisyFiles,
                         ::testing::Values(Case{"720K", false}, Case{"1.44M", false},
                                           Case{"1.2M", false}, Case{"720K", true},
                                           Case{"1.44M", true}, Case{"1.2M", true}),
                         [](const auto& info) {
                           std::string n = info.param.layout;
                           for (char& ch : n)
                             if (ch == '.') ch = '_';
                           return n + (info.param.kryoFlux ? "_KryoFlux" : "_SCP");
                         });

}  // namespace
}  // namespace quorvik::media::testing
