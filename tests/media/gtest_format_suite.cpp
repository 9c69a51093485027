// One behaviour suite for every image format. A new format adds one case to
// formatCases() at the bottom: its name, an extension, a diskette it can hold
// and (if any) one it cannot. A format we only read gives, instead, a file of
// its own that holds that diskette. A test that does not apply to a format is
// skipped with the reason its case gives; a format in the table without a
// case fails EveryRegisteredFormatHasACase.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "ImageTestSupport.h"
#include "KryoFluxBuilder.h"
#include "Td0Builder.h"
#include "fixtures_hfe_imd_td0.h"
#include "media/ImageFile.h"
#include "media/ImageFormat.h"
#include "media/TrackBuilder.h"

using namespace quorvik::media;
using namespace quorvik::media::testing;

namespace {

struct FormatCase {
  std::string name;
  std::string extension;
  std::function<Diskette()> holdable;
  std::function<std::optional<Diskette>()> unholdable;
  // Formats we only read: a file of theirs holding holdable()'s sectors.
  std::function<std::vector<uint8_t>()> readOnlyFile = {};
  // What the refusal of unholdable() names.
  std::string refusalNames = "cylinder 2 head 1";
  // For a format whose files are flux captures: why what was loaded from one
  // is never saved over it (the file layer's save, encode(), refuses and the
  // diskette goes to another format), though save() gives the same file.
  std::string notSavedOverItself = {};
  // For a format whose images are sets of several files, the name good file
  // has as the one member of a set (the other tests give it alone, as a
  // diskette of what that file holds; whole sets are tested with the flux
  // captures). Empty: the format keeps a diskette in one file.
  std::string setMemberName = {};
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// A standard diskette with one sector carrying a deleted data mark: what a
// sector image cannot keep.
Diskette withDeletedSector() {
  Diskette d = standardDiskette("720K", 11);
  Track& t = d.at(2, 1);
  auto ids = scanTrack(t);
  t.touch();
  t.bytes[ids[3].data.markPos] = 0xF8;
  return d;
}

// A diskette of one track, cylinder 0 head 0: what one KryoFlux stream holds.
Diskette oneTrack(const Track& t) {
  Diskette d(1, 1);
  d.at(0, 0) = t;
  return d;
}

class ImageFormatTest : public ::testing::TestWithParam<FormatCase> {
 protected:
  const ImageFormat& format() const {
    const ImageFormat* f = findFormatByName(GetParam().name);
    EXPECT_NE(f, nullptr) << GetParam().name;
    return *f;
  }
  bool loadOnly() const { return bool(GetParam().readOnlyFile); }
  // A file of the format holding holdable(): written by us, or given.
  std::vector<uint8_t> goodFile() const {
    return loadOnly() ? GetParam().readOnlyFile() : format().save(GetParam().holdable(), {});
  }
};

TEST_P(ImageFormatTest, LoadOnlyFormatsLoadTheirFilesAndRefuseToWrite) {
  if (!loadOnly()) GTEST_SKIP() << GetParam().name << " is written too (see SaveLoadRoundTrip)";
  const ImageFormat& f = format();
  EXPECT_FALSE(f.canSave());
  const std::vector<uint8_t> bytes = goodFile();
  EXPECT_GT(f.probe(bytes), 0);
  ImageExtras extras;
  Diskette back = f.load(bytes, extras);
  EXPECT_TRUE(sameSectors(GetParam().holdable(), back));
  CanHold hold = f.canHold(back);
  EXPECT_FALSE(hold.ok);
  EXPECT_FALSE(hold.reason.empty());
}

TEST_P(ImageFormatTest, SaveLoadRoundTrip) {
  if (loadOnly()) GTEST_SKIP() << GetParam().name << " is only read";
  const ImageFormat& f = format();
  ASSERT_TRUE(f.canSave());
  Diskette d = GetParam().holdable();
  CanHold hold = f.canHold(d);
  ASSERT_TRUE(hold.ok) << hold.reason;
  std::vector<uint8_t> bytes = f.save(d, {});
  EXPECT_GT(f.probe(bytes), 0);
  ImageExtras extras;
  Diskette back = f.load(bytes, extras);
  expectSameSurface(d, back);
  // Saving what was loaded gives the same file again.
  EXPECT_EQ(f.save(back, extras), bytes);
  // A capture is not saved over: the file layer's save refuses and says why.
  SaveMemo memo;
  const ImageFormat::Encoded again = f.encode(back, extras, memo);
  if (GetParam().notSavedOverItself.empty()) {
    ASSERT_TRUE(again.hold.ok) << again.hold.reason;
    EXPECT_EQ(again.bytes, bytes);
  } else {
    EXPECT_FALSE(again.hold.ok) << GetParam().notSavedOverItself;
    EXPECT_FALSE(again.hold.reason.empty());
    EXPECT_TRUE(again.bytes.empty());
  }
}

TEST_P(ImageFormatTest, RefusesWhatItCannotHoldAndSaysWhy) {
  auto d = GetParam().unholdable ? GetParam().unholdable() : std::nullopt;
  if (!d)
    GTEST_SKIP() << GetParam().name << (loadOnly() ? " is only read" : " holds every diskette");
  CanHold hold = format().canHold(*d);
  EXPECT_FALSE(hold.ok);
  EXPECT_NE(hold.reason.find(GetParam().refusalNames), std::string::npos) << hold.reason;
}

TEST_P(ImageFormatTest, TruncatedAndDamagedFilesFailCleanly) {
  const std::vector<uint8_t> good = goodFile();
  ScratchDir dir;
  const auto path = dir / ("damaged" + GetParam().extension);
  // Cut at a few places, and flip bytes in the first kilobyte (headers and
  // tables): either a diskette or an ImageError naming the file, nothing else.
  std::vector<std::vector<uint8_t>> variants;
  for (size_t cut : {size_t(1), size_t(17), size_t(40), good.size() / 3, good.size() - 1})
    variants.emplace_back(good.begin(), good.begin() + std::min(cut, good.size()));
  std::mt19937 g(5);
  for (int i = 0; i < 24; ++i) {
    auto v = good;
    for (int k = 0; k < 4; ++k) v[g() % std::min<size_t>(v.size(), 1024)] ^= uint8_t(1 + g() % 255);
    variants.push_back(std::move(v));
  }
  for (const auto& v : variants) {
    writeFile(path, v);
    try {
      openImage(path);
    } catch (const ImageError& e) {
      EXPECT_EQ(e.path(), path);
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  }
  // A truncated table or track names the format it was read as.
  writeFile(path, std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 3));
  try {
    openImage(path);
    EXPECT_EQ(GetParam().name, "raw") << "a third of the file loaded";
  } catch (const ImageError& e) {
    if (GetParam().name != "raw") {
      EXPECT_EQ(e.format(), GetParam().name) << e.what();
    }
  }
}

TEST_P(ImageFormatTest, ProbeAndExtension) {
  const ImageFormat& f = format();
  EXPECT_TRUE(f.matchesExtension("A:/disk" + GetParam().extension));
  std::string upper = GetParam().extension;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(f.matchesExtension("disk" + upper));
  EXPECT_EQ(f.probe(std::vector<uint8_t>(100, 'x')), 0);
  // The file layer picks the format from the content, whatever the name.
  ScratchDir dir;
  const auto path = dir / "misnamed.bin";
  writeFile(path, goodFile());
  EXPECT_EQ(openImage(path).format, &f);
}

TEST_P(ImageFormatTest, SetsOpenFromTheirFolderOrAMember) {
  const std::string& member = GetParam().setMemberName;
  if (member.empty()) GTEST_SKIP() << GetParam().name << " keeps a diskette in one file";
  ScratchDir dir;
  const auto folder = dir / "set";
  std::filesystem::create_directory(folder);
  writeFile(folder / member, goodFile());
  for (const auto& p : {folder, folder / member}) {
    SCOPED_TRACE(p.string());
    const LoadedImage img = openImage(p);
    EXPECT_EQ(img.format, &format());
    EXPECT_TRUE(sameSectors(GetParam().holdable(), img.diskette));
  }
}

// One case for every format in the table (EveryRegisteredFormatHasACase).
std::vector<FormatCase> formatCases() {
  return {FormatCase{"raw", ".img", [] { return standardDiskette("160K", 1); },
                     []() -> std::optional<Diskette> { return withDeletedSector(); }},
          FormatCase{"IMD", ".imd", [] { return standardDiskette("360K", 3); },
                     []() -> std::optional<Diskette> {
                       Diskette d = standardDiskette("360K", 4);
                       d.at(2, 1) = findLayoutByName("2.88M")->buildTrack(2, 1, {});
                       return d;
                     }},
          FormatCase{"HFE", ".hfe", [] { return standardDiskette("720K", 5); },
                     []() -> std::optional<Diskette> {
                       Diskette d = standardDiskette("720K", 6);
                       d.at(2, 1) = findLayoutByName("2.88M")->buildTrack(2, 1, {});
                       return d;
                     }},
          FormatCase{"MFI", ".mfi", [] { return standardDiskette("320K", 2); },
                     []() -> std::optional<Diskette> { return std::nullopt; }},
          FormatCase{"TD0",
                     ".td0",
                     [] { return findLayoutByName("360K")->buildDiskette(build360("").raw); },
                     {},
                     [] { return build360("suite").file.compressed(); }},
          FormatCase{"EDSK", ".edsk", [] { return standardDiskette("720K", 7); },
                     []() -> std::optional<Diskette> {
                       // 30 sectors: more than a track information block lists.
                       Diskette d = standardDiskette("720K", 8);
                       TrackFormat f;
                       f.rateKbps = 250;
                       for (uint8_t r = 1; r <= 30; ++r) f.ids.push_back({2, 1, r, 0});
                       f.n = 0;
                       f.gap3 = 8;
                       d.at(2, 1) = buildTrack(f);
                       return d;
                     }},
          FormatCase{"D88", ".d88", [] { return standardDiskette("360K", 9); },
                     []() -> std::optional<Diskette> {
                       Diskette d = standardDiskette("360K", 10);
                       d.at(2, 1) = findLayoutByName("2.88M")->buildTrack(2, 1, {});
                       return d;
                     }},
          FormatCase{"DMK", ".dmk", [] { return standardDiskette("720K", 11); },
                     []() -> std::optional<Diskette> {
                       Diskette d = standardDiskette("720K", 12);
                       d.at(2, 1) = findLayoutByName("1.44M")->buildTrack(2, 1, {});
                       return d;
                     }},
          FormatCase{.name = "SCP",
                     .extension = ".scp",
                     .holdable = [] { return standardDiskette("720K", 13); },
                     // SCP refuses a diskette's shape, never one track.
                     .unholdable = []() -> std::optional<Diskette> {
                       Diskette d = standardDiskette("720K", 15);
                       // A copy first: growing the grid moves every track.
                       const Track side1 = *d.find(2, 1);
                       d.at(2, 2) = side1;
                       return d;
                     },
                     .refusalNames = "two sides",
                     .notSavedOverItself = "its flux would be replaced by ideal flux"},
          FormatCase{
              .name = "KryoFlux",
              .extension = ".raw",
              .holdable = [] { return oneTrack(standardDiskette("720K", 14).at(0, 0)); },
              .unholdable = {},
              .readOnlyFile = [] { return kryoFluxStream(standardDiskette("720K", 14).at(0, 0)); },
              .setMemberName = "track00.0.raw"}};
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageFormatTest, ::testing::ValuesIn(formatCases()),
                         [](const auto& info) { return info.param.name; });

// A format added to the table without a case here would go untested.
TEST(FormatSuite, EveryRegisteredFormatHasACase) {
  const std::vector<FormatCase> cases = formatCases();
  auto hasCase = [&](std::string_view name) {
    return std::any_of(cases.begin(), cases.end(),
                       [&](const FormatCase& c) { return c.name == name; });
  };
  for (const ImageFormat* f : imageFormats())
    EXPECT_TRUE(hasCase(f->name())) << "the format " << f->name() << " has no case in the suite";
  for (const FormatCase& c : cases)
    EXPECT_NE(findFormatByName(c.name), nullptr) << "the case " << c.name << " names no format";
}

TEST(OpenImage, UnknownAndEmptyFilesNameTheFile) {
  ScratchDir dir;
  const auto text = dir / "notes.txt";
  writeFile(text, std::vector<uint8_t>(300, 'a'));
  try {
    openImage(text);
    FAIL();
  } catch (const ImageError& e) {
    EXPECT_NE(std::string(e.what()).find("notes.txt"), std::string::npos);
    EXPECT_NE(e.problem().find("known format"), std::string::npos) << e.what();
  }
  const auto empty = dir / "empty.img";
  writeFile(empty, {});
  EXPECT_THROW(openImage(empty), ImageError);
  // An .img of a size no layout has: the raw format says so.
  const auto odd = dir / "odd.img";
  writeFile(odd, std::vector<uint8_t>(1000000, 0));
  try {
    openImage(odd);
    FAIL();
  } catch (const ImageError& e) {
    EXPECT_EQ(e.format(), "raw");
    EXPECT_NE(e.problem().find("1000000"), std::string::npos) << e.what();
  }
  EXPECT_THROW(openImage(dir / "missing.img"), ImageError);
}

}  // namespace
