// The three executables as a shell sees them: --version, --help, a wrong
// option (exit status 2 and a one-line reason, before any display is needed),
// and the program started where there is no display at all.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/Shell.h"

namespace fs = std::filesystem;

namespace {

using Result = quorvik::testsupport::ShellResult;

// Runs an executable of the build with no display in its environment.
Result runWithoutDisplay(const std::string& relative, const std::string& args) {
  const char* bin = std::getenv("QUORVIK_BINARY_DIR");
  const fs::path exe = fs::path(bin ? bin : ".") / relative;
  return quorvik::testsupport::runShell("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" +
                                        exe.string() + "' " + args + " 2>&1 </dev/null");
}

const char* kTools[][2] = {
    {"app/quorvik", "quorvik"},
    {"tools/quorvik-image", "quorvik-image"},
    {"tools/quorvik-ports", "quorvik-ports"},
};

}  // namespace

TEST(CommandLine, EveryExecutableTellsItsVersionAndHelp) {
  for (auto [path, name] : kTools) {
    SCOPED_TRACE(name);
    Result v = runWithoutDisplay(path, "--version");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, std::string(name) + " " QUORVIK_VERSION "\n" QUORVIK_NOTICE);
    EXPECT_NE(v.out.find("MIT licence"), std::string::npos);
    Result h = runWithoutDisplay(path, "--help");
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("--version"), std::string::npos) << h.out;
  }
}

TEST(CommandLine, WrongOptionsAreUsageErrorsEvenWithoutADisplay) {
  struct Case {
    const char* args;
    const char* says;
  } cases[] = {
      {"--bogus", "unknown option --bogus"},
      {"--memory 0", "--memory"},
      {"--drive-a", "--drive-a needs an image file"},
      // Qt's own options are left to Qt; the wrong one after them is still ours.
      {"-platform offscreen --nonsense", "unknown option --nonsense"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = runWithoutDisplay("app/quorvik", c.args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

TEST(CommandLine, NoDisplayIsOneLineAndAnError) {
  Result r = runWithoutDisplay("app/quorvik", "");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("no display"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
}
