// The Debian package as Debian's own checkers see it: lintian reports no
// error and no warning, the package depends on what its binaries link
// (dpkg-shlibdeps), it carries the manual pages and the examples, and the
// desktop entry validates without a hint.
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

namespace {

using Result = quorvik::testsupport::ShellResult;
Result shell(const std::string& cmd) { return quorvik::testsupport::runShell((cmd + " 2>&1")); }

bool have(const char* tool) {
  return shell(std::string("command -v ") + tool + " >/dev/null").status == 0;
}

fs::path dir(const char* var) {
  const char* d = std::getenv(var);
  return d ? fs::path(d) : fs::path(".");
}

}  // namespace

TEST(DebianPackage, LintianCleanWithComputedDependenciesManPagesAndExamples) {
  for (const char* tool : {"cpack", "lintian", "dpkg-shlibdeps", "dpkg-deb"})
    if (!have(tool))
      GTEST_SKIP() << tool << " is not installed (Debian packages lintian, dpkg-dev)";
  quorvik::testsupport::ScratchDir out;
  const fs::path build = dir("QUORVIK_BINARY_DIR");
  Result made = shell("cd " + quorvik::testsupport::quoted(build) + " && cpack -G DEB -B " +
                      quorvik::testsupport::quoted(out.path()));
  ASSERT_EQ(made.status, 0) << made.out;
  fs::path deb;
  for (const auto& e : fs::directory_iterator(out.path()))
    if (e.path().extension() == ".deb") deb = e.path();
  ASSERT_FALSE(deb.empty()) << made.out;
  const std::string q = quorvik::testsupport::quoted(deb);

  // Errors and warnings only; lintian refuses to be quiet about running as root.
  Result lint = shell("lintian --tag-display-limit 0 " + q);
  std::string findings;
  size_t at = 0;
  while (at < lint.out.size()) {
    size_t end = lint.out.find('\n', at);
    if (end == std::string::npos) end = lint.out.size();
    const std::string line = lint.out.substr(at, end - at);
    if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) findings += line + "\n";
    at = end + 1;
  }
  EXPECT_EQ(findings, "") << lint.out;

  Result depends = shell("dpkg-deb -f " + q + " Depends");
  EXPECT_NE(depends.out.find("libc6"), std::string::npos) << depends.out;
  EXPECT_NE(depends.out.find("libqt6widgets6"), std::string::npos) << depends.out;
  EXPECT_NE(depends.out.find("fonts-liberation"), std::string::npos) << depends.out;

  Result files = shell("dpkg-deb -c " + q);
  for (const char* f :
       {"./usr/share/man/man1/quorvik.1.gz", "./usr/share/man/man1/quorvik-image.1.gz",
        "./usr/share/man/man1/quorvik-ports.1.gz",
        "./usr/share/doc/quorvik/examples/read-boot-sector.txt",
        "./usr/share/doc/quorvik/copyright", "./usr/share/doc/quorvik/changelog.gz"})
    EXPECT_NE(files.out.find(f), std::string::npos) << f << "\n" << files.out;
}

TEST(DesktopEntry, ValidatesWithoutHints) {
  if (!have("desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is not installed";
  const fs::path entry = dir("QUORVIK_SOURCE_DIR") / "app" / "share" / "quorvik.desktop";
  Result r = shell("desktop-file-validate " + quorvik::testsupport::quoted(entry));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
}
