// The floor plan, checked on the sources: each folder includes only what lies
// below it. The program's folders never see the emulator, the platform never
// sees the emulator either (only host/ joins the two), and the emulator and
// its media never see Qt or the platform.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Rule {
  std::vector<std::string> folders;    // where the rule holds
  std::vector<std::string> forbidden;  // include prefixes it may not use
};

const Rule kRules[] = {
    {{"windows", "controls", "fdc", "memaccess"},
     {"machine/", "media/", "host/", "panel/", "tools/", "fluxdev/"}},
    {{"platform"},
     {"machine/", "media/", "host/", "panel/", "windows/", "controls/", "fdc/", "memaccess/",
      "fluxdev/"}},
    {{"machine", "media"},
     {"Q", "platform/", "host/", "panel/", "windows/", "controls/", "fdc/", "memaccess/"}},
    // The chips' own constants, which every side includes, include nothing of ours.
    {{"chips"},
     {"Q", "platform/", "machine/", "media/", "host/", "panel/", "windows/", "controls/", "fdc/",
      "memaccess/", "tools/"}},
    // The flux reader's client sits on media/ (its decoder and track
    // writers) and below machine/, whose live drive uses it.
    {{"fluxdev"},
     {"Q", "platform/", "host/", "panel/", "windows/", "controls/", "fdc/", "memaccess/",
      "machine/", "tools/"}},
    {{"media"}, {"fluxdev/"}},
};

fs::path sourceDir() {
  const char* d = std::getenv("QUORVIK_SOURCE_DIR");
  return d ? fs::path(d) : fs::path(QUORVIK_SOURCE_DIR_FALLBACK);
}

// The target of an #include line ("#  include <x>" and '#include "x"'), or
// nothing for any other line.
std::optional<std::string> includeTarget(const std::string& line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') return std::nullopt;
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0) return std::nullopt;
  i = line.find_first_not_of(" \t", i + 7);
  if (i == std::string::npos || (line[i] != '<' && line[i] != '"')) return std::nullopt;
  const size_t end = line.find(line[i] == '<' ? '>' : '"', i + 1);
  if (end == std::string::npos) return std::nullopt;
  return line.substr(i + 1, end - i - 1);
}

// Every #include of a file, with its line number.
std::vector<std::pair<int, std::string>> includesOf(const fs::path& file) {
  std::vector<std::pair<int, std::string>> out;
  std::ifstream in(file);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n)
    if (auto target = includeTarget(line)) out.emplace_back(n, *target);
  return out;
}

bool isSource(const fs::path& p) {
  auto e = p.extension();
  return e == ".cpp" || e == ".h";
}

}  // namespace

TEST(Layering, NoFolderIncludesWhatLiesAboveIt) {
  const fs::path root = sourceDir();
  ASSERT_TRUE(fs::is_directory(root / "machine")) << root;
  int scanned = 0;
  for (const auto& rule : kRules)
    for (const auto& folder : rule.folders) {
      ASSERT_TRUE(fs::is_directory(root / folder)) << folder;
      for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
        if (!entry.is_regular_file() || !isSource(entry.path())) continue;
        ++scanned;
        for (const auto& [line, target] : includesOf(entry.path()))
          for (const auto& prefix : rule.forbidden)
            EXPECT_NE(target.rfind(prefix, 0), 0u)
                << fs::relative(entry.path(), root).string() << ":" << line << " includes "
                << target << " (" << folder << "/ may not use " << prefix << ")";
      }
    }
  // A wrong root would pass vacuously.
  EXPECT_GT(scanned, 50);
}

// The checker itself: a forbidden include is seen, in either spelling.
TEST(Layering, SeesBothIncludeSpellings) {
  auto dir = fs::temp_directory_path() / ("quorvik-layering-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "a.h")
      << "#pragma once\n#include <QWidget>\n  #  include \"machine/Machine.h\"\n";
  auto found = includesOf(dir / "a.h");
  fs::remove_all(dir);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], std::make_pair(2, std::string("QWidget")));
  EXPECT_EQ(found[1], std::make_pair(3, std::string("machine/Machine.h")));
}
