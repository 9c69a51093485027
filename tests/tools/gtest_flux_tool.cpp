// Flux captures through the tools: quorvik-image info tells what decoding
// found, convert turns a capture into a raw image (and SCP into SCP), and
// quorvik-ports reads a KryoFlux set put in drive A: by its folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/ScratchDir.h"
#include "common/Shell.h"

namespace fs = std::filesystem;
using quorvik::testsupport::quoted;
using quorvik::testsupport::readFile;
using quorvik::testsupport::ScratchDir;

namespace {

using Result = quorvik::testsupport::ShellResult;
Result shell(const std::string& cmd) { return quorvik::testsupport::runShell((cmd + " 2>&1")); }

class FluxTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto tree = quorvik::testsupport::buildTree();
    if (!tree) GTEST_SKIP() << quorvik::testsupport::kOutsideCtest;
    const fs::path src = tree->source, bin = tree->binary;
    if (std::system("xz --version >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "xz is not installed (Debian package xz-utils)";
    data = fs::path(src) / "tests" / "data" / "flux";
    image = quoted(fs::path(bin) / "tools" / "quorvik-image");
    ports = quoted(fs::path(bin) / "tools" / "quorvik-ports");
  }
  // An xz fixture unpacked into the scratch folder.
  fs::path unpack(const std::string& name) {
    const fs::path out = dir / name.substr(0, name.size() - 3);
    EXPECT_EQ(std::system(("xz -dc " + quoted(data / name) + " > " + quoted(out)).c_str()), 0);
    return out;
  }

  ScratchDir scratch{"quorvik-flux-tool"};
  fs::path dir = scratch.path();
  fs::path data;
  std::string image, ports;
};

TEST_F(FluxTool, InfoAndConvertOfAnScpCapture) {
  const fs::path scp = unpack("sample720.scp.xz");
  const fs::path raw = unpack("sample720.img.xz");
  const Result info = shell(image + " info " + quoted(scp));
  EXPECT_EQ(info.status, 0) << info.out;
  EXPECT_NE(info.out.find("SCP image, 80 cylinders, 2 heads"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("flux capture: up to 2 revolutions a track, sampled every 25.00 ns"),
            std::string::npos);
  EXPECT_NE(info.out.find(" 0.0  250 kbit/s MFM 300 RPM  9 sectors: 9 x 512\n"
                          "        flux: 300.0 RPM, 2 revolutions (1 decoded); sectors: 9 from "
                          "revolution 1\n"),
            std::string::npos)
      << info.out;

  // To raw: the sectors, with a note that the capture's gaps are not kept.
  const Result toRaw = shell(image + " convert " + quoted(scp) + " " + quoted(dir / "out.img"));
  EXPECT_EQ(toRaw.status, 0) << toRaw.out;
  EXPECT_NE(toRaw.out.find("gaps"), std::string::npos) << toRaw.out;
  EXPECT_EQ(readFile(dir / "out.img"), readFile(raw));

  // To SCP and back to raw.
  ASSERT_EQ(shell(image + " convert " + quoted(scp) + " " + quoted(dir / "ours.scp")).status, 0);
  const Result again =
      shell(image + " convert " + quoted(dir / "ours.scp") + " " + quoted(dir / "again.img"));
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(readFile(dir / "again.img"), readFile(raw));

  // The revolutions of an SCP written: --revs 1 to 5, for an SCP only.
  ASSERT_EQ(shell(image + " convert --revs 4 " + quoted(raw) + " " + quoted(dir / "four.scp")).status,
            0);
  const std::vector<uint8_t> four = readFile(dir / "four.scp");
  ASSERT_GT(four.size(), 6u);
  EXPECT_EQ(four[5], 4);
  const Result back =
      shell(image + " convert " + quoted(dir / "four.scp") + " " + quoted(dir / "four.img"));
  EXPECT_EQ(back.status, 0) << back.out;
  EXPECT_EQ(readFile(dir / "four.img"), readFile(raw));
  for (const std::string bad : {"--revs 6 ", "--revs 0 ", "--revs x ", "--revs 2 "}) {
    const fs::path to = dir / (bad == "--revs 2 " ? "two.img" : "bad.scp");
    const Result r = shell(image + " convert " + bad + quoted(raw) + " " + quoted(to));
    EXPECT_EQ(r.status, 2) << bad << r.out;
    EXPECT_FALSE(fs::exists(to)) << bad;
  }
}

TEST_F(FluxTool, KryoFluxSetInTheToolsAndInDriveA) {
  ASSERT_EQ(
      std::system(
          ("tar xJf " + quoted(data / "sample144-kf-c0-1.tar.xz") + " -C " + quoted(dir)).c_str()),
      0);
  const Result info = shell(image + " info " + quoted(dir / "kf"));
  EXPECT_EQ(info.status, 0) << info.out;
  EXPECT_NE(info.out.find("KryoFlux image, 2 cylinders, 2 heads"), std::string::npos) << info.out;
  // Into MFI (a set of two cylinders is no standard raw diskette).
  const Result mfi = shell(image + " convert " + quoted(dir / "kf" / "track01.1.raw") + " " +
                           quoted(dir / "kf.mfi"));
  EXPECT_EQ(mfi.status, 0) << mfi.out;
  EXPECT_TRUE(fs::exists(dir / "kf.mfi"));

  // READ ID on cylinder 0 of the set in drive A: no error, C0 H0 N2 and
  // whichever sector came first under the head.
  const std::string script =
      "out 0x3f2 0x00\nout 0x3f2 0x1c\nwaitirq\nout 0x3f5 8\nin 0x3f5\nin 0x3f5\nout 0x3f7 0\n"
      "out 0x3f5 0x4a\nout 0x3f5 0\nwaitirq\n"
      "in 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\n";
  std::FILE* f = std::fopen((dir / "s.txt").c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs(script.c_str(), f);
  std::fclose(f);
  const Result r =
      shell(ports + " --drive-a " + quoted(dir / "kf") + " < " + quoted(dir / "s.txt"));
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(r.out.size(), 35u) << r.out;
  EXPECT_EQ(r.out.substr(0, 29), "irq\nc0\n00\nirq\n00\n00\n00\n00\n00\n") << r.out;
  const int sector = std::stoi(r.out.substr(29, 2), nullptr, 16);
  EXPECT_TRUE(sector >= 1 && sector <= 18) << r.out;
  EXPECT_EQ(r.out.substr(32), "02\n");
}

}  // namespace
