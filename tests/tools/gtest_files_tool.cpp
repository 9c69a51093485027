// quorvik-image files and get against the tools that made the diskettes:
// mtools (nested folders, long names, a fragmented file, a full diskette:
// the same tree, sizes and bytes), cpmtools for the CP/M layouts; and on a
// diskette with chosen damaged sectors, the files named as hit (by files,
// get and scan) are exactly those whose clusters mtools says hold them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "common/ScratchDir.h"
#include "common/Shell.h"
#include "media/ImageFile.h"
#include "media/ImageFormat.h"
#include "media/ImageTestSupport.h"
#include "media/layouts/LayoutCatalogue.h"
#include "media/LittleEndian.h"
#include "media/TrackScan.h"

using namespace quorvik::media;
using namespace quorvik::media::testing;
using quorvik::testsupport::haveCommand;
using quorvik::testsupport::runShell;
namespace fs = std::filesystem;

namespace {

using quorvik::testsupport::imageTool;

// "path": ... "size": ... "good": ... of each entry of files --json (paths
// and names here are plain ASCII).
struct Listed {
  uint64_t size = 0;
  bool directory = false, good = true;
};
std::map<std::string, Listed> listed(const std::string& json) {
  std::map<std::string, Listed> out;
  const std::regex entry(
      R"re(\{"path": "([^"]*)", "short_name": "[^"]*", "directory": (true|false), "size": (\d+),[^}]*"good": (true|false))re");
  for (std::sregex_iterator it(json.begin(), json.end(), entry), end; it != end; ++it)
    out[(*it)[1]] = {std::stoull((*it)[3]), (*it)[2] == "true", (*it)[4] == "true"};
  return out;
}

std::string mtools(const std::string& cmd) { return "MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 " + cmd; }

// A diskette made by mtools: nested folders, long names, a fragmented file,
// and full to the last cluster. Host copies of the files are kept.
struct MtoolsDisk {
  ScratchDir dir;
  fs::path img = dir / "m.img";
  std::map<std::string, std::vector<uint8_t>> files;  // path on the diskette -> bytes

  bool make() {
    auto sh = [&](const std::string& c) {
      return runShell(mtools(c) + " >/dev/null 2>&1").status == 0;
    };
    const std::string i = " -i " + quoted(img) + " ";
    if (!sh("mformat -C -f 1440 -v WORK" + i + "::")) return false;
    for (const char* d : {"DOCS", "DOCS/Old Letters", "DOCS/Old Letters/1995", "games"})
      if (!sh("mmd" + i + quoted(fs::path(std::string("::/") + d)))) return false;
    unsigned seed = 1;
    auto put = [&](const std::string& path, size_t size) {
      const fs::path host = dir / ("f" + std::to_string(seed));
      files[path] = randomBytes(size, seed++);
      writeFile(host, files[path]);
      return sh("mcopy" + i + quoted(host) + " " + quoted(fs::path("::/" + path)));
    };
    auto freeBytes = [&]() -> uint64_t {
      std::string text = runShell(mtools("mdir" + i + "::/ 2>/dev/null")).out;
      text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
      std::smatch m;
      return std::regex_search(text, m, std::regex(R"((\d+)bytesfree)")) ? std::stoull(m[1]) : 0;
    };
    if (!put("README.TXT", 100) || !put("a.bat", 0) || !put("DOCS/Letter to the bank.txt", 3000) ||
        !put("DOCS/Old Letters/1995/january.doc", 5000) || !put("games/SPACER.EXE", 2000) ||
        !put("games/tmp.dat", 5000) || !put("DOCS/filler.bin", freeBytes() - 36000))
      return false;
    // With a hole left by a file freed between others and too little room
    // after the last, the next large file takes both.
    if (!sh("mdel" + i + "::/games/tmp.dat")) return false;
    files.erase("games/tmp.dat");
    if (!put("games/Big Level Pack.dat", 40000)) return false;
    // The rest of the diskette in one file.
    return put("DOCS/Old Letters/the rest.bin", freeBytes());
  }
};

TEST(FilesTool, TheTreeSizesAndBytesAreThoseMtoolsWrote) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  if (!haveCommand("mcopy") || !haveCommand("mshowfat")) GTEST_SKIP() << "mtools missing";
  MtoolsDisk m;
  ASSERT_TRUE(m.make());
  const std::string q = quoted(imageTool());
  // The full diskette and the fragmented file are what they should be.
  EXPECT_NE(runShell(mtools("mdir -i " + quoted(m.img) + " ::/")).out.find(" 0 bytes free"),
            std::string::npos);
  const std::string fat =
      runShell(mtools("mshowfat -i " + quoted(m.img) + " '::/games/Big Level Pack.dat'")).out;
  EXPECT_GE(std::count(fat.begin(), fat.end(), '<'), 2) << "not fragmented: " << fat;

  const auto r = runShell(q + " files " + quoted(m.img) + " --json");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto ours = listed(r.out);
  // The same tree as mtools lists.
  std::set<std::string> theirs, mine;
  std::istringstream lines(runShell(mtools("mdir -/ -b -i " + quoted(m.img) + " ::")).out);
  for (std::string l; std::getline(lines, l);)
    if (l.rfind("::/", 0) == 0) theirs.insert(l.substr(3));
  for (const auto& [path, e] : ours) mine.insert(path + (e.directory ? "/" : ""));
  EXPECT_EQ(mine, theirs);
  // Sizes and bytes.
  for (const auto& [path, bytes] : m.files) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(ours.count(path));
    EXPECT_EQ(ours.at(path).size, bytes.size());
    const fs::path out = m.dir / "out.bin";
    fs::remove(out);
    ASSERT_EQ(
        runShell(q + " get " + quoted(m.img) + " " + quoted(fs::path(path)) + " " + quoted(out))
            .status,
        0);
    EXPECT_TRUE(readFile(out) == bytes);
  }
  // Short names, any case, and standard output.
  const auto piped = runShell(q + " get " + quoted(m.img) + " docs/letter~1.txt");
  EXPECT_EQ(piped.status, 0);
  EXPECT_TRUE(std::vector<uint8_t>(piped.out.begin(), piped.out.end()) ==
              m.files["DOCS/Letter to the bank.txt"]);
  EXPECT_EQ(runShell(q + " get " + quoted(m.img) + " nothing.txt 2>/dev/null").status, 1);
  EXPECT_EQ(runShell(q + " get " + quoted(m.img) + " DOCS 2>/dev/null").status, 1);
  EXPECT_EQ(runShell(q + " get " + quoted(m.img) + " 2>/dev/null").status, 2);
  const auto text = runShell(q + " files " + quoted(m.img));
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("label WORK"), std::string::npos);
  EXPECT_NE(text.out.find("DOCS/Old Letters/1995/"), std::string::npos);
}

// FAT16, which mtools lays down on a 2.88M diskette of one sector a cluster.
TEST(FilesTool, Fat16ReadsAsMtoolsWroteIt) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  if (!haveCommand("mcopy") || !haveCommand("minfo")) GTEST_SKIP() << "mtools missing";
  ScratchDir dir;
  const fs::path img = dir / "f16.img";
  const std::string i = " -i " + quoted(img) + " ";
  ASSERT_EQ(runShell(mtools("mformat -C -f 2880 -c 1" + i + "::") + " >/dev/null 2>&1").status, 0);
  ASSERT_NE(runShell(mtools("minfo" + i + "::")).out.find("FAT16"), std::string::npos);
  ASSERT_EQ(runShell(mtools("mmd" + i + "'::/A folder'") + " >/dev/null 2>&1").status, 0);
  const std::vector<uint8_t> bytes = randomBytes(300000, 16);
  writeFile(dir / "host", bytes);
  ASSERT_EQ(runShell(mtools("mcopy" + i + quoted(dir / "host") + " '::/A folder/Three hundred K.bin'") +
                     " >/dev/null 2>&1")
                .status,
            0);
  const std::string q = quoted(imageTool());
  const auto r = runShell(q + " files " + quoted(img) + " --json");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\"file_system\": \"FAT16\""), std::string::npos);
  const auto l = listed(r.out);
  ASSERT_TRUE(l.count("A folder/Three hundred K.bin")) << r.out;
  EXPECT_EQ(l.at("A folder/Three hundred K.bin").size, bytes.size());
  const auto got = runShell(q + " get " + quoted(img) + " 'a folder/three hundred k.bin'");
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(std::vector<uint8_t>(got.out.begin(), got.out.end()) == bytes);
}

// Clusters of a file as mshowfat gives them: "<2-5> <9>".
std::vector<uint32_t> clustersOf(const fs::path& img, const std::string& path) {
  const std::string out =
      runShell(mtools("mshowfat -i " + quoted(img) + " " + quoted(fs::path("::/" + path)))).out;
  std::vector<uint32_t> c;
  const std::regex range(R"(<(\d+)(?:-(\d+))?>)");
  for (std::sregex_iterator it(out.begin(), out.end(), range), end; it != end; ++it) {
    const uint32_t a = std::stoul((*it)[1]), b = (*it)[2].matched ? std::stoul((*it)[2]) : a;
    for (uint32_t k = a; k <= b; ++k) c.push_back(k);
  }
  return c;
}

TEST(FilesTool, TheFilesNamedAsHitAreThoseWhoseClustersHoldTheDamage) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  if (!haveCommand("mcopy") || !haveCommand("mshowfat")) GTEST_SKIP() << "mtools missing";
  MtoolsDisk m;
  ASSERT_TRUE(m.make());
  const std::vector<uint8_t> raw = readFile(m.img);
  const uint32_t spc = raw[13], reserved = le16(raw, 14), fats = raw[16], root = le16(raw, 17),
                 fatSectors = le16(raw, 22);
  const uint32_t dataStart = reserved + fats * fatSectors + (root * 32 + 511) / 512;
  LoadedImage loaded = openImage(m.img);
  Diskette& d = loaded.diskette;
  // Chosen sectors: the second cluster of the fragmented file's second run,
  // the last cluster of a nested file, and one sector each of FAT 2 and of
  // the root directory.
  std::vector<uint32_t> hit;
  const std::vector<uint32_t> big = clustersOf(m.img, "games/Big Level Pack.dat");
  ASSERT_GT(big.size(), 20u);
  hit.push_back(dataStart + (big[big.size() - 5] - 2) * spc);
  const std::vector<uint32_t> jan = clustersOf(m.img, "DOCS/Old Letters/1995/january.doc");
  hit.push_back(dataStart + (jan.back() - 2) * spc + spc - 1);
  hit.push_back(reserved + fatSectors + 1);
  hit.push_back(reserved + fats * fatSectors);
  for (uint32_t l : hit) {
    Track& t = d.at(int(l / 36), int(l / 18 % 2));
    for (const IdField& id : scanTrack(t))
      if (id.r == l % 18 + 1) t.bytes[id.data.dataPos + 7] ^= 0x55;
    t.touch();
  }
  const fs::path mfi = m.dir / "hit.mfi";
  writeFile(mfi, findFormatByName("MFI")->save(d, {}));
  const std::string q = quoted(imageTool());

  // Which clusters each file holds, by mtools: the hit ones are exactly those.
  std::set<std::string> expectHit;
  for (const auto& [path, bytes] : m.files) {
    for (uint32_t c : clustersOf(m.img, path))
      for (uint32_t k = 0; k < spc; ++k)
        if (std::count(hit.begin(), hit.end(), dataStart + (c - 2) * spc + k))
          expectHit.insert(path);
  }
  ASSERT_EQ(expectHit.size(), 2u);
  const auto r = runShell(q + " files " + quoted(mfi) + " --json");
  EXPECT_EQ(r.status, 3);
  std::set<std::string> namedHit;
  for (const auto& [path, e] : listed(r.out))
    if (!e.good) namedHit.insert(path);
  EXPECT_EQ(namedHit, expectHit);

  // The scan names the file or structure of every damaged sector.
  const auto scan = runShell(q + " scan " + quoted(mfi));
  EXPECT_EQ(scan.status, 3);
  EXPECT_NE(scan.out.find("games/Big Level Pack.dat bytes "), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("DOCS/Old Letters/1995/january.doc bytes 4608-4999"), std::string::npos)
      << scan.out;
  EXPECT_NE(scan.out.find(": FAT 2"), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find(": root directory"), std::string::npos) << scan.out;
  const auto json = runShell(q + " scan " + quoted(mfi) + " --json");
  EXPECT_NE(json.out.find("\"belongs_to\": \"FAT 2\""), std::string::npos);
  EXPECT_NE(json.out.find("\"file_system\": \"FAT12\""), std::string::npos);

  // get writes the file and names the stretch that did not read good.
  const fs::path out = m.dir / "jan.doc";
  const auto got = runShell(q + " get " + quoted(mfi) + " 'DOCS/Old Letters/1995/january.doc' " +
                            quoted(out) + " 2>&1");
  EXPECT_EQ(got.status, 3);
  EXPECT_NE(got.out.find("bytes 4608-4999: cylinder "), std::string::npos) << got.out;
  EXPECT_EQ(fs::file_size(out), 5000u);
  const std::vector<uint8_t> want = m.files["DOCS/Old Letters/1995/january.doc"],
                             back = readFile(out);
  EXPECT_TRUE(std::equal(want.begin(), want.begin() + 4608, back.begin()));
}

TEST(FilesTool, CpmDiskettesReadAsCpmtoolsWroteThem) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  if (!haveCommand("cpmcp") || !haveCommand("mkfs.cpm")) GTEST_SKIP() << "cpmtools missing";
  const LayoutCatalogue c;
  const std::string q = quoted(imageTool());
  for (const auto& [ours, theirs] :
       std::vector<std::pair<std::string, std::string>>{{"amstrad.cpc.data", "cpcdata"},
                                                        {"amstrad.cpc.system", "cpcsys"},
                                                        {"amstrad.pcw", "pcw"}}) {
    SCOPED_TRACE(ours);
    ScratchDir dir;
    const fs::path img = dir / "c.img";
    ASSERT_EQ(runShell("mkfs.cpm -f " + theirs + " " + quoted(img) + " >/dev/null 2>&1").status, 0);
    std::map<std::string, std::vector<uint8_t>> files = {
        {"0:GAME.BIN", randomBytes(40000, 1)},  // three directory entries
        {"0:README.TXT", randomBytes(300, 2)},
        {"1:SAVE.DAT", randomBytes(1024, 3)}};
    for (const auto& [name, bytes] : files) {
      writeFile(dir / "host", bytes);
      ASSERT_EQ(runShell("cpmcp -f " + theirs + " " + quoted(img) + " " + quoted(dir / "host") +
                         " " + name + " 2>&1")
                    .status,
                0);
    }
    // mkfs.cpm writes only as far as the directory: the rest is E5.
    std::vector<uint8_t> bytes = readFile(img);
    bytes.resize(size_t(c.find(ours)->imageBytes()), 0xE5);
    writeFile(img, bytes);
    const auto r = runShell(q + " files --format " + ours + " " + quoted(img) + " --json");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto listing = listed(r.out);
    ASSERT_EQ(listing.size(), files.size()) << r.out;
    for (const auto& [name, want] : files) {
      ASSERT_TRUE(listing.count(name)) << r.out;
      EXPECT_EQ(listing.at(name).size, want.size());
      const fs::path out = dir / "out";
      fs::remove(out);
      ASSERT_EQ(
          runShell(q + " get --format " + ours + " " + quoted(img) + " " + name + " " + quoted(out))
              .status,
          0);
      EXPECT_TRUE(readFile(out) == want);
    }
    // The same diskette as a track image reads the same without --format.
    const fs::path edsk = dir / "c.edsk";
    ASSERT_EQ(
        runShell(q + " convert --format " + ours + " " + quoted(img) + " " + quoted(edsk)).status,
        0);
    // (The PCW's sectors are those of a FAT 180K too: no boot sector says
    // it is one, so its directory is read as CP/M.)
    const auto bare = runShell(q + " files " + quoted(edsk) + " --json");
    EXPECT_NE(bare.out.find("\"file_system\": \"CP/M\""), std::string::npos) << bare.out;
    EXPECT_EQ(listed(bare.out).size(), files.size());
  }
}

}  // namespace
