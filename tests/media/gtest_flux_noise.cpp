// The decoder's tables: clean captures of 720K, 1.44M and 1.2M diskettes
// (our SCP writer's flux, also resampled at KryoFlux's sample clock) given
// drive-like noise and damage by the seeded generators of FluxNoise.h, each
// track decoded as a flux source hands it over. At the levels the issues set
// every sector decodes to the right data and the track scans undamaged;
// beyond them no sector ever reads good with the wrong data, and a sector
// lost is a damaged track.
//
// The default run decodes 4 tracks (different ones for each seed) of every
// capture for each of 20 seeds (5 under a sanitizer), under a minute;
// QUORVIK_FLUX_SWEEP=1 in the environment decodes every track of every
// capture (a long run, by hand, not part of ctest).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "common/Sanitizer.h"
#include "ScpTestFile.h"
#include "FluxNoise.h"
#include "ImageTestSupport.h"
#include "media/scan/DisketteScan.h"
#include "media/flux/FluxDecoder.h"
#include "media/formats/KryoFluxImage.h"
#include "media/formats/RawImage.h"
#include "media/formats/ScpImage.h"

namespace quorvik::media::testing {
namespace {

constexpr int kSeeds = testsupport::kUnderSanitizer ? 5 : 20;

constexpr size_t kTracksPerSeed = 4;

bool fullSweep() {
  const char* s = std::getenv("QUORVIK_FLUX_SWEEP");
  return s && *s == '1';
}

constexpr double kScpTickNs = 25;
const double kKfTickNs = 1e9 / KryoFluxImage::kSampleClock;

struct CaptureTrack {
  NoisyTrack flux;
  std::vector<double> ids;                           // ID field starts, ticks
  std::vector<std::pair<double, double>> dataFields;  // ticks
  double byteTicks = 0;
};

struct Capture {
  std::string layout;
  Diskette diskette;
  std::vector<CaptureTrack> tracks;  // cylinder by cylinder, head by head
  double cellNs = 0;
};

// Our SCP writer's two revolutions of every track, with where its fields lie.
const Capture& capture(const std::string& layout) {
  static std::map<std::string, std::unique_ptr<Capture>> cache;
  auto& slot = cache[layout];
  if (slot) return *slot;
  slot = std::make_unique<Capture>();
  Capture& c = *slot;
  c.layout = layout;
  c.diskette = standardDiskette(layout, 28);
  const std::vector<uint8_t> b = ScpImage().saveRevolutions(c.diskette, 2);
  const std::vector<ScpTrack> scp = parseScp(b);
  for (int t = 0; t < c.diskette.cylinders() * c.diskette.heads(); ++t) {
    CaptureTrack ct;
    ct.flux.indexTicks = scp[size_t(t)].indexTicks;
    ct.flux.revolutions = scp[size_t(t)].revolutions;
    const Track& src = *c.diskette.find(t / c.diskette.heads(), t % c.diskette.heads());
    ct.byteTicks = double(ct.flux.indexTicks[0]) / double(src.size());
    for (const IdField& id : scanTrack(src)) {
      ct.ids.push_back((double(id.pos) - 15) * ct.byteTicks);
      ct.dataFields.push_back({id.data.dataPos * ct.byteTicks,
                               (id.data.dataPos + id.length() + 2) * ct.byteTicks});
    }
    c.cellNs = ct.byteTicks * kScpTickNs / 16;
    c.tracks.push_back(std::move(ct));
  }
  return c;
}

// What a level does to a track's flux (in 25 ns ticks, before resampling).
struct Level {
  std::string name;
  double jitterNs = 0, wobble = 0;
  bool moveIndex = false;
  double burstNs = 0;       // sigma of a burst over 300 bytes of a data field
  double peakShiftNs = 0;
};

struct Tally {
  uint64_t sectors = 0, right = 0, wrongButGood = 0, lostUnreported = 0;
  uint64_t tracks = 0, damagedTracks = 0;
};

void decodeOne(const Capture& cap, size_t index, const Level& level, uint64_t seed, bool kf,
               Tally& tally) {
  const CaptureTrack& ct = cap.tracks[index];
  NoisyTrack t = ct.flux;
  const uint64_t s = seed * 1000003 + index;
  if (level.moveIndex) moveIndex(t, ct.ids, ct.byteTicks, s ^ 0x11);
  if (level.burstNs > 0)
    burst(t, ct.dataFields, level.burstNs / kScpTickNs, 300 * ct.byteTicks, s ^ 0x22);
  if (level.peakShiftNs > 0)
    peakShift(t, 2.5 * cap.cellNs / kScpTickNs, level.peakShiftNs / kScpTickNs);
  if (level.wobble > 0) wobble(t, level.wobble, s ^ 0x33);
  if (level.jitterNs > 0) jitter(t, level.jitterNs / kScpTickNs, s ^ 0x44);
  double tickNs = kScpTickNs;
  if (kf) {
    resample(t, kScpTickNs, kKfTickNs);
    tickNs = kKfTickNs;
  }
  std::vector<FluxRevolution> revs;
  for (size_t r = 0; r < t.revolutions.size(); ++r)
    revs.push_back({t.revolutions[r], t.indexTicks[r]});
  FluxTrackReport report;
  const Track got = decodeFluxTrack(revs, tickNs, report);
  const int c = int(index) / cap.diskette.heads(), h = int(index) % cap.diskette.heads();
  const Track& src = *cap.diskette.find(c, h);
  const std::vector<IdField> want = scanTrack(src), have = scanTrack(got);
  const TrackReport scan = scanTrackReport(got, c, h);
  if (std::getenv("FLUX_DEBUG"))
    std::printf("seed %llu track %zu: rate %u mod %d rpm %u decoded %d attempts %d bad %u missing %u from %u+%u retry %u ids %zu weak %zu\n",
                static_cast<unsigned long long>(seed), index, report.rateKbps, int(report.modulation), report.writtenRpm, report.decoded,
                report.clock.attempts, report.sectorsBad, report.sectorsMissing,
                report.sectorsFrom.size() > 0 ? report.sectorsFrom[0] : 0,
                report.sectorsFrom.size() > 1 ? report.sectorsFrom[1] : 0, report.sectorsFromRetries,
                scanTrack(got).size(), scan.weak.size());
  ++tally.tracks;
  tally.damagedTracks += scan.damaged();
  bool lost = false;
  for (const IdField& w : want) {
    ++tally.sectors;
    const std::vector<uint8_t> data = readTrackBytes(src, w.data.dataPos, w.length());
    bool right = false;
    for (const IdField& g : have) {
      if (g.c != w.c || g.h != w.h || g.r != w.r || g.n != w.n) continue;
      const bool good = g.crcOk && g.data.found && dataCrcOk(got, g.data, g.length());
      if (!good) continue;
      if (readTrackBytes(got, g.data.dataPos, g.length()) == data)
        right = true;
      else
        ++tally.wrongButGood;
    }
    tally.right += right;
    lost |= !right;
    if (!right && std::getenv("FLUX_DEBUG")) {
      std::printf("  lost R=%u (src pos %u); decoded ids:", w.r, w.pos);
      for (const IdField& g : have)
        std::printf(" %u@%u%s%s", g.r, g.pos, g.crcOk ? "" : "!id", g.data.found ? (dataCrcOk(got, g.data, g.length()) ? "" : "!crc") : "!nodata");
      std::printf("\n  scan: weak %zu gapnoise %zu missing %zu damaged %d\n", scan.weak.size(), scan.gapNoise.size(), scan.missingIds.size(), int(scan.damaged()));
    }
  }
  if (lost && !scan.damaged()) ++tally.lostUnreported;
  if (!lost && scan.damaged() && std::getenv("FLUX_DEBUG")) {
    std::printf("  damaged though right, size %zu:", got.size());
    for (const WeakArea& w : scan.weak) std::printf(" weak %u+%u (%zu sectors)", w.offset, w.length, w.sectors.size());
    std::printf(" missing %zu; ids", scan.missingIds.size());
    for (const SectorReport& r : scan.sectors) std::printf(" %u@%u-%u", r.r, r.idOffset, r.endOffset);
    std::printf("\n");
  }
}

Tally run(const std::string& layout, const Level& level, bool kf, int seeds, bool all) {
  const Capture& cap = capture(layout);
  Tally tally;
  for (int seed = 1; seed <= seeds; ++seed) {
    const size_t n = cap.tracks.size();
    if (all)
      for (size_t i = 0; i < n; ++i) decodeOne(cap, i, level, uint64_t(seed), kf, tally);
    else
      for (size_t k = 0; k < kTracksPerSeed; ++k)
        decodeOne(cap, (size_t(seed) * 37 + k * (n / kTracksPerSeed) + k * 7) % n, level, uint64_t(seed), kf,
                  tally);
  }
  return tally;
}

std::string describe(const Tally& t) {
  return std::to_string(t.right) + "/" + std::to_string(t.sectors) + " sectors right, " +
         std::to_string(t.wrongButGood) + " good with wrong data, " +
         std::to_string(t.lostUnreported) + " tracks lost a sector unreported, " +
         std::to_string(t.damagedTracks) + "/" + std::to_string(t.tracks) + " damaged";
}

struct Case {
  std::string layout;
  Level level;
};

// The levels each issue sets: every sector right, no track damaged.
std::vector<Case> exactCases() {
  std::vector<Case> out;
  for (const char* l : {"720K", "1.44M", "1.2M"}) {
    const bool slow = std::string(l) == "720K";
    out.push_back({l, {"100 ns jitter, 1.5% wobble", 100, 0.015}});
    out.push_back({l, {"index moved into an ID", 0, 0, true}});
    out.push_back({l, {"index moved, 100 ns jitter, 1.5% wobble", 100, 0.015, true}});
    out.push_back({l, {"a burst in another field each revolution", 0, 0, false, 300}});
    out.push_back({l, {"burst, 50 ns jitter, 1% wobble", 50, 0.01, false, 300}});
    out.push_back({l, {"peak shift", 0, 0, false, 0, slow ? 450.0 : 250.0}});
    out.push_back({l, {"peak shift, 40 ns jitter, 1% wobble", 40, 0.01, false, 0, slow ? 400.0 : 210.0}});
  }
  return out;
}

class Exact : public ::testing::TestWithParam<std::tuple<size_t, bool>> {};

TEST_P(Exact, EverySectorRightAndTheTrackUndamaged) {
  const auto [k, kf] = GetParam();
  const Case c = exactCases()[k];
  SCOPED_TRACE(c.layout + ", " + c.level.name + (kf ? ", KryoFlux" : ", SCP"));
  const Tally t = run(c.layout, c.level, kf, kSeeds, fullSweep());
  RecordProperty("result", describe(t));
  EXPECT_EQ(t.right, t.sectors) << describe(t);
  EXPECT_EQ(t.damagedTracks, 0u) << describe(t);
  EXPECT_EQ(t.wrongButGood, 0u) << describe(t);
}

INSTANTIATE_TEST_SUITE_P(Levels, Exact,
                         ::testing::Combine(::testing::Range<size_t>(0, 21), ::testing::Bool()));

// A whole diskette through the decoder: its sectors make the raw image byte
// for byte and the scan finds no damage, with the index moved into an ID on
// every track (a capture's sector positions never keep its sectors from a
// raw image) and with drive-like noise.
TEST(FluxWholeDiskette, MakesTheRawImageByteForByte) {
  const Capture& cap = capture("1.44M");
  const std::vector<uint8_t> image = *RawImage::sectorsOf(cap.diskette);
  for (const Level& level : {Level{"index moved, 100 ns jitter, 1.5% wobble", 100, 0.015, true}}) {
    SCOPED_TRACE(level.name);
    Diskette d(cap.diskette.cylinders(), cap.diskette.heads());
    for (size_t i = 0; i < cap.tracks.size(); ++i) {
      NoisyTrack t = cap.tracks[i].flux;
      if (level.moveIndex) moveIndex(t, cap.tracks[i].ids, cap.tracks[i].byteTicks, 7 + i);
      wobble(t, level.wobble, 11 + i);
      jitter(t, level.jitterNs / kScpTickNs, 13 + i);
      std::vector<FluxRevolution> revs;
      for (size_t r = 0; r < t.revolutions.size(); ++r)
        revs.push_back({t.revolutions[r], t.indexTicks[r]});
      FluxTrackReport report;
      d.at(int(i) / 2, int(i) % 2) = decodeFluxTrack(revs, kScpTickNs, report);
    }
    std::string why;
    const auto sectors = RawImage::sectorsOf(d, &why);
    ASSERT_TRUE(sectors) << why;
    EXPECT_TRUE(*sectors == image);
    const DisketteReport r = scanDiskette(d);
    EXPECT_EQ(r.totals.damagedTracks, 0);
    EXPECT_EQ(r.totals.good, 2880);
  }
}

// Beyond the levels: losses are reported, never wrong data with a good status.
TEST(FluxBeyond, At125nsMostSectorsRightAndTheRestReported) {
  for (bool kf : {false, true}) {
    const Tally t = run("1.44M", {"125 ns jitter, 1.5% wobble", 125, 0.015}, kf, kSeeds, fullSweep());
    SCOPED_TRACE(kf ? "KryoFlux" : "SCP");
    RecordProperty(kf ? "kryoflux_125ns" : "scp_125ns", describe(t));
    std::printf("1.44M, 125 ns jitter, 1.5%% wobble, %s: %s\n", kf ? "KryoFlux" : "SCP",
                describe(t).c_str());
    EXPECT_GE(t.right * 100, t.sectors * 99) << describe(t);
    EXPECT_EQ(t.wrongButGood, 0u) << describe(t);
    EXPECT_EQ(t.lostUnreported, 0u) << describe(t);
  }
}

// Tracks of the full sweep where a retry's revolution, lacking a sector's
// ID altogether, made the better base by the count of sectors left bad: the
// sector vanished from the track without a word. It must stay, damaged if
// need be.
TEST(FluxBeyond, ABaseThatLacksASectorIsNotTaken) {
  struct Seeded {
    size_t track;
    uint64_t seed;
    bool kf;
  };
  for (const Seeded& k : {Seeded{88, 15, false}, Seeded{146, 16, true}, Seeded{144, 19, true}}) {
    SCOPED_TRACE("track " + std::to_string(k.track) + ", seed " + std::to_string(k.seed));
    Tally t;
    decodeOne(capture("1.44M"), k.track, {"125 ns jitter, 1.5% wobble", 125, 0.015}, k.seed, k.kf,
              t);
    EXPECT_EQ(t.lostUnreported, 0u) << describe(t);
    EXPECT_EQ(t.wrongButGood, 0u) << describe(t);
  }
}

// Tracks of the full sweep that read every sector right, where a retry the
// loop lost cells in held a data field before its first ID: placed by
// counting on from its last ID over the index, the field fell in the gap
// around the index, and the track was reported as missing a sector there.
TEST(FluxBeyond, AShortReadRaisesNoFalseLoss) {
  for (const auto& [track, seed] : {std::pair<size_t, uint64_t>{73, 12}, {17, 15}}) {
    SCOPED_TRACE("track " + std::to_string(track) + ", seed " + std::to_string(seed));
    Tally t;
    decodeOne(capture("1.44M"), track, {"125 ns jitter, 1.5% wobble", 125, 0.015}, seed, false, t);
    EXPECT_EQ(t.right, t.sectors) << describe(t);
    EXPECT_EQ(t.damagedTracks, 0u) << describe(t);
  }
}

TEST(FluxBeyond, HeavierDamageIsAlwaysReported) {
  const std::vector<Case> cases = {
      {"1.44M", {"150 ns jitter, 1.5% wobble", 150, 0.015}},
      {"720K", {"300 ns jitter, 2% wobble", 300, 0.02}},
      {"1.44M", {"burst of 900 ns", 0, 0, false, 900}},
      {"1.44M", {"peak shift 350 ns", 0, 0, false, 0, 350}},
      {"1.2M", {"index moved, 150 ns jitter", 150, 0.015, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout + ", " + c.level.name);
    const Tally t = run(c.layout, c.level, false, kSeeds, fullSweep());
    RecordProperty(c.layout + " " + c.level.name, describe(t));
    std::printf("%s, %s: %s\n", c.layout.c_str(), c.level.name.c_str(), describe(t).c_str());
    EXPECT_EQ(t.wrongButGood, 0u) << describe(t);
    EXPECT_EQ(t.lostUnreported, 0u) << describe(t);
  }
}

}  // namespace
}  // namespace quorvik::media::testing
