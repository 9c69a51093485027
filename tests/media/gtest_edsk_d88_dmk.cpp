// Extended DSK, D88 and DMK: our own round trips, with the conditions each
// can keep (CRC errors, deleted and missing data marks, IDs naming another
// place, a size code that does not match its field); files written by hand
// after the format descriptions; damaged files; and agreement with floptool
// (MAME), libdsk and dmktools.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "common/Shell.h"
#include "fixtures_hfe_imd_td0.h"
#include "media/formats/D88Image.h"
#include "media/formats/DmkImage.h"
#include "media/formats/EdskImage.h"
#include "media/ImageFile.h"
#include "media/formats/RawImage.h"
#include "media/SectorRecords.h"

namespace quorvik::media {
namespace {

using namespace testing;

// The tests tell formats apart by address, as in `f.format == &kD88`, so the tables below must
// point at these objects and not at copies of them.
const EdskImage kEdsk;
const D88Image kD88;
const DmkImage kDmk;

// The extras are thrown away on return, so this suits tests that look only at the diskette. A test
// that saves the file again and expects the same bytes has to call load itself and keep them.
template <class F>
Diskette loadWith(const F& format, std::span<const uint8_t> bytes) {
  ImageExtras extras;
  return format.load(bytes, extras);
}

// A CPC-style protected track: a good sector, a data CRC error, a deleted
// sector, an ID without data, an ID CRC error, and an ID saying N=6 over a
// 512-byte field.
Track protectedTrack(int c, int h) {
  // The order of the six sectors matters: expectProtectedTrack checks them by index, 0 for R=C1 up
  // to 5 for R=C6.
  SectorTrack st;
  st.rateKbps = 250;
  st.rpm = 300;
  st.gap3 = 0x2A;
  // The field is 512 bytes whatever N says. For R=C6, N=6 announces 128 << 6 = 8192 bytes, so ID
  // and field disagree on purpose. Seeding the data with R gives the sectors different contents.
  auto sector = [&](uint8_t r, uint8_t n) {
    SectorRecord s;
    s.id = {uint8_t(c), uint8_t(h), r, n};
    s.size = 512;
    s.data = randomBytes(512, r);
    return s;
  };
  st.sectors.push_back(sector(0xC1, 2));
  st.sectors.push_back(sector(0xC2, 2));
  st.sectors.back().dataError = true;
  st.sectors.push_back(sector(0xC3, 2));
  st.sectors.back().deleted = true;
  st.sectors.push_back(sector(0xC4, 2));
  // The flag and the emptied data go together: the record then describes an ID with no field
  // behind it.
  st.sectors.back().hasData = false;
  st.sectors.back().data.clear();
  st.sectors.push_back(sector(0xC5, 2));
  st.sectors.back().idError = true;
  st.sectors.push_back(sector(0xC6, 6));
  return buildSectorTrack(st);
}

// Sector 3 of cylinder 2 with bytes 10 to 40 of its data weak.
Diskette weakSectorDiskette() {
  // The layout is looked up only for its gap 3, so that the rebuilt track is spaced like the
  // others on the diskette.
  const StandardLayout* l = findLayoutByName("180K");
  Diskette d = standardDiskette("180K", 8);
  SectorTrack st;
  st.rateKbps = 250;
  st.rpm = 300;
  st.gap3 = l->gap3;
  for (uint8_t r = 1; r <= 9; ++r) {
    SectorRecord s;
    s.id = {2, 0, r, 2};
    s.data = randomBytes(512, 100 + r);
    st.sectors.push_back(s);
  }
  // One entry per data byte, nonzero meaning weak. Index 2 is sector 3 because R starts at 1.
  st.sectors[2].weak.assign(512, 0);
  // The end of the range is exclusive: 10 up to but not including 41 marks 31 bytes.
  std::fill(st.sectors[2].weak.begin() + 10, st.sectors[2].weak.begin() + 41, 1);
  st.sectors[2].dataError = true;
  d.at(2, 0) = buildSectorTrack(st);
  return d;
}

// The names are keys. formats() lists refused fixtures by name and the round-trip test picks its
// special checks by name, so renaming a fixture here means renaming it there too.
std::vector<Fixture> fixtures() {
  std::vector<Fixture> out = sectorFixtures();
  Diskette d = standardDiskette("180K", 7);
  // The round-trip test looks for this track at cylinder 3 head 0 again, so the place here and in
  // that test must agree.
  d.at(3, 0) = protectedTrack(3, 0);
  out.push_back({"protected track", std::move(d)});
  out.push_back({"weak sector", weakSectorDiskette()});
  return out;
}

// A fixture not listed as refused must pass canHold and survive the round trip; a listed one must
// be turned down with a reason. Each pairing of format and fixture is therefore checked one way or
// the other.
struct FormatUnderTest {
  const ImageFormat* format;
  std::set<std::string> refused;  // fixtures the format cannot hold
};

const std::vector<FormatUnderTest>& formats() {
  // Static, so the reference handed out stays valid after the call.
  static const std::vector<FormatUnderTest> all{
      {&kEdsk, {}},
      {&kD88, {"250 kbit/s track among 500", "weak sector"}},
      {&kDmk, {"250 kbit/s track among 500", "weak sector"}},
  };
  return all;
}

// The track whose conditions the protected fixture is about, as the
// controller sees it.
void expectProtectedTrack(const Track& t) {
  const auto ids = scanTrack(t);
  // The assertion has to come before the indexing below: with fewer IDs it leaves this function
  // instead of reading past the end. It does not stop the calling test, which carries on with its
  // own checks.
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_TRUE(ids[0].crcOk && ids[0].data.found && dataCrcOk(t, ids[0].data, 512));
  EXPECT_FALSE(dataCrcOk(t, ids[1].data, 512));
  EXPECT_TRUE(ids[2].data.deleted);
  EXPECT_FALSE(ids[3].data.found);
  EXPECT_FALSE(ids[4].crcOk);
  EXPECT_EQ(ids[5].n, 6);
  // The same field is checked at two lengths. At the 8192 bytes N=6 announces the CRC fails; at
  // the 512 bytes really written it holds, which shows that the short field came through whole.
  EXPECT_FALSE(dataCrcOk(t, ids[5].data, 8192));
  EXPECT_TRUE(dataCrcOk(t, ids[5].data, 512));
}

// Every track's sector list, with ID CRC errors and field lengths.
::testing::AssertionResult sameRecords(const Diskette& a, const Diskette& b) {
  // Both rules are needed for the protected track, which has a sector with a bad ID CRC and one
  // whose N does not match its field.
  const SectorListRules rules{.idErrors = true, .sizeMismatch = true};
  // Looser than comparing tracks byte by byte: gaps, positions and weak flags play no part, only
  // what the sector records hold. `a` is the reference whose cylinders and heads are walked.
  for (int c = 0; c < a.cylinders(); ++c)
    for (int h = 0; h < a.heads(); ++h) {
      const Track* ta = a.find(c, h);
      const Track* tb = b.find(c, h);
      if (!tb) return ::testing::AssertionFailure() << trackName(c, h) << " missing";
      auto ra = readSectorRecords(*ta, nullptr, rules), rb = readSectorRecords(*tb, nullptr, rules);
      // An unreadable track on either side fails the comparison, so two tracks that both give no
      // list do not count as equal.
      if (!ra || !rb) return ::testing::AssertionFailure() << trackName(c, h) << " unreadable";
      // Checked before the loop, which indexes both lists with the same i.
      if (ra->size() != rb->size())
        return ::testing::AssertionFailure() << trackName(c, h) << " sector count";
      for (size_t i = 0; i < ra->size(); ++i) {
        const SectorRecord &x = (*ra)[i], &y = (*rb)[i];
        if (!(x.id == y.id) || x.size != y.size || x.hasData != y.hasData ||
            x.deleted != y.deleted || x.dataError != y.dataError || x.idError != y.idError ||
            x.data != y.data)
          return ::testing::AssertionFailure() << trackName(c, h) << " sector " << i + 1;
      }
    }
  return ::testing::AssertionSuccess();
}

// Each fixture goes through canHold, save, probe, load and a second save. The second save must
// give the first file byte for byte, which catches details that a comparison of sectors alone
// would pass over.
TEST(StatusFormats, RoundTripsKeepEverythingTheFormatCanHold) {
  for (const FormatUnderTest& f : formats())
    for (const Fixture& fx : fixtures()) {
      SCOPED_TRACE(std::string(f.format->name()) + " " + fx.name);
      const CanHold hold = f.format->canHold(fx.diskette);
      // A refused fixture is never saved; the reason must mention the cylinder, so that the user
      // learns where the trouble is.
      if (f.refused.count(fx.name)) {
        EXPECT_FALSE(hold.ok);
        EXPECT_NE(hold.reason.find("cylinder"), std::string::npos) << hold.reason;
        continue;
      }
      ASSERT_TRUE(hold.ok) << hold.reason;
      // The first save gets empty extras, as for a diskette that did not come from this format.
      // The second, below, gets those the load filled in.
      const std::vector<uint8_t> file = f.format->save(fx.diskette, {});
      EXPECT_GT(f.format->probe(file), 0);
      ImageExtras extras;
      const Diskette back = f.format->load(file, extras);
      // D88 keeps no gaps: a read at the length N announces over a shorter
      // field goes on into gaps laid down anew, so there the sector lists
      // are compared.
      if (f.format == &kD88 && fx.name == "protected track")
        EXPECT_TRUE(sameRecords(fx.diskette, back));
      else
        EXPECT_TRUE(sameSectors(fx.diskette, back));
      EXPECT_EQ(f.format->save(back, extras), file);
      if (fx.name == "protected track") expectProtectedTrack(*back.find(3, 0));
      if (fx.name == "weak sector") {
        // The whole flag array is compared, so the weak bytes must come back at the same positions
        // on the track and not merely in the same number.
        EXPECT_EQ(back.find(2, 0)->flags, fx.diskette.find(2, 0)->flags);
      }
    }
}

// ---- Extended DSK by hand ----

struct DskSector {
  // The first six members are in the order of the file's sector entry, and dskFile copies them as
  // they stand. The size of `data` becomes the entry's length field, so several copies of a sector
  // are given simply by appending them.
  uint8_t c, h, r, n, st1, st2;
  std::vector<uint8_t> data;
};
struct DskTrack {
  // N=2 means 128 << 2 = 512-byte sectors. Rate and encoding 0 leave both unstated; the reader
  // then takes 250 kbit/s MFM, as the table in RateAndEncodingBytesAreSavedAsTheFileHadThem shows.
  uint8_t rate = 0, encoding = 0, n = 2, gap3 = 0x4E, filler = 0xE5;
  std::vector<DskSector> sectors;
};

// An Extended DSK (or, with `plain`, an "MV - CPCEMU" DSK, whose sectors
// all take 128 << the track's N) of `tracks` on one side.
std::vector<uint8_t> dskFile(const std::vector<DskTrack>& tracks, bool plain = false) {
  // The file starts with a 256-byte disk block holding the track count, the side count and a table
  // of track sizes. Each track follows as its own 256-byte block and then its sectors' data.
  std::vector<uint8_t> f(256, 0);
  const char* sig =
      plain ? "MV - CPCEMU Disk-File\r\nDisk-Info\r\n" : "EXTENDED CPC DSK File\r\nDisk-Info\r\n";
  std::memcpy(f.data(), sig, std::strlen(sig));
  std::memcpy(f.data() + 0x22, "by hand       ", 14);
  f[0x30] = uint8_t(tracks.size());
  f[0x31] = 1;
  size_t plainSize = 0;
  for (size_t i = 0; i < tracks.size(); ++i) {
    const DskTrack& t = tracks[i];
    std::vector<uint8_t> b(256, 0);
    std::memcpy(b.data(), "Track-Info\r\n", 12);
    // The cylinder is the track's place in the list. The head byte beside it stays 0, since the
    // file has one side.
    b[0x10] = uint8_t(i);
    b[0x12] = t.rate;
    b[0x13] = t.encoding;
    b[0x14] = t.n;
    b[0x15] = uint8_t(t.sectors.size());
    b[0x16] = t.gap3;
    b[0x17] = t.filler;
    // Entries are 8 bytes from 0x18 on, so the 256-byte block has room for (256 - 24) / 8 = 29 of
    // them. With more, the entries would run into the sector data that follows.
    for (size_t s = 0; s < t.sectors.size(); ++s) {
      const DskSector& x = t.sectors[s];
      // Worked out anew for each sector, because the insert at the end of the loop may move the
      // vector's storage and leave an older pointer dangling.
      uint8_t* info = b.data() + 0x18 + 8 * s;
      const uint8_t v[8] = {
          x.c, x.h, x.r, x.n, x.st1, x.st2, uint8_t(x.data.size()), uint8_t(x.data.size() >> 8)};
      // A plain DSK gets only the first six bytes. The length field stays 0, as the size there
      // follows from the track's N.
      std::memcpy(info, v, plain ? 6 : 8);
      b.insert(b.end(), x.data.begin(), x.data.end());
    }
    // Tracks are padded to a multiple of 256 because the table counts in that unit. Nine sectors
    // of 512 bytes give 256 + 4608 = 4864 bytes, which is 19 units exactly.
    b.resize((b.size() + 255) / 256 * 256, 0);
    plainSize = b.size();
    // One byte per track, in units of 256 bytes, so a track can take at most 255 * 256 = 65,280
    // bytes with its block.
    f[0x34 + i] = plain ? 0 : uint8_t(b.size() / 256);
    f.insert(f.end(), b.begin(), b.end());
  }
  if (plain) {
    // A plain DSK has one track size for the whole disk, and this is the last track's. The tracks
    // passed with `plain` must therefore all come out the same size.
    f[0x32] = uint8_t(plainSize);
    f[0x33] = uint8_t(plainSize >> 8);
  }
  return f;
}

// Nine sectors, R=C1 to C9, at indices 0 to 8. The data depends on R only, so the tracks of two
// cylinders differ in their IDs and gap but not in their contents.
DskTrack cpcTrack(uint8_t c, uint8_t gap3) {
  DskTrack t;
  t.gap3 = gap3;
  for (uint8_t r = 0xC1; r <= 0xC9; ++r)
    t.sectors.push_back({c, 0, r, 2, 0, 0, randomBytes(512, r)});
  return t;
}

TEST(EdskImage, HandMadeFileGivesTheRecordedConditionsGapAndData) {
  DskTrack t = cpcTrack(0, 0x4E);
  // The two status bytes are read together: 0x20 in both means a bad data CRC, while 0x20 in the
  // first alone, as for sector index 4 below, means a bad ID CRC.
  t.sectors[1].st1 = 0x20;  // data CRC error
  t.sectors[1].st2 = 0x20;
  t.sectors[2].st2 = 0x40;                                          // deleted data mark
  t.sectors[3] = {0, 0, 0xC4, 2, 0x01, 0x01, {}};                   // no data field
  t.sectors[4].st1 = 0x20;                                          // ID CRC error
  // The entry's length says 512 while N=6 announces 8192. The loaded track must keep both: the ID
  // as written and a field of the stored length.
  t.sectors[5] = {0, 0, 0xC6, 6, 0x20, 0x20, randomBytes(512, 6)};  // N=6 over 512 bytes
  t.sectors[6].c = 0x27;  // an ID naming another cylinder and head
  t.sectors[6].h = 1;
  // The second track has another gap 3, which shows that the value is taken from each track's own
  // block.
  DskTrack other = cpcTrack(1, 0x20);
  const Diskette d = loadWith(kEdsk, dskFile({t, other}));
  ASSERT_EQ(d.cylinders(), 2);
  const Track& t0 = *d.find(0, 0);
  EXPECT_EQ(t0.rateKbps, 250);
  EXPECT_EQ(t0.modulation, Modulation::MFM);
  const auto ids = scanTrack(t0);
  ASSERT_EQ(ids.size(), 9u);
  EXPECT_EQ(readTrackBytes(t0, ids[0].data.dataPos, 512), t.sectors[0].data);
  EXPECT_TRUE(dataCrcOk(t0, ids[0].data, 512));
  EXPECT_FALSE(dataCrcOk(t0, ids[1].data, 512));
  EXPECT_EQ(readTrackBytes(t0, ids[1].data.dataPos, 512), t.sectors[1].data);
  EXPECT_TRUE(ids[2].data.deleted);
  EXPECT_FALSE(ids[3].data.found);
  EXPECT_FALSE(ids[4].crcOk);
  EXPECT_EQ(ids[5].n, 6);
  EXPECT_TRUE(dataCrcOk(t0, ids[5].data, 512));
  EXPECT_FALSE(dataCrcOk(t0, ids[5].data, 8192));
  EXPECT_EQ(ids[6].c, 0x27);
  EXPECT_EQ(ids[6].h, 1);
  // Gap 3 from each track block: the IDs of two full sectors lie 62 + 512
  // + gap 3 bytes apart.
  const auto ids1 = scanTrack(*d.find(1, 0));
  // The 62 bytes are the ID mark, CHRN and CRC (7), gap 2 (22), sync and data mark (16), the data
  // CRC (2) and the next ID's sync and A1 bytes (15). With gap 3 at 0x20 the distance is 62 + 512
  // + 32 = 606.
  EXPECT_EQ(ids1[1].pos - ids1[0].pos, 62u + 512u + 0x20u);
  // Sectors 7 and 8 are used because 7 is a full 512-byte sector. Index 3 has no field at all, so
  // the distance after it would be another. Here it is 62 + 512 + 78 = 652.
  EXPECT_EQ(ids[8].pos - ids[7].pos, 62u + 512u + 0x4Eu);
}

// A sector entry whose length is a multiple of the sector size holds several reads of it. The
// reader compares them: bytes that differ become weak, and the first read supplies the data.
TEST(EdskImage, CopiesOfASectorMakeItsDifferingBytesWeak) {
  DskTrack t = cpcTrack(0, 0x4E);
  DskSector& s = t.sectors[3];
  s.st1 = 0x20;
  s.st2 = 0x20;
  const std::vector<uint8_t> first = s.data;
  for (int copy = 1; copy < 3; ++copy) {
    std::vector<uint8_t> other = first;
    // Adding the copy's number makes all three reads differ from one another in each of the bytes
    // 100 to 119.
    for (size_t i = 100; i < 120; ++i) other[i] = uint8_t(other[i] + copy);
    s.data.insert(s.data.end(), other.begin(), other.end());
  }
  // Identical copies are no weak area.
  t.sectors[5].data.insert(t.sectors[5].data.end(), t.sectors[5].data.begin(),
                           t.sectors[5].data.end());
  const Diskette d = loadWith(kEdsk, dskFile({t}));
  const Track& t0 = *d.find(0, 0);
  const auto ids = scanTrack(t0);
  ASSERT_EQ(ids.size(), 9u);
  EXPECT_EQ(readTrackBytes(t0, ids[3].data.dataPos, 512), first);
  std::vector<size_t> weak;
  for (size_t i = 0; i < t0.size(); ++i)
    if (t0.flags[i] & kWeak) weak.push_back(i);
  // Together the three checks pin the weak area down: 20 bytes, the first at 100 and the last at
  // 119, so they can only be the ones changed above.
  ASSERT_EQ(weak.size(), 20u);
  EXPECT_EQ(weak.front(), ids[3].data.dataPos + 100);
  EXPECT_EQ(weak.back(), ids[3].data.dataPos + 119);
  EXPECT_FALSE(dataCrcOk(t0, ids[3].data, 512));
  EXPECT_TRUE(dataCrcOk(t0, ids[5].data, 512));
  // Written back: two copies that differ in exactly those bytes, and DE/DD.
  const std::vector<uint8_t> again = kEdsk.save(d, {});
  // 0x118 is the first sector entry, 0x100 for the track block plus 0x18 within it. Entry 3 starts
  // 24 bytes on; its bytes 4 and 5 are the status, 6 and 7 the length.
  EXPECT_EQ(again[0x118 + 8 * 3 + 4], 0x20);
  EXPECT_EQ(again[0x118 + 8 * 3 + 5], 0x20);
  // 1536 is 3 * 512: the sector is written as three reads even though the save was given no
  // extras.
  EXPECT_EQ(again[0x118 + 8 * 3 + 6] | again[0x118 + 8 * 3 + 7] << 8, 1536);
  EXPECT_EQ(loadWith(kEdsk, again).find(0, 0)->flags, t0.flags);
  // Formats without weak areas refuse the track.
  for (const ImageFormat* f : {static_cast<const ImageFormat*>(&kD88),
                               static_cast<const ImageFormat*>(&kDmk), findFormatByName("IMD")}) {
    // A format that cannot mark bytes as weak has to say so here, before saving, and not drop the
    // information silently.
    const CanHold hold = f->canHold(d);
    EXPECT_FALSE(hold.ok) << f->name();
    EXPECT_NE(hold.reason.find("weak"), std::string::npos) << f->name() << ": " << hold.reason;
  }
}

// The file as loaded and saved again, with the extras it loaded with.
std::vector<uint8_t> savedAgain(const std::vector<uint8_t>& file) {
  // The same extras go in and come out, so details of the file that the diskette itself cannot
  // express have a way back into the saved bytes.
  ImageExtras extras;
  const Diskette d = kEdsk.load(file, extras);
  return kEdsk.save(d, extras);
}

// Which reads a file stores cannot be told from the weak flags alone, so this goes through
// savedAgain and asks for the same file back, down to each copy's bytes.
TEST(EdskImage, EveryStoredCopyOfAWeakSectorIsSavedAgain) {
  struct Case {
    int copies;      // reads of the sector the file stores
    size_t weakLen;  // bytes in which the reads differ
  };
  // The cases vary the number of reads and the length of the weak area, down to a single weak
  // byte.
  for (const Case& k : std::vector<Case>{{2, 20}, {3, 20}, {3, 1}, {5, 64}}) {
    SCOPED_TRACE(std::to_string(k.copies) + " copies");
    DskTrack t = cpcTrack(0, 0x4E);
    DskSector& s = t.sectors[2];
    s.st1 = s.st2 = 0x20;
    const std::vector<uint8_t> first = s.data;
    for (int copy = 1; copy < k.copies; ++copy) {
      // Each read differs from the first in some of the weak bytes only.
      std::vector<uint8_t> other = first;
      // With several weak bytes, odd copies change the odd positions and even copies the even
      // ones, so with three or more reads no single copy shows the whole area. A lone weak byte at
      // 200 is changed in each copy; by the parity rule copy 1 would equal the first read.
      for (size_t i = 200; i < 200 + k.weakLen; ++i)
        if ((i + copy) % 2 == 0 || k.weakLen == 1) other[i] = uint8_t(other[i] ^ (copy * 0x11));
      s.data.insert(s.data.end(), other.begin(), other.end());
    }
    // The ordinary track behind the weak one shows that the longer track does not upset what
    // follows it.
    const std::vector<uint8_t> file = dskFile({t, cpcTrack(1, 0x4E)});
    const std::vector<uint8_t> again = savedAgain(file);
    EXPECT_EQ(again[0x118 + 8 * 2 + 6] | again[0x118 + 8 * 2 + 7] << 8, 512 * k.copies);
    EXPECT_EQ(again, file);
  }
}

// Several pairs of bytes load as the same track: rate 0 or 1 gives 250 kbit/s, and encoding 0 or 2
// gives MFM. The diskette alone cannot say which pair the file had, so the extras must carry it.
TEST(EdskImage, RateAndEncodingBytesAreSavedAsTheFileHadThem) {
  struct Case {
    uint8_t rate, encoding;  // as the track information block gives them
    uint16_t kbps;
    Modulation modulation;
  };
  const std::vector<Case> cases{{0, 0, 250, Modulation::MFM}, {1, 2, 250, Modulation::MFM},
                                {1, 0, 250, Modulation::MFM}, {0, 2, 250, Modulation::MFM},
                                {2, 0, 500, Modulation::MFM}, {2, 2, 500, Modulation::MFM},
                                {0, 1, 250, Modulation::FM},  {1, 1, 250, Modulation::FM}};
  for (const Case& k : cases) {
    SCOPED_TRACE("rate " + std::to_string(k.rate) + ", encoding " + std::to_string(k.encoding));
    DskTrack t;
    t.rate = k.rate;
    t.encoding = k.encoding;
    const bool fm = k.modulation == Modulation::FM;
    t.n = fm ? 0 : 2;
    t.gap3 = fm ? 0x10 : 0x4E;
    // The counts are chosen to fit one turn. At 250 kbit/s MFM, nine sectors with this gap take 9
    // * 652 = 5868 of 6250 bytes; at 500 kbit/s, 18 take 11,736 of 12,500.
    const uint8_t count = fm ? 8 : k.kbps == 500 ? 18 : 9;
    for (uint8_t r = 1; r <= count; ++r)
      t.sectors.push_back({0, 0, r, t.n, 0, 0, randomBytes(128u << t.n, r)});
    DskTrack second = t;
    // The IDs must name the cylinder the track is on, as those of an ordinary diskette do.
    for (DskSector& s : second.sectors) s.c = 1;
    const std::vector<uint8_t> file = dskFile({t, second});
    ImageExtras extras;
    const Diskette d = kEdsk.load(file, extras);
    EXPECT_EQ(d.find(0, 0)->rateKbps, k.kbps);
    EXPECT_EQ(d.find(0, 0)->modulation, k.modulation);
    EXPECT_EQ(kEdsk.save(d, extras), file);
    // A track written anew at another rate says so, whatever the file said.
    Diskette changed = d;
    // Only cylinder 1 is rewritten, and the extras still describe the file as loaded. The save
    // must notice that they no longer fit this track while they still do for cylinder 0.
    Track& other = changed.at(1, 0);
    const uint16_t rate = k.kbps == 500 ? 250 : 500;
    // The sectors are taken from `d`, the untouched copy, and put on a track of the other rate, so
    // nothing but the rate and the layout changes.
    const auto sectors = *readSectorRecords(*d.find(1, 0), nullptr);
    other = buildSectorTrack({.rateKbps = rate,
                              .modulation = k.modulation,
                              .rpm = defaultSpeedAndGap(rate, k.modulation, sectors).rpm,
                              .gap3 = 0x10,
                              .sectors = sectors});
    const std::vector<uint8_t> again = kEdsk.save(changed, extras);
    // The table byte gives the first track's size in units of 256 bytes. For nine 512-byte sectors
    // it is 19 (0x13), so the second block starts at 0x100 + 0x1300 = 0x1400.
    const size_t second0 = 0x100 + size_t(again[0x34]) * 0x100;
    // The new rate is the opposite of the case's. A track moved to 500 kbit/s must say 2; one
    // moved to 250 kbit/s MFM gets 0 for rate and, on the next line, 0 for encoding.
    EXPECT_EQ(again[second0 + 0x12], k.kbps == 500 ? (fm ? 1 : 0) : 2);
    EXPECT_EQ(again[second0 + 0x13], fm ? 1 : k.kbps == 500 ? 0 : 2);
    // The track that was not rewritten keeps the rate byte of its file.
    EXPECT_EQ(again[0x100 + 0x12], file[0x100 + 0x12]);
  }
}

TEST(EdskImage, AnEightKSectorKeptShortSavesBackToEachSectorFormat) {
  // The copy-protection track: one sector whose ID says N=6 (8192 bytes)
  // on a track that holds 6,250, its data error and the 6,144 bytes a dump
  // keeps of it; then an ordinary track.
  DskTrack t;
  t.n = 6;
  t.gap3 = 0x4E;
  // The field is 6144 bytes against the 8192 that N=6 announces. With its block the track takes
  // 6400 bytes, or 25 units in the size table.
  t.sectors.push_back({0, 0, 0xC1, 6, 0x20, 0x20, randomBytes(6144, 61)});
  const std::vector<uint8_t> file = dskFile({t, cpcTrack(1, 0x4E)});
  ImageExtras extras;
  const Diskette d = kEdsk.load(file, extras);
  const Track& t0 = *d.find(0, 0);
  const auto ids = scanTrack(t0);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].n, 6);
  EXPECT_FALSE(dataCrcOk(t0, ids[0].data, 8192));
  EXPECT_EQ(readTrackBytes(t0, ids[0].data.dataPos, 6144), t.sectors[0].data);
  // Each format must first accept the diskette, then bring back equal sector records, and finally
  // lead to the starting file again.
  for (const ImageFormat* f : {static_cast<const ImageFormat*>(&kEdsk),
                               static_cast<const ImageFormat*>(&kD88), findFormatByName("IMD")}) {
    SCOPED_TRACE(f->name());
    const CanHold hold = f->canHold(d);
    ASSERT_TRUE(hold.ok) << hold.reason;
    const bool edsk = f == &kEdsk;
    ImageExtras kept;
    // Extras belong to the format that filled them in, so the Extended DSK's go only to its own
    // save and the others start from empty ones.
    const Diskette back = f->load(f->save(d, edsk ? extras : ImageExtras{}), kept);
    EXPECT_TRUE(sameRecords(d, back));
    // And on to an Extended DSK again: the file we started from (but for
    // the gap 3 bytes, which only an Extended DSK keeps).
    std::vector<uint8_t> again = kEdsk.save(back, edsk ? kept : extras);
    std::vector<uint8_t> want = file;
    // The sizes have to agree before the blocks are indexed below, since the offsets come from
    // `want` but are also used on `again`.
    ASSERT_EQ(again.size(), want.size());
    if (!edsk)
      for (const size_t block : {size_t(0x100), 0x100 + size_t(want[0x34]) * 0x100})
        again[block + 0x16] = want[block + 0x16] = 0;
    EXPECT_EQ(again, want);
  }
}

// The plain file gives no length per sector, so the reader has to take 128 << 2 = 512 from the
// track's N. A correct fifth sector shows that the ones before it were given the right size too.
TEST(EdskImage, PlainDskAndItsRateAndEncodingBytes) {
  DskTrack t = cpcTrack(0, 0x4E);
  const Diskette d = loadWith(kEdsk, dskFile({t}, true));
  const auto ids = scanTrack(*d.find(0, 0));
  ASSERT_EQ(ids.size(), 9u);
  EXPECT_EQ(readTrackBytes(*d.find(0, 0), ids[4].data.dataPos, 512), t.sectors[4].data);
  // An FM track at high density.
  DskTrack fm;
  // Rate 2 and encoding 1 are read independently: the first gives 500 kbit/s, the second FM, with
  // 26 sectors of 128 bytes.
  fm.rate = 2;
  fm.encoding = 1;
  fm.n = 0;
  fm.gap3 = 0x1B;
  for (uint8_t r = 1; r <= 26; ++r) fm.sectors.push_back({0, 0, r, 0, 0, 0, randomBytes(128, r)});
  const Diskette e = loadWith(kEdsk, dskFile({fm}));
  EXPECT_EQ(e.find(0, 0)->rateKbps, 500);
  EXPECT_EQ(e.find(0, 0)->modulation, Modulation::FM);
  EXPECT_EQ(scanTrack(*e.find(0, 0)).size(), 26u);
}

TEST(EdskImage, DamagedFilesSayWhatIsWrong) {
  const std::vector<uint8_t> good = dskFile({cpcTrack(0, 0x4E), cpcTrack(1, 0x4E)});
  // Each case below starts from a fresh copy of `good`, so the message checked belongs to one kind
  // of damage only.
  auto load = [](const std::vector<uint8_t>& b) { return loadWith(kEdsk, b); };
  expectRefused(load, std::vector<uint8_t>(good.begin(), good.begin() + 100), "less than its 256");
  // The cut falls in the last track, so the message must name cylinder 1 and not the intact track
  // before it.
  expectRefused(load, std::vector<uint8_t>(good.begin(), good.end() - 300),
                "cylinder 1 head 0: its track (bytes");
  auto v = good;
  // 0x100 is the first byte of the first track block, right after the disk information block.
  v[0x100] = 'X';
  expectRefused(load, v, "does not start with \"Track-Info\"");
  v = good;
  v[0x100 + 0x18 + 6] = 0xFF;  // sector 1 says 65,535 bytes
  v[0x100 + 0x18 + 7] = 0xFF;
  expectRefused(load, v, "cylinder 0 head 0: sector 1: its 65535 bytes of data run past");
  v = good;
  v[0x31] = 3;
  expectRefused(load, v, "3 sides");
  v = good;
  // Forty entries of 8 bytes from 0x18 on would need 344 bytes, more than the block's 256.
  v[0x100 + 0x15] = 40;
  expectRefused(load, v, "40 sectors");
  // Nine bytes that would be filled up to nine sectors of 32 KB each.
  DskTrack huge;
  // N=8 announces 128 << 8 = 32,768 bytes, so nine sectors would come to 294,912. The size has to
  // be judged by what the track would become, not by the few bytes stored.
  for (uint8_t r = 1; r <= 9; ++r) huge.sectors.push_back({0, 0, r, 8, 0, 0, {0x55}});
  expectRefused(load, dskFile({huge}), "more than a track can hold");
}

// ---- D88 by hand ----

struct D88Sector {
  // As in DskSector, the length written to the file is the size of `data`, so a field shorter than
  // N announces is made by resizing the vector.
  uint8_t c, h, r, n, density, deleted, status;
  std::vector<uint8_t> data;
};

// The map's key is the place in the track table, 2 * cylinder + head: key 3 is cylinder 1 head 1.
// Places left out keep offset 0 and load as unformatted tracks. `header` sets the table's length:
// (0x2B0 - 0x20) / 4 = 164 entries by default.
std::vector<uint8_t> d88File(const std::map<int, std::vector<D88Sector>>& tracks, uint8_t type,
                             bool protect, size_t header = 0x2B0) {
  std::vector<uint8_t> f(header, 0);
  std::memcpy(f.data(), "HAND MADE", 9);
  f[0x1A] = protect ? 0x10 : 0;
  f[0x1B] = type;
  for (const auto& [index, sectors] : tracks) {
    // Taken before the track's sectors are appended, so it is the offset of its first sector
    // header. It is stored least significant byte first.
    const uint32_t at = uint32_t(f.size());
    for (int k = 0; k < 4; ++k) f[0x20 + 4 * size_t(index) + size_t(k)] = uint8_t(at >> (8 * k));
    for (const D88Sector& s : sectors) {
      const uint8_t h[16] = {s.c,
                             s.h,
                             s.r,
                             s.n,
                             uint8_t(sectors.size()),
                             0,
                             s.density,
                             s.deleted,
                             s.status,
                             0,
                             0,
                             0,
                             0,
                             0,
                             uint8_t(s.data.size()),
                             uint8_t(s.data.size() >> 8)};
      f.insert(f.end(), h, h + 16);
      f.insert(f.end(), s.data.begin(), s.data.end());
    }
  }
  // Written last, because the header states the size of the whole file and that is known only now.
  const uint32_t size = uint32_t(f.size());
  for (int k = 0; k < 4; ++k) f[0x1C + size_t(k)] = uint8_t(size >> (8 * k));
  return f;
}

// Eight sectors of 128 << 3 = 1024 bytes. The seed is R plus the cylinder, so the two heads of a
// cylinder hold the same data.
std::vector<D88Sector> pc98Track(uint8_t c, uint8_t h) {
  std::vector<D88Sector> out;
  for (uint8_t r = 1; r <= 8; ++r) out.push_back({c, h, r, 3, 0, 0, 0, randomBytes(1024, r + c)});
  return out;
}

TEST(D88Image, HandMadeFileGivesHeaderStatusAndData) {
  std::vector<D88Sector> t = pc98Track(0, 0);
  // The indices are one less than R: t[1] is sector 2. Status 0xB0 appears twice: here the field
  // is complete, whereas at t[5] it is shorter than N says.
  t[1].status = 0xB0;  // data CRC error
  t[2].deleted = 0x10;
  t[3].status = 0xA0;  // ID CRC error
  t[4].status = 0xF0;  // no data mark
  t[4].data.clear();
  t[5].status = 0xB0;  // N=3 over a 512-byte field
  // With only 512 of the 1024 bytes present, the field must load with a CRC that holds at 512 and
  // fails at 1024.
  t[5].data.resize(512);
  const std::vector<uint8_t> file = d88File({{0, t}, {3, pc98Track(1, 1)}}, 0x20, true);
  EXPECT_EQ(kD88.probe(file), 90);
  ImageExtras extras;
  const Diskette d = kD88.load(file, extras);
  EXPECT_EQ(D88Image::diskName(extras), "HAND MADE");
  EXPECT_TRUE(D88Image::writeProtected(extras));
  EXPECT_EQ(D88Image::mediaType(extras), "2HD");
  const Track& t0 = *d.find(0, 0);
  EXPECT_EQ(t0.rateKbps, 500);
  const auto ids = scanTrack(t0);
  ASSERT_EQ(ids.size(), 8u);
  EXPECT_TRUE(dataCrcOk(t0, ids[0].data, 1024));
  EXPECT_EQ(readTrackBytes(t0, ids[0].data.dataPos, 1024), t[0].data);
  EXPECT_FALSE(dataCrcOk(t0, ids[1].data, 1024));
  EXPECT_TRUE(ids[2].data.deleted);
  EXPECT_FALSE(ids[3].crcOk);
  EXPECT_FALSE(ids[4].data.found);
  EXPECT_TRUE(dataCrcOk(t0, ids[5].data, 512));
  EXPECT_FALSE(dataCrcOk(t0, ids[5].data, 1024));
  EXPECT_EQ(scanTrack(*d.find(1, 1)).size(), 8u);
  // Cylinder 1 head 0 is key 2, which the file leaves out, so the track exists but is unformatted.
  EXPECT_FALSE(d.find(1, 0)->formatted());
  // Saved again: the name and the protection stay, the table and sizes agree.
  const std::vector<uint8_t> again = kD88.save(d, extras);
  // The first 0x20 bytes hold the name, the protection, the media type and the file size, so
  // equality here also means that the saved file is as long as the first.
  EXPECT_EQ(std::vector<uint8_t>(again.begin(), again.begin() + 0x20),
            std::vector<uint8_t>(file.begin(), file.begin() + 0x20));
  EXPECT_TRUE(sameSectors(d, loadWith(kD88, again)));
}

// A 2HD diskette of 77 cylinders of 8 sectors of 1024 bytes spins at 360
// RPM, as does one of the 1.2M layout: times come out right, and a DMK of it
// holds tracks of the length one turn at that speed gives.
TEST(D88Image, TwoHdLayoutsSpinAt360Rpm) {
  std::map<int, std::vector<D88Sector>> tracks;
  for (int c = 0; c < 77; ++c)
    for (int h = 0; h < 2; ++h) tracks[2 * c + h] = pc98Track(uint8_t(c), uint8_t(h));
  const Diskette d = loadWith(kD88, d88File(tracks, 0x20, false));
  for (int c : {0, 40, 76}) {
    EXPECT_EQ(d.find(c, 1)->rpm, 360);
    // At 500 kbit/s, 62,500 bytes pass in a second; 360 RPM is 6 turns a second, so one turn holds
    // 10,416 whole bytes.
    EXPECT_EQ(d.find(c, 1)->nominalLength(), 10416u);
  }
  const std::vector<uint8_t> dmk = kDmk.save(d, {});
  // The DMK header's track length includes the 0x80 bytes of ID pointers at the start of each
  // track: 128 + 10,416 = 10,544.
  EXPECT_EQ(size_t(dmk[2]) | size_t(dmk[3]) << 8, 0x80u + 10416u);
  EXPECT_TRUE(sameSectors(d, loadWith(kD88, kD88.save(d, {}))));

  // The 1.2M layout: 15 sectors of 512 bytes.
  std::vector<D88Sector> t12;
  for (uint8_t r = 1; r <= 15; ++r) t12.push_back({0, 0, r, 2, 0, 0, 0, randomBytes(512, r)});
  EXPECT_EQ(loadWith(kD88, d88File({{0, t12}}, 0x20, false)).find(0, 0)->rpm, 360);
}

TEST(D88Image, OlderHeaderWithOnly160Tracks) {
  // A header of 0x2A0 bytes has (0x2A0 - 0x20) / 4 = 160 table entries and the first track starts
  // right behind them. A reader expecting 164 entries would take sector data for offsets.
  const std::vector<uint8_t> file = d88File({{0, pc98Track(0, 0)}}, 0x00, false, 0x2A0);
  const Diskette d = loadWith(kD88, file);
  EXPECT_EQ(d.find(0, 0)->rateKbps, 250);
  EXPECT_EQ(scanTrack(*d.find(0, 0)).size(), 8u);
}

TEST(D88Image, DamagedFilesSayWhatIsWrong) {
  const std::vector<uint8_t> good =
      d88File({{0, pc98Track(0, 0)}, {1, pc98Track(0, 1)}}, 0x10, false);
  auto load = [](const std::vector<uint8_t>& b) { return loadWith(kD88, b); };
  expectRefused(load, std::vector<uint8_t>(good.begin(), good.begin() + 0x100), "less than the");
  // The header's own size field still gives the full length, which is how the reader can tell that
  // the end is missing.
  expectRefused(load, std::vector<uint8_t>(good.begin(), good.end() - 10),
                "disk size of " + std::to_string(good.size()) + " bytes but the file has only");
  auto v = good;
  v[0x1B] = 0x55;
  expectRefused(load, v, "media type 0x55");
  v = good;
  // Table entry 1 starts at 0x20 + 4. Three bytes of FF with a high byte of 0 give offset
  // 16,777,215.
  v[0x24] = 0xFF;  // track 1 at an offset past the end
  v[0x25] = 0xFF;
  v[0x26] = 0xFF;
  expectRefused(load, v, "cylinder 0 head 1: its offset");
  v = good;
  // The first sector's header starts at 0x2B0, and its bytes 14 and 15 are the length of its data.
  v[0x2B0 + 14] = 0xFF;  // sector 1 claims 65,535 bytes
  v[0x2B0 + 15] = 0xFF;
  expectRefused(load, v, "sector 1 data (65535 bytes)");
  v = good;
  // The second header lies behind the first one's 16 bytes and its 1024 bytes of data. Byte 4 of
  // it is the sector count, 8 in the other headers of the track.
  v[0x2B0 + 16 + 1024 + 4] = 7;  // sector 2 gives another sector count
  expectRefused(load, v, "sector 2 says the track has 7 sectors");
}

// ---- DMK by hand ----

// A DMK of one track as the description lays it out: the ID pointers, then
// the track's bytes, each FM byte twice unless `undoubled`.
std::vector<uint8_t> dmkFile(const Track& t, uint16_t length, bool undoubled, uint8_t flags) {
  // The 16-byte header gives one track, the track length in bytes 2 and 3, and the flags. Flag
  // 0x10 says single-sided. `undoubled` and the density bits in `flags` must agree, as nothing
  // here derives one from the other.
  std::vector<uint8_t> f(16, 0);
  f[1] = 1;
  f[2] = uint8_t(length);
  f[3] = uint8_t(length >> 8);
  f[4] = uint8_t(flags | 0x10);
  // `length` covers the pointers too: the first 128 bytes are room for 64 two-byte ID pointers,
  // and the unused ones stay 0.
  std::vector<uint8_t> track(length, 0);
  const bool doubled = t.modulation == Modulation::FM && !undoubled;
  const auto ids = scanTrack(t);
  for (size_t k = 0; k < ids.size(); ++k) {
    // A pointer counts from the start of the track including the pointer table. An ID at byte 100
    // is at 128 + 100 = 228, or at 128 + 200 = 328 when each byte is stored twice. The top bit
    // marks an MFM ID.
    const uint16_t p = uint16_t(128 + ids[k].pos * (doubled ? 2 : 1)) |
                       (t.modulation == Modulation::MFM ? 0x8000 : 0);
    track[2 * k] = uint8_t(p);
    track[2 * k + 1] = uint8_t(p >> 8);
  }
  size_t at = 128;
  // Copying stops at `length`, so a track longer than the space is cut and a shorter one is filled
  // up below.
  for (uint8_t b : t.bytes)
    for (int k = 0; k < (doubled ? 2 : 1) && at < length; ++k) track[at++] = b;
  while (at < length) track[at++] = t.modulation == Modulation::FM ? 0xFF : 0x4E;
  f.insert(f.end(), track.begin(), track.end());
  return f;
}

TEST(DmkImage, HandMadeFilesInEachDensity) {
  struct Case {
    const char* name;
    Track track;
    uint16_t length;
    bool undoubled;
    uint8_t flags;
  };
  std::vector<SectorId> fmIds, mfmIds;
  for (uint8_t r = 1; r <= 10; ++r) fmIds.push_back({0, 0, r, 1});
  for (uint8_t r = 1; r <= 18; ++r) mfmIds.push_back({0, 0, r, 1});
  // The undoubled cases use a track length of 0x0CC0 against 0x1900 for the others, as each FM
  // byte takes one byte in the file instead of two.
  const Case cases[] = {
      {"FM doubled", formatTrack(250, Modulation::FM, 300, fmIds, 1, 0x10, 1), 0x1900, false, 0},
      {"FM single density", formatTrack(250, Modulation::FM, 300, fmIds, 1, 0x10, 2), 0x0CC0, true,
       0x40},
      {"FM ignore density", formatTrack(250, Modulation::FM, 300, fmIds, 1, 0x10, 3), 0x0CC0, true,
       0x80},
      {"MFM", formatTrack(250, Modulation::MFM, 300, mfmIds, 1, 0x10, 4), 0x1900, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Diskette want(1, 1);
    want.at(0, 0) = c.track;
    const std::vector<uint8_t> file = dmkFile(c.track, c.length, c.undoubled, c.flags);
    EXPECT_GT(kDmk.probe(file), 0);
    const Diskette d = loadWith(kDmk, file);
    EXPECT_TRUE(sameSectors(want, d));
    // The file's track is longer than the source. For MFM, 0x1900 - 128 = 6272 bytes hold a turn
    // of 6250 and 22 bytes of filler, and the filler must not lengthen the loaded track.
    EXPECT_EQ(d.find(0, 0)->size(), c.track.size());
  }
}

TEST(DmkImage, DamagedFilesSayWhatIsWrong) {
  std::vector<SectorId> ids;
  for (uint8_t r = 1; r <= 9; ++r) ids.push_back({0, 0, r, 2});
  const std::vector<uint8_t> good =
      dmkFile(formatTrack(250, Modulation::MFM, 300, ids, 2, 0x50, 5), 0x1900, false, 0);
  auto load = [](const std::vector<uint8_t>& b) { return loadWith(kDmk, b); };
  expectRefused(load, std::vector<uint8_t>(good.begin(), good.begin() + 10),
                "less than the 16-byte");
  expectRefused(load, std::vector<uint8_t>(good.begin(), good.end() - 1),
                "but the file has only " + std::to_string(good.size() - 1));
  auto v = good;
  // The second pointer becomes 0xBFFF. Its top bit still says MFM, and the rest is offset 0x3FFF =
  // 16,383, past the 6400 bytes of the track.
  v[16 + 2] = 0xFF;  // ID pointer 2 beyond the track
  v[16 + 3] = 0xBF;
  expectRefused(load, v, "cylinder 0 head 0: ID pointer 2");
  v = good;
  // A hundred bytes would not even hold the 128 bytes of ID pointers.
  v[2] = 100;
  v[3] = 0;
  expectRefused(load, v, "track length of 100 bytes");
  v = good;
  // Clearing the top bit of one pointer turns that ID into an FM one while the other eight stay
  // MFM.
  v[16 + 1] &= 0x7F;  // the first ID said FM among MFM IDs
  expectRefused(load, v, "mixes FM and MFM");
  v = good;
  // The last four header bytes are 0 in an ordinary image. The value set here, 0x12345678 with its
  // lowest byte first, is the one the reader must refuse as a file that stands for a real drive.
  v[12] = 0x78;
  v[13] = 0x56;
  v[14] = 0x34;
  v[15] = 0x12;
  expectRefused(load, v, "real drive");
}

// The three readers check their headers' bounds through one helper; what
// they say stays word for word what each said on its own.
TEST(StatusFormats, HeaderBoundsGiveTheReadersOwnWords) {
  std::vector<SectorId> ids;
  for (uint8_t r = 1; r <= 9; ++r) ids.push_back({0, 0, r, 2});
  const std::vector<uint8_t> dmk =
      dmkFile(formatTrack(250, Modulation::MFM, 300, ids, 2, 0x50, 5), 0x1900, false, 0);
  const std::vector<uint8_t> d88 = d88File({{0, pc98Track(0, 0)}}, 0x10, false);
  const std::vector<uint8_t> dsk = dskFile({cpcTrack(0, 0x4E)});
  auto cut = [](const std::vector<uint8_t>& b, size_t n) {
    return std::vector<uint8_t>(b.begin(), b.begin() + std::ptrdiff_t(n));
  };
  struct Case {
    // A reference, so each case works on the shared format object and no format is copied.
    const ImageFormat& format;
    std::vector<uint8_t> bytes;
    std::string message;
  };
  // The cuts are one byte short of each limit: 687 of 688, 15 of 16, 255 of 256, and 6415 of the
  // 16 + 6400 bytes a one-track DMK claims. The full files, loaded at the end, are the other side
  // of those limits.
  const std::vector<Case> cases{
      {kD88, {}, "the file has 0 bytes, less than the 688-byte header"},
      {kD88, cut(d88, 687), "the file has 687 bytes, less than the 688-byte header"},
      {kD88, cut(d88, d88.size() - 1),
       "the header gives a disk size of " + std::to_string(d88.size()) +
           " bytes but the file has only " + std::to_string(d88.size() - 1)},
      {kDmk, cut(dmk, 15), "the file has 15 bytes, less than the 16-byte header"},
      {kDmk, cut(dmk, 6415),
       "the header gives 1 tracks of 6400 bytes on 1 side (6416 bytes) but the file has only 6415"},
      {kEdsk, cut(dsk, 255),
       "the file has 255 bytes, less than its 256-byte disk information block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format.name()) + " of " + std::to_string(c.bytes.size()) + " bytes");
    // Caught by hand because the whole message is compared. An exception of another type is not
    // caught here and fails the test.
    try {
      ImageExtras extras;
      c.format.load(c.bytes, extras);
      ADD_FAILURE() << "loaded";
    } catch (const FormatError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Files of exactly their header's claim still load.
  ImageExtras extras;
  EXPECT_NO_THROW(kD88.load(d88, extras));
  EXPECT_NO_THROW(kDmk.load(dmk, extras));
  EXPECT_NO_THROW(kEdsk.load(dsk, extras));
}

// ---- the file layer ----

TEST(StatusFormats, DskNamesAreDetectedByContentAndRawDskStaysRaw) {
  ScratchDir dir;
  const Diskette d = standardDiskette("720K", 40);
  // The two files share an extension and hold the same diskette, so only their contents can decide
  // which format opens them.
  writeFile(dir / "cpc.dsk", kEdsk.save(d, {}));
  EXPECT_EQ(openImage(dir / "cpc.dsk").format->name(), "EDSK");
  writeFile(dir / "pc.dsk", RawImage().save(d, {}));
  EXPECT_EQ(openImage(dir / "pc.dsk").format->name(), "raw");
  // Writing picks EDSK by its own extension only.
  EXPECT_EQ(findFormatByExtension("a.edsk"), findFormatByName("EDSK"));
  // Reading and writing differ for this name: a .dsk is examined when opened, but a new one is
  // written raw.
  EXPECT_EQ(findFormatByExtension("a.dsk")->name(), "raw");
  EXPECT_EQ(findFormatByExtension("a.d88"), findFormatByName("D88"));
  EXPECT_EQ(findFormatByExtension("a.dmk"), findFormatByName("DMK"));
}

// ---- other tools ----

TEST(StatusFormats, FloptoolReadsOurFilesAsTheirSource) {
  const auto floptool = findTool("floptool");
  if (floptool.empty()) GTEST_SKIP() << "floptool (mame-tools) is not installed";
  ScratchDir dir;
  struct Case {
    const ImageFormat* format;
    const char* floptoolName;
    const char* extension;
    std::vector<const char*> layouts;
  };
  // floptool's DSK reader lays every track out at double density, and its
  // D88 reader takes 2HD as a 360 RPM diskette: the layouts each can hold.
  const Case cases[] = {
      {&kD88, "d88", ".d88", {"360K", "720K", "1.2M"}},
      {&kDmk, "dmk", ".dmk", {"360K", "720K", "1.2M", "1.44M"}},
      {&kEdsk, "dsk", ".edsk", {"360K", "720K"}},
  };
  for (const Case& c : cases)
    for (const char* layout : c.layouts) {
      SCOPED_TRACE(std::string(c.floptoolName) + " " + layout);
      // The raw bytes are the common ground: we load them, save them in the format under test, and
      // floptool must turn that file back into the same bytes.
      const std::vector<uint8_t> raw = rawOf(layout, 31);
      ImageExtras none;
      const Diskette d = RawImage().load(raw, none);
      const auto file = dir / (std::string("a") + c.extension);
      writeFile(file, c.format->save(d, {}));
      // Compared inside EXPECT_TRUE, so a mismatch reports a failure without printing two whole
      // images.
      EXPECT_TRUE(floptoolToRaw(floptool, c.floptoolName, file) == raw);
    }
}

TEST(EdskImage, ReadsLibdskImagesSectorForSector) {
  const auto dsktrans = findTool("dsktrans");
  if (dsktrans.empty()) GTEST_SKIP() << "dsktrans (libdsk-utils) is not installed";
  ScratchDir dir;
  struct Case {
    const char* layout;
    const char* libdskFormat;
  };
  for (const Case c : {Case{"360K", "ibm360"}, Case{"720K", "ibm720"}, Case{"1.44M", "ibm1440"}}) {
    SCOPED_TRACE(c.layout);
    const std::vector<uint8_t> raw = rawOf(c.layout, 41);
    writeFile(dir / "a.img", raw);
    // Removed before each run, so that a file left by the previous layout cannot be taken for the
    // output of this one.
    std::filesystem::remove(dir / "a.dsk");
    auto r = run(quoted(dsktrans) + " -itype raw -format " + c.libdskFormat + " -otype edsk " +
                 quoted(dir / "a.img") + " " + quoted(dir / "a.dsk") + " 2>/dev/null");
    ASSERT_EQ(r.status, 0);
    const LoadedImage img = openImage(dir / "a.dsk");
    EXPECT_EQ(img.format->name(), "EDSK");
    ImageExtras none;
    // The diskette from dsktrans's file is compared with the one we build from the raw image
    // directly, so libdsk's writer and our raw reader check each other.
    EXPECT_TRUE(sameSectors(RawImage().load(raw, none), img.diskette));
    EXPECT_EQ(EdskImage::creator(img.extras).substr(0, 6), "LIBDSK");
  }
}

TEST(EdskImage, DskscanListsTheIdsWeHold) {
  const auto dskscan = findTool("dskscan");
  if (dskscan.empty()) GTEST_SKIP() << "dskscan (libdsk-utils) is not installed";
  ScratchDir dir;
  // The protected and weak fixtures take part too, so dskscan is also shown IDs with bad CRCs and
  // IDs without data.
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const std::vector<uint8_t> file = kEdsk.save(f.diskette, {});
    writeFile(dir / "a.dsk", file);
    auto r = run(quoted(dskscan) + " -type edsk " + quoted(dir / "a.dsk") + " 2>/dev/null");
    ASSERT_EQ(r.status, 0);
    const std::vector<ScannedTrack> scanned = parseDskscan(r.output);
    // Our side is loaded from the saved file and not taken from the fixture, so both lists
    // describe the same bytes.
    const std::vector<TrackView> ours = viewOf(loadWith(kEdsk, file));
    ASSERT_EQ(scanned.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(scanned[i].c, ours[i].c);
      EXPECT_EQ(scanned[i].h, ours[i].h);
      ASSERT_EQ(scanned[i].sectors.size(), ours[i].sectors.size());
      for (size_t k = 0; k < ours[i].sectors.size(); ++k) {
        const SectorView& v = ours[i].sectors[k];
        // The size follows from N, not from the bytes stored: for the protected track's sector C6
        // it is 8192, although the field has 512.
        const std::array<int, 4> want{v.c, v.h, v.r, int(128u << v.n)};
        EXPECT_EQ(scanned[i].sectors[k], want) << "sector " << k + 1;
      }
    }
  }
}

}  // namespace
}  // namespace quorvik::media

namespace quorvik::media {
namespace {

using namespace testing;

// analyze-dmk's listing: "-- physical track t, head h", then per ID
// " k: AOfst= a C= c H= h R= r N= n ACrc=xxxx,ok  DOfst= d T=n DCrc=xxxx,ok"
// (offsets of the first sync byte of each mark, from the track's first
// byte); FM IDs it skips.
struct AnalyzedId {
  // The defaulted comparison takes in each member, so an ID without a data mark must have the same
  // placeholder values (-1, '?', false) in both lists to compare equal.
  int c = -1, h = -1;  // the track
  int aOfst = 0, idC = 0, idH = 0, idR = 0, idN = 0;
  bool idOk = false;
  int dOfst = -1;  // -1: no data mark listed
  char type = '?';
  bool dataOk = false;
  bool operator==(const AnalyzedId&) const = default;
};
// GoogleTest finds this by its name and argument type and uses it to print the lists when a
// comparison fails.
void PrintTo(const AnalyzedId& a, std::ostream* os) {
  *os << "track " << a.c << "." << a.h << " AOfst " << a.aOfst << " CHRN " << a.idC << " " << a.idH
      << " " << a.idR << " " << a.idN << (a.idOk ? " ok" : " ERR") << " DOfst " << a.dOfst << " "
      << a.type << (a.dataOk ? " ok" : " ERR");
}

std::vector<AnalyzedId> parseAnalyzeDmk(const std::string& text) {
  std::vector<AnalyzedId> out;
  std::istringstream in(text);
  // Track and head come from a heading line and apply to the ID lines after it, so they have to
  // outlive a single pass of the loop.
  int c = -1, h = -1;
  for (std::string line; std::getline(in, line);) {
    if (std::sscanf(line.c_str(), "-- physical track %d, head %d", &c, &h) == 2) continue;
    AnalyzedId a;
    a.c = c;
    a.h = h;
    // %3s stores at most three characters and a terminating zero, so eight bytes are enough.
    char acrc[8] = {}, dcrc[8] = {};
    int k = 0;
    // The count of values read tells the kind of line. The CRC numbers are skipped with %*4x and
    // do not count, so a full line gives 10 and an ID without a data mark stops at 7.
    const int got =
        std::sscanf(line.c_str(),
                    " %d: AOfst= %d C= %d H= %d R= %d N= %d ACrc=%*4x,%3s DOfst= %d "
                    "T=%c DCrc=%*4x,%3s",
                    &k, &a.aOfst, &a.idC, &a.idH, &a.idR, &a.idN, acrc, &a.dOfst, &a.type, dcrc);
    // Fewer than seven values means that the line does not describe an ID, and it is passed over.
    if (got < 7) continue;
    a.idOk = std::string(acrc) == "ok";
    // Resets what a partly matched data section may have filled in, so that such an ID compares
    // equal to one without data.
    if (got < 10) {
      a.dOfst = -1;
      a.type = '?';
    } else {
      a.dataOk = std::string(dcrc) == "ok";
    }
    out.push_back(a);
  }
  return out;
}

// Our reading of the same file in analyze-dmk's terms: every MFM ID, and its
// data field when the ID's CRC is good.
std::vector<AnalyzedId> ourIds(const Diskette& d) {
  std::vector<AnalyzedId> out;
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) {
      const Track& t = *d.find(c, h);
      // FM tracks are left out because the tool does not list their IDs; with them the two lists
      // could not agree.
      if (!t.formatted() || t.modulation != Modulation::MFM) continue;
      for (const IdField& id : scanTrack(t)) {
        AnalyzedId a;
        a.c = c;
        a.h = h;
        // The scan gives the position of the mark byte itself, and the tool that of the first of
        // the three A1 sync bytes before it, hence minus 3. The data mark below is converted in
        // the same way.
        a.aOfst = int(id.pos) - 3;
        a.idC = id.c;
        a.idH = id.h;
        a.idR = id.r;
        a.idN = id.n;
        a.idOk = id.crcOk;
        // With a bad ID CRC the data members keep their defaults, matching what the parser gives
        // for a line that ends after the ID.
        if (id.crcOk && id.data.found) {
          a.dOfst = int(id.data.markPos) - 3;
          a.type = id.data.deleted ? 'd' : 'n';
          // The CRC is checked at the length the ID gives. The protected track's N=6 sector
          // therefore counts as an error here, although its 512-byte field is sound.
          a.dataOk = dataCrcOk(t, id.data, id.length());
        }
        out.push_back(a);
      }
    }
  return out;
}

TEST(DmkImage, AnalyzeDmkFindsOurIdsWhereWeDo) {
  const auto analyze = findTool("analyze-dmk");
  if (analyze.empty()) GTEST_SKIP() << "analyze-dmk (dmktools) is not installed";
  ScratchDir dir;
  for (const Fixture& f : fixtures()) {
    // Fixtures a DMK cannot hold, such as the one with weak bytes, are passed over; the round-trip
    // test checks that they are refused.
    if (!kDmk.canHold(f.diskette)) continue;
    SCOPED_TRACE(f.name);
    const std::vector<uint8_t> file = kDmk.save(f.diskette, {});
    writeFile(dir / "a.dmk", file);
    const RunResult r = run(quoted(analyze) + " " + quoted(dir / "a.dmk"));
    ASSERT_EQ(r.status, 0);
    const std::vector<AnalyzedId> theirs = parseAnalyzeDmk(r.output);
    const std::vector<AnalyzedId> ours = ourIds(loadWith(kDmk, file));
    // The lists are compared in order, so the IDs must agree in position and sequence as well as
    // in content.
    EXPECT_EQ(theirs, ours);
  }
}

TEST(DmkImage, ReadsDsk2dmkImagesWhereAnalyzeDmkFindsTheIds) {
  const auto dsk2dmk = findTool("dsk2dmk");
  const auto analyze = findTool("analyze-dmk");
  if (dsk2dmk.empty() || analyze.empty()) GTEST_SKIP() << "dmktools is not installed";
  ScratchDir dir;
  // dsk2dmk takes 720K diskettes only.
  const std::vector<uint8_t> raw = rawOf("720K", 51);
  writeFile(dir / "a.dsk", raw);
  // Makes sure that the image opened below was written by this run of dsk2dmk.
  std::filesystem::remove(dir / "a.dmk");
  ASSERT_EQ(run(quoted(dsk2dmk) + " " + quoted(dir / "a.dsk") + " " + quoted(dir / "a.dmk")).status,
            0);
  const LoadedImage img = openImage(dir / "a.dmk");
  EXPECT_EQ(img.format->name(), "DMK");
  ImageExtras none;
  EXPECT_TRUE(sameSectors(RawImage().load(raw, none), img.diskette));
  const RunResult r = run(quoted(analyze) + " " + quoted(dir / "a.dmk"));
  ASSERT_EQ(r.status, 0);
  const std::vector<AnalyzedId> theirs = parseAnalyzeDmk(r.output);
  // 80 cylinders, 2 heads and 9 sectors make 1440 IDs. Fixing the number keeps the comparison
  // below from passing on two empty lists.
  EXPECT_EQ(theirs.size(), 80u * 2u * 9u);
  EXPECT_EQ(theirs, ourIds(img.diskette));
}

}  // namespace
}  // namespace quorvik::media

namespace quorvik::media {
namespace {

using namespace testing;

using quorvik::testsupport::imageTool;

TEST(StatusFormats, QuorvikImageConvertsAndDescribesThem) {
  if (!std::filesystem::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  ScratchDir dir;
  const std::string q = quoted(imageTool());
  const auto img = dir / "a.img";
  writeFile(img, rawOf("720K", 61));
  for (const char* ext : {".edsk", ".d88", ".dmk"}) {
    SCOPED_TRACE(ext);
    const auto other = dir / (std::string("b") + ext), back = dir / "back.img";
    // `back` is used again for each format, so the old one goes first; otherwise a conversion that
    // wrote nothing could pass on the previous result.
    std::filesystem::remove(back);
    ASSERT_EQ(run(q + " convert " + quoted(img) + " " + quoted(other)).status, 0);
    ASSERT_EQ(run(q + " convert " + quoted(other) + " " + quoted(back)).status, 0);
    // The raw image goes out through the format and back, so a sector lost or misplaced in either
    // conversion shows as a difference.
    EXPECT_EQ(readFile(back), readFile(img));
  }
  // .dsk stays raw on writing; an Amstrad DSK named .dsk reads as one.
  ASSERT_EQ(run(q + " convert " + quoted(img) + " " + quoted(dir / "pc.dsk")).status, 0);
  EXPECT_EQ(readFile(dir / "pc.dsk"), readFile(img));
  // Uses the Extended DSK left by the first pass of the loop, under a name whose extension alone
  // would suggest a raw image.
  std::filesystem::copy_file(dir / "b.edsk", dir / "cpc.dsk");
  RunResult r = run(q + " info " + quoted(dir / "cpc.dsk"));
  EXPECT_NE(r.output.find("cpc.dsk: EDSK image, 80 cylinders, 2 heads\n  creator: Quorvik\n"),
            std::string::npos)
      << r.output;
  // The D88 header: name (unprintable bytes shown as \xNN), type, protection.
  std::vector<D88Sector> t = pc98Track(0, 0);
  std::vector<uint8_t> file = d88File({{0, t}}, 0x20, true);
  // The name \"HAND MADE\" takes bytes 0 to 8, so this adds an escape character right after it,
  // which the tool must print as the four characters \x1B.
  file[9] = 0x1B;
  writeFile(dir / "a.d88", file);
  r = run(q + " info " + quoted(dir / "a.d88"));
  EXPECT_NE(r.output.find("  name: HAND MADE\\x1B\n  media type: 2HD\n  write protected\n"),
            std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace quorvik::media
