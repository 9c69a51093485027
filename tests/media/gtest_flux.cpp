// Flux captures: SCP and KryoFlux files another project's tools wrote give
// back the diskettes they were made from; the decoder holds lock through
// timing noise and speed wobble; our SCP writer's output reads back track for
// track (and through the Greaseweazle tools); damaged files give clear errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "ScpTestFile.h"
#include "ImageTestSupport.h"
#include "KryoFluxBuilder.h"
#include "media/BitCells.h"
#include "media/flux/FluxDecoder.h"
#include "media/flux/FluxStatistics.h"
#include "media/ImageFile.h"
#include "media/formats/KryoFluxImage.h"
#include "media/formats/RawImage.h"
#include "media/formats/ScpImage.h"
#include "media/scan/DisketteScan.h"
#include "media/SectorRecords.h"

namespace quorvik::media::testing {
namespace {

namespace fs = std::filesystem;

const ScpImage kScp;
const RawImage kRaw;
const KryoFluxImage kKf;

// The source tree (ctest says where): the fixtures are under tests/data.
fs::path sourceDir() {
  const char* s = std::getenv("QUORVIK_SOURCE_DIR");
  return s ? fs::path(s) : fs::path();
}

fs::path fixture(const std::string& name) { return sourceDir() / "tests" / "data" / "flux" / name; }

bool haveXz() { return std::system("xz --version >/dev/null 2>&1") == 0; }

// An xz-compressed fixture, unpacked in memory.
std::vector<uint8_t> unxz(const std::string& name) {
  std::vector<uint8_t> out;
  FILE* p = ::popen(("xz -dc " + quoted(fixture(name))).c_str(), "r");
  if (!p) return out;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  ::pclose(p);
  return out;
}

#define NEED_XZ()                                                                            \
  if (sourceDir().empty()) GTEST_SKIP() << "QUORVIK_SOURCE_DIR not set (run through ctest)"; \
  if (!haveXz()) GTEST_SKIP() << "xz is not installed (Debian package xz-utils)"

Diskette loadScp(std::span<const uint8_t> bytes, ImageExtras* extrasOut = nullptr) {
  ImageExtras x;
  Diskette d = kScp.load(bytes, x);
  if (extrasOut) *extrasOut = x;
  return d;
}

// An SCP capture of two revolutions a track: the first as our writer lays
// down `first`, the second as it lays down `second`.
std::vector<uint8_t> twoReads(const Diskette& first, const Diskette& second) {
  std::vector<ScpTrack> ta = parseScp(kScp.saveRevolutions(first, 1));
  const std::vector<ScpTrack> tb = parseScp(kScp.saveRevolutions(second, 1));
  for (size_t i = 0; i < ta.size(); ++i) {
    ta[i].revolutions.push_back(tb[i].revolutions[0]);
    ta[i].indexTicks.push_back(tb[i].indexTicks[0]);
  }
  return buildScp(ta, 2);
}

TEST(FluxFixtures, ScpFilesGiveBackTheirRawImages) {
  NEED_XZ();
  {
    const std::vector<uint8_t> image = unxz("sample144.img.xz");
    ImageExtras x;
    const Diskette d = loadScp(unxz("sample144.scp.xz"), &x);
    ASSERT_TRUE(kRaw.canHold(d).ok) << kRaw.canHold(d).reason;
    EXPECT_EQ(kRaw.save(d, {}), image);
    ASSERT_TRUE(x.flux);
    EXPECT_EQ(x.flux->revolutions, 2);
    EXPECT_EQ(x.flux->tracks.size(), 160u);
    for (const FluxTrackReport& r : x.flux->tracks) {
      EXPECT_EQ(r.rateKbps, 500);
      EXPECT_EQ(r.modulation, Modulation::MFM);
      EXPECT_NEAR(r.rpm, 300, 0.5);
      EXPECT_EQ(r.sectorsFrom[0], 18u);
      EXPECT_EQ(r.sectorsBad, 0u);
      EXPECT_EQ(r.weakBytes, 0u);
      // The clock, for drawing the decoder's windows over the intervals:
      // 1 us cells, runs of 2 to 4, the histogram's peaks near 2 and 3 us
      // (a DOS diskette of mostly empty sectors has few runs of 4).
      EXPECT_NEAR(r.clock.cellNs, 1000, 5);
      EXPECT_EQ(r.clock.minRun, 2u);
      EXPECT_EQ(r.clock.maxRun, 4u);
      EXPECT_EQ(r.clock.attempts, 1);
      ASSERT_GE(r.clock.peaksNs.size(), 2u);
      EXPECT_NEAR(r.clock.peaksNs[0], 2000, 100);
      EXPECT_NEAR(r.clock.peaksNs[1], 3000, 100);
    }
  }
  {
    // The peer lays 720K tracks down with its own gaps: the sectors make the image.
    const std::vector<uint8_t> image = unxz("sample720.img.xz");
    const Diskette d = loadScp(unxz("sample720.scp.xz"));
    std::string why;
    const auto sectors = RawImage::sectorsOf(d, &why);
    ASSERT_TRUE(sectors) << why;
    EXPECT_EQ(*sectors, image);
    EXPECT_EQ(d.find(40, 1)->rateKbps, 250);
  }
}

TEST(FluxFixtures, KryoFluxSetFromItsFolderOrAnyOfItsFiles) {
  NEED_XZ();
  ScratchDir dir;
  ASSERT_EQ(std::system(("tar xJf " + quoted(fixture("sample144-kf-c0-1.tar.xz")) + " -C " +
                         quoted(dir.path()))
                            .c_str()),
            0);
  const std::vector<uint8_t> image = unxz("sample144.img.xz");
  for (const fs::path& p :
       {dir / "kf", dir / "kf" / "track00.0.raw", dir / "kf" / "track01.1.raw"}) {
    SCOPED_TRACE(p.string());
    const LoadedImage img = openImage(p);
    EXPECT_EQ(img.format->name(), "KryoFlux");
    ASSERT_EQ(img.diskette.cylinders(), 2);
    ASSERT_EQ(img.diskette.heads(), 2);
    size_t at = 0;
    for (int c = 0; c < 2; ++c)
      for (int h = 0; h < 2; ++h) {
        const Track& t = *img.diskette.find(c, h);
        const auto ids = scanTrack(t);
        ASSERT_EQ(ids.size(), 18u);
        for (const IdField& id : ids) {
          ASSERT_TRUE(dataCrcOk(t, id.data, 512));
          EXPECT_EQ(readTrackBytes(t, id.data.dataPos, 512),
                    std::vector<uint8_t>(image.begin() + at, image.begin() + at + 512));
          at += 512;
        }
      }
    ASSERT_TRUE(img.extras.flux);
    EXPECT_NEAR(img.extras.flux->tickNs, 1e9 / KryoFluxImage::kSampleClock, 1e-6);
  }
  // A set with a stream missing loads: that track unformatted, a note naming it.
  fs::remove(dir / "kf" / "track00.1.raw");
  const LoadedImage partial = openImage(dir / "kf" / "track01.0.raw");
  EXPECT_FALSE(partial.diskette.find(0, 1)->formatted());
  EXPECT_EQ(scanTrack(*partial.diskette.find(1, 1)).size(), 18u);
  ASSERT_TRUE(partial.extras.flux);
  ASSERT_EQ(partial.extras.flux->notes.size(), 1u);
  EXPECT_NE(partial.extras.flux->notes[0].find("track00.1.raw"), std::string::npos);
  EXPECT_NE(partial.extras.flux->notes[0].find("missing"), std::string::npos);
}

TEST(FluxDecoder, HoldsLockThroughNoiseAndWobble) {
  NEED_XZ();
  const std::vector<uint8_t> image = unxz("sample144.img.xz");
  std::vector<ScpTrack> tracks = parseScp(unxz("sample144.scp.xz"));
  ASSERT_EQ(tracks.size(), 160u);
  // Each transition moved by Gaussian noise of 100 ns (4 ticks); the drive's
  // speed swinging 1.5% either way, once a revolution, from a phase that
  // differs by track.
  std::mt19937_64 g(1234);
  std::normal_distribution<double> noise(0.0, 4.0);
  constexpr double kWobble = 0.015;
  for (ScpTrack& t : tracks)
    for (size_t r = 0; r < t.revolutions.size(); ++r) {
      const double period = t.indexTicks[r];
      const double phase = double(t.number) + double(r) * 0.7;
      // Time as the slower or faster drive sees it.
      auto warp = [&](double x) {
        const double w = 2 * M_PI / period;
        return x + kWobble / w * (std::cos(w * x + phase) - std::cos(phase));
      };
      double at = 0, last = 0;
      for (uint32_t& v : t.revolutions[r]) {
        at += v;
        const double moved = std::max(last + 1, std::round(warp(at) + noise(g)));
        v = uint32_t(moved - last);
        last = moved;
      }
      t.indexTicks[r] = uint32_t(std::lround(warp(period)));
    }
  ImageExtras x;
  const Diskette d = loadScp(buildScp(tracks, 2), &x);
  // The wobble moves where the sectors lie by a byte or so: their contents
  // make the image.
  std::string why;
  const auto sectors = RawImage::sectorsOf(d, &why);
  ASSERT_TRUE(sectors) << why;
  EXPECT_EQ(*sectors, image);
  uint32_t fromSecond = 0;
  for (const FluxTrackReport& r : x.flux->tracks) fromSecond += r.sectorsFrom[1];
  RecordProperty("sectors_from_second_revolution", int(fromSecond));
}

// Whether two diskettes hold the same tracks: rate, speed, modulation,
// every byte and flag (the value of a weak byte is whatever it read as).
void expectSameTracks(const Diskette& a, const Diskette& b) {
  ASSERT_EQ(a.cylinders(), b.cylinders());
  ASSERT_EQ(a.heads(), b.heads());
  for (int c = 0; c < a.cylinders(); ++c)
    for (int h = 0; h < a.heads(); ++h) {
      SCOPED_TRACE(trackName(c, h));
      const Track& s = *a.find(c, h);
      const Track& t = *b.find(c, h);
      ASSERT_EQ(s.formatted(), t.formatted());
      if (!s.formatted()) continue;
      EXPECT_EQ(s.rateKbps, t.rateKbps);
      EXPECT_EQ(s.rpm, t.rpm);
      EXPECT_EQ(s.modulation, t.modulation);
      ASSERT_EQ(s.size(), t.size());
      ASSERT_EQ(s.flags, t.flags);
      for (size_t i = 0; i < s.size(); ++i)
        if (!(s.flags[i] & kWeak)) {
          ASSERT_EQ(s.bytes[i], t.bytes[i]) << "byte " << i;
        }
    }
}

SectorRecord sector(SectorId id, std::vector<uint8_t> data) {
  SectorRecord r;
  r.id = id;
  r.size = uint32_t(data.size());
  r.data = std::move(data);
  return r;
}

Diskette writerCases(std::string& what, int k) {
  switch (k) {
    case 0:
      what = "1.44M";
      return standardDiskette("1.44M", 11);
    case 1:
      what = "720K";
      return standardDiskette("720K", 12);
    case 3:
      what = "1.2M (360 RPM)";
      return standardDiskette("1.2M", 14);
    case 2: {
      what = "FM, 8192-byte sector and a weak area";
      Diskette d = standardDiskette("720K", 13);
      // An FM track of 12 sectors of 128 bytes at 250 kbit/s.
      SectorTrack fm;
      fm.rateKbps = 250;
      fm.modulation = Modulation::FM;
      for (int r = 1; r <= 12; ++r)
        fm.sectors.push_back(sector({0, 1, uint8_t(r), 0}, randomBytes(128, r)));
      d.at(0, 1) = buildSectorTrack(fm);
      // One sector of 8192 bytes on a 500 kbit/s track... of this 250 kbit/s
      // diskette: a track of its own rate holds only 6,250 bytes, so the
      // sector goes on a 1.44M-density track.
      SectorTrack big;
      big.rateKbps = 500;
      big.sectors.push_back(sector({1, 0, 1, 6}, randomBytes(8192, 99)));
      d.at(1, 0) = buildSectorTrack(big);
      Track& t = d.at(2, 0);
      t.touch();
      const IdField id = scanTrack(t)[4];
      for (uint32_t i = id.data.dataPos + 100; i < id.data.dataPos + 164; ++i) t.flags[i] |= kWeak;
      return d;
    }
  }
  return {};
}

TEST(ScpWriter, OutputReadsBackTrackForTrack) {
  for (int k = 0; k < 4; ++k) {
    std::string what;
    const Diskette d = writerCases(what, k);
    SCOPED_TRACE(what);
    // One revolution and two for the odd diskette, the usual two for the others.
    for (int revs : k == 2 ? std::vector<int>{1, 2} : std::vector<int>{2}) {
      SCOPED_TRACE(std::to_string(revs) + " revolutions");
      const std::vector<uint8_t> file = kScp.saveRevolutions(d, revs);
      ImageExtras x;
      const Diskette back = loadScp(file, &x);
      expectSameTracks(d, back);
      if (k == 2) {
        EXPECT_EQ(back.find(0, 1)->modulation, Modulation::FM);
        EXPECT_EQ(scanTrack(*back.find(1, 0))[0].length(), 8192u);
        EXPECT_FALSE(dataCrcOk(*back.find(2, 0), scanTrack(*back.find(2, 0))[4].data, 512));
      }
    }
  }
}

TEST(ScpWriter, BlankAndSingleSidedDiskettesKeepTheirShape) {
  Diskette blank(80, 2);
  for (int c = 0; c < 80; ++c)
    for (int h = 0; h < 2; ++h) blank.at(c, h) = Track::unformatted(500, Modulation::MFM, 300);
  const Diskette b = loadScp(kScp.save(blank, {}));
  EXPECT_EQ(b.cylinders(), 80);
  EXPECT_EQ(b.heads(), 2);
  EXPECT_FALSE(b.find(79, 1)->formatted());

  const Diskette ss = standardDiskette("180K", 4);
  const std::vector<uint8_t> file = kScp.save(ss, {});
  EXPECT_EQ(file[10], 1) << "side 0 only";
  const Diskette back = loadScp(file);
  expectSameTracks(ss, back);
}

TEST(ScpWriter, WeakAreasAreIrregularFluxDifferentInEveryRevolution) {
  std::string what;
  const Diskette d = writerCases(what, 2);
  const std::vector<ScpTrack> tracks = parseScp(kScp.saveRevolutions(d, 3));
  for (const ScpTrack& t : tracks) {
    if (t.number != 4) {
      EXPECT_EQ(t.revolutions[0], t.revolutions[1]) << "track " << t.number;
      continue;
    }
    EXPECT_NE(t.revolutions[0], t.revolutions[1]);
    EXPECT_NE(t.revolutions[1], t.revolutions[2]);
  }
}

TEST(FluxDecoder, RevolutionsThatDisagreeInABadSectorMakeItWeak) {
  // Two captures of one diskette whose sector 3 on cylinder 0 head 0 reads
  // with a CRC error and other bytes 100 to 103 each time.
  Diskette a = standardDiskette("720K", 21), b = a;
  uint32_t at = 0;
  for (Diskette* d : {&a, &b}) {
    Track& t = d->at(0, 0);
    t.touch();
    const IdField id = scanTrack(t)[2];
    at = id.data.dataPos + 100;
    for (uint32_t i = at; i < at + 4; ++i) t.bytes[i] = d == &a ? 0x11 : 0x22;
  }
  ImageExtras x;
  const Diskette d = loadScp(twoReads(a, b), &x);
  const Track& t = *d.find(0, 0);
  for (uint32_t i = at - 8; i < at + 12; ++i)
    EXPECT_EQ(bool(t.flags[i] & kWeak), i >= at && i < at + 4) << "byte " << i;
  EXPECT_FALSE(dataCrcOk(t, scanTrack(t)[2].data, 512));
  const FluxTrackReport& r = x.flux->tracks[0];
  EXPECT_EQ(r.decoded, 2);
  EXPECT_EQ(r.sectorsBad, 1u);
  EXPECT_EQ(r.sectorsFrom[0], 8u);
  EXPECT_EQ(r.weakBytes, 4u);
  // The other tracks read perfectly from their first revolution.
  EXPECT_EQ(x.flux->tracks[1].decoded, 1);
}

TEST(FluxDecoder, ASectorOnlyADamagedReadShowsIsReportedWhereItLies) {
  // Cylinder 0 head 0 read twice: first with sectors 1, 5 and 7 giving data
  // CRC errors, then with sector 1 gone altogether (its ID and data marks
  // written over with gap) and every other sector good. The second makes
  // the better base, and no read gives sector 1 good: the track must not
  // read as a clean track of eight sectors, nor sector 1 as good.
  const Diskette clean = standardDiskette("720K", 21);
  Diskette a = clean, b = clean;
  const std::vector<IdField> ids = scanTrack(*clean.find(0, 0));
  {
    Track& t = a.at(0, 0);
    t.touch();
    for (size_t k : {0, 4, 6}) t.bytes[ids[k].data.dataPos + 10] ^= 0x10;
  }
  {
    Track& t = b.at(0, 0);
    t.touch();
    for (uint32_t mark : {ids[0].pos, ids[0].data.markPos})
      for (uint32_t i = mark - 3; i <= mark; ++i) t.bytes[i] = 0x4E, t.flags[i] = 0;
  }
  ImageExtras x;
  const Diskette d = loadScp(twoReads(a, b), &x);
  const Track& t = *d.find(0, 0);
  const FluxTrackReport& r = x.flux->tracks[0];
  EXPECT_EQ(r.decoded, 2);
  EXPECT_EQ(r.sectorsFrom[1], 8u);
  EXPECT_EQ(r.sectorsMissing, 1u);
  for (const IdField& id : scanTrack(t))
    EXPECT_FALSE(id.r == 1 && id.crcOk && id.data.found && dataCrcOk(t, id.data, 512))
        << "sector 1 at " << id.pos;
  const TrackReport scan = scanTrackReport(t, 0, 0);
  EXPECT_TRUE(scan.damaged());
  // The weak area lies where sector 1's ID was.
  bool covered = false;
  for (const WeakArea& w : scan.weak)
    covered |= w.offset <= ids[0].pos && ids[0].pos < w.offset + w.length;
  EXPECT_TRUE(covered);
}

// The transitions of one revolution as times from the index, and back.
std::vector<int64_t> transitionTimes(const std::vector<uint32_t>& iv) {
  std::vector<int64_t> t;
  int64_t at = 0;
  for (uint32_t v : iv) t.push_back(at += v);
  return t;
}

// The first transition at or after `ticks` from the index.
size_t transitionAt(const std::vector<uint32_t>& iv, double ticks) {
  const std::vector<int64_t> t = transitionTimes(iv);
  return size_t(std::lower_bound(t.begin(), t.end(), int64_t(ticks)) - t.begin());
}

TEST(FluxDecoder, RevolutionsBadInDifferentPlacesCombineIntoTheSector) {
  // Sector 3 of cylinder 0 head 0 with byte 100 wrong in the first
  // revolution and byte 300 wrong in the second: neither copy has a good
  // CRC, and taking each stretch from the copy that has it right does (the
  // bytes the raw image gets). Copies wrong at the same bytes have nothing
  // to combine: RevolutionsThatDisagreeInABadSectorMakeItWeak.
  const Diskette clean = standardDiskette("720K", 21);
  Diskette a = clean, b = clean;
  const std::vector<IdField> ids = scanTrack(*clean.find(0, 0));
  for (Diskette* d : {&a, &b}) {
    Track& t = d->at(0, 0);
    t.touch();
    t.bytes[ids[2].data.dataPos + (d == &a ? 100 : 300)] ^= 0x10;
  }
  ImageExtras x;
  const Diskette d = loadScp(twoReads(a, b), &x);
  const Track& t = *d.find(0, 0);
  const std::vector<IdField> got = scanTrack(t);
  ASSERT_EQ(got.size(), ids.size());
  EXPECT_TRUE(dataCrcOk(t, got[2].data, 512));
  EXPECT_EQ(readTrackBytes(t, got[2].data.dataPos, 512),
            readTrackBytes(*clean.find(0, 0), ids[2].data.dataPos, 512));
  const FluxTrackReport& r = x.flux->tracks[0];
  EXPECT_EQ(r.sectorsBad, 0u);
  EXPECT_EQ(r.sectorsCombined, 1u);
  EXPECT_EQ(r.sectorsFromRetries, 0u);
  EXPECT_EQ(r.sectorsFrom[0] + r.sectorsFrom[1], 8u);
  EXPECT_EQ(r.weakBytes, 0u);
  std::string why;
  const auto sectors = RawImage::sectorsOf(d, &why);
  ASSERT_TRUE(sectors) << why;
  EXPECT_TRUE(*sectors == *RawImage::sectorsOf(clean));
}

TEST(FluxDecoder, ATransitionNoiseMovedOverTheMiddleOfACellIsMended) {
  // One revolution of a 1.44M track whose transition in the middle of
  // sector 3's data arrives 0.6 of a cell late after a run of 4 cells: the
  // loop reads a run of 5, which MFM never writes, and the sector's CRC
  // fails; the retry that mends such runs puts the transition back.
  const Diskette clean = standardDiskette("1.44M", 5);
  std::vector<ScpTrack> tracks = parseScp(kScp.saveRevolutions(clean, 1));
  std::vector<uint32_t>& iv = tracks[0].revolutions[0];
  const Track& src = *clean.find(0, 0);
  const double byteTicks = double(tracks[0].indexTicks[0]) / double(src.size());
  const double cellTicks = byteTicks / 16;
  const IdField id = scanTrack(src)[2];
  size_t k = transitionAt(iv, (id.data.dataPos + 200) * byteTicks);
  while (k + 1 < iv.size() && std::lround(iv[k] / cellTicks) != 4) ++k;
  ASSERT_LT(k + 1, iv.size());
  const uint32_t late = uint32_t(std::lround(0.6 * cellTicks));
  iv[k] += late;
  iv[k + 1] -= late;
  const FluxRevolution rev{iv, tracks[0].indexTicks[0]};
  FluxTrackReport r;
  const Track t = decodeFluxTrack(std::span(&rev, 1), 25, r);
  const std::vector<IdField> got = scanTrack(t);
  ASSERT_EQ(got.size(), 18u);
  EXPECT_TRUE(dataCrcOk(t, got[2].data, 512));
  EXPECT_EQ(readTrackBytes(t, got[2].data.dataPos, 512),
            readTrackBytes(src, id.data.dataPos, 512));
  EXPECT_EQ(r.sectorsBad, 0u);
  EXPECT_EQ(r.sectorsFromRetries, 1u);
  EXPECT_GE(r.clock.attempts, 2);
}

TEST(ScpWriter, GreaseweazleReadsOurOutputBackToTheRawImage) {
  // The shared folder lies beside the source tree (QUORVIK_SHARED_DIR says
  // where when it does not).
  const char* shared = std::getenv("QUORVIK_SHARED_DIR");
  const fs::path gw =
      (shared ? fs::path(shared) : sourceDir().parent_path() / "shared") / "tools" / "gw";
  if ((!shared && sourceDir().empty()) || !fs::exists(gw))
    GTEST_SKIP() << "the Greaseweazle tools (../shared/tools/gw) are not there";
  ScratchDir dir;
  for (const char* name : {"1.44M", "720K"}) {
    SCOPED_TRACE(name);
    const StandardLayout& l = *findLayoutByName(name);
    const std::vector<uint8_t> image = randomBytes(l.imageBytes, 77);
    writeFile(dir / "ours.scp", kScp.save(l.buildDiskette(image), {}));
    // Four cylinders keep the check to seconds: the tools are slow.
    const std::string format = l.rateKbps == 500 ? "ibm.1440" : "ibm.720";
    fs::remove(dir / "back.img");
    const std::string cmd = quoted(gw) + " convert --format " + format + " --tracks c=0-3 " +
                            quoted(dir / "ours.scp") + " " + quoted(dir / "back.img") +
                            " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::vector<uint8_t> back = readFile(dir / "back.img");
    const size_t part = size_t(4) * l.heads * l.sectors * 512;
    ASSERT_GE(back.size(), part);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + part, back.begin()));
  }
}

// Damaged files: an error that names the problem, nothing more allocated
// than the file justifies.
TEST(ScpReader, DamagedFilesAreRefusedWithTheProblemNamed) {
  std::string what;
  const Diskette src = writerCases(what, 1);
  Diskette small(2, 2);
  for (int c = 0; c < 2; ++c)
    for (int h = 0; h < 2; ++h) small.at(c, h) = *src.find(c, h);
  const std::vector<uint8_t> good = kScp.saveRevolutions(small, 1);
  auto resum = [](std::vector<uint8_t> f) {
    uint32_t sum = 0;
    for (size_t i = 16; i < f.size(); ++i) sum += f[i];
    for (int i = 0; i < 4; ++i) f[12 + i] = uint8_t(sum >> (8 * i));
    return f;
  };
  auto with = [&](auto change) {
    std::vector<uint8_t> f = good;
    change(f);
    return f;
  };
  auto set32 = [](std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (8 * i));
  };
  const uint32_t track1 = uint32_t(good[20] | good[21] << 8 | good[22] << 16 | good[23] << 24);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    const char* expect;
  } cases[] = {
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 100), "truncated"},
      {"cut in the flux", std::vector<uint8_t>(good.begin(), good.end() - 1000),
       "checksum mismatch"},
      {"cut, checksum fixed", resum(std::vector<uint8_t>(good.begin(), good.end() - 1000)),
       "runs past the end of the file"},
      {"one byte changed", with([](auto& f) { f[f.size() / 2] ^= 0x40; }), "checksum mismatch"},
      {"offset outside", resum(with([&](auto& f) { set32(f, 20, 0x7FFFFFF0); })),
       "lies outside the file"},
      {"no revolutions", resum(with([](auto& f) { f[5] = 0; })), "0 revolutions"},
      {"200 revolutions", resum(with([](auto& f) { f[5] = 200; })), "200 revolutions"},
      {"a billion flux", resum(with([&](auto& f) { set32(f, track1 + 8, 1'000'000'000); })),
       "runs past the end of the file"},
      {"not TRK", resum(with([&](auto& f) { f[track1] = 'X'; })), "no \"TRK\""},
      {"wrong track number", resum(with([&](auto& f) { f[track1 + 3] = 9; })),
       "says it is track 9"},
      {"tracks out of order", resum(with([](auto& f) { f[6] = 5, f[7] = 2; })), "tracks 5 to 2"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "bad.scp", c.file);
    try {
      openImage(dir / "bad.scp");
      ADD_FAILURE() << "loaded";
    } catch (const ImageError& e) {
      const std::string m = e.what();
      EXPECT_NE(m.find("bad.scp"), std::string::npos) << m;
      EXPECT_NE(m.find("SCP"), std::string::npos) << m;
      EXPECT_NE(m.find(c.expect), std::string::npos) << m;
    }
  }
}

// The same intervals stored 16 and 8 bits wide load alike: the 8-bit file
// holds a 0 (adding 256 to the next value) before every interval past 255,
// the 16-bit one only before the long gaps put in, and both end every
// revolution in zeros that add to nothing. Every revolution spans many of
// the reader's blocks of values, with zeros across their boundaries.
TEST(ScpReader, FluxOfEitherWidthAndItsCarriesLoadAlike) {
  std::string what;
  const Diskette src = writerCases(what, 0);
  Diskette small(2, 2);
  for (int c = 0; c < 2; ++c)
    for (int h = 0; h < 2; ++h) small.at(c, h) = *src.find(c, h);
  std::vector<ScpTrack> tracks = parseScp(kScp.saveRevolutions(small, 2));
  for (ScpTrack& t : tracks)
    for (size_t r = 0; r < t.revolutions.size(); ++r) {
      std::vector<uint32_t>& rev = t.revolutions[r];
      uint64_t before = 0, after = 0;
      for (uint32_t v : rev) before += v;
      // Gaps of no flux: one a 16-bit value holds, one it does not.
      rev[100] += 300;
      rev[rev.size() / 2] += 70'000;
      for (uint32_t& v : rev) v += v % 256 == 0;  // a value an 8-bit file can hold
      // The revolution as much longer, so that every interval lies before its index.
      for (uint32_t v : rev) after += v;
      t.indexTicks[r] += uint32_t(after - before);
    }
  const std::vector<uint8_t> wide = buildScp(tracks, 2, 2, 3);
  const std::vector<uint8_t> narrow = buildScp(tracks, 2, 1, 3);
  ASSERT_GT(narrow.size(), wide.size() / 2 + 1000) << "the 8-bit file holds zeros";
  const Diskette a = loadScp(wide), b = loadScp(narrow);
  expectSameTracks(a, b);
  for (const ScpTrack& t : tracks) {
    SCOPED_TRACE("track " + std::to_string(t.number));
    const FluxTrackStats* fa = a.find(t.number / 2, t.number % 2)->flux.get();
    const FluxTrackStats* fb = b.find(t.number / 2, t.number % 2)->flux.get();
    ASSERT_TRUE(fa && fb);
    ASSERT_EQ(fa->revolutions.size(), 2u);
    ASSERT_EQ(fb->revolutions.size(), 2u);
    for (size_t r = 0; r < 2; ++r) {
      // Every interval but the two gaps, which the statistics leave out.
      EXPECT_EQ(fa->revolutions[r].intervals, t.revolutions[r].size() - 2);
      EXPECT_EQ(fb->revolutions[r].intervals, t.revolutions[r].size() - 2);
      EXPECT_EQ(fa->revolutions[r].histogram.first, fb->revolutions[r].histogram.first);
      EXPECT_EQ(fa->revolutions[r].histogram.counts, fb->revolutions[r].histogram.counts);
      EXPECT_EQ(fa->revolutions[r].slicesFlux, fb->revolutions[r].slicesFlux);
      EXPECT_DOUBLE_EQ(fa->revolutions[r].micros, fb->revolutions[r].micros);
    }
  }
}

TEST(KryoFluxReader, DamagedStreamsAreRefusedWithTheProblemNamed) {
  // One revolution of ideal flux as a stream: an index block, the flux,
  // another index block, stream end, end of file.
  const Track t = standardDiskette("720K", 5).at(0, 0);
  const std::vector<uint8_t> s = kryoFluxStream(t);
  {
    ImageExtras x;
    const Diskette d = kKf.load(s, x);
    const Track& back = *d.find(0, 0);
    ASSERT_EQ(back.size(), t.size());
    for (size_t i = 0; i < t.size(); ++i) ASSERT_EQ(back.bytes[i], t.bytes[i]) << "byte " << i;
    EXPECT_EQ(back.rateKbps, 250);
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* expect;
  } cases[] = {
      {"cut in an index block", std::vector<uint8_t>(s.begin(), s.begin() + 10), "truncated"},
      {"one index only", std::vector<uint8_t>(s.begin(), s.begin() + 16 + 3000),
       "no complete revolution"},
      {"index block too short", {0x0D, 0x02, 0x04, 0x00, 1, 2, 3, 4}, "not 12"},
      {"no flux", {0x0D, 0x0D, 0x0D, 0x0D}, "no flux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageExtras x;
    try {
      kKf.load(c.bytes, x);
      ADD_FAILURE() << "loaded";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace quorvik::media::testing
