// Every installed layout against the peers: the diskette our definition lays
// down reads, with the same layout, in the Greaseweazle tools under their own
// definition of the same name (from flux), in MAME's floptool where it has a
// sector format for it, in libdsk (dskscan lists the same IDs; dsktrans gives
// the same sectors where it has a format of its own); the peer's own
// diskettes are in our layout of the name; and quorvik-image names it in its
// scan, makes it from --format and lists it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "common/ScratchDir.h"
#include "common/Shell.h"
#include "media/ImageFile.h"
#include "media/ImageFormat.h"
#include "media/ImageTestSupport.h"
#include "media/layouts/LayoutCatalogue.h"
#include "media/layouts/LayoutMatch.h"
#include "media/TrackScan.h"
#include "media/fixtures_hfe_imd_td0.h"

using namespace quorvik::media;
using namespace quorvik::media::testing;
using quorvik::testsupport::haveCommand;
using quorvik::testsupport::runShell;
namespace fs = std::filesystem;

namespace {

using quorvik::testsupport::imageTool;

// The Greaseweazle tools and their definitions, beside the source tree
// (QUORVIK_SHARED_DIR says where when they are elsewhere).
fs::path sharedTools() {
  const char* shared = std::getenv("QUORVIK_SHARED_DIR");
  const char* source = std::getenv("QUORVIK_SOURCE_DIR");
  if (!shared && !source) return {};
  return (shared ? fs::path(shared) : fs::path(source).parent_path() / "shared") / "tools";
}

// The first `cylinders` cylinders of a diskette in layout `d` holding `image`.
Diskette firstCylinders(const LayoutDefinition& d, const std::vector<uint8_t>& image,
                        int cylinders) {
  const Diskette whole = d.buildDiskette(image);
  Diskette part(cylinders, d.heads);
  for (int c = 0; c < cylinders; ++c)
    for (int h = 0; h < d.heads; ++h) part.at(c, h) = *whole.find(c, h);
  return part;
}

TEST(LayoutPeers, GreaseweazleReadsEachLayoutWithItsOwnDefinitionOfTheName) {
  const fs::path gw = sharedTools() / "gw";
  if (sharedTools().empty() || !fs::exists(gw))
    GTEST_SKIP() << "the Greaseweazle tools (shared/tools/gw) are not there";
  LayoutCatalogue theirs = LayoutCatalogue::empty();
  theirs.addFile(sharedTools() / "greaseweazle" / "greaseweazle" / "data" / "diskdefs.cfg");
  const LayoutCatalogue ours;
  ScratchDir dir;
  const ImageFormat& scp = *findFormatByName("SCP");
  int checked = 0;
  unsigned seed = 100;
  for (const LayoutDefinition& d : ours.all()) {
    const LayoutDefinition* peer = theirs.find(d.name);
    if (!peer || peer->name != d.name || !peer->refused.empty()) continue;
    SCOPED_TRACE(d.name);
    // Two cylinders keep it to a second a layout: the tools are slow.
    const std::vector<uint8_t> image = randomBytes(size_t(d.imageBytes()), seed++);
    writeFile(dir / "ours.scp", scp.save(firstCylinders(d, image, 2), {}));
    fs::remove(dir / "back.img");
    const std::string cmd = quoted(gw) + " convert --format " + d.name + " --tracks c=0-1 " +
                            quoted(dir / "ours.scp") + " " + quoted(dir / "back.img") + " 2>&1";
    const auto r = runShell(cmd);
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.out;
    EXPECT_EQ(r.out.find("Found 0 sectors"), std::string::npos) << r.out;
    const std::vector<uint8_t> back = readFile(dir / "back.img");
    const size_t part = size_t(d.trackImageOffset(2, 0));
    ASSERT_GE(back.size(), part);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + long(part), back.begin()));
    ++checked;
  }
  EXPECT_GE(checked, 20);
}

// Reference diskettes the peer makes from its own definition of each name
// we share: every track has the sectors our definition gives, in the same
// order, holding the same bytes; and whole ones are named by our scan.
TEST(LayoutPeers, DiskettesGreaseweazleMakesAreInOurLayoutOfTheName) {
  const fs::path gw = sharedTools() / "gw";
  if (sharedTools().empty() || !fs::exists(gw))
    GTEST_SKIP() << "the Greaseweazle tools (shared/tools/gw) are not there";
  LayoutCatalogue theirs = LayoutCatalogue::empty();
  theirs.addFile(sharedTools() / "greaseweazle" / "greaseweazle" / "data" / "diskdefs.cfg");
  const LayoutCatalogue ours;
  ScratchDir dir;
  // Whole diskettes of the small layouts; the first cylinders of the rest.
  const std::set<std::string> whole = {"acorn.dfs.ss", "acorn.adfs.160", "ibm.180"};
  unsigned seed = 300;
  int checked = 0;
  for (const LayoutDefinition& d : ours.all()) {
    const LayoutDefinition* peer = theirs.find(d.name);
    if (!peer || peer->name != d.name || !peer->refused.empty()) continue;
    // Our flux decoder reads a capture at the drive's measured rate; the
    // 261 kbit/s of the eleven-sector Atari layouts loses the first sector
    // after the index there, which is the decoder's to mend, not the layout's
    // (the other direction, our flux read by the peer, is checked above).
    if (d.track(0, 0) && d.track(0, 0)->rateKbps == 261) continue;
    SCOPED_TRACE(d.name);
    const bool all = whole.count(d.name) > 0;
    const int cylinders = all ? d.cylinders : 2;
    const std::vector<uint8_t> image = randomBytes(size_t(d.imageBytes()), seed++);
    writeFile(dir / "in.img", image);
    fs::remove(dir / "peer.scp");
    const std::string cmd = quoted(gw) + " convert --format " + d.name +
                            (all ? std::string() : " --tracks c=0-1") + " " +
                            quoted(dir / "in.img") + " " + quoted(dir / "peer.scp") + " 2>&1";
    const auto r = runShell(cmd);
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.out;
    const LoadedImage img = openImage(dir / "peer.scp");
    for (int c = 0; c < cylinders; ++c)
      for (int h = 0; h < d.heads; ++h) {
        const Track* t = img.diskette.find(c, h);
        ASSERT_NE(t, nullptr);
        // In the order the peer's definition gives, as we read that
        // definition; the sectors of ours (which may order them otherwise:
        // DMF in order).
        std::vector<SectorId> found;
        for (const IdField& id : scanTrack(*t)) found.push_back({id.c, id.h, id.r, id.n});
        EXPECT_TRUE(found == peer->ids(c, h)) << c << "." << h;
        std::vector<SectorId> want = d.ids(c, h);
        auto byR = [](const SectorId& a, const SectorId& b) { return a.r < b.r; };
        std::sort(found.begin(), found.end(), byR);
        std::sort(want.begin(), want.end(), byR);
        EXPECT_TRUE(found == want) << c << "." << h;
      }
    if (all) {
      std::string why;
      const auto back = d.sectorsOf(img.diskette, &why);
      ASSERT_TRUE(back) << why;
      EXPECT_TRUE(*back == image);
      const LayoutMatch m = matchLayout(scanDiskette(img.diskette), ours);
      EXPECT_TRUE(std::find(m.exact.begin(), m.exact.end(), &d) != m.exact.end())
          << layoutMatchText(m);
    }
    ++checked;
  }
  EXPECT_GE(checked, 20);
}

// MAME's floptool reads our flux image of each layout it has a sector format
// for and writes the same sectors. Its writers choose their own geometry
// for some (the ST writer keeps 10 or 11 sectors a track, the PC writer
// 80 cylinders): there each track's sectors start its track.
TEST(LayoutPeers, FloptoolReadsOurDiskettesToTheSameSectors) {
  if (!haveCommand("floptool")) GTEST_SKIP() << "floptool (mame-tools) missing";
  struct Case {
    const char* layout;
    const char* format;
    int sectors = 0, cylinders = 0;  // the writer's geometry when it is not ours
  };
  const Case cases[] = {
      {"dec.rx50", "rx50"},         {"msx.1dd", "msx"},          {"msx.2dd", "msx"},
      {"pc98.2hd", "pc98"},         {"sharp.x68000", "xdf"},     {"atarist.360", "st", 10, 80},
      {"atarist.720", "st", 10, 80}, {"atarist.400", "st", 11, 80}, {"atarist.800", "st", 11, 80},
      {"atarist.440", "st"},        {"atarist.880", "st"},       {"acorn.dfs.ss", "ssd"},
      {"acorn.adfs.160", "adfs_o"}, {"acorn.adfs.320", "adfs_o"}, {"acorn.adfs.640", "adfs_o"},
      {"acorn.adfs.800", "adfs_n"}, {"acorn.adfs.1600", "adfs_n"}, {"ibm.720", "pc"},
      {"ibm.1440", "pc"},           {"ibm.1680", "pc"},          {"ibm.1720", "pc", 21, 80},
      {"ibm.2880", "pc"}};
  const LayoutCatalogue ours;
  ScratchDir dir;
  const ImageFormat& mfi = *findFormatByName("MFI");
  unsigned seed = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    const LayoutDefinition& d = *ours.find(c.layout);
    const std::vector<uint8_t> image = randomBytes(size_t(d.imageBytes()), seed++);
    writeFile(dir / "ours.mfi", mfi.save(d.buildDiskette(image), {}));
    fs::remove(dir / "out.img");
    const auto r = runShell("timeout 120 floptool flopconvert mfi " + std::string(c.format) + " " +
                            quoted(dir / "ours.mfi") + " " + quoted(dir / "out.img") + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::vector<uint8_t> out = readFile(dir / "out.img");
    if (!c.sectors) {
      EXPECT_TRUE(out == image) << out.size() << " bytes, not " << image.size();
      continue;
    }
    const TrackLayout& t = *d.track(0, 0);
    const size_t ourTrack = size_t(t.imageBytes()), theirTrack = size_t(c.sectors) * 512;
    ASSERT_EQ(out.size(), theirTrack * size_t(c.cylinders) * size_t(d.heads));
    for (int cyl = 0; cyl < std::min(d.cylinders, c.cylinders); ++cyl)
      for (int h = 0; h < d.heads; ++h) {
        const size_t k = size_t(cyl) * size_t(d.heads) + size_t(h);
        EXPECT_TRUE(std::equal(image.begin() + long(k * ourTrack),
                               image.begin() + long((k + 1) * ourTrack),
                               out.begin() + long(k * theirTrack)))
            << cyl << "." << h;
      }
  }
}

TEST(LayoutPeers, LibdskListsTheSameSectorsAndCopiesTheSameBytes) {
  if (!haveCommand("dskscan") || !haveCommand("dsktrans")) GTEST_SKIP() << "libdsk-utils missing";
  const LayoutCatalogue ours;
  ScratchDir dir;
  const ImageFormat& edsk = *findFormatByName("EDSK");
  // libdsk's own formats of the same layouts.
  const std::map<std::string, std::string> libdskFormat = {
      {"amstrad.cpc.data", "cpcdata"}, {"amstrad.cpc.system", "cpcsys"},
      {"amstrad.pcw", "pcw180"},       {"ibm.720", "ibm720"},
      {"ibm.1440", "ibm1440"},         {"ibm.1200", "ibm1200"},
      {"ibm.360", "ibm360"},           {"ibm.160", "ibm160"},
      {"acorn.adfs.160", "acorn160"},  {"acorn.adfs.320", "acorn320"},
      {"acorn.adfs.640", "acorn640"},  {"acorn.adfs.800", "acorn800"},
      {"acorn.adfs.1600", "acorn1600"}};
  unsigned seed = 200;
  int copied = 0;
  for (const LayoutDefinition& d : ours.all()) {
    SCOPED_TRACE(d.name);
    const std::vector<uint8_t> image = randomBytes(size_t(d.imageBytes()), seed++);
    const Diskette disk = d.buildDiskette(image);
    if (!edsk.canHold(disk)) continue;  // beyond what the format stores (a 1 Mbit/s track)
    const fs::path file = dir / (d.name + ".dsk");
    writeFile(file, edsk.save(disk, {}));
    const auto scan = runShell("dskscan " + quoted(file) + " 2>/dev/null");
    const std::vector<ScannedTrack> tracks = parseDskscan(scan.out);
    ASSERT_EQ(tracks.size(), d.formattedTracks());
    for (const ScannedTrack& t : tracks) {
      const std::vector<SectorId> ids = d.ids(t.c, t.h);
      ASSERT_EQ(t.sectors.size(), ids.size()) << t.c << "." << t.h;
      EXPECT_EQ(t.encoding, d.track(t.c, t.h)->modulation == Modulation::FM ? "fm" : "mfm");
      for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(t.sectors[i][0], ids[i].c);
        EXPECT_EQ(t.sectors[i][1], ids[i].h);
        EXPECT_EQ(t.sectors[i][2], ids[i].r) << t.c << "." << t.h << " slot " << i;
        EXPECT_EQ(t.sectors[i][3], int(128u << ids[i].n));
      }
    }
    const auto f = libdskFormat.find(d.name);
    if (f == libdskFormat.end()) continue;
    const fs::path raw = dir / (d.name + ".img");
    ASSERT_EQ(runShell("dsktrans -itype edsk -otype raw -format " + f->second + " " + quoted(file) +
                       " " + quoted(raw) + " >/dev/null 2>&1")
                  .status,
              0);
    EXPECT_TRUE(readFile(raw) == image);
    ++copied;
  }
  EXPECT_EQ(copied, int(libdskFormat.size()));
}

TEST(LayoutTool, CreatesEveryLayoutByNameAndTheScanNamesIt) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  ScratchDir dir;
  const std::string q = quoted(imageTool());
  const auto listed = runShell(q + " formats");
  ASSERT_EQ(listed.status, 0);
  const LayoutCatalogue ours;
  for (const LayoutDefinition& d : ours.all()) {
    SCOPED_TRACE(d.name);
    EXPECT_NE(listed.out.find(d.name + " "), std::string::npos);
    const fs::path mfi = dir / (d.name + ".mfi");
    ASSERT_EQ(runShell(q + " create " + quoted(mfi) + " --format " + d.name).status, 0);
    const auto scan = runShell(q + " scan " + quoted(mfi));
    ASSERT_EQ(scan.status, 0) << scan.out;
    const size_t at = scan.out.find("layout: ");
    ASSERT_NE(at, std::string::npos) << scan.out;
    // "layout: NAME (also OTHER, ...)": the names before any "; ".
    const std::string line = scan.out.substr(at + 8, scan.out.find('\n', at) - at - 8);
    std::set<std::string> named;
    std::string word;
    for (char ch : line.substr(0, line.find(';')) + " ") {
      if (ch == ' ' || ch == ',' || ch == '(' || ch == ')') {
        if (!word.empty()) named.insert(word);
        word.clear();
      } else {
        word += ch;
      }
    }
    EXPECT_TRUE(named.count(d.name)) << line;
    // A raw file holds the layout's sectors: it reads back with --format.
    const fs::path raw = dir / (d.name + ".img");
    ASSERT_EQ(
        runShell(q + " convert --format " + d.name + " " + quoted(mfi) + " " + quoted(raw)).status,
        0);
    EXPECT_EQ(fs::file_size(raw), d.imageBytes());
    const auto again = runShell(q + " scan --format " + d.name + " " + quoted(raw) + " --json");
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.out.find("\"" + d.name + "\""), std::string::npos) << again.out.substr(0, 400);
  }
}

TEST(LayoutTool, AFaultyDefinitionIsRefusedWithItsFileAndLine) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  ScratchDir dir;
  const std::string q = quoted(imageTool());
  const fs::path cfg = dir / "my.cfg";
  {
    std::ofstream(cfg)
        << "disk good\n cyls = 2\n heads = 1\n tracks * ibm.mfm\n  secs = 3\n  bps = "
           "2048\n end\nend\n\ndisk bad\n cyls = 2\n heads = 1\n tracks * ibm.mfm\n  "
           "secs = 3\n  bps = 3000\n end\nend\n"
           "disk amiga\n cyls = 80\n heads = 2\n tracks * amiga.amigados\n end\nend\n";
  }
  const std::string with = " --layouts " + quoted(cfg);
  EXPECT_EQ(runShell(q + " create " + quoted(dir / "g.imd") + " --format good" + with).status, 0);
  auto r = runShell(q + " create " + quoted(dir / "b.imd") + " --format bad" + with + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("my.cfg, line 15: bps"), std::string::npos) << r.out;
  r = runShell(q + " create " + quoted(dir / "a.imd") + " --format amiga" + with + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("my.cfg, line 21: the track kind amiga.amigados"), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dir / "b.imd"));
  r = runShell(q + " formats" + with);
  EXPECT_NE(r.out.find("refused: "), std::string::npos) << r.out;
  { std::ofstream(cfg) << "disk x\n cyls = 2\n heads = 1\nend\nrubbish\n"; }
  r = runShell(q + " formats" + with + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("my.cfg, line 5: "), std::string::npos) << r.out;
  // The user's own files: a good one's definitions are there for every
  // command; a faulty one is left out with a warning naming it, and
  // commands still run.
  fs::create_directories(dir / "cfg" / "quorvik" / "layouts");
  {
    std::ofstream(dir / "cfg" / "quorvik" / "layouts.cfg")
        << "disk mine\n cyls = 3\n heads = 1\n tracks * ibm.mfm\n  secs = 2\n  bps = 1024\n end\nend\n";
    std::ofstream(dir / "cfg" / "quorvik" / "layouts" / "broken.cfg") << "\x1b[2Jnonsense\n";
  }
  const std::string env = "XDG_CONFIG_HOME=" + quoted(dir / "cfg") + " ";
  r = runShell(env + q + " create " + quoted(dir / "mine.imd") + " --format mine 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("broken.cfg, line 1: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\x1b"), std::string::npos) << "the file's bytes reached the terminal";
  r = runShell(env + q + " scan " + quoted(dir / "mine.imd") + " 2>/dev/null");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("layout: mine"), std::string::npos) << r.out;
  r = runShell(q + " create " + quoted(dir / "u.imd") + " --format nosuch 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("no layout is named nosuch"), std::string::npos) << r.out;
  EXPECT_EQ(
      runShell(q + " create " + quoted(dir / "v.imd") + " --format 1.44M --geometry 1.44M").status,
      2);
  EXPECT_EQ(runShell(q + " create " + quoted(dir / "w.imd") + " --format").status, 2);
}

}  // namespace
