// quorvik-ports with a drive on a USB flux reader (the simulated one): a
// script's output is the one it gives on the image itself, and Ctrl+C leaves
// the drive's motor off and the drive deselected.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstring>
#include <thread>

#include "common/ScratchDir.h"
#include "common/Shell.h"
#include "media/layouts/StandardLayout.h"
#include "tools/gwsim/GwSimulator.h"

using namespace quorvik;
using namespace quorvik::testsupport;
namespace fs = std::filesystem;

extern char** environ;

namespace {

fs::path ports() {
  const char* bin = std::getenv("QUORVIK_BINARY_DIR");
  return fs::path(bin ? bin : ".") / "tools" / "quorvik-ports";
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 ^ (i >> 9));
  return v;
}

// Reset, then READ DATA of sector 5 of track 0.0 into 0x10000, WRITE DATA
// of it to sector 2 of track 3.0, seek 0 and read that back; memory shown.
const char* kScript =
    "out 0x3f2 0x00\nout 0x3f2 0x1c\nwaitirq\n"
    "out 0x3f5 8\nin 0x3f5\nin 0x3f5\n"
    "out 0x3f7 0\n"
    "out 0x0a 6\nout 0x0c 0\nout 0x0b 0x46\nout 0x04 0\nout 0x04 0\nout 0x81 1\nout 0x05 0xff\nout 0x05 1\nout 0x0a 2\n"
    "out 0x3f5 0x46\nout 0x3f5 0\nout 0x3f5 0\nout 0x3f5 0\nout 0x3f5 5\nout 0x3f5 2\nout 0x3f5 18\nout 0x3f5 0x1b\nout 0x3f5 0xff\n"
    "waitirq\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\n"
    "out 0x3f5 0x0f\nout 0x3f5 0\nout 0x3f5 3\nwaitirq\nout 0x3f5 8\nin 0x3f5\nin 0x3f5\n"
    "out 0x0a 6\nout 0x0c 0\nout 0x0b 0x4a\nout 0x04 0\nout 0x04 0\nout 0x81 1\nout 0x05 0xff\nout 0x05 1\nout 0x0a 2\n"
    "out 0x3f5 0x45\nout 0x3f5 0\nout 0x3f5 3\nout 0x3f5 0\nout 0x3f5 2\nout 0x3f5 2\nout 0x3f5 18\nout 0x3f5 0x1b\nout 0x3f5 0xff\n"
    "waitirq\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\n"
    "poke 0x10000 0 0 0 0\n"
    "out 0x3f5 0x0f\nout 0x3f5 0\nout 0x3f5 0\nwaitirq\nout 0x3f5 8\nin 0x3f5\nin 0x3f5\n"
    "out 0x3f5 0x0f\nout 0x3f5 0\nout 0x3f5 3\nwaitirq\nout 0x3f5 8\nin 0x3f5\nin 0x3f5\n"
    "out 0x0a 6\nout 0x0c 0\nout 0x0b 0x46\nout 0x04 0\nout 0x04 0\nout 0x81 1\nout 0x05 0xff\nout 0x05 1\nout 0x0a 2\n"
    "out 0x3f5 0x46\nout 0x3f5 0\nout 0x3f5 3\nout 0x3f5 0\nout 0x3f5 2\nout 0x3f5 2\nout 0x3f5 18\nout 0x3f5 0x1b\nout 0x3f5 0xff\n"
    "waitirq\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\n"
    "peek 0x10000 16\n";

}  // namespace

TEST(PortsUsbDrive, AScriptGivesWhatItGivesOnTheImage) {
  if (!fs::exists(ports())) GTEST_SKIP() << "quorvik-ports not built";
  const media::StandardLayout& l = *media::findLayoutByName("1.44M");
  const auto image = pattern(l.imageBytes);
  ScratchDir dir;
  writeFile(dir / "a.img", image);
  writeFile(dir / "script.txt", std::vector<uint8_t>(kScript, kScript + std::strlen(kScript)));
  fluxdev::SimOptions o;
  o.speed = 0;
  fluxdev::GwSimulator sim(l.buildDiskette(image), o);
  sim.start();
  const auto onImage = runShell(quoted(ports()) + " --drive-a " + quoted(dir / "a.img") + " < " +
                                quoted(dir / "script.txt") + " 2>&1");
  const auto onDevice = runShell(quoted(ports()) + " --drive-a gw:" + sim.path() + " < " +
                                 quoted(dir / "script.txt") + " 2>&1");
  ASSERT_EQ(onImage.status, 0) << onImage.out;
  ASSERT_EQ(onDevice.status, 0) << onDevice.out;
  EXPECT_EQ(onDevice.out, onImage.out);
  // Sector 5's first bytes, read back from where they were written.
  char first[8];
  std::snprintf(first, sizeof first, "%02x %02x", image[4 * 512], image[4 * 512 + 1]);
  EXPECT_NE(onDevice.out.rfind(first), std::string::npos) << onDevice.out;
  // Written back when the head left track 3, then read from the device again.
  EXPECT_EQ(sim.tracksWritten(), 1);
  EXPECT_FALSE(sim.motorOn());
  EXPECT_EQ(sim.selectedUnit(), -1);
}

TEST(PortsUsbDrive, CtrlCLeavesTheMotorOffAndTheDriveDeselected) {
  if (!fs::exists(ports())) GTEST_SKIP() << "quorvik-ports not built";
  const media::StandardLayout& l = *media::findLayoutByName("720K");
  fluxdev::SimOptions o;
  o.speed = 0;
  fluxdev::GwSimulator sim(l.buildDiskette(pattern(l.imageBytes)), o);
  sim.start();
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const std::string p = ports().string(), drive = "gw:" + sim.path();
  const char* argv[] = {p.c_str(), "--drive-a", drive.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, p.c_str(), &fa, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  const auto t0 = std::chrono::steady_clock::now();
  while (!(sim.motorOn() && sim.selectedUnit() == 0) &&
         std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(sim.motorOn());
  ::kill(pid, SIGINT);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(in[1]);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << st;
  const auto t1 = std::chrono::steady_clock::now();
  while ((sim.motorOn() || sim.selectedUnit() >= 0) &&
         std::chrono::steady_clock::now() - t1 < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(sim.motorOn());
  EXPECT_EQ(sim.selectedUnit(), -1);
}
