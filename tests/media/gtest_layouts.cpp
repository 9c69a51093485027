// Layout definitions: the parser takes the Greaseweazle syntax and refuses a
// fault naming file and line; every installed definition lays down a
// diskette whose sectors come back out in order and that the match names;
// the standard sizes are laid down as they always were; the peer's own
// definitions read with the same layouts as ours of the same name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "common/Shell.h"
#include "media/ImageTestSupport.h"
#include "media/layouts/LayoutCatalogue.h"
#include "media/layouts/LayoutMatch.h"
#include "media/TrackScan.h"

using namespace quorvik::media;
using namespace quorvik::media::testing;
namespace fs = std::filesystem;

namespace {

std::vector<LayoutDefinition> parse(const std::string& text) {
  return parseLayoutDefinitions(text, "mine.cfg");
}

const char* const kGood =
    "# a comment\n"
    "disk odd   # trailing comment\n"
    "    cyls = 3\n"
    "    heads = 2\n"
    "    tracks 0.0 ibm.fm\n"
    "        secs = 4\n"
    "        bps = 128\n"
    "        rate = 125\n"
    "    end\n"
    "    tracks * ibm.mfm\n"
    "        secs = 5\n"
    "        bps = 256,512*3,1024\n"
    "        id = 0x10\n"
    "        interleave = 2\n"
    "        cskew = 1\n"
    "        hskew = 3\n"
    "        h = 7\n"
    "    end\n"
    "end\n";

TEST(LayoutParser, ReadsTheSyntaxWithPerTrackKindsSizesAndOrder) {
  const auto defs = parse(kGood);
  ASSERT_EQ(defs.size(), 1u);
  const LayoutDefinition& d = defs[0];
  EXPECT_EQ(d.name, "odd");
  EXPECT_EQ(d.line, 2);
  EXPECT_TRUE(d.refused.empty()) << d.refused;
  ASSERT_EQ(d.cylinders, 3);
  ASSERT_EQ(d.heads, 2);
  // Track 0.0 is FM; every other track takes the "*" kind.
  ASSERT_NE(d.track(0, 0), nullptr);
  EXPECT_EQ(d.track(0, 0)->modulation, Modulation::FM);
  EXPECT_EQ(d.track(0, 0)->rateKbps, 250);  // the controller's setting for 125 kbit/s FM
  for (int c = 0; c < 3; ++c)
    for (int h = 0; h < 2; ++h)
      if (c || h) {
        EXPECT_EQ(d.track(c, h)->modulation, Modulation::MFM) << c << "." << h;
      }
  // Sizes per logical sector, numbers from 0x10, the given head byte.
  const TrackLayout& t = *d.track(1, 1);
  std::vector<uint32_t> sizes;
  for (int i = 0; i < t.sectors; ++i) sizes.push_back(t.sectorBytes(i));
  EXPECT_EQ(sizes, (std::vector<uint32_t>{256, 512, 512, 512, 1024}));
  EXPECT_EQ(d.imageBytes(), 4u * 128 + 5u * (256 + 3 * 512 + 1024));
  // Interleave 2 with skew: each next sector two slots on (to the next free
  // one when taken), the first one cskew slots on per cylinder, hskew per head.
  for (int c = 0; c < 3; ++c)
    for (int h = 0; h < 2; ++h) {
      if (!c && !h) continue;
      const std::vector<SectorId> ids = d.ids(c, h);
      ASSERT_EQ(ids.size(), 5u);
      std::vector<int> slotOf(5);
      for (size_t s = 0; s < ids.size(); ++s) {
        EXPECT_EQ(ids[s].h, 7);
        EXPECT_EQ(ids[s].c, c);
        slotOf[size_t(ids[s].r - 0x10)] = int(s);
        EXPECT_EQ(ids[s].n, t.sizeCode(ids[s].r - 0x10));
      }
      EXPECT_EQ(slotOf[0], (c * 1 + h * 3) % 5);
      std::vector<bool> taken(5);
      int pos = slotOf[0];
      for (int i = 0; i < 5; ++i) {
        while (taken[size_t(pos)]) pos = (pos + 1) % 5;
        EXPECT_EQ(slotOf[size_t(i)], pos) << "logical sector " << i;
        taken[size_t(pos)] = true;
        pos = (pos + 2) % 5;
      }
    }
}

// Definitions around a faulty part: "disk a" on line 1, cyls and heads on
// 2 and 3, a "tracks * ibm.mfm" on line 4 and its settings from line 5.
std::string inDisk(const std::string& body, const char* geometry = " cyls = 80\n heads = 2\n") {
  return "disk a\n" + std::string(geometry) + body + "end\n";
}
std::string inTrack(const std::string& body) {
  return inDisk(" tracks * ibm.mfm\n" + body + " end\n");
}

TEST(LayoutParser, RefusesAFaultNamingFileAndLine) {
  struct Case {
    std::string text;
    int line;
    const char* says;
  };
  const Case cases[] = {
      {inTrack("  secs = 9x\n"), 5, "secs"},
      {inDisk("", " cyls = 0\n heads = 2\n"), 2, "cyls"},
      {inDisk("", " cyls = 256\n heads = 2\n"), 2, "cyls"},
      {inDisk("", " cyls = 80\n heads = 3\n"), 3, "heads"},
      {inDisk(" tracks 80 ibm.mfm\n end\n"), 4, "cylinders"},
      {inDisk(" tracks 0.1 ibm.mfm\n end\n", " cyls = 80\n heads = 1\n"), 4, "head"},
      {inDisk(" tracks 5-3 ibm.mfm\n end\n"), 4, "cylinders"},
      {inDisk(" tracks x ibm.mfm\n end\n"), 4, "track range"},
      {inDisk(" tracks * ibm.mfm\n end\n", ""), 2, "cyls and heads"},
      {inDisk(" colour = red\n"), 4, "unknown setting"},
      {inTrack("  speed = 3\n"), 5, "unknown setting"},
      {inTrack("  bps = 500\n"), 5, "bps"},
      {inTrack("  secs = 9\n"), 4, "no bps"},
      {inTrack("  secs = 2\n  bps = 512\n  iam = no\n  gap1 = 3\n"), 4, "gap1"},
      {inTrack("  secs = 40\n  bps = 512\n  rate = 250\n"), 4, "revolution"},
      {inTrack("  secs = 10\n  bps = 128\n  id = 250\n"), 4, "255"},
      {inTrack("  iam = maybe\n"), 5, "iam"},
      {inTrack("  rate = -1\n"), 5, "rate"},
      {inTrack("  gap3 = 0x100\n"), 5, "gap3"},
      {inTrack("  secs = 1\n  bps = 512\n  rate = 2000\n  rpm = 1\n"), 4, "a track holds"},
      {inDisk(" cyls 80\n"), 4, "KEY = VALUE"},
      {inDisk(" tracks * ibm.mfm\n  secs = 1\n  bps = 512\n end\n cyls = 40\n"), 8, "before"},
      {inDisk(" filesystem = ntfs\n"), 4, "filesystem"},
      {inDisk(" cpm.block = 1500\n"), 4, "power of two"},
      {"disk a\n cyls = 80\n heads = 2\nend\ndisk A\n cyls = 1\n heads = 1\nend\n", 5, "twice"},
      {"disk a\n cyls = 80\n heads = 2\n", 1, "no \"end\""},
      {"cyls = 80\n", 1, "disk NAME"},
      {"import \"other.cfg\"\n", 1, "import"},
      {"disk a/b\n", 1, "name"},
  };
  // A fault in the file's structure refuses the file; one inside a
  // definition refuses that definition alone, and the one after it stays.
  const std::string after =
      "disk after\n cyls = 1\n heads = 1\n tracks * ibm.mfm\n secs = 1\n bps = 512\n end\nend\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string fault;
    try {
      const auto defs = parse(c.text + after);
      for (const auto& d : defs)
        if (!d.refused.empty() && fault.empty()) fault = d.refused;
      EXPECT_FALSE(fault.empty()) << "accepted";
      ASSERT_FALSE(defs.empty());
      EXPECT_EQ(defs.back().name, "after");
      EXPECT_TRUE(defs.back().refused.empty()) << defs.back().refused;
    } catch (const LayoutError& e) {
      EXPECT_EQ(e.file(), "mine.cfg");
      EXPECT_EQ(e.line(), c.line);
      fault = e.what();
    }
    EXPECT_EQ(fault.rfind("mine.cfg, line " + std::to_string(c.line) + ": ", 0), 0u) << fault;
    EXPECT_NE(fault.find(c.says), std::string::npos) << fault;
  }
}

TEST(LayoutParser, OtherTrackKindsAreRefusedByNameAndTheRestOfTheFileStays) {
  LayoutCatalogue c;
  c.addText(
      std::string(kGood) +
          "disk amiga\n cyls = 80\n heads = 2\n tracks * amiga.amigados\n  revs = 1\n end\nend\n",
      "mine.cfg");
  ASSERT_NE(c.find("odd"), nullptr);
  EXPECT_TRUE(c.find("odd")->refused.empty());
  const LayoutDefinition* a = c.find("AMIGA");
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a->refused.find("mine.cfg, line 23"), std::string::npos) << a->refused;
  EXPECT_NE(a->refused.find("amiga.amigados"), std::string::npos) << a->refused;
  try {
    layoutDefinitionNamed(c, "amiga");
    ADD_FAILURE() << "a refused layout was handed out";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("mine.cfg, line 23"), std::string::npos) << e.what();
  }
  EXPECT_THROW(layoutDefinitionNamed(c, "nothing"), std::invalid_argument);
}

// Each installed layout: the sectors of a raw image go out onto the tracks
// and come back in the same order, every track is laid down as the
// definition says, and the match names it.
TEST(InstalledLayouts, EachLaysDownItsSectorsAndTheMatchNamesIt) {
  const LayoutCatalogue c;
  std::set<std::string> names;
  for (const LayoutDefinition& d : c.all()) names.insert(d.name);
  for (const char* wanted :
       {"ibm.160",     "ibm.180",       "ibm.320",     "ibm.360",          "ibm.720",
        "ibm.1200",    "ibm.1440",      "ibm.1680",    "ibm.1720",         "ibm.2880",
        "pc98.2hd",    "pc98.2dd",      "msx.2dd",     "amstrad.cpc.data", "amstrad.cpc.system",
        "amstrad.pcw", "atarist.720",   "atarist.800", "atarist.880",      "sharp.x68000",
        "dec.rx50",    "acorn.adfs.800"})
    EXPECT_TRUE(names.count(wanted)) << wanted;
  unsigned seed = 1;
  for (const LayoutDefinition& d : c.all()) {
    SCOPED_TRACE(d.name);
    ASSERT_TRUE(d.refused.empty()) << d.refused;
    const std::vector<uint8_t> image = randomBytes(size_t(d.imageBytes()), seed++);
    const Diskette disk = d.buildDiskette(image);
    std::string why;
    const auto back = d.sectorsOf(disk, &why);
    ASSERT_TRUE(back) << why;
    EXPECT_TRUE(*back == image);
    for (int cyl = 0; cyl < d.cylinders; ++cyl)
      for (int h = 0; h < d.heads; ++h) {
        const Track& t = *disk.find(cyl, h);
        const std::vector<IdField> found = scanTrack(t);
        const std::vector<SectorId> want = d.ids(cyl, h);
        ASSERT_EQ(found.size(), want.size()) << cyl << "." << h;
        for (size_t i = 0; i < found.size(); ++i) {
          EXPECT_EQ((SectorId{found[i].c, found[i].h, found[i].r, found[i].n}), want[i]);
          EXPECT_TRUE(found[i].crcOk);
          EXPECT_TRUE(dataCrcOk(t, found[i].data, found[i].length()));
        }
        EXPECT_EQ(findIndexMark(t).has_value(), d.track(cyl, h)->indexMark);
        EXPECT_GE(t.size(), t.nominalLength());
      }
    const LayoutMatch m = matchLayout(scanDiskette(disk), c);
    ASSERT_FALSE(m.exact.empty()) << layoutMatchText(m);
    EXPECT_TRUE(std::find(m.exact.begin(), m.exact.end(), &d) != m.exact.end())
        << layoutMatchText(m);
    EXPECT_EQ(m.otherOrderTracks, m.exact.front() == &d ? 0 : m.otherOrderTracks);
  }
}

TEST(InstalledLayouts, TheStandardSizesAreTheTracksQuorvikAlwaysLaidDown) {
  const LayoutCatalogue c;
  for (const StandardLayout& l : standardLayouts()) {
    SCOPED_TRACE(std::string(l.name));
    const LayoutDefinition* d = c.find(l.name);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d, c.find(definitionNameOf(l)));
    ASSERT_EQ(d->imageBytes(), l.imageBytes);
    const std::vector<uint8_t> image = randomBytes(l.imageBytes, 5);
    const Diskette a = d->buildDiskette(image), b = l.buildDiskette(image);
    ASSERT_EQ(a.cylinders(), b.cylinders());
    for (int cyl = 0; cyl < a.cylinders(); ++cyl)
      for (int h = 0; h < a.heads(); ++h) {
        ASSERT_EQ(a.find(cyl, h)->bytes, b.find(cyl, h)->bytes) << cyl << "." << h;
        ASSERT_EQ(a.find(cyl, h)->flags, b.find(cyl, h)->flags) << cyl << "." << h;
        ASSERT_EQ(a.find(cyl, h)->rateKbps, b.find(cyl, h)->rateKbps);
        ASSERT_EQ(a.find(cyl, h)->rpm, b.find(cyl, h)->rpm);
      }
  }
}

TEST(LayoutMatch, NamesTheNearestAndHowADiskettePartlyDiffers) {
  const LayoutCatalogue c;
  const LayoutDefinition& d = *c.find("ibm.1440");
  Diskette disk = d.buildDiskette({});
  // One track with a sector less, one unformatted.
  TrackFormat f = findLayoutByName("1.44M")->trackFormat(3, 0);
  f.ids.pop_back();
  disk.at(3, 0) = buildTrack(f);
  disk.at(7, 1) = Track::unformatted(500, Modulation::MFM, 300);
  const LayoutMatch m = matchLayout(scanDiskette(disk), c);
  EXPECT_TRUE(m.exact.empty());
  ASSERT_NE(m.nearest, nullptr);
  EXPECT_EQ(m.nearest->name, "ibm.1440");
  EXPECT_EQ(m.differingTracks, 2);
  ASSERT_EQ(m.differences.size(), 2u);
  EXPECT_EQ(m.differences[0], "track 3.0: 17 sectors, not 18");
  EXPECT_EQ(m.differences[1], "track 7.1: unformatted");
  // Sectors in another order still are the layout, and the match says so.
  Diskette dmf = c.find("ibm.1680")->buildDiskette({});
  LayoutCatalogue withDmf;
  withDmf.addText(
      "disk dmf\n cyls = 80\n heads = 2\n tracks * ibm.mfm\n secs = 21\n bps = 512\n gap3 = 12\n "
      "interleave = 2\n cskew = 3\n rate = 500\n end\nend\n",
      "dmf.cfg");
  const LayoutMatch o = matchLayout(scanDiskette(withDmf.find("dmf")->buildDiskette({})), c);
  ASSERT_FALSE(o.exact.empty());
  EXPECT_EQ(o.exact.front()->name, "ibm.1680");
  EXPECT_EQ(o.otherOrderTracks, 160);
  EXPECT_NE(layoutMatchText(o).find("another order"), std::string::npos);
  const LayoutMatch none = matchLayout(scanDiskette(Diskette(80, 2)), c);
  EXPECT_TRUE(none.exact.empty());
  EXPECT_EQ(none.nearest, nullptr);
}

// The peer's own definition files, read as they are: their IBM layouts are
// ours, the ones of the names we share agree track by track with ours (the
// sectors, the modulation and the bit density; gaps are the formatter's
// choice), and their other track kinds are refused with file and line.
TEST(PeerDefinitions, TheGreaseweazleFilesReadAndAgreeWithOurs) {
  const char* shared = std::getenv("QUORVIK_SHARED_DIR");
  const char* source = std::getenv("QUORVIK_SOURCE_DIR");
  if (!shared && !source) GTEST_SKIP() << quorvik::testsupport::kOutsideCtest;
  const fs::path file = (shared ? fs::path(shared) : fs::path(source).parent_path() / "shared") /
                        "tools" / "greaseweazle" / "greaseweazle" / "data" / "diskdefs.cfg";
  if (!fs::exists(file))
    GTEST_SKIP() << "the Greaseweazle definitions (shared/tools) are not there";
  LayoutCatalogue peer = LayoutCatalogue::empty();
  ASSERT_NO_THROW(peer.addFile(file));
  const LayoutCatalogue ours;
  int shared_names = 0, refused = 0;
  for (const LayoutDefinition& p : peer.all()) {
    if (!p.refused.empty()) {
      ++refused;
      EXPECT_NE(p.refused.find(".cfg, line "), std::string::npos) << p.refused;
      continue;
    }
    const LayoutDefinition* o = nullptr;
    for (const LayoutDefinition& d : ours.all())
      if (d.name == p.name) o = &d;
    if (!o) continue;
    ++shared_names;
    SCOPED_TRACE(p.name);
    ASSERT_EQ(o->cylinders, p.cylinders);
    ASSERT_EQ(o->heads, p.heads);
    for (int c = 0; c < o->cylinders; ++c)
      for (int h = 0; h < o->heads; ++h) {
        const TrackLayout *a = o->track(c, h), *b = p.track(c, h);
        ASSERT_EQ(a == nullptr, b == nullptr);
        if (!a) continue;
        EXPECT_EQ(a->modulation, b->modulation);
        EXPECT_EQ(uint32_t(a->rateKbps) * b->rpm, uint32_t(b->rateKbps) * a->rpm);
        std::vector<SectorId> x = o->ids(c, h), y = p.ids(c, h);
        auto byR = [](const SectorId& l, const SectorId& r) { return l.r < r.r; };
        std::sort(x.begin(), x.end(), byR);
        std::sort(y.begin(), y.end(), byR);
        ASSERT_TRUE(x == y) << c << "." << h;
      }
    // And a diskette of theirs is named as ours.
    const LayoutMatch m = matchLayout(scanDiskette(p.buildDiskette({})), ours);
    EXPECT_TRUE(std::find(m.exact.begin(), m.exact.end(), o) != m.exact.end())
        << layoutMatchText(m);
  }
  EXPECT_GE(shared_names, 20);
  EXPECT_GT(refused, 0);  // Amiga, Apple, Commodore, Macintosh ...
}

TEST(LayoutCatalogue, UserFilesReplaceInstalledOnesAndFaultsNameTheFile) {
  ScratchDir dir;
  fs::create_directories(dir / "cfg" / "quorvik" / "layouts");
  {
    std::ofstream(dir / "cfg" / "quorvik" / "layouts.cfg")
        << "disk ibm.720\n cyls = 80\n heads = 2\n tracks * ibm.mfm\n secs = 10\n bps = 512\n "
           "rate = 250\n end\nend\n";
    std::ofstream(dir / "cfg" / "quorvik" / "layouts" / "b.cfg")
        << "disk mine\n cyls = 10\n heads = 1\n tracks * ibm.mfm\n secs = 4\n bps = 1024\n "
           "end\nend\n";
  }
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
  const auto files = userLayoutFiles();
  ASSERT_EQ(files.size(), 2u);
  LayoutCatalogue c = loadLayoutCatalogue();
  EXPECT_EQ(c.find("ibm.720")->track(0, 0)->sectors, 10);
  EXPECT_EQ(c.find("720K")->track(0, 0)->sectors, 10);
  EXPECT_EQ(c.find("MINE")->imageBytes(), 10u * 4 * 1024);
  // A faulty definition is refused by file and line; a faulty file, whole.
  std::ofstream(dir / "cfg" / "quorvik" / "layouts" / "c.cfg")
      << "disk x\n cyls = 1\n heads = 1\n bogus\nend\n";
  c = loadLayoutCatalogue();
  ASSERT_NE(c.find("x"), nullptr);
  EXPECT_NE(c.find("x")->refused.find("c.cfg, line 4: "), std::string::npos)
      << c.find("x")->refused;
  EXPECT_EQ(c.find("mine")->refused, "");
  std::ofstream(dir / "cfg" / "quorvik" / "layouts" / "c.cfg") << "\n\nbogus\n";
  try {
    loadLayoutCatalogue();
    ADD_FAILURE() << "accepted a faulty user file";
  } catch (const LayoutError& e) {
    EXPECT_EQ(fs::path(e.file()).filename(), "c.cfg");
    EXPECT_EQ(e.line(), 3);
  }
  // Or, asked to, it leaves that file out and says why.
  std::vector<std::string> faults;
  c = loadLayoutCatalogue({}, &faults);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("c.cfg, line 3: "), std::string::npos) << faults[0];
  EXPECT_NE(c.find("mine"), nullptr);
  if (old)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_THROW(LayoutCatalogue().addFile(dir / "missing.cfg"), LayoutError);
}

}  // namespace
