// Teledisk images: files written by libdsk, files built here after the
// format description (every sector flag and data encoding, a comment, the
// "td" compression), bad files, and agreement with floptool (MAME).
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "Td0Builder.h"
#include "fixtures_hfe_imd_td0.h"
#include "media/formats/Lzhuf.h"
#include "media/formats/RawImage.h"
#include "media/formats/Td0Image.h"

namespace quorvik::media {
namespace {

using namespace testing;

const Td0Image kTd0;

Diskette load(std::span<const uint8_t> bytes, ImageExtras* extras = nullptr) {
  ImageExtras e;
  Diskette d = kTd0.load(bytes, e);
  if (extras) *extras = e;
  return d;
}

TEST(Td0Image, ReadsEveryDataEncodingPlainAndCompressed) {
  const std::string comment("Teledisk test\0second line", 25);
  const Built b = build360(comment);
  ImageExtras extras;
  const Diskette plain = load(b.file.plain(), &extras);
  EXPECT_EQ(std::string(extras.header.begin(), extras.header.end()), comment);
  ImageExtras none;
  EXPECT_TRUE(sameSectors(plain, RawImage().load(b.raw, none)));
  EXPECT_EQ(RawImage().save(plain, {}), b.raw);

  const std::vector<uint8_t> packed = b.file.compressed();
  EXPECT_LT(packed.size(), b.file.plain().size());
  EXPECT_TRUE(sameSectors(load(packed), plain));
}

TEST(Td0Image, ReadsSectorFlagsFmAndOddIds) {
  Td0File f(0x82, 1, "");  // 500 kbit/s FM: the 8-inch single-density diskette
  f.track(6, 0, 0);
  const auto a = randomBytes(128, 1);
  f.sector({0, 0, 1, 0}, 0x00, rawBlock(a));
  f.sector({0, 0, 1, 0}, 0x01, rawBlock(a));             // a duplicate
  f.sector({0, 0, 2, 0}, 0x02, rawBlock(a));             // data CRC error
  f.sector({0, 0, 3, 0}, 0x04, {1, 64, 0, 0xE5, 0xE5});  // deleted
  f.sector({0, 0, 4, 0}, 0x10);                          // not stored: zeros
  f.sector({0x2A, 1, 5, 0}, 0x20);                       // an ID alone, C and H not its own
  f.end();
  const Diskette d = load(f.plain());
  const auto v = viewOf(d);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].modulation, Modulation::FM);
  EXPECT_EQ(v[0].rate, 500);
  EXPECT_EQ(v[0].rpm, 360);
  ASSERT_EQ(v[0].sectors.size(), 6u);
  const auto& s = v[0].sectors;
  EXPECT_EQ(s[0].data, a);
  EXPECT_EQ(s[1].r, 1);
  EXPECT_EQ(s[1].data, a);
  EXPECT_FALSE(s[2].dataOk);
  EXPECT_TRUE(s[0].dataOk && s[1].dataOk && s[3].dataOk && s[4].dataOk);
  EXPECT_TRUE(s[3].deleted);
  EXPECT_EQ(s[3].data, std::vector<uint8_t>(128, 0xE5));
  EXPECT_EQ(s[4].data, std::vector<uint8_t>(128, 0));
  EXPECT_FALSE(s[5].found);
  EXPECT_EQ(s[5].c, 0x2A);
  EXPECT_EQ(s[5].h, 1);
}

TEST(Td0Image, IsReadOnly) {
  EXPECT_FALSE(kTd0.canSave());
  const Diskette d = standardDiskette("360K", 1);
  EXPECT_FALSE(kTd0.canHold(d).ok);
  EXPECT_THROW(kTd0.save(d, {}), FormatError);
}

TEST(Td0Image, BadFilesGiveAnErrorThatSaysWhat) {
  Td0File small(0x02, 1, "note");
  small.track(1, 0, 0);
  small.sector({0, 0, 1, 2}, 0, rawBlock(randomBytes(512, 2)));
  small.end();
  const std::vector<uint8_t> good = small.plain();
  ASSERT_NO_THROW(load(good));
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    const char* problem;
  };
  auto fixCrc = [](std::vector<uint8_t>& f) {
    const uint16_t c = Td0Image::crc(std::span<const uint8_t>(f).first(10));
    f[10] = uint8_t(c), f[11] = uint8_t(c >> 8);
  };
  const std::vector<Case> cases = {
      {"signature", [](auto& f) { f[0] = 'X'; }, "does not start with"},
      {"header CRC", [](auto& f) { f[5] ^= 1; }, "header CRC"},
      {"old compression", [&](auto& f) { f[0] = 't', f[1] = 'd', f[4] = 0x10, fixCrc(f); },
       "before 2.0"},
      {"comment CRC", [](auto& f) { f[12 + 10] ^= 1; }, "comment CRC"},
      {"track CRC", [](auto& f) { f[12 + 14 + 3] ^= 1; }, "CRC that does not match"},
      {"encoding", [](auto& f) { f[12 + 14 + 4 + 6 + 2] = 7; }, "data encoding 7"},
      {"no end mark", [](auto& f) { f.pop_back(); }, "end-of-image"},
      {"cut", [](auto& f) { f.resize(f.size() - 100); }, "cut short"},
      {"short", [](auto& f) { f.resize(8); }, "shorter than the 12-byte header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> f = good;
    c.spoil(f);
    expectRefused([](const auto& b) { return load(b); }, f, c.problem);
  }
  // Compressed data that expand past any diskette are refused, not followed
  // (a header without a comment, so that the expansion is all there is to read).
  std::vector<uint8_t> bomb(good.begin(), good.begin() + 12);
  bomb[0] = 't', bomb[1] = 'd', bomb[7] = 0;
  fixCrc(bomb);
  const std::vector<uint8_t> zeros = compressedZeros(size_t(17) << 20);
  bomb.insert(bomb.end(), zeros.begin(), zeros.end());
  try {
    load(bomb);
    ADD_FAILURE() << "loaded";
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("expand to more than any diskette holds"),
              std::string::npos)
        << e.what();
  }
}

// ---- other tools ----

TEST(Td0Image, ReadsLibdskImagesAsFloptoolDoes) {
  const auto dsktrans = findTool("dsktrans");
  if (dsktrans.empty()) GTEST_SKIP() << "dsktrans (libdsk-utils) is not installed";
  const auto floptool = findTool("floptool");
  ScratchDir dir;
  struct Case {
    const char* layout;
    const char* libdskFormat;
  };
  for (const Case c : {Case{"360K", "ibm360"}, Case{"1.44M", "ibm1440"}}) {
    SCOPED_TRACE(c.layout);
    const std::vector<uint8_t> raw = rawOf(c.layout, 71);
    writeFile(dir / "a.img", raw);
    std::filesystem::remove(dir / "a.td0");
    auto r = run(quoted(dsktrans) + " -itype raw -format " + c.libdskFormat + " -otype tele " +
                 quoted(dir / "a.img") + " " + quoted(dir / "a.td0") + " >/dev/null");
    ASSERT_EQ(r.status, 0);
    const Diskette d = load(readFile(dir / "a.td0"));
    EXPECT_EQ(RawImage().save(d, {}), raw);
    if (floptool.empty()) continue;
    EXPECT_TRUE(floptoolToRaw(floptool, "td0", dir / "a.td0") == raw);
  }
}

TEST(Td0Image, FloptoolReadsOurHandMadeFilesAsWeDo) {
  const auto floptool = findTool("floptool");
  if (floptool.empty()) GTEST_SKIP() << "floptool (mame-tools) is not installed";
  ScratchDir dir;
  const Built b = build360("made by hand");
  // Only the plain form: floptool does not finish on our "td" files (see the
  // compressed round trip above, which checks them against our own coder).
  writeFile(dir / "a.td0", b.file.plain());
  EXPECT_TRUE(floptoolToRaw(floptool, "td0", dir / "a.td0") == b.raw);
  EXPECT_EQ(RawImage().save(load(readFile(dir / "a.td0")), {}), b.raw);
}

}  // namespace
}  // namespace quorvik::media
