// Image files: crash-safe saving (interrupted between every step, and a
// writer really killed; container formats by rename, raw images sector by
// sector in place), the MFI fallback, the advisory lock, what repeated
// saves keep about unchanged tracks (and that no change escapes it) and the
// default diskette.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "ImageTestSupport.h"
#include "media/BitCells.h"
#include "media/Crc16.h"
#include "media/filesystems/DosFileSystem.h"
#include "media/ImageFile.h"
#include "media/formats/MfiImage.h"
#include "media/formats/RawImage.h"
#include "media/TrackBuilder.h"

using namespace quorvik::media;
using namespace quorvik::media::testing;
namespace fs = std::filesystem;

namespace {

struct Interrupted {};

// Rewrites sector 1 of cylinder 0 head 0 with `fill`.
void writeSector(Diskette& d, uint8_t fill) {
  Track& t = d.at(0, 0);
  const StandardLayout& l = *RawImage::layoutOf(d);
  auto ids = scanTrack(t);
  std::vector<uint8_t> data(l.trackBytes());
  for (size_t i = 0; i < ids.size(); ++i) {
    auto s = readTrackBytes(t, ids[i].data.dataPos, 512);
    std::copy(s.begin(), s.end(), data.begin() + i * 512);
  }
  std::fill(data.begin(), data.begin() + 512, fill);
  t = l.buildTrack(0, 0, data);
  ++d.generation;
}

uint8_t firstByte(const fs::path& p) {
  LoadedImage img = openImage(p);
  const Track& t = *img.diskette.find(0, 0);
  return readTrackBytes(t, scanTrack(t)[0].data.dataPos, 1)[0];
}

std::vector<fs::path> leftovers(const fs::path& dir) {
  std::vector<fs::path> v;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) v.push_back(e.path());
  return v;
}

// A container image (MFI) of a DOS diskette of `layout`.
void writeMfi(const fs::path& path, const char* layout) {
  const StandardLayout& l = *findLayoutByName(layout);
  writeFile(path, MfiImage().save(l.buildDiskette(dosFileSystem(l, "OLD")), {}));
}

TEST(ImageFile, InterruptedSaveLeavesOldOrNewNeverAMix) {
  for (SaveStep stop : {SaveStep::TemporaryWritten, SaveStep::Flushed, SaveStep::Renamed}) {
    ScratchDir dir;
    const auto path = dir / "a.mfi";
    writeMfi(path, "720K");
    const auto old = readFile(path);
    {
      ImageFile f = ImageFile::open(path);
      writeSector(f.diskette(), 0x5A);
      f.setSaveHook([stop](SaveStep s) {
        if (s == stop) throw Interrupted{};
      });
      EXPECT_THROW(f.save(), Interrupted);
    }
    if (stop == SaveStep::Renamed) {
      EXPECT_EQ(firstByte(path), 0x5A);
    } else {
      EXPECT_EQ(readFile(path), old);
    }
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

TEST(ImageFile, KilledWriterLeavesOldOrNew) {
  for (SaveStep stop : {SaveStep::TemporaryWritten, SaveStep::Flushed, SaveStep::Renamed}) {
    ScratchDir dir;
    const auto path = dir / "a.mfi";
    writeMfi(path, "360K");
    const auto old = readFile(path);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ImageFile f = ImageFile::open(path);
      writeSector(f.diskette(), 0xA5);
      f.setSaveHook([stop](SaveStep s) {
        if (s == stop) ::kill(::getpid(), SIGKILL);
      });
      f.save();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    if (stop == SaveStep::Renamed) {
      EXPECT_EQ(firstByte(path), 0xA5);
    } else {
      EXPECT_EQ(readFile(path), old);
    }
    // A dead writer leaves at most its temporary file, never a torn image,
    // and its lock dies with it; the next open clears the leftover away.
    EXPECT_NO_THROW(ImageFile::open(path));
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

// Sector `index` of the raw image of `d` (512 bytes each, in file order).
std::vector<uint8_t> sectorOf(const std::vector<uint8_t>& image, size_t index) {
  return {image.begin() + long(index * 512), image.begin() + long(index * 512 + 512)};
}

// Rewrites sector `r` (1-based) of track (c, h) of a raw-layout diskette.
void writeRawSector(Diskette& d, int c, int h, int r, uint8_t fill) {
  Track& t = d.at(c, h);
  t.touch();
  const IdField id = scanTrack(t).at(size_t(r - 1));
  uint16_t crc = markPrefixCrc(t.modulation, 0xFB);
  for (uint32_t i = 0; i < 512; ++i) {
    t.bytes[id.data.dataPos + i] = fill;
    crc = crc16Update(crc, fill);
  }
  t.bytes[id.data.dataPos + 512] = uint8_t(crc >> 8);
  t.bytes[id.data.dataPos + 513] = uint8_t(crc);
  ++d.generation;
}

// The sectors a command changes: three apart, and two side by side.
struct Place {
  int c, h, r;
};
const Place kChanged[] = {{0, 0, 1}, {0, 0, 2}, {17, 1, 9}, {39, 0, 5}};
size_t fileIndex(const Place& p) { return size_t((p.c * 2 + p.h) * 9 + p.r - 1); }

TEST(ImageFile, RawSavesWriteOnlyTheChangedSectorsInPlaceWithOneSync) {
  ScratchDir dir;
  const auto path = dir / "a.img";
  const auto old = randomBytes(368'640, 11);
  writeFile(path, old);
  struct stat before {};
  ::stat(path.c_str(), &before);
  ImageFile f = ImageFile::open(path);
  std::vector<SaveStep> steps;
  f.setSaveHook([&](SaveStep s) { steps.push_back(s); });
  for (const Place& p : kChanged) writeRawSector(f.diskette(), p.c, p.h, p.r, 0xC3);
  ASSERT_TRUE(f.save().ok);
  // Three runs of sectors, one sync; no temporary file, no rename.
  EXPECT_EQ(steps, (std::vector<SaveStep>{SaveStep::SectorsWritten, SaveStep::SectorsWritten,
                                          SaveStep::SectorsWritten, SaveStep::Synced}));
  struct stat after {};
  ::stat(path.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  auto expected = old;
  for (const Place& p : kChanged)
    std::fill_n(expected.begin() + long(fileIndex(p) * 512), 512, 0xC3);
  EXPECT_EQ(readFile(path), expected);
  // Nothing changed: nothing written.
  steps.clear();
  ASSERT_TRUE(f.save().ok);
  ++f.diskette().generation;
  ASSERT_TRUE(f.save().ok);
  EXPECT_TRUE(steps.empty());
}

// A writer killed between the runs of a raw save, or before its sync, leaves
// every sector of the file old or new, and the ones written before the kill
// new.
TEST(ImageFile, KilledRawWriterLeavesEachSectorOldOrNew) {
  for (int killAt = 1; killAt <= 4; ++killAt) {
    SCOPED_TRACE(killAt);
    ScratchDir dir;
    const auto path = dir / "a.img";
    const auto old = randomBytes(368'640, 12);
    writeFile(path, old);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ImageFile f = ImageFile::open(path);
      for (const Place& p : kChanged) writeRawSector(f.diskette(), p.c, p.h, p.r, 0x3C);
      int seen = 0;
      f.setSaveHook([&](SaveStep) {
        if (++seen == killAt) ::kill(::getpid(), SIGKILL);
      });
      f.save();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto now = readFile(path);
    ASSERT_EQ(now.size(), old.size());
    const std::vector<uint8_t> fresh(512, 0x3C);
    size_t newer = 0;
    for (size_t i = 0; i < old.size() / 512; ++i) {
      const auto s = sectorOf(now, i);
      const bool changed = std::any_of(std::begin(kChanged), std::end(kChanged),
                                       [&](const Place& p) { return fileIndex(p) == i; });
      if (changed && s == fresh) {
        ++newer;
        continue;
      }
      ASSERT_EQ(s, sectorOf(old, i)) << "sector " << i << " is neither old nor new";
    }
    // Runs: {0,1}, {17.1.9}, {39.0.5}; the fourth step is the sync.
    const size_t expected[] = {2, 3, 4, 4};
    EXPECT_EQ(newer, expected[killAt - 1]);
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

TEST(ImageFile, FormatThatCannotHoldFallsBackToMfiBeside) {
  ScratchDir dir;
  const auto path = dir / "b.img";
  writeFile(path, dosFileSystem(*findLayoutByName("720K"), ""));
  const auto old = readFile(path);
  // Something already named b.mfi is not overwritten.
  writeFile(dir / "b.mfi", {1, 2, 3});
  ImageFile f = ImageFile::open(path);
  Track& t = f.diskette().at(5, 1);
  t.bytes[scanTrack(t)[0].data.markPos] = 0xF8;
  t.touch();
  SaveResult r = f.save();
  EXPECT_TRUE(r.savedAsMfi);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.path, dir / "b-2.mfi");
  EXPECT_NE(r.reason.find("cylinder 5 head 1: sector 1 has a deleted data mark"), std::string::npos)
      << r.reason;
  EXPECT_EQ(readFile(path), old);
  EXPECT_EQ(readFile(dir / "b.mfi"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(f.path(), r.path);
  EXPECT_EQ(f.format().name(), "MFI");
  LoadedImage back = openImage(r.path);
  expectSameSurface(f.diskette(), back.diskette);
  // The drive now holds the MFI file: it is locked, and later saves go there.
  EXPECT_THROW(ImageFile::open(r.path), ImageError);
  EXPECT_NO_THROW(ImageFile::open(path));
  EXPECT_TRUE(f.save().ok);
}

TEST(ImageFile, SecondOpenerIsRefusedInProcessAndAcrossProcesses) {
  ScratchDir dir;
  const auto path = dir / "c.img";
  writeFile(path, dosFileSystem(*findLayoutByName("1.44M"), ""));
  {
    ImageFile first = ImageFile::open(path);
    try {
      ImageFile::open(path);
      FAIL() << "second open in the same process";
    } catch (const ImageError& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos);
      EXPECT_NE(e.problem().find("in use"), std::string::npos);
    }
    // Still held after a save has replaced the file.
    writeSector(first.diskette(), 1);
    first.save();
    EXPECT_THROW(ImageFile::open(path), ImageError);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        ImageFile::open(path);
        ::_exit(0);
      } catch (const ImageError&) {
        ::_exit(3);
      }
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3)
        << "another process opened a locked image";
  }
  EXPECT_NO_THROW(ImageFile::open(path));
}

TEST(ImageFile, UnwritableFolderIsAnErrorAndTheImageIsIntact) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  ScratchDir dir;
  // A container format, which needs a temporary file beside it (a raw image
  // is written in place).
  const auto path = dir / "d.mfi";
  writeMfi(path, "720K");
  const auto old = readFile(path);
  ImageFile f = ImageFile::open(path);
  writeSector(f.diskette(), 9);
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(f.save(), ImageError);
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(readFile(path), old);
}

// --- Saves after saves: what each unchanged track gave is kept, and every
// kind of change must be seen, or a raw save could drop what it cannot hold.

// Rewrites the data of sector `index` (0-based) of a track in place, as WRITE
// DATA does, with a CRC that matches or not. `announce`: touch() first, as
// the controller does once per command; without it the change is one made
// after a save in the middle of a command.
void rewriteSector(Track& t, size_t index, uint8_t fill, bool goodCrc, bool announce) {
  if (announce) t.touch();
  const IdField id = scanTrack(t).at(index);
  uint16_t crc = markPrefixCrc(t.modulation, t.bytes[id.data.markPos]);
  for (uint32_t i = 0; i < 512; ++i) {
    t.bytes[(id.data.dataPos + i) % t.size()] = fill;
    crc = crc16Update(crc, fill);
  }
  if (!goodCrc) crc = uint16_t(~crc);
  t.bytes[(id.data.dataPos + 512) % t.size()] = uint8_t(crc >> 8);
  t.bytes[(id.data.dataPos + 513) % t.size()] = uint8_t(crc);
}

struct Change {
  const char* what;
  bool staysStandard;  // a raw image can still hold the diskette
  std::function<void(Diskette&)> apply;
  // False where only the track's nominal rate or modulation changed: flux
  // keeps cells, not what they were meant to be, so MFI reads it back as
  // the bytes' own density.
  bool fluxKeepsIt = true;
};

// The diskette these tests change: small enough for many MFI saves.
constexpr const char* kLayout = "160K";

const StandardLayout& layout() { return *findLayoutByName(kLayout); }

// Every way a track can change between two saves. Each runs on a diskette
// that has just been saved.
std::vector<Change> changes() {
  const StandardLayout& l = layout();
  const int last = l.sectors - 1;
  return {
      {"sector written", true, [](Diskette& d) { rewriteSector(d.at(3, 0), 4, 0x5A, true, true); }},
      {"sector written with a bad CRC", false,
       [](Diskette& d) { rewriteSector(d.at(3, 0), 4, 0x5A, false, true); }},
      {"sector written with a bad CRC, not announced", false,
       [last](Diskette& d) { rewriteSector(d.at(3, 0), last, 0x5A, false, false); }},
      {"data mark made deleted, not announced", false,
       [](Diskette& d) {
         Track& t = d.at(7, 0);
         t.bytes[scanTrack(t)[5].data.markPos] = 0xF8;
       }},
      {"a sync byte loses its missing clock, not announced", false,
       [](Diskette& d) {
         Track& t = d.at(0, 0);
         t.flags[scanTrack(t)[2].pos - 1] = 0;
       }},
      {"rate changed, bytes the same", false, [](Diskette& d) { d.at(12, 0).rateKbps = 500; },
       false},
      {"recorded in FM, bytes the same", false,
       [](Diskette& d) { d.at(13, 0).modulation = Modulation::FM; }, false},
      {"formatted again, standard, new data", true,
       [&l](Diskette& d) {
         d.at(30, 0) = l.buildTrack(30, 0, std::vector<uint8_t>(l.trackBytes(), 0x11));
       }},
      {"formatted again with a sector less", false,
       [&l](Diskette& d) {
         TrackFormat f = l.trackFormat(30, 0);
         f.ids.pop_back();
         d.at(30, 0) = buildTrack(f);
       }},
      {"formatted in place with a wrong head byte", false,
       [&l](Diskette& d) {
         // What FORMAT TRACK does: the same track object, written from the index.
         Track& t = d.at(9, 0);
         const Track fresh = buildTrack(l.trackFormat(9, 1));
         t.touch();
         t.bytes = fresh.bytes;
         t.flags = fresh.flags;
       }},
      {"two tracks swapped", false, [](Diskette& d) { std::swap(d.at(20, 0), d.at(21, 0)); }},
      {"a track created past the end by growing", false,
       [&l](Diskette& d) { d.at(l.cylinders, 0) = l.buildTrack(l.cylinders, 0, {}); }},
      {"a second side created by growing", false,
       [&l](Diskette& d) { d.at(5, 1) = l.buildTrack(5, 1, {}); }},
      {"an unformatted track created past the end", true,
       [&l](Diskette& d) {
         d.at(l.cylinders + 1, 1) = Track::unformatted(l.rateKbps, Modulation::MFM, l.rpm);
       }},
      {"another diskette put in its place", true,
       [](Diskette& d) { d = standardDiskette(kLayout, 99); }},
  };
}

// The memo must never change what a save writes: after every change the
// memo's answer is the one a fresh canHold()/save() gives, for both formats,
// and again after a second change on top that turns the verdict around.
TEST(SaveMemo, AnswersAsAFreshSaveAfterEveryKindOfChange) {
  const RawImage raw;
  const MfiImage mfi;
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.what);
    Diskette d = standardDiskette(kLayout, 7);
    SaveMemo memo;
    ASSERT_TRUE(raw.encode(d, {}, memo).hold);
    mfi.encode(d, {}, memo);
    change.apply(d);
    EXPECT_EQ(mfi.encode(d, {}, memo).bytes, mfi.save(d, {}));
    bool standard = change.staysStandard;
    for (int round = 0; round < 2; ++round) {
      ImageFormat::Encoded r = raw.encode(d, {}, memo);
      CanHold fresh = raw.canHold(d);
      EXPECT_EQ(bool(r.hold), standard) << r.hold.reason;
      ASSERT_EQ(bool(fresh), standard) << fresh.reason;
      EXPECT_EQ(r.hold.reason, fresh.reason);
      if (standard) {
        EXPECT_EQ(r.bytes, raw.save(d, {}));
        rewriteSector(d.at(0, 0), 0, 0x33, false, false);
      } else {
        d = standardDiskette(kLayout, 8);
      }
      standard = !standard;
    }
  }
}

// End to end through the file: after a first save, a change and a second
// save, the file holds the diskette as it is now: the raw file when it can
// (read back surface for surface), else the MFI file beside it, byte for
// byte what a save from scratch writes.
TEST(SaveMemo, ImageFileKeepsNothingStale) {
  const StandardLayout& l = layout();
  const MfiImage mfi;
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.what);
    ScratchDir dir;
    const auto path = dir / "a.img";
    writeFile(path, randomBytes(l.imageBytes, 3));
    ImageFile f = ImageFile::open(path);
    rewriteSector(f.diskette().at(0, 0), 0, 0x01, true, true);
    ASSERT_TRUE(f.save().ok);
    change.apply(f.diskette());
    SaveResult r = f.save();
    EXPECT_EQ(r.ok, change.staysStandard) << r.reason;
    const Diskette& now = f.diskette();
    if (change.staysStandard) {
      EXPECT_EQ(r.path, path);
      // A raw image holds the standard extent; what lies past it is unformatted.
      Diskette expected(l.cylinders, l.heads);
      for (int c = 0; c < now.cylinders(); ++c)
        for (int h = 0; h < now.heads(); ++h) {
          if (c < l.cylinders && h < l.heads) {
            expected.at(c, h) = *now.find(c, h);
          } else {
            EXPECT_FALSE(now.find(c, h)->formatted());
          }
        }
      expectSameSurface(expected, openImage(path).diskette);
    } else {
      EXPECT_EQ(r.path, dir / "a.mfi");
    }
    // And once more, unannounced, in whatever format the file now has. The
    // MFI file then holds every track as this or the save before encoded it.
    rewriteSector(f.diskette().at(1, 0), 1, 0x02, false, false);
    r = f.save();
    EXPECT_EQ(r.savedAsMfi, change.staysStandard);
    EXPECT_EQ(readFile(dir / "a.mfi"), mfi.save(now, {}));
  }
}

// A save trusts revisions: each way to come by a track that may differ gives
// one never seen before, and only a copy of the very same contents keeps it.
TEST(SaveMemo, EveryWayToChangeATrackGivesANewRevision) {
  Diskette d = standardDiskette(kLayout, 7);
  const Diskette& view = d;
  const int cylinders = d.cylinders();
  std::set<uint64_t> seen;
  auto fresh = [&](uint64_t r) { return seen.insert(r).second; };
  for (int c = 0; c < cylinders; ++c) ASSERT_TRUE(fresh(view.find(c, 0)->revision)) << c;
  const uint64_t before = view.find(3, 0)->revision;
  EXPECT_EQ(view.find(3, 0)->revision, before) << "reading is no change";
  const Diskette copy = d;
  EXPECT_EQ(copy.find(3, 0)->revision, before) << "a copy holds the same contents";
  EXPECT_TRUE(fresh(d.at(3, 0).revision)) << "writable access";
  EXPECT_TRUE(fresh(d.find(3, 0)->revision)) << "writable access";
  Track& held = d.at(4, 0);
  fresh(held.revision);
  held.touch();
  EXPECT_TRUE(fresh(held.revision)) << "touch";
  EXPECT_TRUE(fresh(Track{}.revision)) << "a new track";
  d.at(4, 0) = Track::unformatted(500, Modulation::MFM, 300);
  EXPECT_TRUE(fresh(view.find(4, 0)->revision)) << "a whole track assigned";
  std::vector<uint64_t> kept;
  for (int c = 0; c < cylinders; ++c) kept.push_back(view.find(c, 0)->revision);
  EXPECT_TRUE(fresh(d.at(cylinders + 2, 1).revision)) << "a track made by growing";
  for (int c = 0; c < cylinders; ++c) {
    EXPECT_EQ(view.find(c, 0)->revision, kept[size_t(c)]) << "growing moves tracks unchanged";
    EXPECT_TRUE(fresh(view.find(c, 1)->revision)) << "a new side";
  }
}

TEST(DefaultDiskette, CreatedOnceAsALabelledDosDisketteWithFiles) {
  ScratchDir dir;
  const auto p = ensureDefaultDiskette(dir / "data" / "quorvik");
  ASSERT_TRUE(fs::exists(p));
  EXPECT_EQ(fs::file_size(p), 1474560u);
  const auto bytes = readFile(p);
  EXPECT_EQ(bytes[510], 0x55);
  EXPECT_EQ(bytes[511], 0xAA);
  EXPECT_EQ(bytes[21], 0xF0);
  // The root directory (sector 19) starts with the label, then the files.
  const size_t root = 19 * 512;
  EXPECT_EQ(std::string(bytes.begin() + root, bytes.begin() + root + 11), "QUORVIK    ");
  EXPECT_EQ(bytes[root + 11], 0x08);
  EXPECT_EQ(std::string(bytes.begin() + root + 32, bytes.begin() + root + 43), "README  TXT");
  // DOS tools agree: the file system is sound and the files read back.
  const std::string q = "'" + p.string() + "'";
  if (std::system("command -v fsck.fat >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("fsck.fat -n " + q + " >/dev/null").c_str()), 0);
  }
  if (std::system("command -v mtype >/dev/null 2>&1") == 0) {
    const fs::path hello = dir / "hello.txt";
    ASSERT_EQ(std::system(("mtype -i " + q + " ::HELLO.TXT > '" + hello.string() + "'").c_str()), 0);
    const auto text = readFile(hello);
    EXPECT_EQ(std::string(text.begin(), text.end()), "Hello from the diskette in drive A:.\r\n");
  }
  // A second call keeps what the first made, changes and all.
  auto changed = bytes;
  changed[20000] = 0x42;
  writeFile(p, changed);
  EXPECT_EQ(ensureDefaultDiskette(dir / "data" / "quorvik"), p);
  EXPECT_EQ(readFile(p), changed);
}

}  // namespace
