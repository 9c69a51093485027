// The peer's own host tools (../shared/tools/gw: `gw read`, `gw write`,
// `gw info`) against our simulated Greaseweazle: a whole 1.44M diskette read
// byte for byte, a whole one written reaching the simulator's store, and the
// device's information as the tools print it. This shows the simulator
// speaks the protocol as the real tools expect. Skipped, saying why, where
// the tools are not there (a user's machine); CI has them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/ScratchDir.h"
#include "common/Shell.h"
#include "tools/gwsim/GwSimulator.h"
#include "media/ImageTestSupport.h"
#include "media/formats/RawImage.h"
#include "media/layouts/StandardLayout.h"

using namespace quorvik;
using namespace quorvik::testsupport;
namespace fs = std::filesystem;

namespace {

// The tools, found as the other tests find them: the shared folder beside the
// source tree, or where QUORVIK_SHARED_DIR says.
std::optional<fs::path> gwTool(std::string& why) {
  const char* shared = std::getenv("QUORVIK_SHARED_DIR");
  auto tree = buildTree();
  if (!shared && !tree) {
    why = kOutsideCtest;
    return std::nullopt;
  }
  const fs::path gw = (shared ? fs::path(shared) : tree->source.parent_path() / "shared") / "tools" / "gw";
  if (!fs::exists(gw)) {
    why = "the Greaseweazle tools (../shared/tools/gw) are not there";
    return std::nullopt;
  }
  if (runShell("/usr/bin/python3 -c 'import serial, bitarray, crcmod' 2>/dev/null").status != 0) {
    why = "the Greaseweazle tools need python3-serial, python3-bitarray and python3-crcmod";
    return std::nullopt;
  }
  return gw;
}

}  // namespace

TEST(PeerTools, GwReadsAWholeDisketteFromOurSimulatorByteForByte) {
  std::string why;
  const auto gw = gwTool(why);
  if (!gw) GTEST_SKIP() << why;
  const media::StandardLayout& l = *media::findLayoutByName("1.44M");
  const auto image = media::testing::randomBytes(l.imageBytes, 11);
  fluxdev::SimOptions o;
  o.speed = 0;
  fluxdev::GwSimulator sim(l.buildDiskette(image), o);
  sim.start();
  ScratchDir dir;
  const auto r = runShell(quoted(*gw) + " read --device " + sim.path() + " --format ibm.1440 " +
                          quoted(dir / "out.img") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Found 2880 sectors of 2880 (100%)"), std::string::npos) << r.out;
  EXPECT_TRUE(readFile(dir / "out.img") == image);
}

TEST(PeerTools, WhatGwWritesReachesTheSimulatorsStoreIdentically) {
  std::string why;
  const auto gw = gwTool(why);
  if (!gw) GTEST_SKIP() << why;
  const media::StandardLayout& l = *media::findLayoutByName("1.44M");
  fluxdev::SimOptions o;
  o.speed = 0;
  // A blank diskette in the drive, and an image to write on it.
  media::Diskette blank(l.cylinders, l.heads);
  for (int c = 0; c < l.cylinders; ++c)
    for (int h = 0; h < l.heads; ++h) blank.at(c, h) = media::Track::unformatted(500, media::Modulation::MFM, 300);
  fluxdev::GwSimulator sim(std::move(blank), o);
  sim.start();
  ScratchDir dir;
  const auto image = media::testing::randomBytes(l.imageBytes, 12);
  writeFile(dir / "in.img", image);
  const auto r = runShell(quoted(*gw) + " write --device " + sim.path() + " --format ibm.1440 " +
                          quoted(dir / "in.img") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("All tracks verified"), std::string::npos) << r.out;
  EXPECT_EQ(sim.tracksWritten(), 160);
  std::string bad;
  const auto stored = media::RawImage::sectorsOf(sim.store(), &bad);
  ASSERT_TRUE(stored) << bad;
  EXPECT_TRUE(*stored == image);
}

TEST(PeerTools, GwInfoPrintsTheSimulatedDevice) {
  std::string why;
  const auto gw = gwTool(why);
  if (!gw) GTEST_SKIP() << why;
  // `gw info` looks the port up among the machine's serial ports, which a
  // pseudo-terminal is not: a link named as a USB serial port is.
  if (::access("/dev", W_OK) != 0) GTEST_SKIP() << "cannot link the device into /dev (not root)";
  const media::StandardLayout& l = *media::findLayoutByName("720K");
  fluxdev::SimOptions o;
  o.speed = 0;
  o.major = 1;
  o.minor = 4;
  o.model = 4;
  o.submodel = 1;
  fluxdev::GwSimulator sim(l.buildDiskette(media::testing::randomBytes(l.imageBytes, 1)), o);
  sim.start();
  const fs::path link = "/dev/ttyACMquorvik" + std::to_string(::getpid());
  fs::create_symlink(sim.path(), link);
  // It goes on to ask the network for the newest firmware: run it in a
  // network namespace of its own, with no way out, so that the test never
  // sends traffic anywhere (the look-up fails at once, which the tool takes).
  if (runShell("unshare --net true 2>/dev/null").status != 0) {
    fs::remove(link);
    GTEST_SKIP() << "cannot make a network namespace for gw info (unshare --net)";
  }
  const auto r = runShell("unshare --net " + quoted(*gw) + " info --device " + link.string() + " 2>&1");
  fs::remove(link);
  EXPECT_NE(r.out.find("Model:    Greaseweazle V4 Slim"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Firmware: 1.4"), std::string::npos) << r.out;
}
