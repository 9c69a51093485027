// The flux statistics and pictures of quorvik-image as a script sees them:
// `scan --flux` in text and in JSON (against the fields docs/scan.md
// documents) on a flux capture another project's tools wrote, what a sector
// image says instead, and `map`, which draws the diskette map to a PNG file
// without any display.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "common/ScratchDir.h"
#include "common/Shell.h"

namespace fs = std::filesystem;

namespace {

using Result = quorvik::testsupport::ShellResult;
// Paths built by the tests go through this before they enter a command line, so a folder name with
// a space stays one argument.
std::string Q(const fs::path& p) { return quorvik::testsupport::quoted(p); }

// Each test gets its own scratch folder. Unpack puts a fixture there, Run works inside it, and
// CheckFields and the direct file reads pick up what the tool left behind.
class FluxViewTool : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so the tests can take
  // source and tool as set. The check on tree has to come before it is dereferenced.
  void SetUp() override {
    const auto tree = quorvik::testsupport::buildTree();
    if (!tree) GTEST_SKIP() << quorvik::testsupport::kOutsideCtest;
    source = tree->source;
    tool = tree->binary / "tools" / "quorvik-image";
    if (!fs::exists(tool)) GTEST_SKIP() << "quorvik-image not built";
    if (!quorvik::testsupport::haveCommand("xz"))
      GTEST_SKIP() << "xz is not installed (Debian package xz-utils)";
  }
  // The command starts with a cd into the scratch folder, so args can use bare names such as
  // s.scp. args reaches the shell unquoted, which lets a caller add a redirection: with "> s.json"
  // the report goes to that file and the result's out stays empty. Both display variables are
  // unset so that the tool cannot lean on a desktop session. Error output is dropped unless
  // withErrors merges it into out.
  Result Run(const std::string& args, bool withErrors = false) {
    return quorvik::testsupport::runShell("cd " + Q(dir) + " && env -u DISPLAY -u WAYLAND_DISPLAY " +
                                          Q(tool) + " " + args +
                                          (withErrors ? " 2>&1" : " 2>/dev/null"));
  }
  // A fixture of tests/data/flux unpacked into the scratch folder.
  void Unpack(const std::string& name, const std::string& as) {
    // ASSERT_EQ in a helper returns only from the helper: the test is marked failed, but its body
    // carries on.
    ASSERT_EQ(quorvik::testsupport::runShell("xz -dc " + Q(source / "tests" / "data" / "flux" / name) +
                                             " > " + Q(dir / as))
                  .status,
              0);
  }
  // The script gets the documentation and the report to hold against it. This shell does not
  // change into the scratch folder, so the report is given by its full path; error output is
  // merged so that a failed check can print the reason.
  Result CheckFields(const std::string& file) {
    return quorvik::testsupport::runShell(
        "python3 " + Q(source / "tests" / "tools" / "check_scan_json.py") + " " +
        Q(source / "docs" / "scan.md") + " " + Q(dir / file) + " 2>&1");
  }

  fs::path source, tool;
  // Must stay declared before dir, which is initialised from it.
  quorvik::testsupport::ScratchDir scratch{"quorvik-fluxview"};
  fs::path dir = scratch.path();
};

TEST_F(FluxViewTool, ScanWithFluxGivesEveryTracksSpeedsAndPeaks) {
  Unpack("sample144.scp.xz", "s.scp");
  const Result text = Run("scan s.scp --flux");
  EXPECT_EQ(text.status, 0);
  // One line per track: both revolutions at 300 RPM, the three MFM peaks.
  const std::regex line(R"(\n *(\d+)\.(\d)  300\.00 300\.00 +2\.00 \(0\.0\d\d\)  3\.00 \(0\.0\d\d\)  4\.00 \(0\.0\d\d\) +100\.0  none)");
  // The pattern takes the newline before a row but not the one after it. If it took both,
  // neighbouring rows would share a newline and every second one would be missed.
  const auto n = std::distance(std::sregex_iterator(text.out.begin(), text.out.end(), line),
                               std::sregex_iterator());
  // 80 cylinders of 2 heads give 160 rows.
  EXPECT_EQ(n, 160) << text.out.substr(text.out.find("Flux ("));
  EXPECT_NE(text.out.find("Flux quality of the diskette: 100.0"), std::string::npos);

  const Result one = Run("scan s.scp --flux --track 7.1");
  EXPECT_NE(one.out.find("Flux of track 7.1: 500 kbit/s MFM written at 300 RPM, windows 1.50-2.50 "
                         "2.50-3.50 3.50-4.50 us"),
            std::string::npos)
      << one.out;
  // One turn at 300 RPM lasts 60 / 300 = 0.2 s, which is 200000 us.
  EXPECT_NE(one.out.find("  revolution 2: 300.000 RPM (200000.0 us)"), std::string::npos);

  ASSERT_EQ(Run("scan s.scp --flux --json > s.json").status, 0);
  const Result fields = CheckFields("s.json");
  EXPECT_EQ(fields.status, 0) << fields.out;
  ASSERT_EQ(Run("scan s.scp --flux --json --track 7.1 > t.json").status, 0);
  // With --track the list must hold that track alone. Speeds and peaks are rounded to two
  // decimals, so a peak measured at 1.996 us still prints as 2.0.
  const Result python = quorvik::testsupport::runShell(
      "python3 -c 'import json,sys; f=json.load(open(sys.argv[1]))[\"flux\"]; "
      "t=f[\"tracks\"]; print(len(t), t[0][\"cylinder\"], t[0][\"head\"], "
      "[round(r[\"rpm\"], 2) for r in t[0][\"revolutions\"]], "
      "[round(p[\"us\"], 2) for p in t[0][\"peaks\"]], f[\"source\"])' " + Q(dir / "t.json"));
  EXPECT_EQ(python.out, "1 7 1 [300.0, 300.0] [2.0, 3.0, 4.0] SCP\n");
}

TEST_F(FluxViewTool, ASectorImageSaysItHasNoFlux) {
  Unpack("sample144.img.xz", "s.img");
  const Result text = Run("scan s.img --flux");
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("Flux: raw images hold sectors, not flux."),
            std::string::npos)
      << text.out;
  ASSERT_EQ(Run("scan s.img --flux --json > s.json").status, 0);
  EXPECT_EQ(CheckFields("s.json").status, 0);
  std::ifstream in(dir / "s.json");
  std::stringstream all;
  all << in.rdbuf();
  // The key stays in the report with a null value when flux was asked for but the image has none.
  EXPECT_NE(all.str().find("\"flux\": null"), std::string::npos);
  // Without --flux the report is as before.
  EXPECT_EQ(Run("scan s.img --json").out.find("\"flux\""), std::string::npos);
}

// `map` writes a PNG of the size asked for (the window's usual size by
// default), with no display, and refuses what it cannot draw or must not
// overwrite, with usage status 2 or failure status 1 and nothing written.
TEST_F(FluxViewTool, MapDrawsAPictureAndRefusesBadRequests) {
  Unpack("sample720.img.xz", "s.img");
  ASSERT_EQ(Run("map s.img default.png").status, 0);
  ASSERT_EQ(Run("map s.img sized.png --size 900x700 --flux --quality").status, 0);
  auto size = [&](const std::string& png) {
    return quorvik::testsupport::runShell("identify -format '%wx%h' " + Q(dir / png)).out;
  };
  // The pixel size is checked only where identify is installed; the signature check below needs no
  // outside tool.
  if (quorvik::testsupport::haveCommand("identify")) {
    EXPECT_EQ(size("sized.png"), "900x700");
    EXPECT_FALSE(size("default.png").empty());
  }
  const auto png = quorvik::testsupport::readFile(dir / "sized.png");
  ASSERT_GT(png.size(), 8u);
  // A PNG file starts with the byte 0x89, so the letters are at offsets 1 to 3.
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");

  struct Bad {
    const char* args;
    int status;
    const char* says;
  };
  // Cylinders count from 0, so 80.0 is the first one past the end of an 80-cylinder image. It is
  // well formed and fails only against the image, hence status 1, while "--track 1" lacks a head
  // and is a usage error.
  const Bad bad[] = {
      {"map s.img o.png --size 0x0", 2, "--size takes WIDTHxHEIGHT"},
      {"map s.img o.png --size 640x", 2, "--size takes WIDTHxHEIGHT"},
      {"map s.img o.png --size x480", 2, "--size takes WIDTHxHEIGHT"},
      {"map s.img o.png --size +640x480", 2, "--size takes WIDTHxHEIGHT"},
      {"map s.img o.png --size 640x480x2", 2, "--size takes WIDTHxHEIGHT"},
      {"map s.img o.png --size 640X480", 2, "--size takes WIDTHxHEIGHT"},
      {"map s.img o.png --size 99999x480", 2, "--size takes WIDTHxHEIGHT"},
      {"map s.img o.png --size 640x100 --flux", 2, "needs a height of at least"},
      {"map s.img o.png --track 1", 2, "--track takes CYLINDER.HEAD"},
      {"map s.img o.png --size", 2, "--size needs a value"},
      {"map s.img o.jpg", 2, "must end in .png"},
      {"map s.img", 2, "map takes IMAGE and OUT.png"},
      {"map s.img o.png --bogus", 2, "unknown option --bogus"},
      {"map missing.img o.png", 1, "missing.img"},
      {"map s.img o.png --flux --track 80.0", 1, "no track 80.0 (the image has 80 cylinders, 2 heads)"},
  };
  for (const Bad& b : bad) {
    // Merged output is needed here, as Run otherwise throws away whatever the tool prints as an
    // error.
    const Result r = Run(b.args, true);
    EXPECT_EQ(r.status, b.status) << b.args << "\n" << r.out;
    EXPECT_NE(r.out.find(b.says), std::string::npos) << b.args << "\n" << r.out;
    EXPECT_FALSE(fs::exists(dir / "o.png")) << b.args;
  }
  // Never over the image itself, whatever its name.
  fs::copy_file(dir / "s.img", dir / "same.png");
  // The copy has a .png name but still holds the sector image, so the request gets past the check
  // on the ending. Its bytes are kept to show that the refusal left the file untouched.
  const auto before = quorvik::testsupport::readFile(dir / "same.png");
  const Result same = Run("map same.png same.png", true);
  EXPECT_EQ(same.status, 1);
  EXPECT_NE(same.out.find("it is the image itself"), std::string::npos) << same.out;
  EXPECT_EQ(quorvik::testsupport::readFile(dir / "same.png"), before);
  // Run drops error output here, so the usage text has to come on standard output.
  EXPECT_NE(Run("map --help").out.find("usage: quorvik-image map IMAGE OUT.png"), std::string::npos);
}

}  // namespace
