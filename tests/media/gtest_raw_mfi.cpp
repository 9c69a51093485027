// What the raw and MFI formats do beyond the shared suite: raw headers and
// footers, the precise refusals of raw images, MFI losslessness and
// interchange with MAME's floptool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "ImageTestSupport.h"
#include "media/BitCells.h"
#include "media/ImageFile.h"
#include "media/formats/MfiImage.h"
#include "media/formats/RawImage.h"
#include "media/TrackBuilder.h"

using namespace quorvik::media;
using namespace quorvik::media::testing;

namespace {

const RawImage kRaw;
const MfiImage kMfi;

TEST(RawImage, SavesTheSectorsItLoaded) {
  for (const auto& l : standardLayouts()) {
    auto image = randomBytes(l.imageBytes, l.imageBytes);
    ImageExtras x;
    Diskette d = kRaw.load(image, x);
    EXPECT_EQ(d.cylinders(), l.cylinders) << l.name;
    EXPECT_EQ(d.find(0, 0)->rpm, l.rpm);
    ASSERT_TRUE(kRaw.canHold(d)) << l.name << ": " << kRaw.canHold(d).reason;
    EXPECT_EQ(kRaw.save(d, x), image) << l.name;
  }
}

TEST(RawImage, HeaderAndFooterAreToleratedAndKept) {
  struct Case {
    const char* layout;
    size_t header, footer;
  };
  for (Case c : {Case{"360K", 512, 0}, Case{"1.44M", 0, 1024}}) {
    const StandardLayout* l = findLayoutByName(c.layout);
    auto header = randomBytes(c.header, 1), data = randomBytes(l->imageBytes, 2),
         footer = randomBytes(c.footer, 3);
    std::vector<uint8_t> file = header;
    file.insert(file.end(), data.begin(), data.end());
    file.insert(file.end(), footer.begin(), footer.end());
    EXPECT_GT(kRaw.probe(file), 0);
    ImageExtras x;
    Diskette d = kRaw.load(file, x);
    auto first = scanTrack(*d.find(0, 0));
    EXPECT_EQ(readTrackBytes(*d.find(0, 0), first[0].data.dataPos, 512),
              std::vector<uint8_t>(data.begin(), data.begin() + 512));
    EXPECT_EQ(kRaw.save(d, x), file) << c.layout;
    // Without the extras the plain image comes out.
    EXPECT_EQ(kRaw.save(d, {}), data);
  }
  // A header on another size is not a raw image.
  ImageExtras x;
  EXPECT_THROW(kRaw.load(std::vector<uint8_t>(737280 + 512), x), FormatError);
}

TEST(RawImage, RefusalsNameTheTrackAndTheProblem) {
  struct Case {
    std::string expect;
    std::function<void(Diskette&)> change;
  };
  const std::vector<Case> cases = {
      {"cylinder 4 head 1: recorded in FM",
       [](Diskette& d) {
         TrackFormat f = findLayoutByName("720K")->trackFormat(4, 1);
         f.modulation = Modulation::FM;
         f.n = 1;
         d.at(4, 1) = buildTrack(f);
       }},
      {"cylinder 7 head 0: sector 3 has a data CRC error",
       [](Diskette& d) {
         Track& t = d.at(7, 0);
         t.bytes[scanTrack(t)[2].data.dataPos + 9] ^= 0x10;
       }},
      {"cylinder 9 head 0: sector 5 has the ID C=0A",
       [](Diskette& d) {
         TrackFormat f = findLayoutByName("720K")->trackFormat(9, 0);
         f.ids[4].c = 10;
         d.at(9, 0) = buildTrack(f);
       }},
      {"cylinder 1 head 1: sector 2 has an ID CRC error",
       [](Diskette& d) {
         Track& t = d.at(1, 1);
         t.bytes[scanTrack(t)[1].pos + 5] ^= 1;
       }},
      {"cylinder 79 head 0: unformatted",
       [](Diskette& d) { d.at(79, 0) = Track::unformatted(250, Modulation::MFM, 300); }},
      {"cylinder 81 head 0: formatted beyond the 80 cylinders",
       [](Diskette& d) { d.at(81, 0) = findLayoutByName("720K")->buildTrack(81, 0, {}); }},
      {"cylinder 30 head 1: 8 sectors where a 720K diskette has 9",
       [](Diskette& d) {
         TrackFormat f = findLayoutByName("720K")->trackFormat(30, 1);
         f.ids.pop_back();
         d.at(30, 1) = buildTrack(f);
       }},
      // The same sectors with another gap 3: a raw file would give back the
      // standard gaps, so the change would be lost.
      {"cylinder 12 head 1: sector 2 lies at byte",
       [](Diskette& d) {
         TrackFormat f = findLayoutByName("720K")->trackFormat(12, 1);
         f.gap3 = 0x20;
         d.at(12, 1) = buildTrack(f);
       }},
      {"cylinder 3 head 0: recorded at 500 kbit/s",
       [](Diskette& d) {
         TrackFormat f = findLayoutByName("720K")->trackFormat(3, 0);
         f.rateKbps = 500;
         d.at(3, 0) = buildTrack(f);
       }},
  };
  for (const auto& c : cases) {
    Diskette d = standardDiskette("720K", 3);
    c.change(d);
    CanHold hold = kRaw.canHold(d);
    EXPECT_FALSE(hold.ok) << c.expect;
    EXPECT_NE(hold.reason.find(c.expect), std::string::npos) << hold.reason;
  }
  // Stepping past the end without writing grows the grid with blank tracks:
  // still a clean 720K diskette.
  Diskette d = standardDiskette("720K", 3);
  d.at(82, 1);
  EXPECT_TRUE(kRaw.canHold(d)) << kRaw.canHold(d).reason;
  // A 360K diskette written at 300 kbit/s in a 360 RPM drive has the same
  // density as at 250 kbit/s and 300 RPM.
  Diskette dd = standardDiskette("360K", 4);
  for (int c = 0; c < 40; ++c)
    for (int h = 0; h < 2; ++h) {
      TrackFormat f = findLayoutByName("360K")->trackFormat(c, h);
      f.rateKbps = 300;
      f.rpm = 360;
      Track& t = dd.at(c, h);
      auto ids = scanTrack(t);
      for (auto& id : ids) f.data.push_back(readTrackBytes(t, id.data.dataPos, 512));
      t = buildTrack(f);
    }
  EXPECT_TRUE(kRaw.canHold(dd)) << kRaw.canHold(dd).reason;
}

// Everything a raw image cannot keep, on one diskette.
Diskette oddDiskette() {
  Diskette d(6, 2);
  d.at(0, 0) = findLayoutByName("1.44M")->buildTrack(0, 0, randomBytes(18 * 512, 1));
  // FM, 128-byte sectors, at 250 kbit/s.
  TrackFormat fm;
  fm.rateKbps = 250;
  fm.modulation = Modulation::FM;
  fm.n = 0;
  fm.gap3 = 0x1B;
  for (int s = 1; s <= 16; ++s) fm.ids.push_back({0, 1, uint8_t(s), 0});
  for (int s = 0; s < 16; ++s) fm.data.push_back(randomBytes(128, 10 + s));
  d.at(0, 1) = buildTrack(fm);
  // 300 kbit/s, 1024-byte sectors, odd IDs, a deleted mark.
  TrackFormat odd;
  odd.rateKbps = 300;
  odd.n = 3;
  odd.gap3 = 0x20;
  odd.ids = {{1, 0, 0xF1, 3}, {0xFF, 0xFF, 0xFF, 3}, {1, 1, 7, 6}, {1, 0, 1, 3}, {200, 0, 2, 3}};
  Track t = buildTrack(odd);
  t.bytes[scanTrack(t)[3].data.markPos] = 0xF8;
  d.at(1, 0) = t;
  // A track cut at the index, with a no-flux zone over one sector.
  TrackFormat cut = findLayoutByName("1.44M")->trackFormat(2, 0);
  cut.ids.resize(24, {2, 0, 1, 2});
  Track tc = buildTrack(cut);
  for (uint32_t i = 3000; i < 3400; ++i) tc.bytes[i] = 0, tc.flags[i] = kNoFlux;
  d.at(2, 0) = tc;
  // (1, 1), (2, 1) and cylinders 3..5 stay unformatted; 1.2M track at 360 RPM.
  d.at(4, 1) = findLayoutByName("1.2M")->buildTrack(4, 1, randomBytes(15 * 512, 2));
  return d;
}

TEST(MfiImage, KeepsEveryTrackExactly) {
  const Diskette d = oddDiskette();
  ASSERT_FALSE(kRaw.canHold(d));
  ASSERT_TRUE(kMfi.canHold(d));
  ImageExtras x;
  for (bool v1 : {false, true}) {
    SCOPED_TRACE(v1 ? "version 1" : "version 2");
    auto bytes = v1 ? kMfi.saveVersion1(d) : kMfi.save(d, {});
    EXPECT_EQ(kMfi.probe(bytes), 100);
    Diskette back = kMfi.load(bytes, x);
    ASSERT_EQ(back.cylinders(), d.cylinders());
    for (int c = 0; c < d.cylinders(); ++c)
      for (int h = 0; h < d.heads(); ++h) {
        SCOPED_TRACE(std::to_string(c) + "/" + std::to_string(h));
        const Track& a = *d.find(c, h);
        const Track& b = *back.find(c, h);
        EXPECT_EQ(a.formatted(), b.formatted());
        if (!a.formatted()) continue;
        EXPECT_EQ(a.modulation, b.modulation);
        // MFI keeps angles, not speeds: 250 kbit/s at 300 RPM comes back as
        // the same density at 300 kbit/s and 360 RPM on a 5.25-inch diskette.
        EXPECT_EQ(uint32_t(a.rateKbps) * b.rpm, uint32_t(b.rateKbps) * a.rpm);
        EXPECT_EQ(b.bytes, a.bytes);
        EXPECT_EQ(b.flags, a.flags);
        ASSERT_TRUE(b.cells.has_value());
      }
  }
}

TEST(MfiImage, ImplausibleHeadersAndTablesAreErrors) {
  auto good = kMfi.save(standardDiskette("360K", 9), {});
  auto set32 = [](std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
  };
  struct Case {
    size_t at;
    uint32_t value;
    const char* expect;
  };
  for (Case c :
       {Case{16, 100000, "cylinder count"}, Case{20, 7, "head count"},
        Case{16, 0x40000028, "quarter"}, Case{32 + 8, 0x7FFFFFF0, "implausible track size"},
        Case{32, 0xFFFFFF00, "past the end"}, Case{32 + 8, 16, "decompress"}}) {
    auto v = good;
    set32(v, c.at, c.value);
    ImageExtras x;
    try {
      kMfi.load(v, x);
      ADD_FAILURE() << c.expect;
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
    }
  }
}

// MAME's own converter, when installed.
std::string floptool() {
  for (const char* p : {"/usr/bin/floptool", "/usr/games/floptool", "/usr/local/bin/floptool"})
    if (std::filesystem::exists(p)) return p;
  return {};
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(MfiImage, InterchangeWithFloptool) {
  const std::string tool = floptool();
  if (tool.empty()) GTEST_SKIP() << "floptool is not installed";
  ScratchDir dir;
  // One layout per density and speed (floptool takes seconds per image).
  for (const char* name : {"360K", "720K", "1.2M", "1.44M", "2.88M"}) {
    const StandardLayout& l = *findLayoutByName(name);
    SCOPED_TRACE(name);
    const auto image = randomBytes(l.imageBytes, l.sectors);
    const auto raw = dir / "in.img";
    writeFile(raw, image);

    // Ours to MAME: floptool converts our MFI back to the identical image.
    const auto ours = dir / "ours.mfi";
    ImageExtras x;
    writeFile(ours, kMfi.save(kRaw.load(image, x), {}));
    const auto back = dir / "back.img";
    std::filesystem::remove(back);
    ASSERT_EQ(run(tool + " flopconvert mfi pc " + ours.string() + " " + back.string()), 0);
    EXPECT_EQ(readFile(back), image);

    // MAME's to ours. floptool's ED (2.88M) MFI output is malformed: it
    // cannot read it back itself, and neither do we.
    if (l.rateKbps == 1000) continue;
    const auto theirs = dir / "theirs.mfi";
    std::filesystem::remove(theirs);
    ASSERT_EQ(run(tool + " flopconvert pc mfi " + raw.string() + " " + theirs.string()), 0);
    LoadedImage loaded = openImage(theirs);
    EXPECT_EQ(loaded.format->name(), "MFI");
    CanHold hold = kRaw.canHold(loaded.diskette);
    ASSERT_TRUE(hold.ok) << hold.reason;
    EXPECT_EQ(kRaw.save(loaded.diskette, {}), image);
  }
}

}  // namespace

namespace {

// The most threads this process had while `work` ran, sampled from
// /proc/self/status by a thread of its own (counted too).
int mostThreadsDuring(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (!done) {
      std::ifstream in("/proc/self/status");
      for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) most = std::max(most.load(), std::stoi(line.substr(8)));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  work();
  done = true;
  sampler.join();
  return most;
}

}  // namespace

// A caller that runs one image per processor (a scan of a collection) holds
// OneThreadPerImage: an MFI load then stays on the caller's thread, where
// otherwise it spreads its tracks over threads of its own.
TEST(MfiImage, LoadsOnTheCallersThreadAloneUnderOneThreadPerImage) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor: no pool to see";
  const std::vector<uint8_t> file = MfiImage().save(standardDiskette("1.44M", 3), {});
  auto load = [&] {
    ImageExtras x;
    for (int i = 0; i < 3; ++i) MfiImage().load(file, x);
  };
  // This thread and the sampler; a pool adds to them.
  EXPECT_GT(mostThreadsDuring(load), 2) << "the load ran no pool: the test cannot tell";
  const OneThreadPerImage oneThread;
  EXPECT_EQ(mostThreadsDuring(load), 2);
}
