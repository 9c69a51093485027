// The direct raw <-> IMD and raw <-> Extended DSK conversions against the
// track-model path they stand in for: on every standard layout, on IMD files
// with compressed sectors and on Extended DSK files as other tools write
// them they must write the same file byte for byte (and the same note), and
// on anything that is not a clean standard diskette (deleted or bad sectors,
// odd IDs, other sizes, maps, status bits, weak copies, missing or extra
// tracks, cut files) they must step aside.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Shell.h"
#include "ImageTestSupport.h"
#include "media/DirectConvert.h"
#include "media/formats/EdskImage.h"
#include "media/formats/ImdImage.h"
#include "media/formats/RawImage.h"
#include "media/layouts/StandardLayout.h"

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

// Extended DSK. What the track model writes of a raw image, or nothing
// where it refuses.
std::optional<std::vector<uint8_t>> rawToEdskTheLongWay(std::span<const uint8_t> raw,
                                                        const ImageExtras& extras = {}) {
  ImageExtras in;
  const Diskette d = RawImage().load(raw, in);
  if (!EdskImage().canHold(d)) return std::nullopt;
  return EdskImage().save(d, extras);
}

// What convert makes of an Extended DSK as a raw image: the image of a
// standard diskette, or, when only the gaps of its tracks differ, of its
// sectors alone (`*sectorsOnly`, the case convert writes with a note).
std::optional<std::vector<uint8_t>> edskToRawTheLongWay(std::span<const uint8_t> edsk,
                                                        bool* sectorsOnly) {
  *sectorsOnly = false;
  try {
    ImageExtras in;
    const Diskette d = EdskImage().load(edsk, in);
    if (RawImage().canHold(d)) return RawImage().save(d, {});
    auto sectors = RawImage::sectorsOf(d);
    *sectorsOnly = sectors.has_value();
    return sectors;
  } catch (const FormatError&) {
    return std::nullopt;
  }
}

// The writer's filler is the first sector's byte when that sector is one
// byte repeated: the first sector of a track is here one byte repeated, all
// but its last byte alike, random, or as sampleImage() made it.
std::vector<uint8_t> edskSample(const StandardLayout& l, unsigned seed) {
  std::vector<uint8_t> v = sampleImage(l, seed);
  for (size_t t = 0; t < size_t(l.cylinders) * size_t(l.heads); ++t) {
    const auto first = v.begin() + std::ptrdiff_t(t * l.trackBytes());
    if (t % 4 == 0) std::fill_n(first, 512, uint8_t(t * 3));
    if (t % 4 == 1) std::fill_n(first, 511, uint8_t(0x42)), first[511] = 0x43;
    if (t % 4 == 2) {
      const auto r = testing::randomBytes(512, seed + unsigned(t));
      std::copy(r.begin(), r.end(), first);
    }
  }
  return v;
}

ImageExtras edskCreator() {
  std::string h = "EXTENDED CPC DSK File\r\nDisk-Info\r\nSomeTool 2.1";
  h.resize(0x30, '\0');
  ImageExtras e;
  e.header.assign(h.begin(), h.end());
  return e;
}

TEST(DirectConvert, EdskEveryStandardLayoutBothWaysWritesTheSameFileAsTheTrackModel) {
  for (const StandardLayout& l : standardLayouts()) {
    SCOPED_TRACE(std::string(l.name));
    const std::vector<uint8_t> sample = edskSample(l, 9);
    std::vector<std::pair<std::vector<uint8_t>, ImageExtras>> cases = {
        {sample, {}}, {sample, edskCreator()}, {std::vector<uint8_t>(l.imageBytes, 0), {}}};
    if (l.name == "360K") {  // the header some tools put in front goes
      std::vector<uint8_t> h = sample;
      h.insert(h.begin(), 512, uint8_t(0x55));
      cases.push_back({h, {}});
    }
    if (l.name == "1.44M") {  // and so does the footer
      std::vector<uint8_t> f = sample;
      f.insert(f.end(), 1024, 0xAA);
      cases.push_back({f, {}});
    }
    for (const auto& [raw, extras] : cases) {
      const auto longWay = rawToEdskTheLongWay(raw, extras);
      const auto direct = rawToEdskDirectly(raw, extras);
      ASSERT_EQ(direct.has_value(), longWay.has_value());
      if (!longWay) {  // 36 sectors, more than a track information block lists
        EXPECT_EQ(l.name, "2.88M");
        continue;
      }
      EXPECT_TRUE(*direct == *longWay);

      bool note = true, gaps = true;
      const auto back = edskToRawTheLongWay(*longWay, &note);
      ASSERT_TRUE(back.has_value());
      EXPECT_FALSE(note);
      const auto backDirect = edskToRawDirectly(*longWay, &gaps);
      ASSERT_TRUE(backDirect.has_value());
      EXPECT_FALSE(gaps);
      EXPECT_TRUE(*backDirect == *back);
      const size_t header = raw.size() - l.imageBytes == 512 ? 512 : 0;
      EXPECT_TRUE(std::equal(back->begin(), back->end(), raw.begin() + std::ptrdiff_t(header),
                             raw.begin() + std::ptrdiff_t(header + l.imageBytes)));
    }
  }
}

// An Extended DSK written field by field, to be bent before it is written.
struct ESector {
  uint8_t c = 0, h = 0, r = 0, n = 2, st1 = 0, st2 = 0;
  std::vector<uint8_t> data;
};
struct ETrack {
  int c = 0, h = 0;
  bool present = true;  // false: 0 in the size table
  uint8_t rate = 0, encoding = 0, n = 2, gap3 = 0x50, filler = 0xE5;
  std::string signature = "Track-Info\r\n";
  std::vector<ESector> sectors;
  int spareBlocks = 0;  // unused 256-byte blocks after the data
};
struct EDisk {
  std::string signature = "EXTENDED CPC DSK File\r\nDisk-Info\r\n";
  int tracks = 40, sides = 2;
  std::vector<ETrack> list;  // cylinder by cylinder, side by side
  size_t trailing = 0;       // bytes after the last track
};

std::vector<uint8_t> writeEdsk(const EDisk& d) {
  std::vector<uint8_t> out(256, 0);
  std::copy(d.signature.begin(), d.signature.end(), out.begin());
  const std::string creator = "TestTool";
  std::copy(creator.begin(), creator.end(), out.begin() + 0x22);
  out[0x30] = uint8_t(d.tracks);
  out[0x31] = uint8_t(d.sides);
  for (size_t i = 0; i < d.list.size(); ++i) {
    const ETrack& t = d.list[i];
    if (!t.present) continue;
    const size_t start = out.size();
    out.resize(start + 256, 0);
    std::copy(t.signature.begin(), t.signature.end(), out.begin() + std::ptrdiff_t(start));
    uint8_t* blk = out.data() + start;
    blk[0x10] = uint8_t(t.c), blk[0x11] = uint8_t(t.h);
    blk[0x12] = t.rate, blk[0x13] = t.encoding, blk[0x14] = t.n;
    blk[0x15] = uint8_t(t.sectors.size()), blk[0x16] = t.gap3, blk[0x17] = t.filler;
    for (size_t s = 0; s < t.sectors.size(); ++s) {
      const ESector& e = t.sectors[s];
      const uint8_t info[8] = {
          e.c, e.h, e.r, e.n, e.st1, e.st2, uint8_t(e.data.size()), uint8_t(e.data.size() >> 8)};
      std::copy(std::begin(info), std::end(info),
                out.begin() + std::ptrdiff_t(start + 0x18 + 8 * s));
    }
    for (const ESector& e : t.sectors) out.insert(out.end(), e.data.begin(), e.data.end());
    out.resize(start + (out.size() - start + 255) / 256 * 256 + 256 * size_t(t.spareBlocks), 0);
    out[0x34 + i] = uint8_t((out.size() - start) / 256);
  }
  out.resize(out.size() + d.trailing, 0x77);
  return out;
}

// A 360K diskette (40 cylinders, 2 sides, 9 sectors of 512 bytes, gap 3 of
// 0x50 as its standard tracks have it) as an Extended DSK, passed through
// `bend`.
template <class Bend>
std::vector<uint8_t> edsk360(Bend&& bend) {
  EDisk d;
  unsigned seed = 100;
  for (int c = 0; c < 40; ++c)
    for (int h = 0; h < 2; ++h) {
      ETrack t;
      t.c = c, t.h = h;
      for (int s = 1; s <= 9; ++s) {
        ESector e{uint8_t(c), uint8_t(h), uint8_t(s), 2, 0, 0, testing::randomBytes(512, seed++)};
        if (s == 1 && c % 2) e.data.assign(512, uint8_t(c));
        t.sectors.push_back(std::move(e));
      }
      d.list.push_back(std::move(t));
    }
  bend(d);
  return writeEdsk(d);
}

TEST(DirectConvert, EdskThatIsNotACleanStandardDisketteFallsBack) {
  using Bend = std::function<void(EDisk&)>;
  auto on = [](int c, int h, std::function<void(ETrack&)> f) -> Bend {
    return [=](EDisk& d) {
      for (ETrack& t : d.list)
        if (t.c == c && t.h == h) f(t);
    };
  };
  auto every = [](std::function<void(ETrack&)> f) -> Bend {
    return [=](EDisk& d) {
      for (ETrack& t : d.list) f(t);
    };
  };
  struct Case {
    const char* name;
    Bend bend;
    bool longWayWrites;  // whether the track model still makes a raw image of it
    bool note;           // ... of the sectors only, with a note
    bool direct;         // whether the direct path takes it
  };
  const std::vector<Case> cases = {
      {"as written", [](EDisk&) {}, true, false, true},
      {"rate byte 1 (double density) everywhere", every([](ETrack& t) { t.rate = 1; }), true, false,
       true},
      {"gap 3 of 255, too long for a revolution", every([](ETrack& t) { t.gap3 = 0xFF; }), true,
       false, true},
      {"a spare block after a track", on(5, 1, [](ETrack& t) { t.spareBlocks = 1; }), true, false,
       true},
      {"bytes after the last track", [](EDisk& d) { d.trailing = 100; }, true, false, true},
      {"one side: a 180K diskette",
       [](EDisk& d) {
         d.sides = 1;
         std::erase_if(d.list, [](const ETrack& t) { return t.h == 1; });
       },
       true, false, true},
      {"a foreign gap 3 on every track", every([](ETrack& t) { t.gap3 = 0x2A; }), true, true, true},
      {"a foreign gap 3 on one track", on(7, 0, [](ETrack& t) { t.gap3 = 0x2A; }), true, true,
       false},
      {"a deleted sector", on(3, 1, [](ETrack& t) { t.sectors[4].st2 = 0x40; }), false, false,
       false},
      {"a data error",
       on(0, 0, [](ETrack& t) { t.sectors[0].st1 = 0x20, t.sectors[0].st2 = 0x20; }), false, false,
       false},
      {"an ID CRC error", on(9, 0, [](ETrack& t) { t.sectors[2].st1 = 0x20; }), false, false,
       false},
      {"a sector without data",
       on(39, 1,
          [](ETrack& t) {
            t.sectors[8].st1 = 0x01, t.sectors[8].st2 = 0x01;
            t.sectors[8].data.clear();
          }),
       false, false, false},
      {"a status bit the reader ignores (end of cylinder)",
       on(2, 1, [](ETrack& t) { t.sectors[8].st1 = 0x80; }), true, false, false},
      {"a weak sector",
       on(4, 0,
          [](ETrack& t) {
            std::vector<uint8_t>& v = t.sectors[3].data;
            v.insert(v.end(), v.begin(), v.end());
            v[512 + 17] ^= 0xFF;
          }),
       false, false, false},
      {"two like copies of a sector",
       on(4, 0,
          [](ETrack& t) {
            std::vector<uint8_t>& v = t.sectors[3].data;
            v.insert(v.end(), v.begin(), v.end());
          }),
       true, false, false},
      {"a short sector filled up", on(6, 1, [](ETrack& t) { t.sectors[5].data.resize(256); }), true,
       false, false},
      {"a 256-byte sector",
       on(6, 1,
          [](ETrack& t) {
            t.sectors[5].n = 1;
            t.sectors[5].data.resize(256);
          }),
       false, false, false},
      {"sectors out of order",
       on(10, 0, [](ETrack& t) { std::swap(t.sectors[0].r, t.sectors[1].r); }), false, false,
       false},
      {"sector numbers from 0",
       on(10, 0,
          [](ETrack& t) {
            for (ESector& e : t.sectors) --e.r;
          }),
       false, false, false},
      {"an ID naming another cylinder", on(5, 0, [](ETrack& t) { t.sectors[1].c = 6; }), false,
       false, false},
      {"a track with ten sectors",
       on(2, 0,
          [](ETrack& t) {
            t.sectors.push_back({2, 0, 10, 2, 0, 0, std::vector<uint8_t>(512)});
          }),
       false, false, false},
      {"a track with eight sectors", on(2, 0, [](ETrack& t) { t.sectors.pop_back(); }), false,
       false, false},
      {"a track in FM", on(1, 1, [](ETrack& t) { t.encoding = 1; }), false, false, false},
      {"every track at 500 kbit/s", every([](ETrack& t) { t.rate = 2; }), false, false, false},
      {"a missing track", on(20, 1, [](ETrack& t) { t.present = false; }), false, false, false},
      {"a track without sectors", on(20, 1, [](ETrack& t) { t.sectors.clear(); }), false, false,
       false},
      {"41 cylinders",
       [](EDisk& d) {
         d.tracks = 41;
         for (int h = 0; h < 2; ++h) {
           ETrack t = d.list[size_t(h)];
           t.c = 40;
           for (ESector& e : t.sectors) e.c = 40;
           d.list.push_back(t);
         }
       },
       false, false, false},
      {"a track information block without its signature",
       on(30, 0, [](ETrack& t) { t.signature = "Track-Inf0\r\n"; }), false, false, false},
      {"a plain DSK", [](EDisk& d) { d.signature = "MV - CPCEMU Disk-File\r\nDisk-Info\r\n"; },
       false, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto file = edsk360(k.bend);
    bool note = false;
    const auto longWay = edskToRawTheLongWay(file, &note);
    EXPECT_EQ(longWay.has_value(), k.longWayWrites);
    EXPECT_EQ(note, k.note);
    bool gaps = !k.note;
    const auto direct = edskToRawDirectly(file, &gaps);
    EXPECT_EQ(direct.has_value(), k.direct);
    if (direct) {
      ASSERT_TRUE(longWay.has_value());
      EXPECT_TRUE(*direct == *longWay);
      EXPECT_EQ(gaps, note);
    }
    // Without a way to say so, tracks of other gaps go the long way.
    EXPECT_EQ(edskToRawDirectly(file).has_value(), k.direct && !k.note);
  }
}

TEST(DirectConvert, CutShortOrBrokenEdskFallsBackToTheFullErrors) {
  const auto file = edsk360([](EDisk&) {});
  for (size_t cut : {file.size() - 1, file.size() - 256, size_t(256 + 300), size_t(256),
                     size_t(255), size_t(8)}) {
    SCOPED_TRACE(cut);
    const std::vector<uint8_t> part(file.begin(), file.begin() + std::ptrdiff_t(cut));
    bool note = false;
    EXPECT_FALSE(edskToRawTheLongWay(part, &note).has_value());
    EXPECT_FALSE(edskToRawDirectly(part).has_value());
  }
  for (auto bend : std::vector<std::function<void(EDisk&)>>{
           [](EDisk& d) { d.sides = 0; }, [](EDisk& d) { d.sides = 3; },
           [](EDisk& d) { d.tracks = 0; }, [](EDisk& d) { d.tracks = 200; }}) {
    const auto broken = edsk360(bend);
    bool note = false;
    EXPECT_FALSE(edskToRawTheLongWay(broken, &note).has_value());
    EXPECT_FALSE(edskToRawDirectly(broken).has_value());
  }
  EXPECT_FALSE(rawToEdskDirectly(std::vector<uint8_t>(1000), {}).has_value());
}

// The fuzzers' collections of odd Extended DSK, IMD and raw files: whatever
// the direct paths take, the track model must turn into the same bytes (and
// say the same of the gaps); the rest they must leave alone without harm.
TEST(DirectConvert, FuzzCorporaGoDirectOnlyWhereTheTrackModelAgrees) {
  const char* src = std::getenv("QUORVIK_SOURCE_DIR");
  const std::filesystem::path corpora = std::filesystem::path(src ? src : "") / "fuzz" / "corpus";
  if (!src || !std::filesystem::is_directory(corpora))
    GTEST_SKIP() << "QUORVIK_SOURCE_DIR not set or without fuzz/corpus (run through ctest)";
  int direct = 0, files = 0;
  for (const char* name : {"fuzz_image_edsk", "fuzz_image_imd", "fuzz_image_raw"}) {
    if (!std::filesystem::is_directory(corpora / name)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(corpora / name)) {
      SCOPED_TRACE(entry.path().filename().string());
      const std::vector<uint8_t> bytes = testing::readFile(entry.path());
      ++files;
      bool note = false, gaps = false;
      if (const auto d = edskToRawDirectly(bytes, &gaps)) {
        ++direct;
        const auto longWay = edskToRawTheLongWay(bytes, &note);
        ASSERT_TRUE(longWay.has_value());
        EXPECT_TRUE(*d == *longWay);
        EXPECT_EQ(gaps, note);
      }
      if (const auto d = imdToRawDirectly(bytes)) {
        ++direct;
        const auto longWay = imdToRawTheLongWay(bytes);
        ASSERT_TRUE(longWay.has_value());
        EXPECT_TRUE(*d == *longWay);
      }
      if (const auto d = rawToEdskDirectly(bytes, {})) {
        ++direct;
        EXPECT_TRUE(rawToEdskTheLongWay(bytes) == *d);
      }
    }
  }
  EXPECT_GT(files, 0);
  std::printf("%d files, %d direct conversions\n", files, direct);
}

TEST(DirectConvert, RawAndEdskGoDirectBothWaysAndSayWhenTheGapsDiffer) {
  const auto raw = edskSample(*findLayoutByName("720K"), 4);
  const RawImage rawFormat;
  const EdskImage edskFormat;
  const ImdImage imdFormat;
  const auto edsk = convertDirectly(rawFormat, raw, edskFormat, {});
  ASSERT_TRUE(edsk.has_value());
  bool gaps = true;
  EXPECT_TRUE(convertDirectly(edskFormat, *edsk, rawFormat, {}, &gaps) == raw);
  EXPECT_FALSE(gaps);
  EXPECT_FALSE(convertDirectly(edskFormat, *edsk, imdFormat, imdExtras()).has_value());
  ImageExtras footer;
  footer.footer.assign(1024, 0);
  EXPECT_FALSE(convertDirectly(edskFormat, *edsk, rawFormat, footer).has_value());

  const auto foreign = edsk360([](EDisk& d) {
    for (ETrack& t : d.list) t.gap3 = 0x2A;
  });
  EXPECT_FALSE(convertDirectly(edskFormat, foreign, rawFormat, {}).has_value());
  EXPECT_TRUE(convertDirectly(edskFormat, foreign, rawFormat, {}, &gaps).has_value());
  EXPECT_TRUE(gaps);
}

// The tool, run as a user would: a raw image and an IMD file through
// `convert` give what the track model makes of them (the IMD header line
// carries the time of the conversion, so it is left out of the comparison),
// and what cannot go direct still converts or is refused as before.
using quorvik::testsupport::imageTool;

int run(const std::string& command) {
  const int s = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

// The exit status, and what the command wrote to stderr in `*err`.
int run(const std::string& command, const std::filesystem::path& errFile, std::string* err) {
  const int s = std::system((command + " >/dev/null 2>" + errFile.string()).c_str());
  const auto bytes = testing::readFile(errFile);
  err->assign(bytes.begin(), bytes.end());
  return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

bool installed(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<uint8_t> afterHeader(const std::vector<uint8_t>& imd) {
  auto eoc = std::find(imd.begin(), imd.end(), uint8_t(0x1A));
  return {eoc, imd.end()};
}

TEST(DirectConvert, ToolConvertsLikeTheTrackModel) {
  if (!std::filesystem::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  testing::ScratchDir dir;
  const std::string q = imageTool().string() + " convert ";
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

TEST(DirectConvert, ToolConvertsRawAndEdskLikeTheTrackModel) {
  if (!std::filesystem::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  testing::ScratchDir dir;
  const std::string q = imageTool().string() + " convert ";
  auto convert = [&](const std::string& in, const std::string& out, std::string* err) {
    return run(q + (dir / in).string() + " " + (dir / out).string(), dir / "err.txt", err);
  };
  std::string err;
  const auto raw = edskSample(*findLayoutByName("1.44M"), 12);
  testing::writeFile(dir / "in.img", raw);
  ASSERT_EQ(convert("in.img", "out.edsk", &err), 0);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(testing::readFile(dir / "out.edsk") == *rawToEdskTheLongWay(raw));
  ASSERT_EQ(convert("out.edsk", "back.img", &err), 0);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(testing::readFile(dir / "back.img") == raw);

  // Other gaps on every track (direct) and on one (the long way): the same
  // image, and the same note.
  bool note = false;
  const auto every = edsk360([](EDisk& d) {
    for (ETrack& t : d.list) t.gap3 = 0x2A;
  });
  const auto one = edsk360([](EDisk& d) { d.list[14].gap3 = 0x2A; });
  testing::writeFile(dir / "every.edsk", every);
  testing::writeFile(dir / "one.edsk", one);
  std::string errOne;
  ASSERT_EQ(convert("every.edsk", "x.img", &err), 0);
  ASSERT_EQ(convert("one.edsk", "x.img", &errOne), 1);  // it exists now
  ASSERT_EQ(run(q + "--force " + (dir / "one.edsk").string() + " " + (dir / "x.img").string(),
                dir / "err.txt", &errOne),
            0);
  EXPECT_TRUE(testing::readFile(dir / "x.img") == *edskToRawTheLongWay(one, &note));
  EXPECT_EQ(err, errOne);
  EXPECT_NE(err.find("written with the sectors only"), std::string::npos) << err;
  ASSERT_EQ(convert("every.edsk", "y.img", &err), 0);
  EXPECT_TRUE(testing::readFile(dir / "y.img") == *edskToRawTheLongWay(every, &note));
  EXPECT_TRUE(note);

  // A deleted sector: no raw image, but an MFI as ever.
  const auto deleted = edsk360([](EDisk& d) { d.list[7].sectors[4].st2 = 0x40; });
  testing::writeFile(dir / "deleted.edsk", deleted);
  EXPECT_EQ(convert("deleted.edsk", "deleted.img", &err), 1);
  EXPECT_NE(err.find("deleted data mark"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(dir / "deleted.img"));
  EXPECT_EQ(convert("deleted.edsk", "deleted.mfi", &err), 0);

  // Other gaps on the first track and a deleted sector further on: the
  // refusal names the sector, which is what keeps the image from being
  // written, not the gaps, which would not.
  const auto both = edsk360([](EDisk& d) {
    d.list[0].gap3 = 0x2A;
    d.list[7].sectors[4].st2 = 0x40;
  });
  testing::writeFile(dir / "both.edsk", both);
  EXPECT_EQ(convert("both.edsk", "both.img", &err), 1);
  EXPECT_NE(err.find("deleted data mark"), std::string::npos) << err;
  EXPECT_EQ(err.find("lies at byte"), std::string::npos) << err;
}

// A refusal names the format as it is spoken: "an IMD image", "a raw image".
TEST(DirectConvert, RefusalsGiveTheFormatItsArticle) {
  if (!std::filesystem::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  testing::ScratchDir dir;
  std::string err;
  testing::writeFile(dir / "in.img", sampleImage(*findLayoutByName("2.88M"), 3));
  EXPECT_EQ(run(imageTool().string() + " convert " + (dir / "in.img").string() + " " +
                    (dir / "out.imd").string(),
                dir / "err.txt", &err),
            1);
  EXPECT_NE(err.find("an IMD image cannot hold this diskette"), std::string::npos) << err;
}

// libdsk writes PC diskettes with its own gap 3 (0x54 on a 1.44M, where the
// standard layout has 0x6C): the sectors still come back as they went in,
// by either path, with the note of other gaps.
TEST(DirectConvert, EdskFromDsktransComesBackAsTheRawImageItWasMadeOf) {
  if (!installed("dsktrans")) GTEST_SKIP() << "dsktrans (libdsk-utils) is not installed";
  testing::ScratchDir dir;
  struct Case {
    const char* layout;
    const char* libdskFormat;
  };
  for (const Case c : {Case{"1.44M", "ibm1440"}, Case{"720K", "ibm720"}}) {
    SCOPED_TRACE(c.layout);
    const auto raw = edskSample(*findLayoutByName(c.layout), 21);
    testing::writeFile(dir / "a.img", raw);
    std::filesystem::remove(dir / "a.dsk");
    ASSERT_EQ(run("dsktrans -itype raw -otype edsk -format " + std::string(c.libdskFormat) + " " +
                  (dir / "a.img").string() + " " + (dir / "a.dsk").string() + " </dev/null"),
              0);
    const auto file = testing::readFile(dir / "a.dsk");
    bool note = false, gaps = false;
    const auto longWay = edskToRawTheLongWay(file, &note);
    ASSERT_TRUE(longWay.has_value());
    EXPECT_TRUE(*longWay == raw);
    const auto direct = edskToRawDirectly(file, &gaps);
    ASSERT_TRUE(direct.has_value());
    EXPECT_TRUE(*direct == raw);
    EXPECT_EQ(gaps, note);
    // And what we write of the raw image libdsk reads back as the same
    // sectors (told the geometry: the boot sector here is random).
    testing::writeFile(dir / "b.edsk", *rawToEdskDirectly(raw, {}));
    std::filesystem::remove(dir / "b.img");
    ASSERT_EQ(run("dsktrans -itype edsk -otype raw -format " + std::string(c.libdskFormat) + " " +
                  (dir / "b.edsk").string() + " " + (dir / "b.img").string() + " </dev/null"),
              0);
    EXPECT_TRUE(testing::readFile(dir / "b.img") == raw);
  }
}

}  // namespace
}  // namespace quorvik::media
