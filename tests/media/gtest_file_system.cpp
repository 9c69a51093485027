// The file-system view over the diskette model: FAT12 as DOS lays it out
// read whole, a damaged FAT or directory sector noted and the rest read, the
// owner of every sector named, and hostile structures (loops, clusters out
// of range, a directory holding itself, sizes past the diskette, nesting
// without end, a parameter block that lies) ending in a problem noted,
// never a hang. CP/M directories by their layout, damaged the same ways.
#include <gtest/gtest.h>

#include <cstring>

#include "media/scan/DisketteScan.h"
#include "media/filesystems/DosFileSystem.h"
#include "media/filesystems/FileSystemView.h"
#include "media/ImageTestSupport.h"
#include "media/layouts/LayoutCatalogue.h"
#include "media/layouts/LayoutMatch.h"
#include "media/LittleEndian.h"
#include "media/TrackScan.h"

using namespace quorvik::media;
using namespace quorvik::media::testing;

namespace {

// A 1.44M DOS diskette whose structures a test writes by hand, with the
// offsets its boot sector gives.
struct FatImage {
  std::vector<uint8_t> img = dosFileSystem(*findLayoutByName("1.44M"), "");
  size_t fat = 512 * size_t(le16(img, 14));
  size_t fatBytes = 512 * size_t(le16(img, 22));
  size_t root = fat + 2 * fatBytes;
  size_t data = root + size_t(le16(img, 17)) * 32;

  void link(uint32_t n, uint32_t v) {
    for (size_t copy = 0; copy < 2; ++copy) {
      const size_t at = fat + copy * fatBytes + n * 3 / 2;
      uint16_t w = uint16_t(img[at] | img[at + 1] << 8);
      w = n & 1 ? uint16_t((w & 0x000F) | v << 4) : uint16_t((w & 0xF000) | (v & 0xFFF));
      img[at] = uint8_t(w);
      img[at + 1] = uint8_t(w >> 8);
    }
  }
  // A chain over clusters, ended.
  void chain(std::initializer_list<uint32_t> clusters) {
    const uint32_t* c = clusters.begin();
    for (size_t i = 0; i < clusters.size(); ++i)
      link(c[i], i + 1 < clusters.size() ? c[i + 1] : 0xFFF);
  }
  size_t cluster(uint32_t n) const { return data + (n - 2) * 512; }
  // A directory entry at `at`: NAME.EXT as 11 characters.
  void entry(size_t at, const char* name11, uint8_t attr, uint16_t first, uint32_t size) {
    std::memcpy(&img[at], name11, 11);
    img[at + 11] = attr;
    setLe16(img, at + 26, first);
    setLe32(img, at + 28, size);
    setLe16(img, at + 24, uint16_t((15 << 9) | (6 << 5) | 1));  // 1995-06-01
  }
  void fill(uint32_t n, uint8_t byte) { std::fill_n(img.begin() + long(cluster(n)), 512, byte); }
  FileSystemView view() const {
    return readFileSystem(findLayoutByName("1.44M")->buildDiskette(img));
  }
};

// The sector that holds byte `offset` of the image, made to fail its data
// CRC: one data byte changed on the track.
void damage(Diskette& d, size_t offset) {
  const uint32_t l = uint32_t(offset / 512);
  const int c = int(l / 36), h = int(l / 18 % 2), r = int(l % 18 + 1);
  Track& t = d.at(c, h);
  for (const IdField& id : scanTrack(t))
    if (id.r == r) {
      t.bytes[id.data.dataPos + 100] ^= 0xFF;
      t.touch();
    }
}

TEST(FatView, ReadsTheTreeNamesAndBytesAndNamesTheOwnerOfEverySector) {
  FatImage f;
  f.entry(f.root, "GAMES      ", 0x10, 2, 0);
  f.chain({2});
  f.fill(2, 0);
  f.entry(f.cluster(2), "TETRIS  EXE", 0x21, 3, 1300);
  // A long name over two entries before a short one, with its checksum.
  const char* shortName = "LONGNA~1TXT";
  uint8_t sum = 0;
  for (int k = 0; k < 11; ++k) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + uint8_t(shortName[k]));
  const std::u16string longName = u"A long name.txt";
  for (int part = 2; part >= 1; --part) {
    const size_t at = f.root + 32 * size_t(3 - part);
    f.img[at] = uint8_t(part | (part == 2 ? 0x40 : 0));
    f.img[at + 11] = 0x0F;
    f.img[at + 13] = sum;
    static constexpr int kAt[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int k = 0; k < 13; ++k) {
      const size_t i = size_t(part - 1) * 13 + size_t(k);
      const uint16_t u = i < longName.size()    ? uint16_t(longName[i])
                         : i == longName.size() ? 0
                                                : 0xFFFF;
      setLe16(f.img, at + size_t(kAt[k]), u);
    }
  }
  f.entry(f.root + 96, shortName, 0x20, 7, 10);
  // TETRIS.EXE over clusters 3, 5, 6 (fragmented); the long-named file in 7.
  f.chain({3, 5, 6});
  f.chain({7});
  const std::vector<uint8_t> tetris = randomBytes(1300, 3);
  for (size_t i = 0; i < tetris.size(); ++i)
    f.img[f.cluster(i < 512 ? 3 : i < 1024 ? 5 : 6) + i % 512] = tetris[i];
  std::memcpy(&f.img[f.cluster(7)], "0123456789", 10);

  const FileSystemView v = f.view();
  EXPECT_EQ(v.kind, "FAT12");
  ASSERT_EQ(v.entries.size(), 3u);
  EXPECT_EQ(v.entries[0].path, "GAMES");
  EXPECT_TRUE(v.entries[0].directory);
  EXPECT_EQ(v.entries[1].path, "GAMES/TETRIS.EXE");
  EXPECT_EQ(v.entries[1].attributes, "RA");
  EXPECT_EQ(v.entries[1].modified, "1995-06-01 00:00:00");
  EXPECT_EQ(v.entries[2].path, "A long name.txt");
  EXPECT_EQ(v.entries[2].shortName, "LONGNA~1.TXT");
  for (const FileEntry& e : v.entries) EXPECT_TRUE(e.allGood()) << e.path;
  EXPECT_TRUE(v.problems.empty());
  ASSERT_NE(v.find("games/tetris.exe"), nullptr);
  EXPECT_EQ(v.find("/GAMES/TETRIS.EXE"), v.find("::GAMES/tetris.EXE"));
  EXPECT_EQ(v.find("longna~1.txt"), v.find("A LONG NAME.TXT"));
  EXPECT_EQ(v.find("GAMES/nothing"), nullptr);
  EXPECT_EQ(v.read(*v.find("games/tetris.exe")), tetris);
  const std::vector<uint8_t> ten = v.read(*v.find("A long name.txt"));
  EXPECT_EQ(std::string(ten.begin(), ten.end()), "0123456789");

  // Who owns what, by logical sector.
  EXPECT_EQ(v.ownerOf(0u), "boot sector");
  EXPECT_EQ(v.ownerOf(uint32_t(f.fat / 512)), "FAT 1");
  EXPECT_EQ(v.ownerOf(uint32_t((f.fat + f.fatBytes) / 512)), "FAT 2");
  EXPECT_EQ(v.ownerOf(uint32_t(f.root / 512)), "root directory");
  EXPECT_EQ(v.ownerOf(uint32_t(f.cluster(2) / 512)), "directory GAMES");
  EXPECT_EQ(v.ownerOf(uint32_t(f.cluster(3) / 512)), "GAMES/TETRIS.EXE bytes 0-511");
  EXPECT_EQ(v.ownerOf(uint32_t(f.cluster(4) / 512)), "free");
  EXPECT_EQ(v.ownerOf(uint32_t(f.cluster(5) / 512)), "GAMES/TETRIS.EXE bytes 512-1023");
  EXPECT_EQ(v.ownerOf(uint32_t(f.cluster(6) / 512)), "GAMES/TETRIS.EXE bytes 1024-1299");
  EXPECT_EQ(v.ownerOf(2879u), "free");
  EXPECT_EQ(v.ownerOf(2880u), "outside the file system");
}

// Damaged sectors: the scan's damage is named by what it hits, a bad FAT
// sector is read from the second FAT, a bad directory sector is noted and
// the rest of the tree is read.
TEST(FatView, DamagedSectorsAreNamedAndTheRestIsRead) {
  FatImage f;
  f.entry(f.root, "A       BIN", 0x20, 2, 2048);
  f.chain({2, 3, 4, 5});
  f.entry(f.root + 32, "B       BIN", 0x20, 6, 600);
  f.chain({6, 7});
  f.entry(f.root + 32 * 16, "LATE    TXT", 0x20, 8, 1);  // in the root's second sector
  f.chain({8});
  Diskette d = findLayoutByName("1.44M")->buildDiskette(f.img);
  damage(d, f.cluster(3));    // A.BIN bytes 512-1023
  damage(d, f.fat);           // FAT 1, first sector: FAT 2 stands in
  damage(d, f.cluster(100));  // free
  damage(d, f.root + 512);    // the root's second sector: LATE.TXT is lost
  const FileSystemView v = readFileSystem(d);
  ASSERT_EQ(v.entries.size(), 2u);
  EXPECT_EQ(v.entries[0].path, "A.BIN");
  EXPECT_EQ(v.entries[0].badSectors, 1u);
  EXPECT_FALSE(v.entries[0].allGood());
  EXPECT_TRUE(v.entries[1].allGood());
  EXPECT_EQ(v.entries[1].sectors.size(), 2u) << "FAT 2 did not stand in for FAT 1";
  ASSERT_EQ(v.problems.size(), 2u);
  EXPECT_NE(v.problems[0].find("FAT 1 sector 1"), std::string::npos) << v.problems[0];
  EXPECT_NE(v.problems[1].find("root directory sector 2"), std::string::npos) << v.problems[1];
  std::vector<BadStretch> bad;
  const auto bytes = v.read(v.entries[0], &bad);
  EXPECT_EQ(bytes.size(), 2048u);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].offset, 512u);
  EXPECT_EQ(bad[0].length, 512u);

  std::vector<std::string> named;
  for (const DamagedSectorOwner& o : ownersOfDamage(scanDiskette(d), v)) named.push_back(o.owner);
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named,
            (std::vector<std::string>{"A.BIN bytes 512-1023", "FAT 1", "free", "root directory"}));
}

TEST(FatView, HostileStructuresEndInAProblemNamed) {
  struct Case {
    const char* what;
    void (*make)(FatImage&);
    const char* says;  // in the first entry's problems, or the file system's
  };
  const Case cases[] = {
      {"a loop in the FAT",
       [](FatImage& f) {
         f.entry(f.root, "LOOP    BIN", 0x20, 2, 5000);
         f.link(2, 3);
         f.link(3, 4);
         f.link(4, 2);
       },
       "loops back to cluster 2"},
      {"a first cluster out of range",
       [](FatImage& f) { f.entry(f.root, "FAR     BIN", 0x20, 4000, 100); },
       "outside the file system"},
      {"a chain out of range",
       [](FatImage& f) {
         f.entry(f.root, "FAR     BIN", 0x20, 2, 1000);
         f.link(2, 0xFF0);
       },
       "outside the file system"},
      {"a directory holding itself",
       [](FatImage& f) {
         f.entry(f.root, "SELF       ", 0x10, 2, 0);
         f.chain({2});
         f.fill(2, 0);
         f.entry(f.cluster(2), "AGAIN      ", 0x10, 2, 0);
       },
       "already read"},
      {"a directory holding the root",
       [](FatImage& f) {
         f.entry(f.root, "UP         ", 0x10, 2, 0);
         f.chain({2});
         f.fill(2, 0);
         f.entry(f.cluster(2), "ROOT       ", 0x10, 0, 0);
       },
       "root directory"},
      {"a size past the diskette",
       [](FatImage& f) {
         f.entry(f.root, "HUGE    BIN", 0x20, 2, 0xFFFFFFFF);
         f.chain({2});
       },
       "more than"},
      {"a chain into a free cluster",
       [](FatImage& f) {
         f.entry(f.root, "SHORT   BIN", 0x20, 2, 2000);
         f.link(2, 3);
       },
       "free cluster"},
      {"two files sharing clusters",
       [](FatImage& f) {
         f.entry(f.root, "ONE     BIN", 0x20, 2, 1024);
         f.entry(f.root + 32, "TWO     BIN", 0x20, 3, 512);
         f.chain({2, 3});
       },
       "also belongs to ONE.BIN"},
      {"a parameter block past the diskette",
       [](FatImage& f) { setLe32(f.img, 32, 0xFFFFFFF0), setLe16(f.img, 19, 0); }, "room for"},
      {"directories nested without end",
       [](FatImage& f) {
         f.entry(f.root, "D          ", 0x10, 2, 0);
         for (uint32_t c = 2; c < 60; ++c) {
           f.chain({c});
           f.fill(c, 0);
           f.entry(f.cluster(c), "D          ", 0x10, uint16_t(c + 1), 0);
         }
       },
       "deeper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FatImage f;
    c.make(f);
    const FileSystemView v = f.view();
    std::string all;
    for (const std::string& p : v.problems) all += p + "\n";
    for (const FileEntry& e : v.entries) {
      for (const std::string& p : e.problems) all += e.path + ": " + p + "\n";
      // Reading stops at what the diskette holds.
      EXPECT_LE(v.read(e).size(), size_t(1474560));
    }
    EXPECT_NE(all.find(c.says), std::string::npos) << all;
  }
  // Names no DOS entry holds (a separator, nothing, a colon) still give
  // every entry a path it is found by.
  {
    FatImage g;
    g.entry(g.root, "A/B     TXT", 0x20, 0, 0);
    g.entry(g.root + 32, "        \0\0\0", 0x20, 0, 0);
    g.entry(g.root + 64, "::      BIN", 0x20, 0, 0);
    const FileSystemView v = g.view();
    ASSERT_EQ(v.entries.size(), 3u);
    EXPECT_EQ(v.entries[0].path, "A_B.TXT");
    EXPECT_EQ(v.entries[1].path, "_");
    EXPECT_EQ(v.entries[2].path, "::.BIN");
    for (const FileEntry& e : v.entries) EXPECT_EQ(v.find(e.path), &e) << e.path;
  }
  // A boot sector that is no parameter block at all: no file system.
  FatImage f;
  setLe16(f.img, 11, 0);
  EXPECT_THROW(f.view(), FileSystemError);
  EXPECT_THROW(readFileSystem(Diskette(80, 2)), FileSystemError);
}

// A 180K diskette's sectors are those of the PCW's CP/M too: which one it
// holds is told by its boot sector, else by its directory, else by a FAT
// that begins as DOS writes it.
TEST(FileSystems, TheSameSectorsAreReadAsTheFileSystemTheyHold) {
  const LayoutCatalogue c;
  auto viewOf = [&](const Diskette& d) {
    return findFileSystem(d, matchLayout(scanDiskette(d), c));
  };
  std::vector<uint8_t> fat = dosFileSystem(*findLayoutByName("180K"), "DOS");
  EXPECT_EQ(viewOf(findLayoutByName("180K")->buildDiskette(fat)).kind, "FAT12");
  Diskette noBoot = findLayoutByName("180K")->buildDiskette(fat);
  damage(noBoot, 0);
  const FileSystemView v = viewOf(noBoot);
  EXPECT_EQ(v.kind, "FAT12");
  EXPECT_FALSE(v.problems.empty());
  // A PCW diskette: E5 everywhere but one file's entry.
  const LayoutDefinition& pcw = *c.find("amstrad.pcw");
  std::vector<uint8_t> cpm(size_t(pcw.imageBytes()), 0xE5);
  const size_t dir = 9 * 512;  // after the system track
  std::memcpy(&cpm[dir], "\0GAME    BIN", 12);
  std::fill_n(&cpm[dir + 12], 20, 0);
  cpm[dir + 15] = 8;
  cpm[dir + 16] = 2;
  const FileSystemView p = viewOf(pcw.buildDiskette(cpm));
  EXPECT_EQ(p.kind, "CP/M");
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0].path, "0:GAME.BIN");
  // Neither: nothing is made up.
  std::vector<uint8_t> noise = randomBytes(size_t(pcw.imageBytes()), 4);
  EXPECT_THROW(viewOf(pcw.buildDiskette(noise)), FileSystemError);
}

TEST(FatView, ABootSectorThatDoesNotReadFallsBackOnTheStandardLayout) {
  FatImage f;
  f.entry(f.root, "KEPT    TXT", 0x20, 2, 3);
  f.chain({2});
  Diskette d = findLayoutByName("1.44M")->buildDiskette(f.img);
  damage(d, 0);
  EXPECT_THROW(readFileSystem(d), FileSystemError);
  const LayoutCatalogue c;
  const FileSystemView v = readFileSystem(d, c.find("ibm.1440"));
  ASSERT_EQ(v.entries.size(), 1u);
  EXPECT_EQ(v.entries[0].path, "KEPT.TXT");
  ASSERT_FALSE(v.problems.empty());
  EXPECT_NE(v.problems[0].find("boot sector"), std::string::npos);
}

// CP/M: an Amstrad data diskette with a file over two directory entries, a
// second user's file and a CP/M 3 byte count, then damaged ones.
TEST(CpmView, ReadsEntriesByUserAndExtentAndNotesHostileOnes) {
  const LayoutCatalogue c;
  const LayoutDefinition& l = *c.find("amstrad.cpc.data");
  std::vector<uint8_t> img(size_t(l.imageBytes()), 0xE5);
  auto entry = [&](size_t slot, uint8_t user, const char* name11, uint8_t ex, uint8_t s1,
                   uint8_t rc, std::initializer_list<uint8_t> blocks) {
    uint8_t* e = &img[slot * 32];
    e[0] = user;
    std::memcpy(e + 1, name11, 11);
    e[12] = ex;
    e[13] = s1;
    e[14] = 0;
    e[15] = rc;
    std::fill_n(e + 16, 16, 0);
    std::copy(blocks.begin(), blocks.end(), e + 16);
  };
  // 20000 bytes: 16 blocks in extent 0, 4 in extent 1 (the last record 32 bytes).
  const std::vector<uint8_t> big = randomBytes(20000, 9);
  std::initializer_list<uint8_t> first = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
  entry(0, 0, "BIG     BIN", 0, 0, 0x80, first);
  entry(1, 0, "BIG     BIN", 1, 32, (20000 - 16384 + 127) / 128, {18, 19, 20, 21});
  for (size_t i = 0; i < big.size(); ++i) img[2048 + i] = big[i];
  entry(2, 3, "NOTE    TXT", 0, 0, 1, {22});
  std::memcpy(&img[2048 + 20 * 1024], "note", 4);
  entry(3, 0, "BAD     BIN", 0, 0, 8, {200});
  entry(4, 0, "DIR     BIN", 0, 0, 8, {1});
  const Diskette d = l.buildDiskette(img);
  const FileSystemView v = readFileSystem(d, &l);
  EXPECT_EQ(v.kind, "CP/M");
  ASSERT_EQ(v.entries.size(), 4u);
  EXPECT_EQ(v.entries[0].path, "0:BIG.BIN");
  EXPECT_EQ(v.entries[0].size, 20000u);
  EXPECT_TRUE(v.entries[0].allGood());
  EXPECT_EQ(v.read(v.entries[0]), big);
  EXPECT_EQ(v.find("big.bin"), &v.entries[0]);
  EXPECT_EQ(v.entries[1].path, "3:NOTE.TXT");
  EXPECT_EQ(v.find("NOTE.TXT"), nullptr);  // not user 0's
  EXPECT_EQ(v.find("3:note.txt"), &v.entries[1]);
  EXPECT_NE(v.entries[2].problems.at(0).find("outside the diskette"), std::string::npos);
  EXPECT_NE(v.entries[3].problems.at(0).find("directory's"), std::string::npos);
  EXPECT_EQ(v.ownerOf(0u), "directory");
  EXPECT_EQ(v.ownerOf(4u), "0:BIG.BIN bytes 0-511");
  EXPECT_EQ(v.ownerOf(uint32_t(2 * 22)), "3:NOTE.TXT bytes 0-127");
  EXPECT_EQ(v.ownerOf(uint32_t(2 * 100)), "free");
  // Sector numbers are the layout's: C1 onwards.
  EXPECT_EQ(v.ownerOf(0, 0, 0xC1), "directory");
  EXPECT_EQ(v.ownerOf(0, 0, 0x01), "outside the file system");
}

}  // namespace
