// Commands run through the shell, for tests of any folder: what the command
// printed on its standard output (add 2>&1 to the command for its errors
// too) and how it ended.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvik::testsupport {

struct ShellResult {
  std::string out;
  int status = -1;  // the exit status, 128 + the signal that ended it, or -1 when it did not run
};

inline ShellResult runShell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
  return r;
}

// Whether a program of that name is on the PATH.
inline bool haveCommand(const std::string& program) {
  return runShell("command -v " + program + " >/dev/null 2>&1").status == 0;
}

// The source and build trees ctest names to the tests (QUORVIK_SOURCE_DIR,
// QUORVIK_BINARY_DIR): both, or nothing when a test runs outside ctest.
struct BuildTree {
  std::filesystem::path source, binary;
};
inline constexpr const char* kOutsideCtest =
    "QUORVIK_SOURCE_DIR / QUORVIK_BINARY_DIR not set (run through ctest)";
inline std::optional<BuildTree> buildTree() {
  const char* src = std::getenv("QUORVIK_SOURCE_DIR");
  const char* bin = std::getenv("QUORVIK_BINARY_DIR");
  if (!src || !bin) return std::nullopt;
  return BuildTree{src, bin};
}

// The image tool of the build tree ctest names (tools/quorvik-image below
// the working folder when a test runs outside ctest).
inline std::filesystem::path imageTool() {
  const char* bin = std::getenv("QUORVIK_BINARY_DIR");
  return std::filesystem::path(bin ? bin : ".") / "tools" / "quorvik-image";
}

}  // namespace quorvik::testsupport
