// quorvik-image run as a user would: DOS diskettes that mtools and fsck
// accept, conversions there and back, what a target format cannot hold, and
// its usage errors.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/Shell.h"
#include "media/ImageFile.h"
#include "media/ImageTestSupport.h"
#include "media/layouts/StandardLayout.h"
#include "media/TrackBuilder.h"
#include "media/TrackScan.h"

using namespace quorvik::media;
using namespace quorvik::media::testing;
namespace fs = std::filesystem;

namespace {

// The tool, run as a user would.
using quorvik::testsupport::imageTool;

int run(const std::string& command) {
  int s = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

bool have(const char* program) { return run(std::string("command -v ") + program) == 0; }

TEST(QuorvikImage, CreateDosIsAcceptedByMtoolsAndFsck) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  if (!have("mdir") || !have("fsck.fat")) GTEST_SKIP() << "mtools or dosfstools missing";
  ScratchDir dir;
  for (const auto& l : standardLayouts()) {
    SCOPED_TRACE(std::string(l.name));
    const auto img = dir / (std::string(l.name) + ".img");
    ASSERT_EQ(run(imageTool().string() + " create " + img.string() + " --geometry " +
                  std::string(l.name) + " --dos LBL"),
              0);
    EXPECT_EQ(fs::file_size(img), l.imageBytes);
    EXPECT_EQ(run("MTOOLS_SKIP_CHECK=1 mdir -i " + img.string() + " ::"), 0);
    EXPECT_EQ(run("fsck.fat -n " + img.string()), 0);
  }
  // The label is what mtools reports.
  const auto img = dir / "label.img";
  ASSERT_EQ(run(imageTool().string() + " create " + img.string() + " --geometry 720K --dos Work"), 0);
  EXPECT_EQ(run("mlabel -i " + img.string() + " -s :: | grep -q WORK"), 0);
}

TEST(QuorvikImage, ConvertRefusesWhatTheTargetCannotHoldAndUsageErrors) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  ScratchDir dir;
  const std::string q = imageTool().string();
  const auto img = dir / "a.img", mfi = dir / "a.mfi", back = dir / "back.img";
  ASSERT_EQ(run(q + " create " + img.string() + " --geometry 1.2M"), 0);
  EXPECT_EQ(run(q + " create " + img.string() + " --geometry 1.2M"), 1)
      << "overwrote an existing file";
  ASSERT_EQ(run(q + " convert " + img.string() + " " + mfi.string()), 0);
  ASSERT_EQ(run(q + " convert " + mfi.string() + " " + back.string()), 0);
  EXPECT_EQ(readFile(back), readFile(img));
  EXPECT_EQ(run(q + " info " + mfi.string()), 0);

  // An MFI holding a deleted sector cannot become a raw image.
  LoadedImage loaded = openImage(mfi);
  Track& t = loaded.diskette.at(3, 0);
  t.bytes[scanTrack(t)[2].data.markPos] = 0xF8;
  t.touch();
  const auto odd = dir / "odd.mfi", out = dir / "odd.img";
  writeFile(odd, loaded.format->save(loaded.diskette, {}));
  const auto err = dir / "err.txt";
  EXPECT_EQ(
      std::system(
          (q + " convert " + odd.string() + " " + out.string() + " 2>" + err.string()).c_str()) >>
          8,
      1);
  EXPECT_FALSE(fs::exists(out));
  const auto msg = readFile(err);
  EXPECT_NE(std::string(msg.begin(), msg.end())
                .find("cylinder 3 head 0: sector 3 has a deleted data mark"),
            std::string::npos);
  EXPECT_EQ(std::system((q + " info " + odd.string() + " >" + err.string()).c_str()), 0);
  const auto infoText = readFile(err);
  EXPECT_NE(std::string(infoText.begin(), infoText.end()).find("R=03 deleted data mark"),
            std::string::npos);

  EXPECT_EQ(run(q), 2);
  EXPECT_EQ(run(q + " frobnicate"), 2);
  EXPECT_EQ(run(q + " create x.img --geometry 1.3M"), 2);
  EXPECT_EQ(run(q + " convert " + img.string()), 2);
  EXPECT_EQ(run(q + " info " + (dir / "missing.img").string()), 1);
  for (const char* c : {"info", "create", "convert"})
    EXPECT_EQ(run(q + " " + c + " --help"), 0) << c;
}

// A diskette formatted with other gaps than ours (another machine's format
// program, or a sector image whose file gives its own gap 3) still converts
// to a raw image: the sectors, with a note that the gaps are not kept.
TEST(QuorvikImage, ConvertToRawKeepsTheSectorsOfTracksWithOtherGaps) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  ScratchDir dir;
  const std::string q = imageTool().string();
  const StandardLayout& l = *findLayoutByName("1.44M");
  const std::vector<uint8_t> sectors = randomBytes(l.imageBytes, 11);
  Diskette d(l.cylinders, l.heads);
  for (int c = 0; c < l.cylinders; ++c)
    for (int h = 0; h < l.heads; ++h) {
      TrackFormat f = l.trackFormat(c, h);
      f.gap3 = 0x54;
      const auto track = sectors.begin() + long((size_t(c) * l.heads + h) * l.trackBytes());
      for (int r = 0; r < l.sectors; ++r)
        f.data.emplace_back(track + r * 512, track + (r + 1) * 512);
      d.at(c, h) = buildTrack(f);
    }
  const auto mfi = dir / "gap84.mfi", out = dir / "gap84.img", err = dir / "err.txt";
  writeFile(mfi, findFormatByName("MFI")->save(d, {}));
  EXPECT_EQ(std::system((q + " convert " + mfi.string() + " " + out.string() + " 2>" +
                         err.string())
                            .c_str()) >> 8,
            0);
  EXPECT_EQ(readFile(out), sectors);
  const auto note = readFile(err);
  EXPECT_NE(std::string(note.begin(), note.end()).find("gaps"), std::string::npos);

  // An Extended DSK written by libdsk, whose gap 3 is not ours either.
  if (!have("dsktrans")) GTEST_SKIP() << "libdsk-utils missing";
  const auto img = dir / "a.img", edsk = dir / "a.dsk", back = dir / "back.img";
  writeFile(img, sectors);
  ASSERT_EQ(run("dsktrans -itype raw -format ibm1440 -otype edsk " + img.string() + " " +
                edsk.string()),
            0);
  EXPECT_EQ(run(q + " convert " + edsk.string() + " " + back.string()), 0);
  EXPECT_EQ(readFile(back), sectors);
}

}  // namespace
