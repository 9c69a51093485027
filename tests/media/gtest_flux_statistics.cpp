// Flux statistics: on flux whose intervals and revolutions are known, the
// peaks lie within 1 % of the written intervals and the speed within 0.1 %
// of the written revolution; the peaks widen and the quality figure falls as
// jitter grows; irregular flux is found where it was written and nowhere
// else; every flux and bit-cell format gives statistics when it loads.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "media/flux/FluxDecoder.h"
#include "media/flux/FluxStatistics.h"
#include "media/formats/HfeImage.h"
#include "media/formats/MfiImage.h"
#include "media/formats/RawImage.h"
#include "media/formats/ScpImage.h"
#include "media/layouts/StandardLayout.h"

namespace quorvik::media::testing {
namespace {

// Flux of one revolution: intervals of the given cell counts (drawn in turn
// from a seeded generator) at `cellNs`, each moved by Gaussian jitter of
// `jitter` cells, sampled every `tickNs`; the revolution is `revolutionNs`
// long. Stretches [from, to) of the revolution (shares 0-1) get intervals
// of 5 to 7 cells instead, which neither modulation writes.
struct Capture {
  std::vector<uint32_t> intervals;
  uint64_t indexTicks = 0;
  FluxRevolution revolution() const { return {intervals, indexTicks}; }
};

struct Written {
  std::vector<int> cells;  // the run lengths drawn from
  double cellNs = 1000;
  double revolutionNs = 200e6;
  double tickNs = 25;
  double jitter = 0;  // standard deviation, in cells
  uint64_t seed = 1;
  double irregularFrom = 0, irregularTo = 0;
};

Capture capture(const Written& w) {
  Capture c;
  std::mt19937_64 rng(w.seed);
  std::uniform_int_distribution<size_t> pick(0, w.cells.size() - 1);
  std::uniform_int_distribution<int> odd(5, 7);
  std::normal_distribution<double> noise(0, w.jitter * w.cellNs);
  double ideal = 0;     // where the next transition belongs, ns from the index
  uint64_t last = 0;    // the last transition, ticks
  while (true) {
    const double share = ideal / w.revolutionNs;
    const bool irregular = share >= w.irregularFrom && share < w.irregularTo;
    ideal += (irregular ? odd(rng) : w.cells[pick(rng)]) * w.cellNs;
    if (ideal >= w.revolutionNs) break;
    const double at = ideal + (w.jitter > 0 ? noise(rng) : 0);
    const uint64_t tick = uint64_t(std::llround(at / w.tickNs));
    if (tick <= last) continue;
    c.intervals.push_back(uint32_t(tick - last));
    last = tick;
  }
  c.indexTicks = uint64_t(std::llround(w.revolutionNs / w.tickNs));
  return c;
}

FluxTrackStats statsOf(const Written& w, const FluxRate& rate, int revolutions = 1) {
  std::vector<Capture> caps;
  for (int r = 0; r < revolutions; ++r) {
    Written one = w;
    one.seed = w.seed * 977 + uint64_t(r);
    caps.push_back(capture(one));
  }
  std::vector<FluxRevolution> revs;
  for (const Capture& c : caps) revs.push_back(c.revolution());
  return fluxTrackStatistics(revs, w.tickNs, rate, 0, 0);
}

struct KnownCase {
  const char* name;
  FluxRate rate;
  double tickNs;
  double rpm;          // as the capture turned
  std::vector<int> cells;  // in half-bit cells
};

class KnownIntervals : public ::testing::TestWithParam<KnownCase> {};

TEST_P(KnownIntervals, PeaksWithinOnePercentAndSpeedWithinATenth) {
  const KnownCase& k = GetParam();
  // The half-bit cell at the written rate, scaled to the speed it turns at.
  const double bits = k.rate.rateKbps * 1000.0 * 60.0 / k.rate.writtenRpm;
  const double revolutionNs = 60e9 / k.rpm;
  Written w;
  w.cells = k.cells;
  w.cellNs = revolutionNs / (2 * bits);
  w.revolutionNs = revolutionNs;
  w.tickNs = k.tickNs;
  const FluxTrackStats s = statsOf(w, k.rate, 2);
  ASSERT_EQ(s.revolutions.size(), 2u);
  for (const FluxRevolutionStats& r : s.revolutions) {
    EXPECT_NEAR(r.rpm, k.rpm, k.rpm * 0.001);
    ASSERT_EQ(r.peaks.size(), k.cells.size()) << k.name;
    for (size_t i = 0; i < k.cells.size(); ++i) {
      const double want = k.cells[i] * w.cellNs / 1000;
      EXPECT_NEAR(r.peaks[i].micros, want, want * 0.01) << k.name << " peak " << i;
    }
    EXPECT_EQ(r.irregular, 0u) << k.name;
    EXPECT_TRUE(r.places.empty()) << k.name;
    EXPECT_GT(r.quality, 99) << k.name;
  }
  EXPECT_NEAR(s.meanRpm(), k.rpm, k.rpm * 0.001);
  ASSERT_EQ(s.windows.size(), k.cells.size());
  for (size_t i = 0; i < k.cells.size(); ++i) {
    EXPECT_NEAR(s.windows[i].centreMicros, k.cells[i] * w.cellNs / 1000, 1e-6);
    EXPECT_LT(s.windows[i].fromMicros, s.peaks[i].micros);
    EXPECT_GT(s.windows[i].toMicros, s.peaks[i].micros);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rates, KnownIntervals,
    ::testing::Values(
        KnownCase{"MFM 500 kbit/s, SCP ticks", {500, Modulation::MFM, 300}, 25, 300, {2, 3, 4}},
        KnownCase{"MFM 250 kbit/s, KryoFlux ticks", {250, Modulation::MFM, 300},
                  1e9 / (18432000.0 * 73 / 14 / 4), 300, {2, 3, 4}},
        KnownCase{"MFM 500 kbit/s 360 RPM disk in a 300 RPM drive", {500, Modulation::MFM, 360},
                  25, 300, {2, 3, 4}},
        KnownCase{"MFM 1000 kbit/s", {1000, Modulation::MFM, 300}, 25, 300, {2, 3, 4}},
        KnownCase{"FM 250 kbit/s", {250, Modulation::FM, 300}, 25, 300, {2, 4}},
        KnownCase{"MFM 300 kbit/s, a slow drive", {300, Modulation::MFM, 360}, 25, 357.5,
                  {2, 3, 4}}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(FluxStatistics, SpreadGrowsAndQualityFallsWithJitter) {
  Written w;
  w.cells = {2, 3, 4};
  double lastSpread = -1, lastQuality = 101, clean = 0;
  for (double jitter : {0.0, 0.03, 0.06, 0.10, 0.14}) {
    w.jitter = jitter;
    w.seed = 7;
    const FluxTrackStats s = statsOf(w, {500, Modulation::MFM, 300});
    ASSERT_EQ(s.peaks.size(), 3u) << jitter;
    double spread = 0;
    for (const FluxPeak& p : s.peaks) spread += p.spreadMicros / 3;
    EXPECT_GT(spread, lastSpread) << "jitter " << jitter;
    EXPECT_LE(s.quality, lastQuality) << "jitter " << jitter;
    // An interval lies between two transitions that each move, so its
    // spread is the jitter times the square root of two (to the
    // histogram's 25 ns buckets).
    const double expected = std::sqrt(2.0) * jitter * w.cellNs / 1000;
    EXPECT_NEAR(spread, expected, 0.01 + expected * 0.05) << jitter;
    if (jitter == 0) clean = s.quality;
    lastSpread = spread;
    lastQuality = s.quality;
  }
  EXPECT_GT(clean, 99.9);
  EXPECT_LT(lastQuality, 90);
}

TEST(FluxStatistics, IrregularFluxIsFoundWhereItLies) {
  Written w;
  w.cells = {2, 3, 4};
  w.jitter = 0.03;
  w.irregularFrom = 0.40;
  w.irregularTo = 0.45;
  const FluxTrackStats s = statsOf(w, {500, Modulation::MFM, 300});
  w.irregularTo = 0;
  const FluxTrackStats plain = statsOf(w, {500, Modulation::MFM, 300});
  ASSERT_EQ(s.revolutions.size(), 1u);
  const FluxRevolutionStats& r = s.revolutions[0];
  ASSERT_EQ(r.places.size(), 1u);
  EXPECT_NEAR(r.places[0].fromMicros, 0.40 * 200000, 400);
  EXPECT_NEAR(r.places[0].toMicros, 0.45 * 200000, 400);
  EXPECT_GT(r.irregular, 1000u);
  // The strip's slices there are irregular, and only there.
  for (size_t k = 0; k < kFluxSlices; ++k) {
    const double share = (k + 0.5) / kFluxSlices;
    if (share > 0.41 && share < 0.44) {
      EXPECT_GT(r.slicesIrregular[k], 0) << k;
    } else if (share < 0.39 || share > 0.46) {
      EXPECT_LE(r.slicesIrregular[k], 1) << k;
    }
  }
  EXPECT_TRUE(plain.revolutions[0].places.empty());
  EXPECT_LT(r.quality, plain.quality - 1.5);
}

TEST(FluxStatistics, WithoutARateThereAreNoWindowsAndNoQuality) {
  Written w;
  w.cells = {2, 3, 4};
  const FluxTrackStats s = statsOf(w, {});
  EXPECT_TRUE(s.windows.empty());
  EXPECT_LT(s.quality, 0);
  EXPECT_EQ(s.peaks.size(), 3u);  // the histogram is still the flux's own
  EXPECT_NEAR(s.meanRpm(), 300, 0.3);
}

TEST(FluxStatistics, EmptyAndOddRevolutionsGiveNoFigures) {
  const std::vector<uint32_t> none;
  const std::vector<uint32_t> one{40};
  const FluxRevolution revs[] = {{none, 0}, {none, 8'000'000}, {one, 8'000'000}};
  const FluxTrackStats s = fluxTrackStatistics(revs, 25, {500, Modulation::MFM, 300}, 3, 1);
  EXPECT_EQ(s.cylinder, 3);
  EXPECT_EQ(s.head, 1);
  ASSERT_EQ(s.revolutions.size(), 2u);  // the one without an index time is skipped
  for (const FluxRevolutionStats& r : s.revolutions) {
    EXPECT_TRUE(r.peaks.empty());
    EXPECT_LT(r.quality, 0);
  }
  EXPECT_TRUE(fluxTrackStatistics({}, 25, {}, 0, 0).revolutions.empty());
}

// The formats that load flux or bit cells give statistics for every track:
// our own writers lay down ideal flux, so every peak sits on its cell count.
TEST(FluxStatistics, EveryFluxFormatGivesThemWhenItLoads) {
  const StandardLayout* l = findLayoutByName("1.44M");
  ASSERT_NE(l, nullptr);
  // Two cylinders are enough, and keep the test quick.
  std::vector<uint8_t> data(18 * 512);
  std::mt19937 rng(5);
  Diskette d(2, 2);
  for (int c = 0; c < 2; ++c)
    for (int h = 0; h < 2; ++h) {
      for (uint8_t& b : data) b = uint8_t(rng());
      d.at(c, h) = l->buildTrack(c, h, data);
    }
  // A weak area on track 0.1, a third of the way round.
  for (uint32_t k = 4000; k < 4400; ++k) d.at(0, 1).flags[k] |= kWeak;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const ImageFormat& format;
  };
  const ScpImage scp;
  const MfiImage mfi;
  const HfeImage hfe;
  const Case cases[] = {{"SCP", scp.save(d, {}), scp},
                        {"MFI", mfi.save(d, {}), mfi},
                        {"HFE v3", hfe.saveVersion3(d), hfe}};
  for (const Case& c : cases) {
    ImageExtras x;
    Diskette loaded = c.format.load(c.bytes, x);
    const FluxStatistics s = fluxStatisticsOf(loaded);
    EXPECT_EQ(s.tracks.size(), 4u) << c.name;
    EXPECT_STREQ(s.source(), c.name);
    const FluxTrackStats* t = s.find(1, 1);
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->rateKbps, 500) << c.name;
    EXPECT_NEAR(t->meanRpm(), 300, 0.3) << c.name;
    ASSERT_EQ(t->peaks.size(), 3u) << c.name;
    for (size_t i = 0; i < 3; ++i)
      EXPECT_NEAR(t->peaks[i].micros, 2.0 + double(i), 0.02 * (2.0 + double(i))) << c.name;
    EXPECT_GT(s.find(0, 0)->quality, 99) << c.name;
    // Every format shows the weak area as irregular flux where it lies.
    const FluxTrackStats* weak = s.find(0, 1);
    ASSERT_NE(weak, nullptr) << c.name;
    for (const FluxRevolutionStats& r : weak->revolutions) {
      ASSERT_EQ(r.places.size(), 1u) << c.name;
      EXPECT_NEAR(r.places[0].fromMicros, 4000.0 / 12500 * 200000, 600) << c.name;
      EXPECT_NEAR(r.places[0].toMicros, 4400.0 / 12500 * 200000, 600) << c.name;
    }
    EXPECT_LT(weak->quality, s.find(0, 0)->quality - 1) << c.name;
    // A write drops them with the track's flux.
    loaded.find(1, 1)->touch();
    EXPECT_EQ(fluxStatisticsOf(loaded).tracks.size(), 3u) << c.name;
  }
  // A sector image has no flux.
  ImageExtras x;
  const Diskette full = l->buildDiskette(std::vector<uint8_t>(l->imageBytes, 0xF6));
  EXPECT_TRUE(fluxStatisticsOf(RawImage().load(RawImage().save(full, {}), x)).empty());
}

}  // namespace
}  // namespace quorvik::media::testing
