// quorvik-image scan as a script sees it: its exit statuses, its JSON against
// the fields docs/scan.md documents, the example the page shows, and its ID
// offsets against those of dmktools' analyze-dmk on the same diskette.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/ScratchDir.h"
#include "common/Shell.h"
#include "media/formats/MfiImage.h"
#include "media/SectorRecords.h"
#include "media/layouts/StandardLayout.h"

namespace fs = std::filesystem;
namespace media = quorvik::media;

namespace {

// A path as one shell word.
std::string Q(const fs::path& p) { return quorvik::testsupport::quoted(p); }

using Result = quorvik::testsupport::ShellResult;
Result Shell(const std::string& cmd) { return quorvik::testsupport::runShell(cmd); }

bool Have(const std::string& tool) {
  return Shell("command -v " + tool + " >/dev/null 2>&1").status == 0;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A sector ID with where its marks lie, as both tools report it.
using Id =
    std::tuple<int, int, int, int, int, int, int, int>;  // track c, h; C H R N; ID, data offsets

std::vector<Id> IdsOfOurJson(const std::string& json) {
  std::vector<Id> out;
  const std::regex re(
      R"re(\{"cylinder": (\d+), "head": (\d+),|\{"c": (\d+), "h": (\d+), "r": (\d+), "n": (\d+), "id_offset": (\d+),[^}]*"data_offset": (\d+|null))re");
  int tc = -1, th = -1;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), re); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    if (m[1].matched) {
      tc = std::stoi(m[1]);
      th = std::stoi(m[2]);
      continue;
    }
    out.emplace_back(tc, th, std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6]),
                     std::stoi(m[7]), m[8] == "null" ? -1 : std::stoi(m[8]));
  }
  return out;
}

std::vector<Id> IdsOfAnalyzeDmk(const std::string& text) {
  std::vector<Id> out;
  const std::regex track(R"(^-- physical track (\d+), head (\d+))");
  const std::regex id(
      R"(^\s*\d+: AOfst=\s*(\d+) C=\s*(\d+) H=\s*(\d+) R=\s*(\d+) N=\s*(\d+) .*DOfst=\s*(\d+))");
  int tc = -1, th = -1;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, track)) {
      tc = std::stoi(m[1]);
      th = std::stoi(m[2]);
    } else if (std::regex_search(line, m, id)) {
      out.emplace_back(tc, th, std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]),
                       std::stoi(m[1]), std::stoi(m[6]));
    }
  }
  return out;
}

class ScanTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto tree = quorvik::testsupport::buildTree();
    if (!tree) GTEST_SKIP() << quorvik::testsupport::kOutsideCtest;
    const fs::path src = tree->source, bin = tree->binary;
    source = src;
    tool = fs::path(bin) / "tools" / "quorvik-image";
    if (!fs::exists(tool)) GTEST_SKIP() << "quorvik-image not built";
  }
  Result Run(const std::string& args, bool withErrors = false) {
    return Shell("cd " + Q(dir) + " && " + Q(tool) + " " + args +
                 (withErrors ? " 2>&1" : " 2>/dev/null"));
  }
  // Writes a diskette as an MFI file in the scratch folder.
  void WriteMfi(const std::string& name, const media::Diskette& d) {
    const auto bytes = media::MfiImage().save(d, {});
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  // A 720K diskette whose track 2.1 holds a deleted sector, a data CRC
  // error and an ID without data, when `damage`; else only the deleted one.
  media::Diskette Marked(bool damage) {
    const auto& l = *media::findLayoutByName("720K");
    media::Diskette d = l.buildDiskette({});
    media::SectorTrack st;
    st.rateKbps = 250;
    st.gap3 = 0x50;
    for (uint8_t r = 1; r <= 9; ++r) {
      media::SectorRecord s;
      s.id = {2, 1, r, 2};
      s.data.assign(512, r);
      st.sectors.push_back(s);
    }
    st.sectors[3].deleted = true;
    if (damage) {
      st.sectors[5].dataError = true;
      st.sectors[7].hasData = false;
      // And a zone of track 3.0 without flux, in its gap 4b.
      for (uint32_t k = 6100; k < 6200; ++k) d.at(3, 0).flags[k] = media::kNoFlux;
    }
    d.at(2, 1) = media::buildSectorTrack(st);
    return d;
  }
  bool JsonValid(const std::string& file) {
    return Shell("python3 -m json.tool " + Q(dir / file) + " >/dev/null").status == 0;
  }
  Result CheckFields(const std::string& file) {
    return Shell("python3 " + Q(source / "tests" / "tools" / "check_scan_json.py") + " " +
                 Q(source / "docs" / "scan.md") + " " + Q(dir / file) + " 2>&1");
  }

  fs::path source, tool;
  quorvik::testsupport::ScratchDir scratch{"quorvik-scan"};
  fs::path dir = scratch.path();
};

TEST_F(ScanTool, StandardDisketteMapAndTheExampleOfItsPage) {
  ASSERT_EQ(Run("create d.img --geometry 1.44M").status, 0);
  const Result map = Run("scan d.img");
  EXPECT_EQ(map.status, 0);
  int lines = 0;
  std::istringstream in(map.out);
  for (std::string line; std::getline(in, line);)
    if (line.find("  1.44M  ") != std::string::npos) {
      ++lines;
      EXPECT_NE(line.find(std::string(18, '+')), std::string::npos) << line;
    }
  EXPECT_EQ(lines, 160);
  EXPECT_NE(map.out.find("legend: + good"), std::string::npos);
  EXPECT_NE(map.out.find("2880 sectors: 2880 good"), std::string::npos) << map.out;

  // The page shows the first lines of a track's details.
  const std::string page = ReadText(source / "docs" / "scan.md");
  const std::string marker = "$ quorvik-image scan d.img --track 0.0\n";
  const auto at = page.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string shown =
      page.substr(at + marker.size(), page.find("```", at) - at - marker.size());
  const Result track = Run("scan d.img --track 0.0");
  EXPECT_EQ(track.status, 0);
  EXPECT_EQ(track.out.substr(0, shown.size()), shown);
  // -v: the details of every track after the map.
  const Result all = Run("scan d.img -v");
  const std::regex detail(R"(\ntrack \d+\.\d: )");
  EXPECT_EQ(std::distance(std::sregex_iterator(all.out.begin(), all.out.end(), detail),
                          std::sregex_iterator()),
            160);
}

TEST_F(ScanTool, ExitStatusSortsACollection) {
  WriteMfi("deleted.mfi", Marked(false));
  WriteMfi("damaged.mfi", Marked(true));
  std::ofstream(dir / "junk.img") << "not a diskette";
  EXPECT_EQ(Run("scan deleted.mfi").status, 0);  // a deleted mark is no damage
  const Result damaged = Run("scan damaged.mfi");
  EXPECT_EQ(damaged.status, 3);
  EXPECT_NE(damaged.out.find("  2.1     250 MFM  300        9  -          +++D+C+M+\n"),
            std::string::npos)
      << damaged.out;
  EXPECT_EQ(Run("scan damaged.mfi --track 2.1").status, 3);
  EXPECT_EQ(Run("scan damaged.mfi --track 2.0").status, 0);  // that track is clean
  EXPECT_EQ(Run("scan junk.img").status, 1);
  EXPECT_EQ(Run("scan missing.img").status, 1);
  const Result noTrack = Run("scan damaged.mfi --track 90.0", true);
  EXPECT_EQ(noTrack.status, 1);
  EXPECT_NE(noTrack.out.find("no track 90.0"), std::string::npos) << noTrack.out;
  EXPECT_EQ(Run("scan damaged.mfi --track 5").status, 2);
  // Numbers that would wrap round to a track that exists are refused.
  for (const char* t : {"4294967301.4294967297", "2.18446744073709551617", "258.1", "-2.1", "2.+1",
                        " 2.1", "2.1x", "0x2.1"}) {
    const Result wrapped = Run(std::string("scan damaged.mfi --track '") + t + "'", true);
    EXPECT_EQ(wrapped.status, 2) << t << ": " << wrapped.out;
  }
  EXPECT_EQ(Run("scan").status, 2);
  // Two inputs are a collection (gtest_scan_collection.cpp); neither there.
  EXPECT_EQ(Run("scan a b").status, 1);
  EXPECT_EQ(Run("scan damaged.mfi junk.img --track 2.1").status, 2);
  EXPECT_EQ(Run("scan damaged.mfi --frobnicate").status, 2);
}

TEST_F(ScanTool, JsonIsValidAndHasTheDocumentedFields) {
  if (!Have("python3")) GTEST_SKIP() << "python3 not installed";
  ASSERT_EQ(Run("create d.img --geometry 1.44M").status, 0);
  WriteMfi("damaged.mfi", Marked(true));
  media::Diskette blank(2, 2);
  blank.at(1, 1) = media::Track::unformatted(500, media::Modulation::MFM, 300);
  WriteMfi("blank.mfi", blank);
  // A file name JSON must escape.
  const std::string odd = "quote\" back\\slash.mfi";
  WriteMfi(odd, Marked(false));
  for (const std::string& args :
       {std::string("scan d.img --json > d.json"),
        std::string("scan damaged.mfi --json > damaged.json"),
        std::string("scan damaged.mfi --json --track 2.1 > one.json"),
        std::string("scan blank.mfi --json > blank.json"), "scan " + Q(odd) + " --json > odd.json"})
    Run(args);
  for (const char* f : {"d.json", "damaged.json", "one.json", "blank.json", "odd.json"}) {
    SCOPED_TRACE(f);
    EXPECT_TRUE(JsonValid(f));
    const Result check = CheckFields(f);
    EXPECT_EQ(check.status, 0) << check.out;
  }
  const std::string one = ReadText(dir / "one.json");
  EXPECT_NE(one.find("\"scan_version\": 1"), std::string::npos);
  EXPECT_NE(one.find("\"state\": \"no-data\""), std::string::npos);
  EXPECT_NE(one.find("\"state\": \"data-crc-error\""), std::string::npos);
  EXPECT_NE(one.find("\"state\": \"deleted\""), std::string::npos);
  EXPECT_NE(one.find("\"data_crc_error\": 1"), std::string::npos);  // totals of the whole diskette
  EXPECT_NE(
      ReadText(dir / "damaged.json").find("\"no_flux_areas\": [{\"offset\": 6100, \"length\": 100"),
      std::string::npos);
  EXPECT_NE(ReadText(dir / "odd.json").find(R"("image": "quote\" back\\slash.mfi")"),
            std::string::npos);
  // A report whose fields differ from the page is caught by the check.
  std::string bad = ReadText(dir / "one.json");
  bad.replace(bad.find("\"gap2\""), 6, "\"gapX\"");
  std::ofstream(dir / "bad.json") << bad;
  EXPECT_NE(CheckFields("bad.json").status, 0);
}

// A file name is outside input: its escape sequences and line breaks must
// not reach the terminal raw from any command, nor break the JSON.
TEST_F(ScanTool, FileNamesAreEscapedInTextAndInJson) {
  const std::string odd = "\x1b]0;owned\x07 \x1b[2J line\nnext \xc3\xa9 \xff";
  const std::string shown = "\\x1B]0;owned\\x07 \\x1B[2J line\\x0Anext \xc3\xa9 \\xFF";
  WriteMfi(odd + ".mfi", Marked(false));
  std::ofstream(dir / (odd + ".dmk"), std::ios::binary) << "not a DMK image at all";
  auto raw = [](const std::string& out) {
    return out.find_first_of("\x1b\x07") != std::string::npos ||
           out.find(" line\nnext") != std::string::npos;
  };
  struct Case {
    std::string args, starts;
    int status;
  };
  for (const Case& c :
       std::vector<Case>{{"info " + Q(odd + ".mfi"), shown + ".mfi: MFI image", 0},
                         {"scan " + Q(odd + ".mfi"), shown + ".mfi: MFI image", 0},
                         {"scan " + Q(odd + ".mfi") + " -v", shown + ".mfi: MFI image", 0},
                         {"scan " + Q(odd + ".mfi") + " --track 99.0",
                          "quorvik-image: " + shown + ".mfi: no track 99.0", 1},
                         {"info " + Q(odd + ".dmk"), "quorvik-image: " + shown + ".dmk", 1},
                         {"scan " + Q(odd + ".dmk"), "quorvik-image: " + shown + ".dmk", 1},
                         {"convert " + Q(odd + ".dmk") + " out.img",
                          "quorvik-image: " + shown + ".dmk", 1},
                         {"convert " + Q(odd + ".mfi") + " " + Q(odd + ".mfi"),
                          "quorvik-image: " + shown + ".mfi: not written", 1},
                         {"create " + Q(odd + ".mfi") + " --geometry 720K", "quorvik-image: " + shown + ".mfi", 1},
                         {"convert a.img " + Q(odd + ".xyz"), "quorvik-image: " + shown + ".xyz", 2}}) {
    SCOPED_TRACE(c.args);
    const Result r = Run(c.args, true);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
    EXPECT_FALSE(raw(r.out)) << r.out;
  }
  // JSON keeps its own escapes: valid, with the name's characters as \u
  // escapes and the byte that is not UTF-8 as U+FFFD.
  const Result j = Run("scan " + Q(odd + ".mfi") + " --json");
  EXPECT_EQ(j.status, 0);
  EXPECT_FALSE(raw(j.out)) << j.out;
  std::ofstream(dir / "odd.json") << j.out;
  if (Have("python3")) {
    EXPECT_TRUE(JsonValid("odd.json"));
  }
  EXPECT_NE(j.out.find("\"image\": \"\\u001b]0;owned\\u0007 \\u001b[2J line\\u000anext \xc3\xa9 "
                       "\\ufffd.mfi\""),
            std::string::npos)
      << j.out;
}

// dmktools lays a 720K image out as a DMK file (with its own gap 3) and
// analyze-dmk lists where each ID and data mark lies; MAME's floptool turns
// the DMK into flux (MFI), which we scan: the IDs, their order and every
// offset must agree, and agree again when we read the DMK file itself.
TEST_F(ScanTool, IdOffsetsAgreeWithAnalyzeDmk) {
  for (const char* t : {"dsk2dmk", "analyze-dmk", "floptool"})
    if (!Have(t)) GTEST_SKIP() << t << " not installed (dmktools, mame-tools)";
  ASSERT_EQ(Run("create a.img --geometry 720K --dos CHECK").status, 0);
  ASSERT_EQ(Shell("cd " + Q(dir) + " && dsk2dmk a.img a.dmk >/dev/null 2>&1").status, 0);
  const Result analyzed = Shell("cd " + Q(dir) + " && analyze-dmk a.dmk 2>&1");
  ASSERT_EQ(
      Shell("cd " + Q(dir) + " && floptool flopconvert dmk mfi a.dmk a.mfi >/dev/null 2>&1").status,
      0);
  const Result ours = Run("scan a.mfi --json");
  EXPECT_EQ(ours.status, 0);
  const auto theirs = IdsOfAnalyzeDmk(analyzed.out);
  const auto mine = IdsOfOurJson(ours.out);
  ASSERT_EQ(theirs.size(), 160u * 9u) << analyzed.out.substr(0, 2000);
  ASSERT_EQ(mine.size(), theirs.size());
  for (size_t i = 0; i < mine.size(); ++i) ASSERT_EQ(mine[i], theirs[i]) << "ID " << i;
  // Our own DMK reader gives the same, straight from the file analyze-dmk read.
  const Result direct = Run("scan a.dmk --json");
  EXPECT_EQ(direct.status, 0);
  EXPECT_EQ(IdsOfOurJson(direct.out), theirs);
}

}  // namespace
