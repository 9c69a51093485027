// Image files on hostile ground: FIFOs, files the user may not write,
// read-only mounts, symbolic and hard links, owners and modes, very long
// names, leftovers of dead saves, and the quorvik-image tool's locks,
// refusals and terminal-safe output. Permission cases run in a child process
// as an ordinary user (nobody, when the tests run as root, who may write
// anything), so that they fail when the protection is missing.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "common/Shell.h"
#include "ImageTestSupport.h"
#include "Td0Builder.h"
#include "media/filesystems/DosFileSystem.h"
#include "media/ImageFile.h"
#include "media/formats/ImdImage.h"
#include "media/formats/MfiImage.h"
#include "media/formats/RawImage.h"

using namespace quorvik::media;
using namespace quorvik::media::testing;
namespace fs = std::filesystem;

namespace {

// The user the permission cases run as.
uid_t ordinaryUid() {
  if (::geteuid() != 0) return ::geteuid();
  const passwd* p = ::getpwnam("nobody");
  return p ? p->pw_uid : 65534;
}
gid_t ordinaryGid() {
  if (::geteuid() != 0) return ::getegid();
  const passwd* p = ::getpwnam("nobody");
  return p ? p->pw_gid : 65534;
}

// Runs `body` in a child process (as the ordinary user when `drop`), with a
// time limit; returns what it reports: empty when all went as expected. A
// child that hangs is killed, and says so.
std::string inChild(const std::function<std::string()>& body, bool drop = true) {
  int p[2];
  if (::pipe(p) != 0) return "no pipe";
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::close(p[0]);
    std::string r;
    if (drop && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(ordinaryGid()) != 0 ||
         ::setuid(ordinaryUid()) != 0))
      r = "cannot drop privileges";
    ::alarm(20);
    if (r.empty()) {
      try {
        r = body();
      } catch (const std::exception& e) {
        r = std::string("threw: ") + e.what();
      }
    }
    if (!r.empty() && ::write(p[1], r.data(), r.size()) < 0) r.clear();
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status))
    out += "child killed by signal " + std::to_string(WTERMSIG(status)) + " (hung?)";
  return out;
}

void own(const fs::path& p, uid_t u, gid_t g) {
  if (::chown(p.c_str(), u, g) != 0) ADD_FAILURE() << "chown " << p;
}

std::vector<uint8_t> rawImage(unsigned seed) { return randomBytes(737'280, seed); }

std::vector<uint8_t> mfiImage(unsigned seed) {
  return MfiImage().save(standardDiskette("720K", seed), {});
}

// Changes the first sector of cylinder 2 head 1.
void change(Diskette& d, uint8_t fill) {
  const StandardLayout& l = *findLayoutByName("720K");
  std::vector<uint8_t> data(l.trackBytes(), fill);
  d.at(2, 1) = l.buildTrack(2, 1, data);
  ++d.generation;
}

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

std::vector<fs::path> leftovers(const fs::path& dir) {
  std::vector<fs::path> v;
  for (auto& e : fs::directory_iterator(dir))
    if (contains(e.path().filename().string(), ".tmp-")) v.push_back(e.path());
  return v;
}

TEST(FileSafety, AFifoIsRefusedAtOnce) {
  ScratchDir dir;
  const auto fifo = dir / "pipe.img";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string r = inChild(
      [&]() -> std::string {
        for (int way = 0; way < 2; ++way) {
          try {
            if (way == 0)
              openImage(fifo);
            else
              ImageFile::open(fifo);
            return "opened a FIFO";
          } catch (const ImageError& e) {
            if (!contains(e.what(), "not a regular file") || !contains(e.what(), "pipe.img"))
              return std::string("unclear error: ") + e.what();
          }
        }
        return {};
      },
      false);
  EXPECT_EQ(r, "");
}

// Who may write what: each case sets up a file (as root, when the tests run
// as root), then an ordinary user opens it, changes the diskette and saves.
struct Ground {
  const char* what;
  const char* name;
  std::function<void(const fs::path& dir, const fs::path& file)> setup;
  const char* reason;  // part of readOnlyReason(); empty: the save must succeed
  bool needsRoot = false;
};

TEST(FileSafety, AFileTheUserMayNotWriteOpensReadOnlyAndIsNeverReplaced) {
  const uid_t u = ordinaryUid();
  const gid_t g = ordinaryGid();
  const std::vector<Ground> cases = {
      {"a raw image of mode 0444", "a.img",
       [&](auto& d, auto& f) {
         own(d, u, g);
         own(f, u, g);
         ::chmod(f.c_str(), 0444);
       },
       "the file is read-only (mode 0444)"},
      {"an MFI image of mode 0444 in a folder the user may write", "a.mfi",
       [&](auto& d, auto& f) {
         own(d, u, g);
         own(f, u, g);
         ::chmod(f.c_str(), 0444);
       },
       "the file is read-only (mode 0444)"},
      {"someone else's raw image, mode 0644, in the user's folder", "a.img",
       [&](auto& d, auto&) { own(d, u, g); }, "you may not write it", true},
      {"someone else's MFI image, mode 0666, in the user's folder", "a.mfi",
       [&](auto& d, auto& f) {
         own(d, u, g);
         ::chmod(f.c_str(), 0666);
       },
       "belongs to another user", true},
      {"the user's MFI image in a folder where no temporary file can be made", "a.mfi",
       [&](auto& d, auto& f) {
         own(d, u, g);
         own(f, u, g);
         ::chmod(d.c_str(), 0555);
       },
       "no temporary file can be made"},
      {"the user's raw image in a read-only folder: written in place", "a.img",
       [&](auto& d, auto& f) {
         own(d, u, g);
         own(f, u, g);
         ::chmod(d.c_str(), 0555);
       },
       ""},
  };
  for (const Ground& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a file away
    ScratchDir scratch;
    const fs::path dir = scratch / "d";
    fs::create_directories(dir);
    const fs::path file = dir / c.name;
    writeFile(file, fs::path(c.name).extension() == ".img" ? rawImage(1) : mfiImage(1));
    c.setup(dir, file);
    const auto before = readFile(file);
    struct stat st0 {};
    ::stat(file.c_str(), &st0);
    std::string r = inChild([&]() -> std::string {
      ImageFile f = ImageFile::open(file);
      if (!contains(f.readOnlyReason(), c.reason))
        return "reason \"" + f.readOnlyReason() + "\", expected \"" + c.reason + "\"";
      change(f.diskette(), 0x77);
      try {
        f.save();
        if (*c.reason) return "saved a file it may not write";
      } catch (const ImageError& e) {
        if (!*c.reason) return std::string("save failed: ") + e.what();
        if (!contains(e.what(), c.reason)) return std::string("unclear error: ") + e.what();
      }
      return {};
    });
    EXPECT_EQ(r, "");
    ::chmod(dir.c_str(), 0755);
    struct stat st1 {};
    ASSERT_EQ(::stat(file.c_str(), &st1), 0);
    EXPECT_EQ(st1.st_ino, st0.st_ino) << "the file was replaced";
    EXPECT_EQ(st1.st_uid, st0.st_uid);
    EXPECT_EQ(st1.st_mode, st0.st_mode);
    if (*c.reason) {
      EXPECT_EQ(readFile(file), before);
    } else {
      EXPECT_NE(readFile(file), before);
    }
    EXPECT_TRUE(leftovers(dir).empty());
  }
}

TEST(FileSafety, AnImageOnAReadOnlyMountOpensReadOnly) {
  ScratchDir scratch;
  const fs::path mnt = scratch / "mnt";
  fs::create_directories(mnt);
  std::string r = inChild(
      [&]() -> std::string {
        // A mount of this child's own, gone with it.
        if (::unshare(CLONE_NEWNS) != 0) return "skip";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip";
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m") != 0) return "skip";
        writeFile(mnt / "a.img", rawImage(2));
        writeFile(mnt / "a.mfi", mfiImage(2));
        if (::mount("tmpfs", mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
          return "skip";
        for (const char* n : {"a.img", "a.mfi"}) {
          ImageFile f = ImageFile::open(mnt / n);
          if (!contains(f.readOnlyReason(), "read-only file system"))
            return std::string(n) + ": reason \"" + f.readOnlyReason() + "\"";
        }
        return {};
      },
      false);
  if (r == "skip") GTEST_SKIP() << "no private mount namespace (needs root)";
  EXPECT_EQ(r, "");
}

// A full disk: the temporary file of an MFI save cannot be written. The
// save fails, saying so, and the old file and the diskette stay as they were.
TEST(FileSafety, AFullDiskFailsTheSaveAndKeepsTheOldFile) {
  ScratchDir scratch;
  const fs::path mnt = scratch / "small";
  fs::create_directories(mnt);
  std::string r = inChild(
      [&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) return "skip";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip";
        const auto bytes = mfiImage(13);
        const std::string size = "size=" + std::to_string(bytes.size() + bytes.size() / 2);
        if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, size.c_str()) != 0) return "skip";
        writeFile(mnt / "a.mfi", bytes);
        ImageFile f = ImageFile::open(mnt / "a.mfi");
        change(f.diskette(), 0x5C);
        try {
          f.save();
          return "saved on a full disk";
        } catch (const ImageError& e) {
          if (!contains(e.what(), "No space left") || !contains(e.what(), "old file is unchanged"))
            return std::string("unclear error: ") + e.what();
        }
        if (readFile(mnt / "a.mfi") != bytes) return "the old file changed";
        if (!leftovers(mnt).empty()) return "a temporary file was left";
        return {};
      },
      false);
  if (r == "skip") GTEST_SKIP() << "no private mount namespace (needs root)";
  EXPECT_EQ(r, "");
}

TEST(FileSafety, SavingThroughASymbolicLinkSavesTheTargetAndKeepsTheLink) {
  for (const char* ext : {".img", ".mfi"}) {
    SCOPED_TRACE(ext);
    ScratchDir dir;
    fs::create_directories(dir / "real");
    const fs::path target = dir / "real" / (std::string("disk") + ext);
    const fs::path link = dir / (std::string("link") + ext);
    writeFile(target, std::string(ext) == ".img" ? rawImage(3) : mfiImage(3));
    fs::create_symlink(fs::path("real") / target.filename(), link);
    {
      ImageFile f = ImageFile::open(link);
      EXPECT_EQ(f.readOnlyReason(), "");
      change(f.diskette(), 0x42);
      EXPECT_TRUE(f.save().ok);
      // Still held: the saved file is the locked one.
      EXPECT_THROW(ImageFile::open(target), ImageError);
    }
    EXPECT_TRUE(fs::is_symlink(link)) << "the link was replaced by a file";
    const LoadedImage back = openImage(target);
    const Track& t = *back.diskette.find(2, 1);
    EXPECT_EQ(readTrackBytes(t, scanTrack(t)[0].data.dataPos, 1)[0], 0x42);
    EXPECT_TRUE(leftovers(dir.path()).empty());
    EXPECT_TRUE(leftovers(dir / "real").empty());
  }
}

TEST(FileSafety, AFileWithHardLinksIsNeverSplit) {
  ScratchDir dir;
  // Raw: written in place, so both names see the change.
  writeFile(dir / "a.img", rawImage(4));
  fs::create_hard_link(dir / "a.img", dir / "b.img");
  {
    ImageFile f = ImageFile::open(dir / "a.img");
    EXPECT_EQ(f.readOnlyReason(), "");
    change(f.diskette(), 0x24);
    EXPECT_TRUE(f.save().ok);
  }
  EXPECT_EQ(fs::hard_link_count(dir / "a.img"), 2u);
  EXPECT_EQ(readFile(dir / "a.img"), readFile(dir / "b.img"));
  EXPECT_NE(readFile(dir / "b.img"), rawImage(4));
  // MFI: a save replaces the file, which would split the names: it opens
  // read-only instead, saying why.
  writeFile(dir / "a.mfi", mfiImage(4));
  fs::create_hard_link(dir / "a.mfi", dir / "b.mfi");
  {
    ImageFile f = ImageFile::open(dir / "a.mfi");
    EXPECT_TRUE(contains(f.readOnlyReason(), "2 names (hard links)")) << f.readOnlyReason();
    change(f.diskette(), 0x24);
    EXPECT_THROW(f.save(), ImageError);
  }
  EXPECT_EQ(fs::hard_link_count(dir / "a.mfi"), 2u);
  EXPECT_EQ(readFile(dir / "b.mfi"), mfiImage(4));
}

TEST(FileSafety, OwnerGroupAndModeAreKept) {
  for (mode_t mode : {0644, 0664, 0640, 0604}) {
    for (const char* ext : {".img", ".mfi"}) {
      SCOPED_TRACE(std::to_string(mode) + ext);
      ScratchDir dir;
      const fs::path file = dir / (std::string("a") + ext);
      writeFile(file, std::string(ext) == ".img" ? rawImage(5) : mfiImage(5));
      ::chmod(file.c_str(), mode);
      // Root saves another user's file: it stays theirs.
      const bool root = ::geteuid() == 0;
      if (root) own(file, ordinaryUid(), ordinaryGid());
      struct stat before {};
      ::stat(file.c_str(), &before);
      {
        ImageFile f = ImageFile::open(file);
        change(f.diskette(), 0x99);
        ASSERT_TRUE(f.save().ok);
      }
      struct stat after {};
      ASSERT_EQ(::stat(file.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & 07777, mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
    }
  }
}

TEST(FileSafety, NamesUpToTheLongestLegalOneSave) {
  ScratchDir dir;
  for (size_t length : {243u, 244u, 250u, 255u}) {
    SCOPED_TRACE(length);
    std::string name(length - 4, 'n');
    name += ".mfi";
    const fs::path path = dir / name;
    EXPECT_LE(temporaryPrefix(path).size() + 6, 255u);
    ImageFile f = ImageFile::create(path, standardDiskette("720K", 6));
    change(f.diskette(), 0x31);
    EXPECT_NO_THROW(f.save());
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
  // Two long names alike at the start still get temporary names apart.
  EXPECT_NE(temporaryPrefix(dir / (std::string(251, 'x') + "1.mfi")),
            temporaryPrefix(dir / (std::string(251, 'x') + "2.mfi")));
}

TEST(FileSafety, LeftoversOfDeadSavesGoWhenTheImageIsOpened) {
  ScratchDir dir;
  const fs::path img = dir / "a.mfi";
  writeFile(img, mfiImage(7));
  const std::string longName = std::string(249, 'L') + ".mfi";
  writeFile(dir / longName, mfiImage(7));
  const std::vector<std::string> stale = {".a.mfi.tmp-Ab12Cd", ".a.mfi.tmp-zz99YY",
                                          temporaryPrefix(dir / longName) + "QWErty"};
  const std::vector<std::string> kept = {".b.mfi.tmp-Ab12Cd", ".a.mfi.tmp-Ab12C",
                                         ".a.mfi.tmp-Ab12Cde", "a.mfi.tmp-Ab12Cd"};
  for (const auto& n : stale) writeFile(dir / n, std::vector<uint8_t>(1000, 1));
  for (const auto& n : kept) writeFile(dir / n, {1});
  fs::create_directory(dir / ".a.mfi.tmp-dir123");
  fs::create_symlink("a.mfi", dir / ".a.mfi.tmp-lnk123");
  {
    ImageFile held = ImageFile::open(img);
    // Not while another holds the image: its save may be under way.
    writeFile(dir / ".a.mfi.tmp-later1", {2});
    EXPECT_THROW(ImageFile::open(img), ImageError);
    EXPECT_TRUE(fs::exists(dir / ".a.mfi.tmp-later1"));
    fs::remove(dir / ".a.mfi.tmp-later1");
  }
  ImageFile other = ImageFile::open(dir / longName);
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(fs::symlink_status(dir / n))) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
  EXPECT_TRUE(fs::is_directory(dir / ".a.mfi.tmp-dir123"));
  EXPECT_TRUE(fs::is_symlink(dir / ".a.mfi.tmp-lnk123"));
}

// --- Images changed behind the program's back ---

// What another program does to an image while a drive holds it.
struct Interference {
  const char* what;
  std::function<void(const fs::path&)> act;
  const char* reason;  // what the refused save says
  bool gone;           // the image no longer exists afterwards
};

void setMtimeAhead(const fs::path& p) {
  // A rewrite within the file system's timestamp tick would keep the old
  // time; real programs come later than that.
  struct stat st {};
  ::stat(p.c_str(), &st);
  timespec t[2] = {st.st_atim, st.st_mtim};
  t[1].tv_sec += 5;
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

std::vector<Interference> interferences() {
  return {
      {"truncated to nothing", [](const fs::path& p) { fs::resize_file(p, 0); },
       "another program truncated the file", false},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 4096); },
       "another program truncated the file", false},
      {"replaced (copied beside and moved onto it)",
       [](const fs::path& p) {
         const fs::path beside = p.string() + ".new";
         writeFile(beside, randomBytes(fs::file_size(p), 99));
         fs::rename(beside, p);
       },
       "another program replaced the file", false},
      {"deleted", [](const fs::path& p) { fs::remove(p); }, "deleted or moved", true},
      {"rewritten in place at the same size",
       [](const fs::path& p) {
         std::vector<uint8_t> b = readFile(p);
         b[100] ^= 0xFF;
         std::fstream io(p, std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(100);
         io.put(char(b[100]));
         io.close();
         setMtimeAhead(p);
       },
       "another program changed the file", false},
  };
}

// Every kind of image (written in place, or replaced whole) changed by
// another program after it was loaded, or after it was last saved: the save
// writes nothing, says why, keeps the diskette, and Save as still keeps it.
TEST(FileSafety, AnImageChangedByAnotherProgramIsNeverWrittenOver) {
  for (const char* name : {"a.img", "a.mfi", "a.imd"})
    for (const bool savedFirst : {false, true})
      for (const Interference& x : interferences()) {
        SCOPED_TRACE(std::string(name) + ", " + x.what + (savedFirst ? ", after a save" : ""));
        ScratchDir dir;
        const fs::path file = dir / name;
        const Diskette original = standardDiskette("720K", 21);
        writeFile(file, findFormatByExtension(file)->save(original, {}));
        ImageFile f = ImageFile::open(file);
        if (savedFirst) {
          change(f.diskette(), 0x41);
          ASSERT_NO_THROW(f.save());
        }
        x.act(file);
        const bool existed = fs::exists(file);
        const std::vector<uint8_t> left = existed ? readFile(file) : std::vector<uint8_t>{};
        change(f.diskette(), 0x42);
        try {
          f.save();
          ADD_FAILURE() << "saved over a file another program changed";
        } catch (const ImageError& e) {
          EXPECT_TRUE(contains(e.what(), x.reason)) << e.what();
          EXPECT_TRUE(contains(e.what(), "nothing was written")) << e.what();
        }
        // Again: the refusal holds until the user saves elsewhere.
        EXPECT_THROW(f.save(), ImageError);
        EXPECT_EQ(fs::exists(file), !x.gone);
        if (existed) {
          EXPECT_EQ(readFile(file), left) << "the other program's file was changed";
        }
        EXPECT_TRUE(leftovers(dir.path()).empty());
        // The change is still on the diskette, and Save as keeps it.
        const fs::path kept = dir / "kept.mfi";
        ASSERT_NO_THROW(f.saveAs(kept));
        Diskette expected = original;
        change(expected, 0x42);
        expectSameSurface(openImage(kept).diskette, expected);
      }
}

// A raw image is written in place run by run: a file cut short between two
// runs of one save gets nothing more written, not a sector far beyond its end.
TEST(FileSafety, ARawImageCutShortDuringASaveGetsNoFurtherSectors) {
  ScratchDir dir;
  const fs::path file = dir / "a.img";
  const Diskette original = standardDiskette("720K", 22);
  writeFile(file, RawImage().save(original, {}));
  ImageFile f = ImageFile::open(file);
  change(f.diskette(), 0x51);  // cylinder 2 head 1
  const StandardLayout& l = *findLayoutByName("720K");
  f.diskette().at(60, 0) = l.buildTrack(60, 0, std::vector<uint8_t>(l.trackBytes(), 0x52));
  ++f.diskette().generation;
  int runs = 0;
  f.setSaveHook([&](SaveStep s) {
    if (s == SaveStep::SectorsWritten && ++runs == 1) fs::resize_file(file, 0);
  });
  try {
    f.save();
    ADD_FAILURE() << "went on writing into a file another program truncated";
  } catch (const ImageError& e) {
    EXPECT_TRUE(contains(e.what(), "another program truncated the file")) << e.what();
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(fs::file_size(file), 0u);
}

// Saves that follow one another (in place, or replacing the file) are never
// mistaken for another program's changes.
TEST(FileSafety, TheProgramsOwnSavesAreNotTakenForAnotherProgramsChanges) {
  for (const char* name : {"a.img", "a.mfi"}) {
    SCOPED_TRACE(name);
    ScratchDir dir;
    const fs::path file = dir / name;
    writeFile(file, findFormatByExtension(file)->save(standardDiskette("720K", 23), {}));
    ImageFile f = ImageFile::open(file);
    for (int i = 0; i < 5; ++i) {
      change(f.diskette(), uint8_t(0x60 + i));
      ASSERT_NO_THROW(f.save()) << i;
    }
    f.saveAs(dir / "b.mfi");
    change(f.diskette(), 0x70);
    EXPECT_NO_THROW(f.save());
  }
}

// --- The tool ---

using quorvik::testsupport::imageTool;

struct Ran {
  int status;
  std::string out;
};
Ran run(const std::string& command) {
  Ran r{-1, {}};
  FILE* p = ::popen(("timeout 10 " + command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int s = ::pclose(p);
  r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  return r;
}

TEST(QuorvikImageSafety, AFifoIsAnErrorNotAHang) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  ScratchDir dir;
  const auto fifo = dir / "pipe.img";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& cmd :
       {" info " + quoted(fifo), " convert " + quoted(fifo) + " " + quoted(dir / "out.mfi")}) {
    Ran r = run(imageTool().string() + cmd);
    EXPECT_EQ(r.status, 1) << cmd << ": " << r.out;
    EXPECT_TRUE(contains(r.out, "not a regular file")) << r.out;
  }
}

TEST(QuorvikImageSafety, ConvertRespectsLocksExistingOutputsAndTheInput) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  ScratchDir dir;
  const std::string q = imageTool().string();
  const fs::path in = dir / "in.img", out = dir / "out.mfi";
  writeFile(in, rawImage(8));
  writeFile(out, {1, 2, 3});
  Ran r = run(q + " convert " + quoted(in) + " " + quoted(out));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "already exists (--force replaces it)")) << r.out;
  EXPECT_EQ(readFile(out), (std::vector<uint8_t>{1, 2, 3}));
  r = run(q + " convert --force " + quoted(in) + " " + quoted(out));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(openImage(out).format->name(), "MFI");

  // Never the input itself, by its own name, a link or a second name.
  fs::create_symlink("in.img", dir / "same.img");
  fs::create_hard_link(in, dir / "also.img");
  for (const char* n : {"in.img", "same.img", "also.img"}) {
    r = run(q + " convert --force " + quoted(in) + " " + quoted(dir / n));
    EXPECT_EQ(r.status, 1) << n;
    EXPECT_TRUE(contains(r.out, "it is the input itself")) << r.out;
  }
  EXPECT_EQ(readFile(in), rawImage(8));

  // Images in use: neither read from nor replaced.
  {
    ImageFile held = ImageFile::open(in);
    r = run(q + " convert " + quoted(in) + " " + quoted(dir / "new.mfi"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "in use")) << r.out;
    EXPECT_FALSE(fs::exists(dir / "new.mfi"));
  }
  {
    const auto before = readFile(out);
    ImageFile held = ImageFile::open(out);
    r = run(q + " convert --force " + quoted(in) + " " + quoted(out));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "in use")) << r.out;
    EXPECT_EQ(readFile(out), before);
  }

  // An output the user may not write, even with --force.
  ::chmod(out.c_str(), 0444);
  const auto before = readFile(out);
  r = run(q + " convert --force " + quoted(in) + " " + quoted(out));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "read-only (mode 0444)")) << r.out;
  EXPECT_EQ(readFile(out), before);
  ::chmod(out.c_str(), 0644);
  if (::geteuid() == 0) {
    // Root's file in a folder nobody may write to: nobody may not replace it.
    const fs::path open = dir / "open";
    fs::create_directories(open);
    own(open, ordinaryUid(), ordinaryGid());
    ::chmod(in.c_str(), 0644);
    writeFile(open / "root.mfi", {9});
    const std::string cmd = q + " convert --force " + quoted(in) + " " + quoted(open / "root.mfi");
    std::string rr = inChild([&]() -> std::string {
      Ran x = run(cmd);
      if (x.status != 1 || !contains(x.out, "you may not write it")) return "converted: " + x.out;
      return {};
    });
    EXPECT_EQ(rr, "");
    EXPECT_EQ(readFile(open / "root.mfi"), std::vector<uint8_t>{9});
  }
}

// A save of `out` as convert makes it, in a child process that stops at
// `step`: killed there (kill -9), or paused until `release` is closed.
pid_t saveInChild(const fs::path& out, const std::vector<uint8_t>& bytes, const std::string& format,
                  bool kill, int release = -1, int releaseEnd = -1) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::alarm(20);
  if (releaseEnd >= 0) ::close(releaseEnd);
  try {
    writeFileAtomically(out, bytes, [&](SaveStep s) {
      if (s != SaveStep::TemporaryWritten) return;
      if (kill) ::raise(SIGKILL);
      char c;
      while (::read(release, &c, 1) > 0) {
      }
    }, format);
  } catch (...) {
    ::_exit(1);
  }
  ::_exit(0);
}

// Conversions killed while writing leave their temporary file; the next
// conversion to the same output, the one after it and info clear them away,
// but never the file of a save that is still running.
TEST(QuorvikImageSafety, TemporaryFilesOfKilledConversionsAreRemovedByTheNextCommand) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  ScratchDir dir;
  const std::string q = imageTool().string();
  const fs::path in = dir / "in.img";
  const Diskette d = standardDiskette("160K", 31);
  writeFile(in, RawImage().save(d, {}));
  for (const ImageFormat* f : imageFormats()) {
    if (!f->canSave() || f->name() == "raw") continue;
    const std::string ext(f->extensions()[0]);
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(f->name()) + (existing ? ", over an existing output" : ""));
      const fs::path out = dir / ("out" + ext);
      fs::remove(out);
      if (existing) writeFile(out, f->save(d, {}));
      const std::vector<uint8_t> bytes = f->save(d, {});
      int status = 0;
      for (int kills = 0; kills < 2; ++kills) {
        ::waitpid(saveInChild(out, bytes, std::string(f->name()), true), &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
      }
      ASSERT_EQ(leftovers(dir.path()).size(), 2u) << "the killed saves left nothing to clear";
      Ran r = run(q + " convert --force " + quoted(in) + " " + quoted(out));
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(leftovers(dir.path()).empty());
      // A reader clears them too.
      ::waitpid(saveInChild(out, bytes, std::string(f->name()), true), &status, 0);
      r = run(q + " info " + quoted(out));
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(leftovers(dir.path()).empty());
    }
  }
  // A save that is still running keeps its temporary file, and ends well.
  const fs::path out = dir / "live.mfi";
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::vector<uint8_t> bytes = MfiImage().save(d, {});
  const pid_t live = saveInChild(out, bytes, "MFI", false, p[0], p[1]);
  ::close(p[0]);
  for (int i = 0; i < 2000 && leftovers(dir.path()).empty(); ++i) ::usleep(1000);
  ASSERT_EQ(leftovers(dir.path()).size(), 1u);
  Ran r = run(q + " convert " + quoted(in) + " " + quoted(dir / "other.mfi"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(removeStaleTemporaries(out), 0);
  EXPECT_EQ(leftovers(dir.path()).size(), 1u) << "a running save's file was removed";
  ::close(p[1]);
  int status = 0;
  ::waitpid(live, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readFile(out), bytes);
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Conversions only read their input: two at once share it, while a drive
// holding it (it may be writing) still keeps them off. info and scan only
// look, at an image in a drive too.
TEST(QuorvikImageSafety, ReadersShareAnInput) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  ScratchDir dir;
  const fs::path in = dir / "in.img";
  writeFile(in, rawImage(32));
  const ImageLock reader = lockImage(in, LockMode::Shared);
  for (const std::string& cmd : {" convert " + quoted(in) + " " + quoted(dir / "out.mfi"),
                                " info " + quoted(in), " scan " + quoted(in)}) {
    Ran r = run(imageTool().string() + cmd);
    EXPECT_EQ(r.status == 0 || r.status == 3, true) << cmd << ": " << r.out;
  }
  EXPECT_THROW(ImageFile::open(in), ImageError) << "a writer shared the image with a reader";
  const fs::path held = dir / "held.img";
  writeFile(held, rawImage(34));
  const ImageFile drive = ImageFile::open(held);
  for (const std::string& cmd : {" info " + quoted(held), " scan " + quoted(held)}) {
    Ran r = run(imageTool().string() + cmd);
    EXPECT_TRUE(r.status == 0 || r.status == 3) << cmd << ": " << r.out;
  }
  Ran r = run(imageTool().string() + " convert " + quoted(held) + " " + quoted(dir / "held.mfi"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "in use")) << r.out;
}

// A conversion whose existing output another program replaced meanwhile
// leaves it alone; so does one whose output is not what it locked.
TEST(QuorvikImageSafety, AnOutputReplacedDuringAConversionIsNotOverwritten) {
  ScratchDir dir;
  const fs::path out = dir / "out.mfi";
  writeFile(out, mfiImage(33));
  const ImageLock lock(out);
  const FileStamp stamp = stampOf(lock.fd());
  EXPECT_EQ(changedSince(out, lock.fd(), stamp), "");
  writeFile(dir / "new.mfi", {1, 2, 3});
  fs::rename(dir / "new.mfi", out);
  EXPECT_TRUE(contains(changedSince(out, lock.fd(), stamp), "replaced")) << "not seen";
}

TEST(QuorvikImageSafety, InfoShowsControlCharactersOfCommentsEscaped) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  ScratchDir dir;
  ImageExtras extras;
  const std::string header =
      "IMD 1.18: 19/12/2026 10:00:00\r\nplain line\r\n\x1b]0;owned\x07title \x1b[2J\x9b"
      "31m caf\xc3\xa9 \xc2\x9b end";
  extras.header.assign(header.begin(), header.end());
  const fs::path imd = dir / "c.imd";
  writeFile(imd, ImdImage().save(standardDiskette("160K", 9), extras));
  Ran r = run(imageTool().string() + " info " + quoted(imd));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "  comment: plain line\n")) << r.out;
  EXPECT_TRUE(contains(
      r.out, "  comment: \\x1B]0;owned\\x07title \\x1B[2J\\x9B31m caf\xc3\xa9 \\xC2\\x9B end\n"))
      << r.out;
  for (char c : r.out)
    EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F)
        << "a control character reached the terminal: " << int(c);
}

TEST(QuorvikImageSafety, InfoShowsTelediskCommentsEscaped) {
  if (!fs::exists(imageTool())) GTEST_SKIP() << "quorvik-image not built";
  ScratchDir dir;
  const std::string comment("first\x1b[31m red\0second\x07 bell", 27);
  const Built b = build360(comment);
  const fs::path td0 = dir / "c.td0";
  writeFile(td0, b.file.plain());
  Ran r = run(imageTool().string() + " info " + quoted(td0));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "  comment: first\\x1B[31m red\n  comment: second\\x07 bell\n"))
      << r.out;
  EXPECT_FALSE(contains(r.out, "\x1b")) << "an escape sequence reached the terminal";
}

}  // namespace
