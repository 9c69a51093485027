// The direct raw <-> IMD conversions against the track-model path they stand
// in for: on every standard layout and on IMD files with compressed sectors
// they must write the same file byte for byte, and on anything that is not a
// clean standard diskette (deleted or bad sectors, odd IDs, other sizes,
// maps, missing or extra tracks) they must step aside.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ImageTestSupport.h"
#include "media/DirectConvert.h"
#include "media/ImdImage.h"
#include "media/RawImage.h"
#include "media/StandardLayout.h"

namespace quorvik::media {
namespace {

const std::string kHeader = "IMD 1.18: 01/02/2003 04:05:06\r\nmade for a test\r\n";

ImageExtras imdExtras() {
  ImageExtras e;
  e.header.assign(kHeader.begin(), kHeader.end());
  return e;
}

// What the track model writes, or nothing where it refuses.
std::optional<std::vector<uint8_t>> rawToImdTheLongWay(std::span<const uint8_t> raw) {
  ImageExtras in;
  const Diskette d = RawImage().load(raw, in);
  if (!ImdImage().canHold(d)) return std::nullopt;
  return ImdImage().save(d, imdExtras());
}

std::optional<std::vector<uint8_t>> imdToRawTheLongWay(std::span<const uint8_t> imd) {
  try {
    ImageExtras in;
    const Diskette d = ImdImage().load(imd, in);
    if (!RawImage().canHold(d)) return std::nullopt;
    return RawImage().save(d, {});
  } catch (const FormatError&) {
    return std::nullopt;
  }
}

// Sector data with runs of one byte (IMD's compressed records), random
// sectors, and bytes that spell marks (A1 A1 A1 FE / FB) inside data.
std::vector<uint8_t> sampleImage(const StandardLayout& l, unsigned seed) {
  std::vector<uint8_t> v = testing::randomBytes(l.imageBytes, seed);
  const size_t sectors = l.imageBytes / StandardLayout::kSectorBytes;
  for (size_t s = 0; s < sectors; s += 3)
    std::fill_n(v.begin() + std::ptrdiff_t(s * 512), 512, uint8_t(s * 5));
  const uint8_t marks[] = {0xA1, 0xA1, 0xA1, 0xFE, 0x00, 0x00, 0x01, 0x02,
                           0xA1, 0xA1, 0xA1, 0xFB, 0x4E, 0x4E, 0x00, 0xC2};
  std::copy(std::begin(marks), std::end(marks), v.begin() + 512 + 100);
  return v;
}

TEST(DirectConvert, EveryStandardLayoutBothWaysWritesTheSameFileAsTheTrackModel) {
  for (const StandardLayout& l : standardLayouts()) {
    SCOPED_TRACE(std::string(l.name));
    std::vector<std::vector<uint8_t>> raws = {sampleImage(l, 7)};
    std::vector<uint8_t> zeros(l.imageBytes, 0);
    raws.push_back(zeros);  // every sector compressed
    if (l.name == "360K") {  // with the 512-byte header some tools put in front
      std::vector<uint8_t> h = raws[0];
      h.insert(h.begin(), 512, uint8_t(0x55));
      raws.push_back(h);
    }
    if (l.name == "1.44M") {  // with the 1024-byte footer
      std::vector<uint8_t> f = raws[0];
      f.insert(f.end(), 1024, 0xAA);
      raws.push_back(f);
    }
    for (const auto& raw : raws) {
      const auto longWay = rawToImdTheLongWay(raw);
      const auto direct = rawToImdDirectly(raw, imdExtras());
      ASSERT_EQ(direct.has_value(), longWay.has_value());
      if (!longWay) continue;  // 2.88M: IMD keeps no 1000 kbit/s tracks
      EXPECT_TRUE(*direct == *longWay);

      const auto back = imdToRawTheLongWay(*longWay);
      ASSERT_TRUE(back.has_value());
      const auto backDirect = imdToRawDirectly(*longWay);
      ASSERT_TRUE(backDirect.has_value());
      EXPECT_TRUE(*backDirect == *back);
    }
  }
}

// One IMD track record, to be bent before it is written.
struct Rec {
  int mode = 5, c = 0, h = 0;
  std::vector<int> numbers;
  std::vector<int> cylMap, headMap;
  int sizeCode = 2;
  std::vector<int> sizes;  // size table (size code 0xFF)
  std::vector<std::pair<int, std::vector<uint8_t>>> data;  // type, bytes
};

// A 360K diskette (250 kbit/s MFM, 9 sectors, 40 cylinders, 2 heads) as IMD,
// every third sector compressed, each record passed through `bend`.
template <class Bend>
std::vector<uint8_t> imd360(Bend&& bend, bool reverse = false) {
  std::vector<Rec> recs;
  unsigned seed = 1;
  for (int c = 0; c < 40; ++c)
    for (int h = 0; h < 2; ++h) {
      Rec r;
      r.c = c, r.h = h;
      for (int s = 1; s <= 9; ++s) {
        r.numbers.push_back(s);
        if (s % 3 == 0)
          r.data.push_back({2, {uint8_t(c + s)}});
        else
          r.data.push_back({1, testing::randomBytes(512, seed++)});
      }
      bend(r);
      recs.push_back(std::move(r));
    }
  if (reverse) std::reverse(recs.begin(), recs.end());
  std::vector<uint8_t> out(kHeader.begin(), kHeader.end());
  out.push_back(0x1A);
  for (const Rec& r : recs) {
    if (r.mode < 0) continue;  // left out
    const int flags = (r.cylMap.empty() ? 0 : 0x80) | (r.headMap.empty() ? 0 : 0x40);
    for (int b : {r.mode, r.c, r.h | flags, int(r.numbers.size()), r.sizeCode})
      out.push_back(uint8_t(b));
    for (const auto* v : {&r.numbers, &r.cylMap, &r.headMap})
      for (int b : *v) out.push_back(uint8_t(b));
    for (int s : r.sizes) out.push_back(uint8_t(s)), out.push_back(uint8_t(s >> 8));
    for (const auto& [type, bytes] : r.data) {
      out.push_back(uint8_t(type));
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  }
  return out;
}

TEST(DirectConvert, ImdWithCompressedSectorsInAnyRecordOrderGoesDirect) {
  for (bool reverse : {false, true}) {
    const auto imd = imd360([](Rec&) {}, reverse);
    const auto longWay = imdToRawTheLongWay(imd);
    ASSERT_TRUE(longWay.has_value());
    const auto direct = imdToRawDirectly(imd);
    ASSERT_TRUE(direct.has_value());
    EXPECT_TRUE(*direct == *longWay);
  }
}

TEST(DirectConvert, ImdThatIsNotACleanStandardDisketteFallsBack) {
  struct Case {
    const char* name;
    std::function<void(Rec&)> bend;
    bool longWayWrites;  // whether the track model still makes a raw image of it
  };
  auto on = [](int c, int h, std::function<void(Rec&)> f) {
    return [=](Rec& r) {
      if (r.c == c && r.h == h) f(r);
    };
  };
  const std::vector<Case> cases = {
      {"deleted sector", on(3, 1, [](Rec& r) { r.data[4].first = 3; }), false},
      {"deleted compressed sector", on(3, 1, [](Rec& r) { r.data[2].first = 4; }), false},
      {"data error", on(0, 0, [](Rec& r) { r.data[0].first = 5; }), false},
      {"sector without data", on(39, 1, [](Rec& r) { r.data[8] = {0, {}}; }), false},
      {"sectors out of order",
       on(10, 0, [](Rec& r) { std::swap(r.numbers[0], r.numbers[1]); }), false},
      {"sector numbers from 0",
       on(10, 0, [](Rec& r) { for (int& n : r.numbers) --n; }), false},
      {"cylinder map naming another cylinder",
       on(5, 0, [](Rec& r) { r.cylMap.assign(9, 6); }), false},
      {"cylinder map naming its own cylinder",
       on(5, 0, [](Rec& r) { r.cylMap.assign(9, 5); }), true},
      {"head map", on(5, 1, [](Rec& r) { r.headMap.assign(9, 0); }), false},
      {"size table of 512-byte sectors",
       on(7, 0, [](Rec& r) { r.sizeCode = 0xFF, r.sizes.assign(9, 512); }), true},
      {"mixed sector sizes",
       on(7, 0,
          [](Rec& r) {
            r.sizeCode = 0xFF;
            r.sizes.assign(9, 512);
            r.sizes[8] = 256;
            r.data[8] = {2, {0x11}};
          }),
       false},
      {"1024-byte sectors",
       on(7, 0,
          [](Rec& r) {
            r.sizeCode = 3;
            r.numbers.resize(4);
            r.data.assign(4, {2, {0x22}});
          }),
       false},
      {"a track with ten sectors",
       on(2, 0,
          [](Rec& r) {
            r.numbers.push_back(10);
            r.data.push_back({2, {0x33}});
          }),
       false},
      {"a track in FM", on(1, 1, [](Rec& r) { r.mode = 2; }), false},
      {"all tracks at 300 kbit/s", [](Rec& r) { r.mode = 4; }, true},
      {"a missing track", on(20, 1, [](Rec& r) { r.mode = -1; }), false},
      {"a track twice", on(20, 1, [](Rec& r) { r.c = 20, r.h = 0; }), false},
      {"a track beyond cylinder 39",
       on(39, 1, [](Rec& r) { r.c = 40; }), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto imd = imd360(k.bend);
    const auto longWay = imdToRawTheLongWay(imd);
    EXPECT_EQ(longWay.has_value(), k.longWayWrites);
    const auto direct = imdToRawDirectly(imd);
    // 300 kbit/s MFM at 360 RPM is the same diskette in a 1.2M drive; the
    // direct path may take it, and must then agree.
    if (direct) {
      ASSERT_TRUE(longWay.has_value());
      EXPECT_TRUE(*direct == *longWay);
      EXPECT_STREQ(k.name, "all tracks at 300 kbit/s");
    }
  }
}

TEST(DirectConvert, CutShortOrBrokenImdFallsBackToTheFullErrors) {
  auto imd = imd360([](Rec&) {});
  for (size_t cut : {imd.size() - 1, imd.size() - 300, kHeader.size() + 3, kHeader.size() + 1}) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> part(imd.begin(), imd.begin() + std::ptrdiff_t(cut));
    EXPECT_FALSE(imdToRawDirectly(part).has_value());
  }
  std::vector<uint8_t> noEnd(kHeader.begin(), kHeader.end());
  EXPECT_FALSE(imdToRawDirectly(noEnd).has_value());
  EXPECT_FALSE(rawToImdDirectly(std::vector<uint8_t>(1000), imdExtras()).has_value());
}

TEST(DirectConvert, OnlyRawToImdAndImdToRawGoDirect) {
  const auto raw = sampleImage(*findLayoutByName("720K"), 3);
  const RawImage rawFormat;
  const ImdImage imdFormat;
  EXPECT_TRUE(convertDirectly(rawFormat, raw, imdFormat, imdExtras()).has_value());
  EXPECT_FALSE(convertDirectly(rawFormat, raw, rawFormat, {}).has_value());
  const auto imd = *rawToImdDirectly(raw, imdExtras());
  EXPECT_TRUE(convertDirectly(imdFormat, imd, rawFormat, {}).has_value());
  ImageExtras footer;
  footer.footer.assign(1024, 0);
  EXPECT_FALSE(convertDirectly(imdFormat, imd, rawFormat, footer).has_value());
}

// The tool, run as a user would: a raw image and an IMD file through
// `convert` give what the track model makes of them (the IMD header line
// carries the time of the conversion, so it is left out of the comparison),
// and what cannot go direct still converts or is refused as before.
std::filesystem::path tool() {
  const char* bin = std::getenv("QUORVIK_BINARY_DIR");
  return std::filesystem::path(bin ? bin : ".") / "tools" / "quorvik-image";
}

int run(const std::string& command) {
  const int s = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

std::vector<uint8_t> afterHeader(const std::vector<uint8_t>& imd) {
  auto eoc = std::find(imd.begin(), imd.end(), uint8_t(0x1A));
  return {eoc, imd.end()};
}

TEST(DirectConvert, ToolConvertsLikeTheTrackModel) {
  if (!std::filesystem::exists(tool())) GTEST_SKIP() << "quorvik-image not built";
  testing::ScratchDir dir;
  const std::string q = tool().string() + " convert ";
  const auto raw = sampleImage(*findLayoutByName("1.44M"), 11);
  testing::writeFile(dir / "in.img", raw);
  ASSERT_EQ(run(q + (dir / "in.img").string() + " " + (dir / "out.imd").string()), 0);
  const auto imd = testing::readFile(dir / "out.imd");
  EXPECT_TRUE(afterHeader(imd) == afterHeader(*rawToImdTheLongWay(raw)));
  ASSERT_EQ(run(q + (dir / "out.imd").string() + " " + (dir / "back.img").string()), 0);
  EXPECT_TRUE(testing::readFile(dir / "back.img") == raw);

  // A deleted sector: no raw image, but an MFI as ever.
  const auto deleted = imd360([](Rec& r) {
    if (r.c == 3 && r.h == 1) r.data[4].first = 3;
  });
  testing::writeFile(dir / "deleted.imd", deleted);
  EXPECT_EQ(run(q + (dir / "deleted.imd").string() + " " + (dir / "deleted.img").string()), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "deleted.img"));
  EXPECT_EQ(run(q + (dir / "deleted.imd").string() + " " + (dir / "deleted.mfi").string()), 0);
  // A size table of 512-byte sectors goes the long way and still makes the image.
  const auto table = imd360([](Rec& r) {
    if (r.c == 7) r.sizeCode = 0xFF, r.sizes.assign(9, 512);
  });
  testing::writeFile(dir / "table.imd", table);
  ASSERT_EQ(run(q + (dir / "table.imd").string() + " " + (dir / "table.img").string()), 0);
  EXPECT_TRUE(testing::readFile(dir / "table.img") == *imdToRawTheLongWay(table));
}

}  // namespace
}  // namespace quorvik::media
