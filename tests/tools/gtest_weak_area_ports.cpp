// A weak area seen through the port console: every read of the sector ends
// with a data CRC error and gives other bytes where the area lies, and a run
// of the same script on a fresh machine reads the same bytes again.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "machine/ScratchDir.h"
#include "media/formats/MfiImage.h"
#include "media/layouts/StandardLayout.h"
#include "media/TrackScan.h"

namespace quorvik::machine::test {
namespace {

// Reads C0 H0 R3 twice, to 0x10000 and 0x10200, printing both results and
// bytes 192..255 of each copy.
std::string twoReadsScript() {
  std::string s =
      "out 0x3f2 0x00\nout 0x3f2 0x1c\nwaitirq\nout 0x3f5 8\nin 0x3f5\nin 0x3f5\nout 0x3f7 0\n";
  for (const char* page : {"0x00", "0x02"}) {
    s += std::string("out 0x0a 6\nout 0x0c 0\nout 0x0b 0x46\nout 0x04 0\nout 0x04 ") + page +
         "\nout 0x81 1\nout 0x05 0xff\nout 0x05 1\nout 0x0a 2\n"
         "out 0x3f5 0x46\nout 0x3f5 0\nout 0x3f5 0\nout 0x3f5 0\nout 0x3f5 3\nout 0x3f5 2\n"
         "out 0x3f5 18\nout 0x3f5 0x1b\nout 0x3f5 0xff\nwaitirq\n";
    for (int i = 0; i < 7; ++i) s += "in 0x3f5\n";
  }
  s += "peek 0x100c0 64\npeek 0x102c0 64\n";
  return s;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(WeakAreaPorts, EachReadFailsItsCrcWithOtherDataAndRunsRepeat) {
  const char* bin = std::getenv("QUORVIK_BINARY_DIR");
  if (!bin) GTEST_SKIP() << "QUORVIK_BINARY_DIR not set (run through ctest)";
  const std::filesystem::path tool = std::filesystem::path(bin) / "tools" / "quorvik-ports";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "quorvik-ports not built";

  ScratchDir dir;
  const media::StandardLayout* l = media::findLayoutByName("1.44M");
  std::vector<uint8_t> image(l->imageBytes, 0x5A);
  media::Diskette d = l->buildDiskette(image);
  media::Track& t = d.at(0, 0);
  t.touch();
  for (const media::IdField& id : media::scanTrack(t))
    if (id.r == 3)
      for (uint32_t i = id.data.dataPos + 200; i < id.data.dataPos + 232; ++i)
        t.flags[i] |= media::kWeak;
  writeFile(dir / "weak.mfi", media::MfiImage().save(d, {}));

  writeText(dir / "script.txt", twoReadsScript());
  auto run = [&] {
    const std::string cmd = quoted(tool) + " --drive-a " + quoted(dir / "weak.mfi") + " < " +
                            quoted(dir / "script.txt") + " > " + quoted(dir / "out") + " 2>&1";
    const int rc = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << readText(dir / "out");
    return readText(dir / "out");
  };
  const std::string first = run();
  const std::vector<std::string> out = lines(first);
  // irq, two sense bytes, then per read an irq and seven result bytes, then the peeks.
  ASSERT_EQ(out.size(), 3u + 2 * 8 + 8) << first;
  for (size_t r : {3u, 11u}) {
    EXPECT_EQ(out[r], "irq");
    EXPECT_EQ(out[r + 1], "40") << "ST0: abnormal end";
    EXPECT_EQ(out[r + 2], "20") << "ST1: DE";
    EXPECT_EQ(out[r + 3], "20") << "ST2: DD";
  }
  // Bytes 192..199 and 232..255 are the sector's own; 200..231 differ between the reads.
  const std::vector<std::string> a(out.begin() + 19, out.begin() + 23),
      b(out.begin() + 23, out.end());
  EXPECT_EQ(a[0].substr(0, 24), "5a 5a 5a 5a 5a 5a 5a 5a ");
  EXPECT_EQ(a[2].substr(24), "5a 5a 5a 5a 5a 5a 5a 5a");
  EXPECT_EQ(a[3], b[3]);
  EXPECT_NE(a[1], b[1]);
  EXPECT_NE(a[0].substr(24), b[0].substr(24));
  // A fresh machine with the same seed reads the same noise.
  EXPECT_EQ(run(), first);
}

}  // namespace
}  // namespace quorvik::machine::test
