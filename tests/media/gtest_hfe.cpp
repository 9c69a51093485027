// HFE images: our own round trips (version 1 and 3), cells kept bit for bit,
// version 3 opcodes in a file built by hand, bad files, and agreement with
// floptool (MAME).
#include <gtest/gtest.h>

#include <string>

#include "fixtures_hfe_imd_td0.h"
#include "media/BitCells.h"
#include "media/formats/HfeImage.h"
#include "media/formats/RawImage.h"

namespace quorvik::media {
namespace {

using namespace testing;

const HfeImage kHfe;

std::string where(int c, int h) {
  return "cylinder " + std::to_string(c) + " head " + std::to_string(h);
}

Diskette load(std::span<const uint8_t> bytes) {
  ImageExtras extras;
  return kHfe.load(bytes, extras);
}

uint8_t reverse8(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i) r = uint8_t(r | (((b >> i) & 1) << (7 - i)));
  return r;
}

// An HFE file built by hand: header, track list at block 1, one block per
// 256 bytes of a side. Sides are given most significant cell first.
std::vector<uint8_t> handMade(const char* signature, uint16_t rate, uint8_t encoding,
                              const std::vector<std::array<std::vector<uint8_t>, 2>>& cylinders,
                              uint8_t sides = 2) {
  const bool v3 = std::string_view(signature) == "HXCHFEV3";
  std::vector<uint8_t> f(1024, 0xFF);
  std::copy_n(signature, 8, f.begin());
  f[8] = 0;
  f[9] = uint8_t(cylinders.size());
  f[10] = sides;
  f[11] = encoding;
  f[12] = uint8_t(rate), f[13] = uint8_t(rate >> 8);
  f[14] = 0x2C, f[15] = 0x01;  // 300 RPM
  f[16] = 0;
  f[18] = 1, f[19] = 0;
  for (size_t c = 0; c < cylinders.size(); ++c) {
    const size_t length = std::max(cylinders[c][0].size(), cylinders[c][1].size());
    const size_t block = f.size() / 512;
    f[512 + 4 * c] = uint8_t(block), f[513 + 4 * c] = uint8_t(block >> 8);
    f[514 + 4 * c] = uint8_t(2 * length), f[515 + 4 * c] = uint8_t((2 * length) >> 8);
    const size_t base = f.size();
    f.resize(base + (length + 255) / 256 * 512, 0);
    for (int h = 0; h < 2; ++h)
      for (size_t k = 0; k < length; ++k) {
        // The shorter side is padded as HxC pads it: NOP in version 3.
        const uint8_t b = k < cylinders[c][h].size() ? cylinders[c][h][k] : v3 ? 0xF0 : 0x00;
        f[base + k / 256 * 512 + h * 256 + k % 256] = reverse8(b);
      }
  }
  return f;
}

TEST(HfeImage, RoundTripsEveryFixtureKeepingItsCells) {
  for (const Fixture& f : sectorFixtures()) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(kHfe.canHold(f.diskette)) << kHfe.canHold(f.diskette).reason;
    const std::vector<uint8_t> file = kHfe.save(f.diskette, {});
    const bool mixedRates = f.name == "250 kbit/s track among 500";
    EXPECT_EQ(std::string(file.begin(), file.begin() + 8), mixedRates ? "HXCHFEV3" : "HXCPICFE");
    const Diskette d = load(file);
    EXPECT_TRUE(sameSectors(f.diskette, d));
    // The tracks come back with their bytes unchanged and their cells kept.
    for (int c = 0; c < f.diskette.cylinders(); ++c)
      for (int h = 0; h < f.diskette.heads(); ++h) {
        const Track& a = *f.diskette.find(c, h);
        const Track& b = *d.find(c, h);
        ASSERT_EQ(a.bytes, b.bytes) << where(c, h);
        ASSERT_EQ(a.flags, b.flags);
        ASSERT_TRUE(b.cells.has_value());
        EXPECT_EQ(b.cells->bits, encodeCells(a).bits);
      }
    EXPECT_EQ(kHfe.save(d, {}), file);
    // Version 3 carries the same.
    const Diskette v3 = load(kHfe.saveVersion3(f.diskette));
    EXPECT_TRUE(sameSectors(f.diskette, v3));
  }
}

TEST(HfeImage, GivesBackForeignCellsBitForBit) {
  // Cells as a flux reader delivers them: out of byte step with the index
  // and not a whole number of bytes long.
  Diskette src = standardDiskette("720K", 21);
  Track::Cells odd = encodeCells(*src.find(0, 0));
  Track::Cells shifted;
  shifted.count = odd.count - 5;
  shifted.bits.assign((shifted.count + 7) / 8, 0);
  for (uint32_t i = 0; i < shifted.count; ++i)
    if (cellAt(odd, (i + 3) % odd.count)) shifted.bits[i / 8] |= uint8_t(0x80 >> (i % 8));
  const DecodedBytes dec = decodeCells(Modulation::MFM, shifted);
  Track& t = src.at(0, 0);
  t.bytes = dec.bytes;
  t.flags = dec.flags;
  t.cells = shifted;

  EXPECT_TRUE(HfeImage::needsVersion3(src));
  const std::vector<uint8_t> file = kHfe.save(src, {});
  const Diskette d = load(file);
  ASSERT_TRUE(d.find(0, 0)->cells);
  EXPECT_EQ(d.find(0, 0)->cells->count, shifted.count);
  EXPECT_EQ(d.find(0, 0)->cells->bits, shifted.bits);
  EXPECT_TRUE(sameSectors(src, d));
  EXPECT_EQ(kHfe.save(d, {}), file);

  // Once written to, a track is saved from its bytes again.
  Diskette changed = d;
  changed.at(0, 0) = standardDiskette("720K", 22).at(0, 0);
  EXPECT_FALSE(HfeImage::needsVersion3(changed));
}

TEST(HfeImage, ReadsVersion3Opcodes) {
  // One MFM revolution of a 360K track, then edited with opcodes.
  const Diskette src = standardDiskette("360K", 23);
  const Track::Cells cells = encodeCells(*src.find(0, 0));
  std::vector<uint8_t> side(cells.bits.begin(), cells.bits.end());
  const size_t cut = 1000;  // the index lies 1000 bytes into the stream
  std::vector<uint8_t> s0;
  s0.insert(s0.end(), side.begin() + cut, side.end());
  s0.push_back(0xF1);  // SETINDEX
  s0.push_back(0xF0);  // NOP
  s0.insert(s0.end(), side.begin(), side.begin() + cut);
  // Side 1: the bit rate set to 300 kbit/s (divisor 60), a weak zone in the
  // first gap, and a byte given through SKIPBITS.
  const Diskette dd = standardDiskette("360K", 24);
  Track::Cells c1 = encodeCells(*dd.find(0, 1));
  std::vector<uint8_t> s1{0xF2, 60};
  s1.insert(s1.end(), c1.bits.begin(), c1.bits.begin() + 40);
  s1.insert(s1.end(), {0xF4, 0xF4, 0xF4, 0xF4});  // two bytes of weak cells
  s1.insert(s1.end(), {0xF3, 3, uint8_t(c1.bits[44] & 0x1F)});
  s1.insert(s1.end(), {0xF3, 0, 0x4E});  // a skip of nothing: the whole byte
  s1.insert(s1.end(), c1.bits.begin() + 46, c1.bits.end());

  const Diskette d = load(handMade("HXCHFEV3", 250, 0, {{s0, s1}}));
  const Track& t0 = *d.find(0, 0);
  EXPECT_EQ(t0.rateKbps, 250);
  EXPECT_EQ(t0.size(), src.find(0, 0)->size());
  EXPECT_TRUE(t0.bytes == src.find(0, 0)->bytes);  // turned back to the index
  EXPECT_TRUE(t0.flags == src.find(0, 0)->flags);
  const Track& t1 = *d.find(0, 1);
  EXPECT_EQ(t1.rateKbps, 300);
  EXPECT_EQ(t1.rpm, 360);  // 100,000 cells at 300 kbit/s: one turn at 360 RPM
  ASSERT_TRUE(t1.cells);
  EXPECT_EQ(t1.cells->count, c1.count - 3);
  // The weak bytes read as cells without flux in a weak range, the rest as written.
  for (uint32_t i = 320; i < 352; ++i) EXPECT_FALSE(cellAt(*t1.cells, i)) << i;
  EXPECT_TRUE(std::count(t1.flags.begin(), t1.flags.end(), kWeak) >= 1);
  EXPECT_EQ(t1.cells->weak, (std::vector<CellRange>{{320, 352}}));
  auto sectors = viewOf(d);
  ASSERT_EQ(sectors.size(), 2u);
  EXPECT_EQ(sectors[1].sectors, viewOf(dd)[1].sectors);

  // Saved again, the weak zone goes back as weak cells.
  const std::vector<uint8_t> again = kHfe.save(d, {});
  const Diskette back = load(again);
  EXPECT_EQ(back.find(0, 1)->flags, t1.flags);
  EXPECT_EQ(back.find(0, 1)->cells->bits, t1.cells->bits);
}

TEST(HfeImage, ReadsFmAndATrackZeroInAnotherEncoding) {
  // An FM diskette whose track 0 side 0 is MFM, flagged with the alternate
  // track 0 encoding of the header.
  Diskette src(3, 1);
  for (int c = 0; c < 3; ++c) {
    std::vector<SectorId> ids;
    for (uint8_t r = 1; r <= 26; ++r) ids.push_back({uint8_t(c), 0, r, 0});
    src.at(c, 0) = formatTrack(500, Modulation::FM, 360, ids, 0, 0x1B, 30 + c);
  }
  Diskette mixed = src;
  mixed.at(0, 0) =
      formatTrack(500, Modulation::MFM, 360, {{0, 0, 1, 3}, {0, 0, 2, 3}}, 3, 0x54, 33);
  for (const Diskette* d : {&src, &mixed}) {
    const std::vector<uint8_t> file = kHfe.save(*d, {});
    EXPECT_EQ(file[11], 0x02);                 // ISO FM
    EXPECT_EQ(file[12] | file[13] << 8, 250);  // two cells a bit: 250
    EXPECT_TRUE(sameSectors(*d, load(file)));
  }
  const std::vector<uint8_t> file = kHfe.save(mixed, {});
  EXPECT_EQ(file[22], 0x00);
  EXPECT_EQ(file[23], 0x00);  // track 0 side 0: ISO MFM
}

// canHold says no, naming the reason, and save refuses too.
void expectCannotHold(const Diskette& d, const std::string& reason) {
  const CanHold h = kHfe.canHold(d);
  EXPECT_FALSE(h.ok);
  EXPECT_NE(h.reason.find(reason), std::string::npos) << h.reason;
  EXPECT_THROW(kHfe.save(d, {}), FormatError);
}

TEST(HfeImage, RefusesWhatItCannotHold) {
  expectCannotHold(standardDiskette("2.88M", 40),
                   "cylinder 0 head 0: 400000 cells, longer than an HFE track can be");
  // Every track at 2250 kbit/s through an opcode (divisor 8): version 3
  // plays it, but the header, which must give the rate most tracks use,
  // cannot say more than 1000.
  const std::vector<uint8_t> faster{0xF2, 8, 0x92, 0x49, 0x24, 0x92};
  expectCannotHold(load(handMade("HXCHFEV3", 250, 0, {{faster, {}}}, 1)),
                   "recorded at 2250 kbit/s in HFE's terms; an HFE header gives 1000 at most");
  // Version 3 (two rates) with cell bytes that read as opcodes: each takes
  // three bytes, and the side no longer fits.
  Diskette d = standardDiskette("720K", 41);
  Track::Cells cells;
  cells.count = 99'996;
  cells.bits.assign(12'500, 0xF1);
  d.at(1, 0).cells = cells;
  d.at(2, 0) = standardDiskette("1.44M", 42).at(2, 0);
  ASSERT_TRUE(HfeImage::needsVersion3(d));
  expectCannotHold(d, "cylinder 1 head 0: 99996 cells, as version 3 opcodes longer");
}

TEST(HfeImage, SavesABlankCylinderWhoseRevolutionOutgrowsATrack) {
  // A short track at 1000 kbit/s (a bit rate opcode with the divisor 18),
  // then a cylinder with nothing on it, which is written as one revolution
  // without flux: at that rate more than an HFE track holds.
  const std::vector<uint8_t> fast{0xF2, 18, 0x92, 0x49, 0x24, 0x92};
  const Diskette d = load(handMade("HXCHFEV3", 250, 0, {{fast, {}}, {}}, 1));
  ASSERT_EQ(d.find(0, 0)->rateKbps, 1000);
  ASSERT_TRUE(kHfe.canHold(d)) << kHfe.canHold(d).reason;
  const std::vector<uint8_t> file = kHfe.save(d, {});
  EXPECT_FALSE(load(file).find(1, 0)->formatted());
  EXPECT_EQ(kHfe.save(load(file), {}), file);
}

TEST(HfeImage, BadFilesGiveAnErrorThatSaysWhat) {
  const Diskette src = standardDiskette("360K", 50);
  const std::vector<uint8_t> good = kHfe.save(src, {});
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"signature", [](auto& f) { f[0] = 'X'; }, "does not start with"},
      {"short header", [](auto& f) { f.resize(100); }, "shorter than its 512-byte header"},
      {"no tracks", [](auto& f) { f[9] = 0; }, "no tracks"},
      {"three sides", [](auto& f) { f[10] = 3; }, "3 sides"},
      {"revision", [](auto& f) { f[8] = 1; }, "revision 1"},
      {"bit rate", [](auto& f) { f[12] = 0, f[13] = 0; }, "bit rate of 0"},
      {"track list", [](auto& f) { f[18] = 0xFF, f[19] = 0x7F; }, "track list"},
      {"track past the end", [](auto& f) { f[512 + 4 * 39 + 1] = 0x40; },
       "runs past the end of the file"},
      {"truncated", [](auto& f) { f.erase(f.end() - 1000, f.end()); }, "cylinder 39 head 0"},
      {"v3 divisor 0",
       [](auto& f) {
         std::copy_n("HXCHFEV3", 8, f.begin());
         const size_t at = size_t(f[512] | f[513] << 8) * 512;
         f[at] = reverse8(0xF2), f[at + 1] = 0;
       },
       "divisor 0"},
      {"v3 opcode cut off",
       [](auto& f) {
         std::copy_n("HXCHFEV3", 8, f.begin());
         const size_t at = size_t(f[512] | f[513] << 8) * 512;
         const size_t len = size_t(f[514] | f[515] << 8) / 2;
         const size_t last = at + (len - 1) / 256 * 512 + (len - 1) % 256;
         f[last] = reverse8(0xF3);
       },
       "cut off by the end of the track"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> f = good;
    c.spoil(f);
    expectRefused(load, f, c.problem);
  }
}

// ---- floptool ----

TEST(HfeImage, FloptoolReadsOurFilesAsTheirSource) {
  const auto floptool = findTool("floptool");
  if (floptool.empty()) GTEST_SKIP() << "floptool (mame-tools) is not installed";
  ScratchDir dir;
  // floptool refuses 40-cylinder HFE files (360K), whatever the step flag,
  // and takes minutes to place a 1.2M one.
  for (const char* layout : {"1.44M", "720K"})
    for (bool v3 : {false, true}) {
      SCOPED_TRACE(std::string(layout) + (v3 ? " version 3" : " version 1"));
      const std::vector<uint8_t> raw = rawOf(layout, 61);
      ImageExtras none;
      const Diskette d = RawImage().load(raw, none);
      writeFile(dir / "a.hfe", v3 ? kHfe.saveVersion3(d) : kHfe.save(d, {}));
      EXPECT_TRUE(floptoolToRaw(floptool, "hfe", dir / "a.hfe") == raw);
    }
}

}  // namespace
}  // namespace quorvik::media
