// The sample diskettes the build makes and the package installs: each opens
// with every tool and shows what it is there to show.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/ScratchDir.h"
#include "common/Shell.h"

namespace fs = std::filesystem;
using quorvik::testsupport::quoted;
using quorvik::testsupport::runShell;

namespace {

class Samples : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto tree = quorvik::testsupport::buildTree();
    if (!tree) GTEST_SKIP() << quorvik::testsupport::kOutsideCtest;
    tool = fs::path(tree->binary) / "tools" / "quorvik-image";
    samples = fs::path(tree->binary) / "samples";
    if (!fs::exists(tool) || !fs::exists(samples)) GTEST_SKIP() << "tools or samples not built";
  }
  quorvik::testsupport::ShellResult image(const std::string& verb, const std::string& sample) {
    return runShell(quoted(tool) + " " + verb + " " + quoted(samples / sample) + " 2>&1");
  }
  fs::path tool, samples;
};

TEST_F(Samples, EachShowsWhatItIsThereFor) {
  struct Case {
    const char* file;
    int scanStatus;  // 3: damage found
    std::vector<const char*> scanSays, infoSays;
  } cases[] = {
      {"damaged.imd",
       3,
       {"1 data CRC error", "1 deleted"},
       {"IMD image", "R=07 data CRC error", "deleted data mark", "8 sectors: 8 x 512"}},
      {"weak.scp", 3, {"1 weak"}, {"SCP"}},
      {"protected.edsk",
       3,
       {"1 weak", "1 ID CRC error", "1 no data"},
       {"EDSK image", "R=C3 deleted data mark", "R=C4 no data field", "1 x 8192"}},
      {"pc98.d88", 0, {"pc98.2hd", "1232 sectors: 1232 good"}, {"D88 image, 77 cylinders, 2 heads", "500 kbit/s MFM 360 RPM  8 sectors: 8 x 1024"}},
      {"odd.mfi",
       0,
       {"3 ID naming another track"},
       {"1 x 128 + 1 x 256 + 1 x 1024 + 1 x 4096", "1 x 8192", "125 kbit/s FM (250 kbit/s setting)",
        "R=FF ID says C=4F H=01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto scan = image("scan", c.file);
    EXPECT_EQ(scan.status, c.scanStatus) << scan.out;
    for (const char* s : c.scanSays) EXPECT_NE(scan.out.find(s), std::string::npos) << s << "\n" << scan.out;
    const auto info = image("info", c.file);
    EXPECT_EQ(info.status, 0) << info.out;
    for (const char* s : c.infoSays) EXPECT_NE(info.out.find(s), std::string::npos) << s << "\n" << info.out;
  }
}

}  // namespace
