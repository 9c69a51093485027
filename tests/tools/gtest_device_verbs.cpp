// quorvik-image read, write, rpm, erase and seek, run as a user would against
// the simulated Greaseweazle: whole diskettes to raw and SCP equal to the
// image served, writes that read back, damaged tracks read again, Ctrl+C
// leaving a whole file, and every failure of the device ending with its
// message and no output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/ScratchDir.h"
#include "common/Shell.h"
#include "fluxdev/FluxTracks.h"
#include "media/ImageTestSupport.h"
#include "media/ImageFile.h"
#include "media/formats/RawImage.h"
#include "media/layouts/StandardLayout.h"
#include "media/TrackScan.h"
#include "tools/gwsim/GwSimulator.h"

using namespace quorvik;
using namespace quorvik::testsupport;
namespace fs = std::filesystem;

extern char** environ;

namespace {

using quorvik::testsupport::imageTool;

struct Served {
  Served(const char* layout, unsigned seed, double speed = 0)
      : l(*media::findLayoutByName(layout)), image(media::testing::randomBytes(l.imageBytes, seed)),
        sim(l.buildDiskette(image), options(speed)) {
    sim.start();
  }
  Served(media::Diskette d, double speed = 0)
      : l(*media::findLayoutByName("1.44M")), sim(std::move(d), options(speed)) {
    sim.start();
  }
  static fluxdev::SimOptions options(double speed) {
    fluxdev::SimOptions o;
    o.speed = speed;
    return o;
  }
  std::string cmd(const std::string& verb) const {
    return quoted(imageTool()) + " " + verb + " --device " + sim.path();
  }
  const media::StandardLayout& l;
  std::vector<uint8_t> image;
  fluxdev::GwSimulator sim;
};

std::optional<std::vector<uint8_t>> sectorsOf(const fs::path& p) {
  std::string why;
  auto s = media::RawImage::sectorsOf(media::openImage(p).diskette, &why);
  if (!s) ADD_FAILURE() << p << ": " << why;
  return s;
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST(DeviceVerbs, WholeDiskettesReadToRawAndScpEqualToTheImageServed) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  ScratchDir dir;
  for (const char* name : {"720K", "1.44M", "1.2M"}) {
    SCOPED_TRACE(name);
    Served s(name, 21);
    const auto img = dir / (std::string(name) + ".img"), scp = dir / (std::string(name) + ".scp");
    auto r = runShell(s.cmd("read") + " --format " + name + " " + quoted(img) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(std::to_string(s.l.cylinders * s.l.heads * s.l.sectors) + " good"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(readFile(img) == s.image);
    r = runShell(s.cmd("read") + " --format " + name + " " + quoted(scp) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    auto back = sectorsOf(scp);
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == s.image);
  }
}

TEST(DeviceVerbs, WhatIsWrittenReadsBackAsTheSameImage) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  ScratchDir dir;
  Served s("1.44M", 1);
  const auto other = media::testing::randomBytes(s.l.imageBytes, 2);
  writeFile(dir / "in.img", other);
  auto r = runShell(s.cmd("write") + " " + quoted(dir / "in.img") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("160 tracks written and verified, 0 erased"), std::string::npos) << r.out;
  r = runShell(s.cmd("read") + " --format 1.44M " + quoted(dir / "back.img") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(readFile(dir / "back.img") == other);
  // A flux image goes as it is; tracks it has not are erased.
  media::Diskette d = s.l.buildDiskette(media::testing::randomBytes(s.l.imageBytes, 3));
  *d.find(70, 1) = media::Track::unformatted(500, media::Modulation::MFM, 300);
  const media::ImageFormat* scp = media::findFormatByExtension("x.scp");
  writeFile(dir / "in.scp", scp->save(d, {}));
  r = runShell(s.cmd("write") + " --no-verify " + quoted(dir / "in.scp") + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("159 tracks written (not verified), 1 erased"), std::string::npos) << r.out;
  const media::Diskette got = s.sim.store();
  EXPECT_FALSE(got.find(70, 1)->formatted());
  const auto want = media::scanTrack(*d.find(3, 0));
  const auto have = media::scanTrack(*got.find(3, 0));
  ASSERT_EQ(want.size(), have.size());
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(media::readTrackBytes(*d.find(3, 0), want[i].data.dataPos, 512),
              media::readTrackBytes(*got.find(3, 0), have[i].data.dataPos, 512));
}

TEST(DeviceVerbs, ADamagedTrackIsReadAgainUpToTheRetryCount) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  const media::StandardLayout& l = *media::findLayoutByName("720K");
  media::Diskette d = l.buildDiskette(media::testing::randomBytes(l.imageBytes, 4));
  media::Track& t = *d.find(2, 1);
  const auto ids = media::scanTrack(t);
  t.touch();
  t.bytes[ids[3].data.dataPos + 10] ^= 0x40;  // a data CRC error in sector 4
  Served s(std::move(d));
  ScratchDir dir;
  const auto r = runShell(s.cmd("read") + " --format 720K --tracks 2 --retries 2 " +
                          quoted(dir / "out.imd") + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("track 2.1: 1 bad (read 3 times)"), std::string::npos) << r.out;
  EXPECT_EQ(s.sim.reads(), 2 + 2) << "track 2.0 once, 2.1 three times";
  EXPECT_NE(r.out.find("1 data CRC error"), std::string::npos) << r.out;
}

TEST(DeviceVerbs, EveryFailureOfTheDeviceGivesItsMessageAndNoOutput) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  struct Case {
    fluxdev::SimFailure f;
    const char* says;
  } cases[] = {
      {fluxdev::SimFailure::NoIndex, "ReadFlux: No Index"},
      {fluxdev::SimFailure::Overflow, "ReadFlux: Flux Overflow"},
      {fluxdev::SimFailure::BadAnswer, "answered for another command"},
      {fluxdev::SimFailure::NoAnswer, "no answer from the device"},
      {fluxdev::SimFailure::Vanish, "the device went away"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    Served s("720K", 5, 8.0);
    // The failure comes in the middle: after the first tracks were read.
    const auto t0 = std::chrono::steady_clock::now();
    ShellResult r;
    std::thread run([&] { r = runShell(s.cmd("read") + " --format 720K " + quoted(dir / "out.img") + " 2>&1"); });
    while (s.sim.reads() < 3 && since(t0) < 10) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    s.sim.fail(c.f, -1);
    run.join();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_LT(since(t0), 15.0);
    EXPECT_FALSE(fs::exists(dir / "out.img"));
    EXPECT_TRUE(fs::is_empty(dir.path())) << "no temporary file left";
  }
  // A write-protected diskette: the device's own message, nothing written.
  Served s("1.44M", 6);
  s.sim.fail(fluxdev::SimFailure::WriteProtect);
  writeFile(dir / "in.img", s.image);
  auto r = runShell(s.cmd("write") + " " + quoted(dir / "in.img") + " 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("not written: WriteFlux: Disk is Write Protected"), std::string::npos) << r.out;
  EXPECT_EQ(s.sim.tracksWritten(), 0);
  s.sim.clearFailures();
  s.sim.fail(fluxdev::SimFailure::Underflow);
  r = runShell(s.cmd("write") + " " + quoted(dir / "in.img") + " 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("WriteFlux: Flux Underflow"), std::string::npos) << r.out;
}

TEST(DeviceVerbs, CtrlCLeavesAWholeFileNamingTheTracksNotRead) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  ScratchDir dir;
  for (const char* out : {"part.imd", "part.img"}) {
    SCOPED_TRACE(out);
    Served s("720K", 8, 4.0);  // four times real time: a track in about 0.15 s
    const std::string err = (dir / "err.txt").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const std::string t = imageTool().string(), dev = s.sim.path(), o = (dir / out).string();
    const char* argv[] = {t.c_str(), "read", "--device", dev.c_str(), "--format", "720K", o.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, t.c_str(), &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    const auto t0 = std::chrono::steady_clock::now();
    while (s.sim.reads() < 6 && since(t0) < 20) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGINT);
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    const auto errBytes = readFile(err);
    const std::string said(errBytes.begin(), errBytes.end());
    EXPECT_NE(said.find("interrupted: "), std::string::npos) << said;
    EXPECT_NE(said.find("not read: "), std::string::npos) << said;
    // The file is whole: it opens, and the tracks read hold the image's sectors.
    const media::Diskette d = media::openImage(dir / out).diskette;
    const auto first = media::scanTrack(*d.find(0, 0));
    ASSERT_EQ(first.size(), 9u);
    for (const auto& id : first) {
      const auto bytes = media::readTrackBytes(*d.find(0, 0), id.data.dataPos, 512);
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), s.image.begin() + (id.r - 1) * 512));
    }
    if (std::string(out) == "part.imd") {
      const media::Track* last = d.find(79, 1);
      EXPECT_TRUE(!last || !last->formatted()) << "a track never read";
    }
    fs::remove(dir / out);
  }
}

TEST(DeviceVerbs, TheSmallCommandsAndBadInput) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  Served s("1.44M", 9);
  auto r = runShell(s.cmd("rpm") + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("300.00 RPM (200.000 ms a revolution)"), std::string::npos) << r.out;
  r = runShell(s.cmd("seek") + " 79 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  r = runShell(s.cmd("erase") + " --tracks 10-11 --heads 1 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("2 tracks erased"), std::string::npos) << r.out;
  const media::Diskette d = s.sim.store();
  EXPECT_FALSE(d.find(10, 1)->formatted());
  EXPECT_FALSE(d.find(11, 1)->formatted());
  EXPECT_TRUE(d.find(10, 0)->formatted());
  ScratchDir dir;
  const std::string q = quoted(imageTool());
  for (const auto& [args, says] : std::vector<std::pair<std::string, std::string>>{
           {"read --device /dev/null x.img", "not a serial line"},
           {"read --device " + s.sim.path() + " --format 2.88X x.img", "unknown format 2.88X"},
           {"read --device " + s.sim.path() + " --tracks 5-2 x.img", "--tracks takes"},
           {"read --device " + s.sim.path() + " --revs 0 x.img", "--revs takes 1 to 5"},
           {"read --drive C x.img", "is not a drive"},
           {"read --device " + s.sim.path() + " x.unknown", "extension names no format"},
           {"seek --device " + s.sim.path() + " 12x", "seek takes a cylinder"},
       }) {
    SCOPED_TRACE(args);
    const auto t0 = std::chrono::steady_clock::now();
    r = runShell("cd " + quoted(dir.path()) + " && " + q + " " + args + " 2>&1");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(says), std::string::npos) << r.out;
    EXPECT_LT(since(t0), 2.0);
  }
  writeFile(dir / "x.img", {1, 2, 3});
  r = runShell(s.cmd("read") + " " + quoted(dir / "x.img") + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("already exists (--force replaces it)"), std::string::npos) << r.out;
}

TEST(DeviceVerbs, TheSimulatorAsAToolServesFailsAndKeepsWhatWasWritten) {
  const fs::path sim = fs::path(imageTool()).parent_path() / "quorvik-gwsim";
  if (!fs::exists(imageTool()) || !fs::exists(sim)) GTEST_SKIP() << "quorvik-image or quorvik-gwsim not built";
  ScratchDir dir;
  const media::StandardLayout& l = *media::findLayoutByName("720K");
  writeFile(dir / "in.img", media::testing::randomBytes(l.imageBytes, 30));
  const std::string out = (dir / "path.txt").string(), simTool = sim.string(),
                    image = (dir / "in.img").string(), store = (dir / "store.imd").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const char* argv[] = {simTool.c_str(), image.c_str(), "--speed", "0", "--fail", "no-index:1",
                        "--store", store.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, simTool.c_str(), &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  std::string path;
  const auto t0 = std::chrono::steady_clock::now();
  while (since(t0) < 10) {
    const auto b = readFile(out);
    path.assign(b.begin(), b.end());
    if (!path.empty() && path.back() == '\n') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(path.empty());
  path.pop_back();
  const std::string q = quoted(imageTool()) + " ";
  auto r = runShell(q + "rpm --device " + path + " 2>&1");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("ReadFlux: No Index"), std::string::npos) << r.out;
  r = runShell(q + "rpm --device " + path + " 2>&1");
  EXPECT_NE(r.out.find("300.00 RPM"), std::string::npos) << r.out;
  r = runShell(q + "erase --device " + path + " --tracks 5 --heads 0 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  const media::Diskette d = media::openImage(store).diskette;
  EXPECT_FALSE(d.find(5, 0)->formatted());
  EXPECT_TRUE(d.find(5, 1)->formatted());
  // A link is made only where nothing but an old link stands.
  writeFile(dir / "file", {1});
  r = runShell(quoted(sim) + " --blank 720K --link " + quoted(dir / "file") + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("exists and is no symbolic link"), std::string::npos) << r.out;
  EXPECT_EQ(readFile(dir / "file"), std::vector<uint8_t>{1});
}
