// The program itself, started offscreen and ended by SIGTERM, SIGINT or
// SIGHUP: the hex editors' working files (*.QWTK in the temporary folder) are
// gone afterwards, and the program ended by that signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/ScratchDir.h"

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> workFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".QWTK") out.push_back(e.path());
  return out;
}

}  // namespace

TEST(ProgramSignals, WorkingFilesAreRemovedWhenTheProgramIsEndedBySignal) {
  const char* bin = std::getenv("QUORVIK_BINARY_DIR");
  if (!bin) GTEST_SKIP() << "QUORVIK_BINARY_DIR not set (run through ctest)";
  fs::path program = fs::path(bin) / "app" / "quorvik";
  if (!fs::exists(program)) GTEST_SKIP() << "the program is not built";
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    quorvik::testsupport::ScratchDir home("quorvik-signal");
    fs::path tmp = home / "tmp";
    fs::create_directories(tmp);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("TMPDIR", tmp.c_str(), 1);
      ::setenv("HOME", home.path().c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // The windows are created at start-up, each editor with its working file.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (workFiles(tmp).size() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(workFiles(tmp).size(), 2u);
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    EXPECT_TRUE(workFiles(tmp).empty());
  }
}
