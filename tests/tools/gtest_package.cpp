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
#include <cctype>
#include <string>
#include <vector>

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

// The package cpack makes of the build, in `folder`.
void makePackage(const fs::path& folder, fs::path& deb) {
  const fs::path build = dir("QUORVIK_BINARY_DIR");
  Result made = shell("cd " + quorvik::testsupport::quoted(build) + " && cpack -G DEB -B " +
                      quorvik::testsupport::quoted(folder));
  ASSERT_EQ(made.status, 0) << made.out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".deb") deb = e.path();
  ASSERT_FALSE(deb.empty()) << made.out;
}

}  // namespace

TEST(DebianPackage, LintianCleanWithComputedDependenciesManPagesAndExamples) {
  for (const char* tool : {"cpack", "lintian", "dpkg-shlibdeps", "dpkg-deb"})
    if (!have(tool))
      GTEST_SKIP() << tool << " is not installed (Debian packages lintian, dpkg-dev)";
  quorvik::testsupport::ScratchDir out;
  fs::path deb;
  ASSERT_NO_FATAL_FAILURE(makePackage(out.path(), deb));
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
        "./usr/share/man/man1/quorvik-ports.1.gz", "./usr/share/man/man8/quorvik-hostfdc.8.gz",
        "./usr/share/man/man1/quorvik-gwsim.1.gz",
        "./usr/share/doc/quorvik/examples/read-boot-sector.txt",
        "./usr/share/doc/quorvik/copyright", "./usr/share/doc/quorvik/changelog.gz",
        "./usr/share/quorvik/samples/damaged.imd", "./usr/share/quorvik/samples/weak.scp",
        "./usr/share/quorvik/samples/protected.edsk", "./usr/share/quorvik/samples/pc98.d88",
        "./usr/share/quorvik/samples/odd.mfi"})
    EXPECT_NE(files.out.find(f), std::string::npos) << f << "\n" << files.out;
}

// Every program of the package is built with the distribution's hardening:
// hardening-check (devscripts) finds PIE, the stack protector, fortified
// functions, RELRO and immediate binding.
TEST(DebianPackage, EveryProgramIsHardened) {
#ifdef QUORVIK_NOT_HARDENED
  GTEST_SKIP() << "this build goes without the hardening flags (a sanitizer build)";
#endif
  for (const char* tool : {"cpack", "dpkg-deb", "hardening-check"})
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed (Debian packages dpkg-dev, devscripts)";
  quorvik::testsupport::ScratchDir out;
  fs::path deb;
  ASSERT_NO_FATAL_FAILURE(makePackage(out.path(), deb));
  const fs::path root = out.path() / "root";
  ASSERT_EQ(shell("dpkg-deb -x " + quorvik::testsupport::quoted(deb) + " " +
                  quorvik::testsupport::quoted(root)).status, 0);
  int programs = 0;
  for (const auto& e : fs::directory_iterator(root / "usr" / "bin")) {
    ++programs;
    // Control-flow protection needs compiler support this distribution's
    // flags do not ask for; every other check must pass.
    Result r = shell("hardening-check --nocfprotection " +
                     quorvik::testsupport::quoted(e.path()));
    EXPECT_EQ(r.status, 0) << r.out;
  }
  EXPECT_GE(programs, 4);
}

// The copyright file is in the machine-readable format (checked with
// Debian's own parser, python3-debian) and gives the MIT licence for our files.
TEST(DebianPackage, CopyrightFileIsMachineReadableAndMit) {
  if (shell("/usr/bin/python3 -c 'import debian.copyright'").status != 0)
    GTEST_SKIP() << "python3-debian is not installed";
  const fs::path file = dir("QUORVIK_SOURCE_DIR") / "app" / "share" / "copyright";
  const std::string script =
      "import sys\n"
      "from debian import copyright\n"
      "c = copyright.Copyright(open(sys.argv[1]), strict=True)\n"
      "p = c.find_files_paragraph('windows/MainDemo4.cpp')\n"
      "print(c.header.upstream_name, p.license.synopsis, sorted(l.license.synopsis for l in "
      "c.all_license_paragraphs()))\n";
  quorvik::testsupport::ScratchDir scratch;
  const fs::path py = scratch.path() / "check.py";
  std::FILE* f = std::fopen(py.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(script.c_str(), f);
  std::fclose(f);
  Result r = shell("/usr/bin/python3 " + quorvik::testsupport::quoted(py) + " " +
                   quorvik::testsupport::quoted(file));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Quorvik MIT ['LGPL-3', 'MIT', 'Zlib']\n");
  // The root's LICENSE says the same.
  std::FILE* l = std::fopen((dir("QUORVIK_SOURCE_DIR") / "LICENSE").c_str(), "r");
  ASSERT_NE(l, nullptr);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, l), nullptr);
  std::fclose(l);
  EXPECT_EQ(std::string(line), "MIT License\n");
}

// Each manual page is a real one: the sections a reader looks for, no warning
// from groff, and every command and option the program's --help names.
TEST(ManualPages, HaveTheirSectionsPassGroffAndCoverTheHelp) {
  if (!have("groff")) GTEST_SKIP() << "groff is not installed";
  const fs::path src = dir("QUORVIK_SOURCE_DIR") / "app" / "share" / "man";
  const fs::path bin = dir("QUORVIK_BINARY_DIR");
  struct Page {
    const char* file;
    const char* program;
    std::vector<std::string> subcommands;
  } pages[] = {
      {"quorvik.1", "app/quorvik", {}},
      {"quorvik-image.1",
       "tools/quorvik-image",
       {"info", "create", "convert", "scan", "map", "formats", "files", "get", "read", "write",
        "rpm", "erase", "seek"}},
      {"quorvik-ports.1", "tools/quorvik-ports", {}},
      {"quorvik-hostfdc.8", "tools/quorvik-hostfdc", {}},
      {"quorvik-gwsim.1", "tools/quorvik-gwsim", {}},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.file);
    const std::string q = quorvik::testsupport::quoted(src / p.file);
    Result warn = shell("groff -man -ww -z " + q);
    EXPECT_EQ(warn.status, 0);
    EXPECT_EQ(warn.out, "");
    // The page as a reader sees it, without hyphenation or adjustment.
    Result text = shell("groff -man -Tutf8 -P-cbou -rHY=0 -dAD=l " + q);
    ASSERT_EQ(text.status, 0) << text.out;
    for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                                "FILES", "ENVIRONMENT", "EXAMPLES", "SEE ALSO"})
      EXPECT_NE(text.out.find(std::string("\n") + section + "\n"), std::string::npos) << section;
    // Every long option of the help, and of each sub-command's help.
    std::vector<std::string> helps = {"--help"};
    for (const std::string& sub : p.subcommands) helps.push_back(sub + " --help");
    for (const std::string& h : helps) {
      Result help = shell("QT_QPA_PLATFORM=offscreen " +
                          quorvik::testsupport::quoted(bin / p.program) + " " + h);
      for (size_t at = help.out.find("--"); at != std::string::npos;
           at = help.out.find("--", at + 2)) {
        size_t end = at + 2;
        while (end < help.out.size() && (std::isalnum(static_cast<unsigned char>(help.out[end])) ||
                                         help.out[end] == '-'))
          ++end;
        const std::string option = help.out.substr(at, end - at);
        if (option.size() > 2) {
          EXPECT_NE(text.out.find(option), std::string::npos) << option << " of " << h;
        }
      }
    }
    for (const std::string& sub : p.subcommands)
      EXPECT_NE(text.out.find("\n       " + sub + " "), std::string::npos) << sub;
  }
}

TEST(DesktopEntry, ValidatesWithoutHints) {
  if (!have("desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is not installed";
  const fs::path entry = dir("QUORVIK_SOURCE_DIR") / "app" / "share" / "quorvik.desktop";
  Result r = shell("desktop-file-validate " + quorvik::testsupport::quoted(entry));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
}
