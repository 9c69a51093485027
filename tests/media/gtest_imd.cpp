// ImageDisk images: our own round trips, files written by hand after the
// format description, what IMD refuses, bad files, and agreement with
// floptool (MAME) and libdsk.
#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <string>

#include "fixtures_hfe_imd_td0.h"
#include "media/formats/ImdImage.h"
#include "media/formats/RawImage.h"
#include "media/SectorRecords.h"

namespace quorvik::media {
namespace {

using namespace testing;

const ImdImage kImd;

Diskette load(std::span<const uint8_t> bytes) {
  ImageExtras extras;
  return kImd.load(bytes, extras);
}

// An IMD file built field by field.
struct ImdFile {
  std::vector<uint8_t> bytes;
  explicit ImdFile(const std::string& header = "IMD 1.18: 01/02/2003 04:05:06\r\nhand made\r\n") {
    bytes.assign(header.begin(), header.end());
    bytes.push_back(0x1A);
  }
  ImdFile& put(std::initializer_list<int> v) {
    for (int b : v) bytes.push_back(uint8_t(b));
    return *this;
  }
  ImdFile& put(const std::vector<uint8_t>& v) {
    bytes.insert(bytes.end(), v.begin(), v.end());
    return *this;
  }
};

TEST(ImdImage, RoundTripsEveryFixtureItCanHold) {
  for (const Fixture& f : sectorFixtures()) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(kImd.canHold(f.diskette)) << kImd.canHold(f.diskette).reason;
    ImageExtras extras;
    const std::vector<uint8_t> file = kImd.save(f.diskette, extras);
    ImageExtras back;
    const Diskette d = kImd.load(file, back);
    EXPECT_TRUE(sameSectors(f.diskette, d));
    // Written again, the file is the same byte for byte (header included).
    EXPECT_EQ(kImd.save(d, back), file);
  }
}

TEST(ImdImage, ReadsMapsSizeTableAndEveryDataRecordType) {
  const std::vector<uint8_t> a = randomBytes(256, 7), b = randomBytes(256, 8);
  ImdFile f;
  // Mode 4 (MFM 300), cylinder 2, head 1 with both maps; sectors of 256 bytes.
  f.put({4, 2, 1 | 0x80 | 0x40, 9, 1});
  f.put({1, 2, 3, 4, 5, 6, 7, 8, 9});  // sector numbers
  f.put({7, 7, 7, 7, 7, 7, 7, 7, 7});  // cylinder map
  f.put({0, 0, 0, 0, 0, 0, 0, 0, 1});  // head map
  f.put({1}).put(a);                   // normal
  f.put({2, 0xE5});                    // compressed
  f.put({3}).put(b);                   // deleted
  f.put({4, 0x11});                    // compressed deleted
  f.put({5}).put(a);                   // data error
  f.put({6, 0x22});                    // compressed, data error
  f.put({7}).put(b);                   // deleted, data error
  f.put({8, 0x33});                    // compressed, deleted, data error
  f.put({0});                          // unavailable: an ID alone
  // Mode 2 (FM 250), cylinder 3 head 0: the size table, 128 and 1024 bytes.
  f.put({2, 3, 0, 2, 0xFF, 0x10, 0x11, 128, 0, 0, 4, 2, 0x55, 2, 0x66});
  // Mode 5, cylinder 4 head 0: a track with no sectors.
  f.put({5, 4, 0, 0, 2});

  const Diskette d = load(f.bytes);
  const auto v = viewOf(d);
  ASSERT_EQ(v.size(), 3u);

  const TrackView* c2 = nullptr;
  const TrackView* c3 = nullptr;
  const TrackView* c4 = nullptr;
  for (const auto& tv : v) (tv.c == 2 ? c2 : tv.c == 3 ? c3 : c4) = &tv;
  ASSERT_TRUE(c2 && c3 && c4);

  EXPECT_EQ(c2->h, 1);
  EXPECT_EQ(c2->rate, 300);
  EXPECT_EQ(c2->rpm, 360);
  EXPECT_EQ(c2->modulation, Modulation::MFM);
  ASSERT_EQ(c2->sectors.size(), 9u);
  struct Want {
    bool found, deleted, dataOk;
    int fill;  // -1: a, -2: b, else every byte
  };
  const Want want[9] = {
      {true, false, true, -1},  {true, false, true, 0xE5}, {true, true, true, -2},
      {true, true, true, 0x11}, {true, false, false, -1},  {true, false, false, 0x22},
      {true, true, false, -2},  {true, true, false, 0x33}, {false, false, false, 0}};
  for (size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    const SectorView& s = c2->sectors[i];
    EXPECT_EQ(s.c, 7);
    EXPECT_EQ(s.h, i == 8 ? 1 : 0);
    EXPECT_EQ(s.r, i + 1);
    EXPECT_EQ(s.n, 1);
    EXPECT_TRUE(s.idOk);
    EXPECT_EQ(s.found, want[i].found);
    if (!want[i].found) continue;
    EXPECT_EQ(s.deleted, want[i].deleted);
    EXPECT_EQ(s.dataOk, want[i].dataOk);
    const std::vector<uint8_t> expected = want[i].fill == -1 ? a
                                          : want[i].fill == -2
                                              ? b
                                              : std::vector<uint8_t>(256, uint8_t(want[i].fill));
    EXPECT_EQ(s.data, expected);
  }

  EXPECT_EQ(c3->modulation, Modulation::FM);
  EXPECT_EQ(c3->rate, 250);
  ASSERT_EQ(c3->sectors.size(), 2u);
  EXPECT_EQ(c3->sectors[0].n, 0);
  EXPECT_EQ(c3->sectors[0].data, std::vector<uint8_t>(128, 0x55));
  EXPECT_EQ(c3->sectors[1].n, 3);
  EXPECT_EQ(c3->sectors[1].data, std::vector<uint8_t>(1024, 0x66));

  EXPECT_TRUE(c4->sectors.empty());
  EXPECT_TRUE(d.find(4, 0)->formatted());

  // Written back, every record reads the same; the sizes that vary need the
  // table again.
  ImageExtras extras;
  const Diskette again = load(kImd.save(d, extras));
  EXPECT_TRUE(sameSectors(d, again));
}

TEST(ImdImage, KeepsTheHeaderLineAndComment) {
  ImdFile f("IMD 1.18: 24/12/1999 23:59:59\r\nBackup of the\r\nsystem disk\r\n");
  f.put({5, 0, 0, 1, 2, 1, 2, 0xAA});
  ImageExtras extras;
  const Diskette d = kImd.load(f.bytes, extras);
  EXPECT_EQ(ImdImage::comment(extras), "Backup of the\r\nsystem disk\r\n");
  EXPECT_EQ(kImd.save(d, extras), f.bytes);

  // Without a header of its own the file gets a fresh "IMD 1.18: date" line.
  const std::vector<uint8_t> fresh = kImd.save(d, ImageExtras{});
  const std::string line(fresh.begin(), fresh.begin() + 10);
  EXPECT_EQ(line, "IMD 1.18: ");
  EXPECT_TRUE(sameSectors(d, load(fresh)));
}

TEST(ImdImage, RefusesWhatASectorImageCannotKeepAndNamesTheTrack) {
  struct Case {
    const char* what;
    std::function<void(Diskette&)> spoil;
    const char* reason;  // a part of the reason
  };
  const std::vector<Case> cases = {
      {"ID CRC error",
       [](Diskette& d) {
         Track& t = d.at(2, 1);
         t.bytes[scanTrack(t)[4].pos + 5] ^= 0xFF;
       },
       "cylinder 2 head 1: sector 5 (R=05) has an ID CRC error"},
      {"N differs from the data length",
       [](Diskette& d) {
         // A track of 256-byte sectors whose third ID says 512.
         std::vector<SectorId> ids;
         for (uint8_t r = 1; r <= 16; ++r) ids.push_back({1, 0, r, 1});
         d.at(1, 0) = formatTrack(250, Modulation::MFM, 300, ids, 1, 0x32, 9);
         setId(d.at(1, 0), 2, {1, 0, 3, 2});
       },
       "cylinder 1 head 0: sector 3 (R=03) has an ID with N=02 but a data field of 256 bytes"},
      {"data between fields",
       [](Diskette& d) {
         Track& t = d.at(0, 1);
         const IdField id = scanTrack(t)[6];
         // A signature hidden in gap 3 after the seventh sector.
         const uint32_t gap = id.data.dataPos + 512 + 2 + 10;
         for (uint32_t k = 0; k < 8; ++k) t.bytes[gap + k] = uint8_t("QUORVIK!"[k]);
       },
       "cylinder 0 head 1: bytes between fields that are not gap or sync"},
      {"track without sync",
       [](Diskette& d) {
         Track& t = d.at(3, 0);
         std::fill(t.bytes.begin(), t.bytes.end(), 0x4E);
         std::fill(t.flags.begin(), t.flags.end(), 0);
       },
       "cylinder 3 head 0: no address mark at all"},
      {"unformatted zone",
       [](Diskette& d) {
         Track& t = d.at(4, 0);
         t.flags[t.size() - 10] = kNoFlux;
       },
       "cylinder 4 head 0: an unformatted zone"},
      {"1000 kbit/s",
       [](Diskette& d) {
         const StandardLayout* ed = findLayoutByName("2.88M");
         d.at(5, 0) = ed->buildTrack(5, 0, {});
       },
       "cylinder 5 head 0: recorded at 1000 kbit/s"},
      {"speed IMD does not keep",
       [](Diskette& d) {
         const StandardLayout* dd = findLayoutByName("360K");
         TrackFormat f = dd->trackFormat(6, 0);
         f.rpm = 360;
         d.at(6, 0) = buildTrack(f);
       },
       "cylinder 6 head 0: recorded at 360 RPM"},
      {"more data than the reader takes for a track",
       [](Diskette& d) {
         // Two 8192-byte sectors in FM at 250 kbit/s: a stream five times
         // the revolution, which no IMD reader (ours included) accepts.
         SectorTrack st;
         st.modulation = Modulation::FM;
         st.gap3 = 0x1B;
         for (uint8_t r = 1; r <= 2; ++r) {
           SectorRecord s;
           s.id = {7, 0, r, 6};
           s.size = 8192;
           s.data.assign(8192, r);
           st.sectors.push_back(s);
         }
         d.at(7, 0) = buildSectorTrack(st);
       },
       "cylinder 7 head 0: its sectors hold 16384 bytes of data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Diskette d = standardDiskette("360K", 11);
    c.spoil(d);
    const CanHold h = kImd.canHold(d);
    EXPECT_FALSE(h.ok);
    EXPECT_NE(h.reason.find(c.reason), std::string::npos) << h.reason;
    EXPECT_THROW(kImd.save(d, {}), FormatError);
  }
}

TEST(ImdImage, ToleratesWhatSectorsDoNotSee) {
  // A real track is seldom the nominal length, and a write leaves a splice
  // byte in the gap; neither is anything IMD needs to keep.
  Diskette d = standardDiskette("360K", 12);
  Track& t = d.at(0, 0);
  t.bytes.resize(t.size() - 40);
  t.flags.resize(t.size());
  const IdField id = scanTrack(t)[2];
  t.bytes[id.data.dataPos + 512 + 2] = 0xFF;
  EXPECT_TRUE(kImd.canHold(d)) << kImd.canHold(d).reason;
  EXPECT_TRUE(sameSectors(d, load(kImd.save(d, {}))));
}

TEST(ImdImage, IdFieldsWithoutDataLoadAgainWhateverSizeTheyName) {
  // An FM track whose size table names 8,576 and 597 bytes for two sectors
  // without data: on the track they are ID fields with N=7 and N=3 alone, and
  // saved they name 16,384 and 1,024 bytes, more than the track could carry
  // as data. What we write must load again.
  const Diskette d = load(ImdFile().put({2, 44, 0, 2, 0xFF, 0x10, 0x11, 0x80, 0x21, 0x55, 0x02, 0, 0}).bytes);
  ASSERT_TRUE(kImd.canHold(d)) << kImd.canHold(d).reason;
  const std::vector<uint8_t> file = kImd.save(d, {});
  const Diskette back = load(file);
  const std::vector<IdField> ids = scanTrack(*back.find(44, 0));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].n, 7);
  EXPECT_EQ(ids[1].n, 3);
  EXPECT_FALSE(ids[0].data.found);
  EXPECT_EQ(kImd.save(back, {}), file);
}

TEST(ImdImage, BadFilesGiveAnErrorThatSaysWhat) {
  ImdFile good;
  good.put({5, 0, 0, 2, 2, 1, 2, 1}).put(randomBytes(512, 3)).put({2, 0xF6});

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* problem;
  };
  std::vector<Case> cases;
  cases.push_back({"no signature", {'I', 'M', 'X', ' ', 0x1A}, "does not start with \"IMD \""});
  {
    std::vector<uint8_t> b(good.bytes.begin(), good.bytes.begin() + 20);
    cases.push_back({"no comment end", b, "no 0x1A"});
  }
  cases.push_back({"header only", ImdFile().bytes, "no track records"});
  cases.push_back(
      {"bad mode", ImdFile().put({6, 0, 0, 0, 2}).bytes, "mode 6 is not one of 0 to 5"});
  cases.push_back({"bad head", ImdFile().put({5, 0, 2, 0, 2}).bytes, "head 2 is not 0 or 1"});
  cases.push_back({"bad size", ImdFile().put({5, 0, 0, 1, 7, 1, 1}).bytes, "size code 7"});
  cases.push_back({"bad record type", ImdFile().put({5, 0, 0, 1, 0, 1, 9}).bytes, "type 9"});
  cases.push_back({"twice the same track",
                   ImdFile().put({5, 0, 0, 0, 2}).put({5, 0, 0, 0, 2}).bytes,
                   "cylinder 0 head 0 has two track records"});
  cases.push_back({"size table zero", ImdFile().put({5, 0, 0, 1, 0xFF, 1, 0, 0, 2, 0}).bytes,
                   "has the size 0"});
  // 255 sectors of 8192 bytes, all compressed: 2 MB from 770 bytes.
  {
    ImdFile f;
    f.put({3, 0, 0, 255, 6});
    for (int i = 0; i < 255; ++i) f.put({i});
    for (int i = 0; i < 255; ++i) f.put({2, 0});
    cases.push_back({"more than a track", f.bytes, "more than a track can"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectRefused(load, c.bytes, c.problem);
  }

  // Cut anywhere inside a record, the file is refused, saying where.
  const size_t header = ImdFile().bytes.size();
  for (size_t n = good.bytes.size() - 1; n > header; --n) {
    std::span<const uint8_t> cut(good.bytes.data(), n);
    try {
      load(cut);
      ADD_FAILURE() << "loaded a file cut at " << n;
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find("cut short"), std::string::npos) << e.what();
    }
  }
}

// ---- other tools ----

TEST(ImdImage, FloptoolReadsOurFilesAsTheirSource) {
  const auto floptool = findTool("floptool");
  if (floptool.empty()) GTEST_SKIP() << "floptool (mame-tools) is not installed";
  ScratchDir dir;
  for (const char* layout : {"1.44M", "360K", "720K"}) {
    SCOPED_TRACE(layout);
    const std::vector<uint8_t> raw = rawOf(layout, 31);
    ImageExtras none;
    const Diskette d = RawImage().load(raw, none);
    writeFile(dir / "a.imd", kImd.save(d, {}));
    EXPECT_TRUE(floptoolToRaw(floptool, "imd", dir / "a.imd") == raw);
  }
}

TEST(ImdImage, ReadsLibdskImagesSectorForSector) {
  const auto dsktrans = findTool("dsktrans");
  if (dsktrans.empty()) GTEST_SKIP() << "dsktrans (libdsk-utils) is not installed";
  ScratchDir dir;
  struct Case {
    const char* layout;
    const char* libdskFormat;
  };
  for (const Case c : {Case{"360K", "ibm360"}, Case{"1.44M", "ibm1440"}, Case{"720K", "ibm720"}}) {
    SCOPED_TRACE(c.layout);
    const std::vector<uint8_t> raw = rawOf(c.layout, 41);
    writeFile(dir / "a.img", raw);
    std::filesystem::remove(dir / "a.imd");
    auto r = run(quoted(dsktrans) + " -itype raw -format " + c.libdskFormat + " -otype imd " +
                 quoted(dir / "a.img") + " " + quoted(dir / "a.imd"));
    ASSERT_EQ(r.status, 0);
    ImageExtras extras;
    const Diskette d = kImd.load(readFile(dir / "a.imd"), extras);
    ImageExtras none;
    EXPECT_TRUE(sameSectors(RawImage().load(raw, none), d));
    EXPECT_EQ(std::string(extras.header.begin(), extras.header.begin() + 4), "IMD ");
  }
}

TEST(ImdImage, DskscanListsTheRatesEncodingsAndIdsWeHold) {
  const auto dskscan = findTool("dskscan");
  if (dskscan.empty()) GTEST_SKIP() << "dskscan (libdsk-utils) is not installed";
  ScratchDir dir;
  for (const Fixture& f : sectorFixtures()) {
    SCOPED_TRACE(f.name);
    const std::vector<uint8_t> file = kImd.save(f.diskette, {});
    writeFile(dir / "a.imd", file);
    auto r = run(quoted(dskscan) + " -type imd " + quoted(dir / "a.imd"));
    ASSERT_EQ(r.status, 0);
    const std::vector<ScannedTrack> scanned = parseDskscan(r.output);
    const std::vector<TrackView> ours = viewOf(load(file));
    ASSERT_EQ(scanned.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
      SCOPED_TRACE(i);
      const ScannedTrack& s = scanned[i];
      const TrackView& o = ours[i];
      EXPECT_EQ(s.c, o.c);
      EXPECT_EQ(s.h, o.h);
      EXPECT_EQ(s.rate, o.rate);
      EXPECT_EQ(s.encoding, o.modulation == Modulation::FM ? "fm" : "mfm");
      ASSERT_EQ(s.sectors.size(), o.sectors.size());
      for (size_t k = 0; k < o.sectors.size(); ++k) {
        const SectorView& v = o.sectors[k];
        const std::array<int, 4> want{v.c, v.h, v.r, int(128u << v.n)};
        EXPECT_EQ(s.sectors[k], want) << "sector " << k + 1;
      }
    }
  }
}

}  // namespace
}  // namespace quorvik::media
