// The examples of docs/quorvik-ports.md and docs/quorvik-image.md, run with
// the tools as built: the output each page shows must be what the tool prints.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "common/ScratchDir.h"
#include "common/Shell.h"

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command; its standard output (and error, when asked) and exit status.
using Result = quorvik::testsupport::ShellResult;
Result Shell(const std::string& cmd) { return quorvik::testsupport::runShell(cmd); }

// The lines a page shows after a "$ command" line, up to the next "$" line or
// the end of the block.
std::string ShownOutput(const std::string& page, const std::string& command) {
  const std::string marker = "$ " + command + "\n";
  auto at = page.find(marker);
  if (at == std::string::npos) return "<command not shown: " + command + ">";
  at += marker.size();
  std::string out;
  while (at < page.size()) {
    auto end = page.find('\n', at);
    std::string line = page.substr(at, end - at);
    if (line.rfind("```", 0) == 0 || line.rfind("$ ", 0) == 0) break;
    out += line + "\n";
    at = end + 1;
  }
  return out;
}

class DocsExamples : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto tree = quorvik::testsupport::buildTree();
    if (!tree) GTEST_SKIP() << quorvik::testsupport::kOutsideCtest;
    const fs::path src = tree->source, bin = tree->binary;
    source = src;
    image = fs::path(bin) / "tools" / "quorvik-image";
    ports = fs::path(bin) / "tools" / "quorvik-ports";
    if (!fs::exists(image) || !fs::exists(ports)) GTEST_SKIP() << "tools not built";
  }
  // A command of the docs, run in the scratch folder with the built tools.
  Result Doc(const std::string& command, bool withErrors = false) {
    std::string cmd = command;
    for (auto [name, path] : {std::pair{"quorvik-image", image}, std::pair{"quorvik-ports", ports}})
      if (cmd.rfind(name, 0) == 0)
        cmd = quorvik::testsupport::quoted(path) + cmd.substr(std::string(name).size());
    auto pos = cmd.find("docs/");
    if (pos != std::string::npos) cmd.replace(pos, 5, (source / "docs").string() + "/");
    return Shell("cd " + quorvik::testsupport::quoted(dir) + " && " + cmd +
                 (withErrors ? " 2>&1" : " 2>/dev/null"));
  }

  fs::path source, image, ports;
  quorvik::testsupport::ScratchDir scratch{"quorvik-docs"};
  fs::path dir = scratch.path();
};

TEST_F(DocsExamples, PortConsoleReadsTheBootSectorAsShown) {
  const std::string page = ReadText(source / "docs" / "quorvik-ports.md");
  ASSERT_EQ(Doc("quorvik-image create d.img --geometry 1.44M --dos TESTDISK").status, 0);
  const std::string command = "quorvik-ports --drive-a d.img < docs/examples/read-boot-sector.txt";
  const Result r = Doc(command);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ShownOutput(page, command));
}

TEST_F(DocsExamples, PortConsoleVerifiesATrackAsShown) {
  const std::string page = ReadText(source / "docs" / "quorvik-ports.md");
  ASSERT_EQ(Doc("quorvik-image create d.img --geometry 1.44M --dos TESTDISK").status, 0);
  const std::string command = "quorvik-ports --drive-a d.img < docs/examples/verify-track.txt";
  const Result r = Doc(command);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ShownOutput(page, command));
}

TEST_F(DocsExamples, ImageToolPrintsWhatItsPageShows) {
  const std::string page = ReadText(source / "docs" / "quorvik-image.md");
  ASSERT_EQ(Doc("quorvik-image create d.img --geometry 1.44M --dos TESTDISK").status, 0);
  // info: the page shows the first lines and then "...".
  const std::string shown = ShownOutput(page, "quorvik-image info d.img");
  const std::string head = shown.substr(0, shown.find("  ...\n"));
  const Result info = Doc("quorvik-image info d.img");
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(info.out.substr(0, head.size()), head);
  // create refuses to overwrite, with the message the page quotes.
  const Result again = Doc("quorvik-image create d.img --geometry 1.44M", true);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(page.find(again.out.substr(0, again.out.find('\n'))), std::string::npos) << again.out;
  ASSERT_EQ(Doc("quorvik-image create work.img --geometry 720K --dos WORK").status, 0);
  // The DOS file system it lays down is one that DOS tools accept.
  if (Shell("command -v mdir >/dev/null").status == 0) {
    EXPECT_EQ(Doc("mdir -i work.img ::").status, 0);
  }
  if (Shell("command -v fsck.fat >/dev/null").status == 0) {
    EXPECT_EQ(Doc("fsck.fat -n work.img").status, 0);
  }
}

}  // namespace
