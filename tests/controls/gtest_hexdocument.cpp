// THexDocument without a widget: the working file, reads, writes and block
// moves, the read window, the changed-byte map, loading and saving (modes,
// owners, links, files the user may not write), the edit journal and its
// bounds, documents beyond 4 GB, and the clean-up of working files when the
// process is ended by a signal.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "common/ScratchDir.h"
#include "controls/HexDocument.h"
#include "platform/vcl/TApplication.h"
#include "platform/win32/WorkFiles.h"

namespace fs = std::filesystem;
using quorvik::testsupport::readFile;
using quorvik::testsupport::ScratchDir;
using quorvik::testsupport::writeFile;

namespace {

std::vector<uint8_t> pattern(int64_t n, int seed = 0) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[size_t(i)] = uint8_t(i * 7 + seed);
  return v;
}

uint64_t le(const std::vector<uint8_t>& j, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | j[at + size_t(i)];
  return v;
}
uint32_t le32(const std::vector<uint8_t>& j, size_t at) { return uint32_t(le(j, at, 4)); }

std::vector<uint8_t> contents(THexDocument& d) {
  std::vector<uint8_t> v(size_t(d.DataSize()));
  if (!v.empty()) d.ReadBlock(v.data(), 0, int64_t(v.size()));
  return v;
}

TEditorSnapshot at(int64_t caret) {
  TEditorSnapshot s;
  s.Caret = caret;
  return s;
}

// Runs fn in a child process without root's rights (as "nobody" when the
// tests run as root), so that permission checks can fail. The child's answer
// is its exit status: 0 when fn returned true.
bool asUnprivileged(const std::function<bool()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0) {
      struct passwd* pw = ::getpwnam("nobody");
      if (!pw || ::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 ||
          ::setuid(pw->pw_uid) != 0)
        ::_exit(3);
      if (::geteuid() == 0) ::_exit(3);
    }
    bool ok = false;
    try {
      ok = fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "unprivileged: %s\n", e.what());
      ::_exit(2);
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 3) << "could not drop root's rights";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A sparse file of size bytes whose last 16 bytes are tail; false when the
// file system does not keep holes (the caller skips).
bool makeSparse(const fs::path& name, int64_t size, const uint8_t* tail) {
  int fd = ::open(name.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, off_t(size)) == 0 && ::pwrite(fd, tail, 16, off_t(size - 16)) == 16;
  struct stat st {};
  ok = ok && ::fstat(fd, &st) == 0 && int64_t(st.st_blocks) * 512 < (int64_t(64) << 20);
  ::close(fd);
  return ok;
}

long maxRssKb() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Working files are named after the tick count, which is 0 without a
// machine: tests running side by side would reuse each other's names once one
// is removed, so each test process gets a temporary folder of its own.
class OwnTempFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<ScratchDir>("hexdoc-tmp");
    ::chmod(dir_->path().c_str(), 01777);  // unprivileged children make files here too
    ::setenv("TMPDIR", dir_->path().c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<ScratchDir> dir_;
};
const auto* const g_tempFolder = ::testing::AddGlobalTestEnvironment(new OwnTempFolder);

}  // namespace

class HexDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    doc.OnChange = [this](TDocumentChange c) { changes.push_back(c); };
  }
  void fill(int64_t n, int seed = 0) {
    auto b = pattern(n, seed);
    doc.CloseStream();
    doc.InsertBlock(b.data(), n, 0);
    doc.ClearUndo();
    doc.SetModified(false);
    changes.clear();
  }
  std::string path(const char* name) { return (dir / name).string(); }

  ScratchDir dir{"hexdoc"};
  THexDocument doc;
  std::vector<TDocumentChange> changes;
};

// --- bytes ---

TEST_F(HexDocumentTest, InsertRemoveAndMoveKeepEveryByte) {
  auto a = pattern(3000, 1);
  doc.InsertBlock(a.data(), 3000, 0);
  EXPECT_EQ(changes, std::vector<TDocumentChange>{dcSize});
  auto b = pattern(500, 9);
  doc.InsertBlock(b.data(), 500, 1000);  // in the middle
  auto expect = a;
  expect.insert(expect.begin() + 1000, b.begin(), b.end());
  EXPECT_EQ(contents(doc), expect);
  doc.RemoveBlock(10, 2010);
  expect.erase(expect.begin() + 10, expect.begin() + 2010);
  EXPECT_EQ(contents(doc), expect);
  doc.RemoveBlock(0, doc.DataSize());
  EXPECT_EQ(doc.DataSize(), 0);
  // A move larger than the move buffer, both ways, overlapping.
  auto big = pattern(3 << 20, 4);
  doc.InsertBlock(big.data(), int64_t(big.size()), 0);
  doc.MoveBytes(0, 100, int64_t(big.size()) - 100);
  EXPECT_EQ(doc.ReadByte(100), big[0]);
  EXPECT_EQ(doc.ReadByte(int64_t(big.size()) - 1), big[big.size() - 101]);
  doc.MoveBytes(100, 0, int64_t(big.size()) - 100);
  EXPECT_EQ(contents(doc).size(), big.size());
  EXPECT_EQ(doc.ReadByte(12345), big[12345]);
}

TEST_F(HexDocumentTest, ReadWindowHoldsWhatWasReadAndFollowsWrites) {
  fill(100'000);
  doc.LoadView(65520, 16);  // window from 32752
  EXPECT_EQ(doc.ViewOrigin(), 65520 - 32768);
  EXPECT_EQ(doc.ViewCount(), 65536);
  doc.WriteByte(65530, 0xEE);
  doc.PatchView(65530, 0xEE);
  EXPECT_EQ(doc.ViewBuffer()[65530 - doc.ViewOrigin()], 0xEE);
  // Near the end the window holds fewer bytes; a row inside them needs no
  // reload, one past them does.
  doc.LoadView(99'984, 16);
  int64_t origin = doc.ViewOrigin();
  EXPECT_EQ(doc.ViewCount(), 100'000 - origin);
  doc.LoadView(origin + 16, 16);
  EXPECT_EQ(doc.ViewOrigin(), origin);
  doc.InvalidateView();
  EXPECT_EQ(doc.ViewOrigin(), -1);
}

// --- journal ---

TEST_F(HexDocumentTest, JournalRecordsEachKindInItsLayout) {
  auto b = pattern(64);
  TEditorSnapshot s;
  s.Caret = 7;
  s.LowDigit = true;
  s.SelFirst = 5;
  s.SelLast = 9;
  s.SelAnchor = 9;
  EXPECT_TRUE(doc.RecordEdit(ekInsertBuffer, 0, 64, 0, s));  // accepted while empty
  doc.InsertBlock(b.data(), 64, 0);
  doc.Changed().SetBits(3, true);
  EXPECT_TRUE(doc.RecordEdit(ekByteChanged, 3, 1, 0, at(3)));
  EXPECT_TRUE(doc.RecordEdit(ekBytesRemoved, 10, 4, 0, at(10)));
  EXPECT_TRUE(doc.RecordEdit(ekReplaceSelection, 20, 2, 3, at(20)));
  EXPECT_TRUE(doc.RecordEdit(ekAppendBuffer, 64, 8, 0, at(0)));
  EXPECT_EQ(doc.UndoCount(), 5);
  EXPECT_EQ(doc.UndoDescription(), "Append buffer");
  auto j = doc.JournalBytes();
  // Insertion: 38 bytes, the snapshot as given.
  EXPECT_EQ(j[0], 2);
  EXPECT_EQ(j[2], 0);
  EXPECT_EQ(le32(j, 3), 7u);
  EXPECT_EQ(j[7], 1);
  EXPECT_EQ(j[8], 0);
  EXPECT_EQ(le32(j, 9), 5u);
  EXPECT_EQ(le32(j, 13), 9u);
  EXPECT_EQ(le32(j, 17), 9u);
  EXPECT_EQ(le32(j, 25), 64u);
  EXPECT_EQ(le32(j, 34), 38u);
  // Byte changed: the old value and the mark it had.
  size_t e = 38;
  EXPECT_EQ(j[e], 0);
  EXPECT_EQ(j[e + 1], 1);
  EXPECT_EQ(j[e + 2], 1);
  EXPECT_EQ(le32(j, e + 9), 0xFFFFFFFFu);
  EXPECT_EQ(j[e + 33], b[3]);
  // Removed: the four bytes in order.
  e += 38;
  EXPECT_EQ(j[e], 1);
  EXPECT_EQ(le32(j, e + 25), 4u);
  EXPECT_TRUE(std::equal(b.begin() + 10, b.begin() + 14, j.begin() + long(e) + 33));
  EXPECT_EQ(le32(j, e + 37), 41u);
  // Replace selection: Count2 bytes from Position.
  e += 41;
  EXPECT_EQ(j[e], 3);
  EXPECT_EQ(le32(j, e + 25), 2u);
  EXPECT_EQ(le32(j, e + 29), 3u);
  EXPECT_TRUE(std::equal(b.begin() + 20, b.begin() + 23, j.begin() + long(e) + 33));
  e += 40;
  EXPECT_EQ(j[e], 4);
  EXPECT_EQ(j[e + 33], 0);
  EXPECT_EQ(j.size(), e + 38);
}

TEST_F(HexDocumentTest, JournalGateRefusesEditsOfAnEmptyDocumentAndTells) {
  for (int kind : {0, 1, 3}) EXPECT_FALSE(doc.RecordEdit(kind, 0, 1, 0, at(0)));
  EXPECT_EQ(doc.UndoCount(), 0);
  EXPECT_FALSE(doc.CanUndo());
  EXPECT_FALSE(doc.Modified());
  EXPECT_EQ(changes.size(), 3u);
  for (auto c : changes) EXPECT_EQ(c, dcEditRecorded);
  changes.clear();
  doc.ClearUndo();  // also on an empty journal
  EXPECT_EQ(changes, std::vector<TDocumentChange>{dcJournalCleared});
  EXPECT_EQ(doc.UndoDescription(), "No Undo");
}

TEST_F(HexDocumentTest, JournalKeepsTheLatestHundred) {
  fill(200);
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(doc.RecordEdit(0, i, 1, 0, at(i)));
  EXPECT_EQ(doc.UndoCount(), 100);
  auto j = doc.JournalBytes();
  ASSERT_EQ(j.size(), size_t(100 * 38));
  EXPECT_EQ(le32(j, 21), 1u);  // starts with what was the second entry
  EXPECT_EQ(le32(j, j.size() - 38 + 21), 100u);
  // Removals beyond the bound give their journal space back.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(doc.RecordEdit(1, 0, 100, 0, at(0)));
  EXPECT_EQ(doc.UndoCount(), 100);
  EXPECT_EQ(doc.Entries().front().Count, 100);
}

TEST_F(HexDocumentTest, RemovedBytesLiveInTheJournalsFileNotInMemory) {
  auto removed = pattern(1000, 11);
  fill(3000);
  doc.WriteBlock(removed.data(), 500, 1000);
  ASSERT_TRUE(doc.RecordEdit(ekBytesRemoved, 500, 1000, 0, at(500)));
  ASSERT_GE(doc.JournalFile(), 0);
  const TJournalEntry& e = doc.Entries().back();
  EXPECT_EQ(e.DataLength, 1000);
  doc.RemoveBlock(500, 1500);
  auto j = doc.JournalBytes();
  ASSERT_EQ(j.size(), 1037u);
  EXPECT_TRUE(std::equal(removed.begin(), removed.end(), j.begin() + 33));
  EXPECT_EQ(le32(j, 1033), 1037u);
}

// When the journal cannot keep the bytes an edit would destroy, the edit is
// refused with an error and the journal and document stay as they were.
TEST_F(HexDocumentTest, JournalStaysConsistentWhenKeepingBytesFails) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  fill(100);
  ASSERT_TRUE(doc.RecordEdit(0, 5, 1, 0, at(5)));
  auto before = doc.JournalBytes();
  ::setenv("TMPDIR", path("no/such/folder").c_str(), 1);
  EXPECT_THROW(doc.RecordEdit(ekBytesRemoved, 0, 50, 0, at(0)), Exception);
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_EQ(doc.UndoCount(), 1);
  EXPECT_EQ(doc.JournalBytes(), before);
  EXPECT_EQ(doc.UndoDescription(), "Byte changed");
  EXPECT_EQ(contents(doc), pattern(100));
  // DropLastEntry takes back an entry whose edit could not be made.
  doc.SetModified(false);
  ASSERT_TRUE(doc.RecordEdit(ekBytesRemoved, 0, 50, 0, at(0)));
  doc.DropLastEntry();
  EXPECT_EQ(doc.UndoCount(), 1);
  EXPECT_EQ(doc.JournalBytes(), before);
  EXPECT_FALSE(doc.Modified());
}

// --- documents beyond 4 GB ---

class HexDocumentLargeTest : public HexDocumentTest {
 protected:
  static constexpr int64_t kSize = int64_t(5) << 30;
  void SetUp() override {
    HexDocumentTest::SetUp();
    uint8_t tail[16] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    if (!makeSparse(dir / "big.bin", kSize, tail))
      GTEST_SKIP() << "the temporary folder's file system keeps no holes (no sparse files)";
    ASSERT_TRUE(doc.CheckFileAccess(path("big.bin")));
    ASSERT_TRUE(doc.LoadCopy(path("big.bin")));
    ASSERT_EQ(doc.DataSize(), kSize);
  }
};

TEST_F(HexDocumentLargeTest, JournalFieldsDoNotWrapPastFourGigabytes) {
  const int64_t pos = 5'368'709'119;  // the last byte
  TEditorSnapshot s = at(pos);
  s.SelFirst = pos - 10;
  s.SelLast = pos;
  s.SelAnchor = pos - 10;
  ASSERT_TRUE(doc.RecordEdit(ekByteChanged, pos, 1, 0, s));
  auto j = doc.JournalBytes();
  ASSERT_EQ(j.size(), 70u);  // the wide form: 61 + 1 + 8
  EXPECT_EQ(j[0], 0x80);
  EXPECT_EQ(le(j, 3, 8), uint64_t(pos));
  EXPECT_EQ(le(j, 13, 8), uint64_t(pos - 10));
  EXPECT_EQ(le(j, 21, 8), uint64_t(pos));
  EXPECT_EQ(le(j, 37, 8), uint64_t(pos));
  EXPECT_EQ(le(j, 45, 8), 1u);
  EXPECT_EQ(j[61], 12);  // the old value
  EXPECT_EQ(le(j, 62, 8), 70u);
  EXPECT_EQ(doc.Entries().back().Position, pos);
}

// Select all and delete: the 5 GB of removed bytes go to the journal's file
// (holes stay holes), not into memory.
TEST_F(HexDocumentLargeTest, DeletingEverythingKeepsMemoryBounded) {
  long before = maxRssKb();
  ASSERT_TRUE(doc.RecordEdit(ekBytesRemoved, 0, kSize, 0, at(0)));
  doc.RemoveBlock(0, kSize);
  EXPECT_EQ(doc.DataSize(), 0);
  EXPECT_EQ(doc.UndoCount(), 1);
  const TJournalEntry& e = doc.Entries().back();
  EXPECT_EQ(e.Count, kSize);
  EXPECT_EQ(e.DataLength, kSize);
  uint8_t tail[4] = {};
  ASSERT_TRUE(ReadFileAt(doc.JournalFile(), tail, 4, e.DataOffset + kSize - 16));
  EXPECT_EQ(tail[0], 0xDE);
  EXPECT_EQ(tail[3], 0xEF);
  EXPECT_LT(maxRssKb() - before, 64 * 1024) << "the deletion grew the process by more than 64 MB";
  struct stat st {};
  ASSERT_EQ(::fstat(doc.JournalFile(), &st), 0);
  EXPECT_LT(int64_t(st.st_blocks) * 512, int64_t(64) << 20);
}

// Undoing that deletion puts the 5 GB back (from the journal's file, holes
// kept), and redoing it removes them again, all in bounded memory.
TEST_F(HexDocumentLargeTest, UndoAndRedoOfAHugeDeletion) {
  long before = maxRssKb();
  ASSERT_TRUE(doc.RecordEdit(ekBytesRemoved, 0, kSize, 0, at(kSize - 1)));
  doc.RemoveBlock(0, kSize);
  TEditorSnapshot r;
  ASSERT_TRUE(doc.Undo(at(0), r));
  EXPECT_EQ(r.Caret, kSize - 1);
  ASSERT_EQ(doc.DataSize(), kSize);
  EXPECT_EQ(doc.ReadByte(kSize - 16), 0xDE);
  EXPECT_EQ(doc.ReadByte(kSize - 1), 12);
  EXPECT_EQ(doc.ReadByte(kSize / 2), 0);
  ASSERT_TRUE(doc.Redo(r));
  EXPECT_EQ(doc.DataSize(), 0);
  EXPECT_EQ(doc.UndoCount(), 1);
  EXPECT_LT(maxRssKb() - before, 64 * 1024);
}

// --- files ---

TEST_F(HexDocumentTest, LoadChecksAccessAndCopiesTheFile) {
  EXPECT_FALSE(doc.CheckFileAccess(path("missing.bin")));
  EXPECT_TRUE(doc.FileReadOnly());
  EXPECT_FALSE(doc.CheckFileAccess(dir.path().string()));  // a folder is no document
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(doc.CheckFileAccess(path("fifo")));  // and does not hang
  EXPECT_FALSE(doc.LoadCopy(path("fifo")));
  auto data = pattern(300, 5);
  writeFile(dir / "doc.bin", data);
  ASSERT_TRUE(doc.CheckFileAccess(path("doc.bin")));
  EXPECT_FALSE(doc.FileReadOnly());
  ASSERT_TRUE(doc.LoadCopy(path("doc.bin")));
  EXPECT_EQ(contents(doc), data);
  EXPECT_EQ(doc.FileName(), path("doc.bin"));
  // The source is not the working file: edits stay in the document.
  doc.WriteByte(0, 0xAA);
  EXPECT_EQ(readFile(dir / "doc.bin"), data);
  // A read-only file loads, marked so, when the user may not write it.
  writeFile(dir / "ro.bin", data);
  ::chmod(path("ro.bin").c_str(), 0444);
  std::string ro = path("ro.bin");
  EXPECT_TRUE(asUnprivileged([&] {
    THexDocument d;
    return d.CheckFileAccess(ro) && d.FileReadOnly() && d.LoadCopy(ro) && d.DataSize() == 300;
  }));
}

TEST_F(HexDocumentTest, SaveMakesABackupOnlyOfTheModifiedSameName) {
  auto data = pattern(64, 1);
  writeFile(dir / "doc.bin", data);
  ASSERT_TRUE(doc.CheckFileAccess(path("doc.bin")));
  ASSERT_TRUE(doc.LoadCopy(path("doc.bin")));
  doc.WriteByte(0, 0);
  doc.SetModified(true);
  ASSERT_TRUE(doc.SaveToFile(path("doc.bin"), true, ".bak"));
  EXPECT_EQ(readFile(dir / "doc.bak"), data);
  EXPECT_EQ(readFile(dir / "doc.bin")[0], 0);
  EXPECT_FALSE(doc.Modified());
  fs::remove(dir / "doc.bak");
  ASSERT_TRUE(doc.SaveToFile(path("doc.bin"), true, ".bak"));  // unmodified: none
  EXPECT_FALSE(fs::exists(dir / "doc.bak"));
  doc.SetModified(true);
  ASSERT_TRUE(doc.SaveToFile(path("DOC.bin"), true, ".bak"));  // another name: none
  EXPECT_FALSE(fs::exists(dir / "doc.bak") || fs::exists(dir / "DOC.bak"));
  EXPECT_EQ(doc.FileName(), path("DOC.bin"));
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 2);  // no stray temporary files
  // A new document (read-only only in name) may be saved over a file of the
  // same name as its title.
  doc.CloseStream();
  doc.InsertBlock(data.data(), 10, 0);
  doc.SetFileName(path("doc.bin"));
  doc.SetFileReadOnly(true);
  EXPECT_TRUE(doc.SaveToFile(path("doc.bin"), false, ".bak"));
}

TEST_F(HexDocumentTest, SaveKeepsModeAndOwnerAndGivesNewFilesTheUmasksMode) {
  fill(32);
  writeFile(dir / "old.bin", pattern(8));
  ::chmod(path("old.bin").c_str(), 0640);
  uid_t owner = ::geteuid();
  gid_t group = ::getegid();
  if (::geteuid() == 0) {
    // As root, give the file to another user: the save must keep that.
    struct passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    owner = pw->pw_uid;
    group = pw->pw_gid;
    ASSERT_EQ(::chown(path("old.bin").c_str(), owner, group), 0);
  }
  ASSERT_TRUE(doc.SaveToFile(path("old.bin"), false, ".bak"));
  struct stat st {};
  ASSERT_EQ(::stat(path("old.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(readFile(dir / "old.bin"), pattern(32));
  mode_t old = ::umask(027);
  bool saved = doc.SaveToFile(path("new.bin"), false, ".bak");
  ::umask(old);
  ASSERT_TRUE(saved);
  ASSERT_EQ(::stat(path("new.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // 0666 less the umask, not owner-only
}

TEST_F(HexDocumentTest, SaveFollowsLinksAndKeepsHardLinkedFilesOne) {
  fill(16, 3);
  writeFile(dir / "real.bin", pattern(4));
  fs::create_symlink(dir / "real.bin", dir / "link.bin");
  ASSERT_TRUE(doc.SaveToFile(path("link.bin"), false, ".bak"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
  EXPECT_EQ(readFile(dir / "real.bin"), pattern(16, 3));
  fs::create_hard_link(dir / "real.bin", dir / "hard.bin");
  fill(20, 4);
  ASSERT_TRUE(doc.SaveToFile(path("hard.bin"), false, ".bak"));
  EXPECT_EQ(fs::hard_link_count(dir / "hard.bin"), 2u);
  EXPECT_EQ(readFile(dir / "real.bin"), pattern(20, 4));
}

// A file the user may write in a folder where no file can be made beside it
// is rewritten in place (the same file).
TEST_F(HexDocumentTest, SaveIntoAFolderTheUserMayNotWrite) {
  fs::create_directory(dir / "closed");
  writeFile(dir / "closed" / "open.bin", pattern(8));
  ::chmod(path("closed/open.bin").c_str(), 0666);
  ::chmod(path("closed").c_str(), 0555);
  ::chmod(dir.path().c_str(), 0755);
  struct stat before {};
  ASSERT_EQ(::stat(path("closed/open.bin").c_str(), &before), 0);
  std::string target = path("closed/open.bin");
  EXPECT_TRUE(asUnprivileged([&] {
    THexDocument d;
    auto b = pattern(20, 6);
    d.InsertBlock(b.data(), 20, 0);
    return d.SaveToFile(target, false, ".bak");
  }));
  EXPECT_EQ(readFile(dir / "closed" / "open.bin"), pattern(20, 6));
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0666u);
  ::chmod(path("closed").c_str(), 0755);
}

// Files the user may not write are refused (the windows then say "ERROR SAVE
// FILE"), and a file the load found read-only is not replaced.
TEST_F(HexDocumentTest, SaveRefusesFilesTheUserMayNotWrite) {
  ::chmod(dir.path().c_str(), 0777);
  auto data = pattern(40, 2);
  writeFile(dir / "theirs.bin", data);
  ::chmod(path("theirs.bin").c_str(), 0644);  // root's (or ours, read-only below)
  if (::geteuid() != 0) ::chmod(path("theirs.bin").c_str(), 0444);
  writeFile(dir / "ro.bin", data);
  ::chmod(path("ro.bin").c_str(), 0444);
  std::string theirs = path("theirs.bin"), ro = path("ro.bin"), fresh = path("fresh.bin");
  EXPECT_TRUE(asUnprivileged([&] {
    THexDocument d;
    auto b = pattern(10);
    d.InsertBlock(b.data(), 10, 0);
    d.SetModified(true);
    bool refused = !d.SaveToFile(theirs, true, ".bak");
    // Loaded read-only, edited, saved back under its own name.
    bool loaded = d.CheckFileAccess(ro) && d.FileReadOnly() && d.LoadCopy(ro);
    d.WriteByte(0, 0x55);
    d.SetModified(true);
    bool keptRo = !d.SaveToFile(ro, true, ".bak");
    // Saving elsewhere still works.
    bool elsewhere = d.SaveToFile(fresh, true, ".bak");
    if (!(refused && loaded && keptRo && elsewhere))
      std::fprintf(stderr, "refused %d loaded %d keptRo %d elsewhere %d\n", refused, loaded, keptRo,
                   elsewhere);
    return refused && loaded && keptRo && elsewhere;
  }));
  EXPECT_EQ(readFile(dir / "theirs.bin"), data);
  EXPECT_EQ(readFile(dir / "ro.bin"), data);
  EXPECT_FALSE(fs::exists(dir / "theirs.bak") || fs::exists(dir / "ro.bak"));
  EXPECT_EQ(readFile(dir / "fresh.bin")[0], 0x55);
}

// A buffer file without any write permission (0444) is protected as an
// image is: not replaced, by root either, and loaded as read-only. Root's
// own refusal is what is checked here; the file system would let root write.
TEST_F(HexDocumentTest, AFileWithoutWritePermissionIsNotReplacedEvenByRoot) {
  const auto data = pattern(40, 7);
  const std::string ro = path("ro.bin");
  writeFile(dir / "ro.bin", data);
  ::chmod(ro.c_str(), 0444);
  struct stat before {};
  ASSERT_EQ(::stat(ro.c_str(), &before), 0);
  fill(10, 8);
  doc.SetModified(true);
  EXPECT_FALSE(doc.SaveToFile(ro, false, ".bak"));
  EXPECT_FALSE(doc.SaveToFile(ro, true, ".bak"));
  THexDocument loaded;
  ASSERT_TRUE(loaded.CheckFileAccess(ro));
  EXPECT_TRUE(loaded.FileReadOnly());
  ASSERT_TRUE(loaded.LoadCopy(ro));
  loaded.WriteByte(0, 0x99);
  loaded.SetModified(true);
  EXPECT_FALSE(loaded.SaveToFile(ro, true, ".bak"));
  EXPECT_FALSE(SaveFileCopy(loaded.WorkFileName(), ro));
  EXPECT_EQ(readFile(dir / "ro.bin"), data);
  struct stat after {};
  ASSERT_EQ(::stat(ro.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0444u);
  EXPECT_FALSE(fs::exists(dir / "ro.bak"));
  // Any write permission bit makes it an ordinary file again.
  ::chmod(ro.c_str(), 0644);
  EXPECT_TRUE(doc.SaveToFile(ro, false, ".bak"));
  EXPECT_EQ(readFile(dir / "ro.bin"), pattern(10, 8));
}

TEST_F(HexDocumentTest, WorkingFileIsPrivateRemovedAndNeverALink) {
  std::string work;
  {
    THexDocument d;
    work = d.WorkFileName();
    ASSERT_TRUE(work.size() > 5 && work.substr(work.size() - 5) == ".QWTK");
    struct stat st {};
    ASSERT_EQ(::lstat(work.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    THexDocument other;
    EXPECT_NE(other.WorkFileName(), work);
    auto b = pattern(10);
    d.InsertBlock(b.data(), 10, 0);
  }
  EXPECT_FALSE(fs::exists(work));
  // A link planted at the name is refused; the file it points at is untouched.
  writeFile(dir / "victim.txt", {'s', 'a', 'f', 'e'});
  ASSERT_TRUE(fs::remove(doc.WorkFileName()));
  fs::create_symlink(dir / "victim.txt", doc.WorkFileName());
  uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_THROW(doc.InsertBlock(b, 4, 0), Exception);
  writeFile(dir / "src.bin", pattern(32));
  EXPECT_THROW(doc.LoadCopy(path("src.bin")), Exception);
  EXPECT_EQ(readFile(dir / "victim.txt"), (std::vector<uint8_t>{'s', 'a', 'f', 'e'}));
  fs::remove(doc.WorkFileName());
  doc.InsertBlock(b, 4, 0);  // gone altogether: created anew
  EXPECT_EQ(doc.ReadByte(3), 4);
  EXPECT_FALSE(fs::is_symlink(doc.WorkFileName()));
}

// Another program's file at the name of a working file that was removed
// (ext4 and others hand the freed inode to the next new file at once) is
// never taken for the document's own: not written, not removed, neither at
// the end nor by the signal handler.
TEST_F(HexDocumentTest, AnotherProgramsFileAtTheWorkingFilesNameIsLeftAlone) {
  const std::vector<uint8_t> theirs{'t', 'h', 'e', 'i', 'r', 's'};
  std::string work;
  {
    THexDocument d;
    work = d.WorkFileName();
    ASSERT_TRUE(fs::remove(work));
    writeFile(work, theirs);
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_THROW(d.InsertBlock(b, 4, 0), Exception);
    EXPECT_EQ(readFile(work), theirs);
  }
  EXPECT_EQ(readFile(work), theirs) << "the document removed another program's file";
  // The same in a process ended by a signal.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    THexDocument d;
    std::string name = d.WorkFileName();
    fs::remove(name);
    writeFile(name, theirs);
    name += "\n";
    if (::write(fds[1], name.data(), name.size()) != ssize_t(name.size())) ::_exit(5);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  std::string name;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') name += c;
  ::close(fds[0]);
  ASSERT_FALSE(name.empty());
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(readFile(name), theirs) << "the signal handler removed another program's file";
  fs::remove(name);
  fs::remove(work);
}

// A real process holding a document is ended by each signal: its working
// file is gone afterwards and the process ended by that signal.
TEST(HexDocumentSignalTest, WorkingFilesAreRemovedOnTerminatingSignals) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      THexDocument d;
      auto b = pattern(4096);
      d.InsertBlock(b.data(), 4096, 0);
      std::string name = d.WorkFileName() + "\n";
      if (::write(fds[1], name.data(), name.size()) != ssize_t(name.size())) ::_exit(5);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    std::string name;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') name += c;
    ::close(fds[0]);
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(fs::exists(name));
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig);
    EXPECT_FALSE(fs::exists(name)) << strsignal(sig);
    fs::remove(name);
  }
}

// --- undo and redo ---

namespace {

struct DocState {
  std::vector<uint8_t> bytes;
  std::vector<int64_t> marks;
  bool modified;
  bool operator==(const DocState&) const = default;
};

DocState stateOf(THexDocument& d) {
  DocState s{contents(d), {}, d.Modified()};
  for (int64_t i = d.Changed().NextSetBit(0); i >= 0; i = d.Changed().NextSetBit(i + 1))
    s.marks.push_back(i);
  return s;
}

}  // namespace

// Every kind of edit, undone, gives back the exact earlier document: bytes,
// changed marks, the modified flag, and the caret and selection of before;
// redone, the document after the edit.
TEST_F(HexDocumentTest, UndoAndRedoOfEveryKindRestoreTheExactDocument) {
  struct Case {
    const char* name;
    std::function<void(THexDocument&, const TEditorSnapshot&)> edit;
  };
  auto extra = pattern(70, 9);
  std::vector<Case> cases = {
      {"byte changed",
       [](THexDocument& d, const TEditorSnapshot& s) {
         ASSERT_TRUE(d.RecordEdit(ekByteChanged, 30, 1, 0, s));
         d.WriteByte(30, 0x99);
         d.Changed().SetBits(30, true);
       }},
      {"bytes removed",
       [](THexDocument& d, const TEditorSnapshot& s) {
         ASSERT_TRUE(d.RecordEdit(ekBytesRemoved, 20, 50, 0, s));
         d.Changed().SetSize(20);
         d.RemoveBlock(20, 70);
       }},
      {"insert buffer",
       [&](THexDocument& d, const TEditorSnapshot& s) {
         ASSERT_TRUE(d.RecordEdit(ekInsertBuffer, 25, 70, 0, s));
         d.InsertBlock(extra.data(), 70, 25);
         d.Changed().SetSize(25);
       }},
      {"replace selection",
       [&](THexDocument& d, const TEditorSnapshot& s) {
         ASSERT_TRUE(d.ReplaceBytes(10, extra.data(), 40, s));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill(200);
    for (int64_t m : {3, 15, 22, 30, 44, 120, 199}) doc.Changed().SetBits(m, true);
    doc.SetModified(false);
    DocState before = stateOf(doc);
    TEditorSnapshot snap;
    snap.Caret = 21;
    snap.LowDigit = true;
    snap.SelFirst = 5;
    snap.SelLast = 9;
    snap.SelAnchor = 5;
    c.edit(doc, snap);
    DocState after = stateOf(doc);
    ASSERT_NE(after, before);
    TEditorSnapshot now = at(77), restored;
    ASSERT_TRUE(doc.Undo(now, restored));
    EXPECT_EQ(stateOf(doc), before);
    EXPECT_EQ(restored, snap);
    EXPECT_EQ(doc.UndoCount(), 0);
    EXPECT_EQ(doc.UndoDescription(), "No Undo");
    EXPECT_TRUE(doc.CanRedo());
    ASSERT_TRUE(doc.Redo(restored));
    EXPECT_EQ(stateOf(doc), after);
    EXPECT_EQ(restored, now);
    EXPECT_EQ(doc.UndoCount(), 1);
    EXPECT_FALSE(doc.CanRedo());
    // And once more back.
    ASSERT_TRUE(doc.Undo(now, restored));
    EXPECT_EQ(stateOf(doc), before);
  }
}

TEST_F(HexDocumentTest, UndoWalksBackThroughMixedEditsAndANewEditClearsRedo) {
  fill(100);
  std::vector<DocState> states{stateOf(doc)};
  auto b = pattern(10, 5);
  ASSERT_TRUE(doc.RecordEdit(ekByteChanged, 3, 1, 0, at(3)));
  doc.WriteByte(3, 1);
  doc.Changed().SetBits(3, true);
  states.push_back(stateOf(doc));
  ASSERT_TRUE(doc.RecordEdit(ekInsertBuffer, 0, 10, 0, at(0)));
  doc.InsertBlock(b.data(), 10, 0);
  doc.Changed().SetSize(0);
  states.push_back(stateOf(doc));
  ASSERT_TRUE(doc.RecordEdit(ekBytesRemoved, 50, 60, 0, at(50)));
  doc.Changed().SetSize(50);
  doc.RemoveBlock(50, 110);
  states.push_back(stateOf(doc));
  TEditorSnapshot r;
  for (int i = 3; i > 0; --i) {
    ASSERT_TRUE(doc.Undo(at(0), r));
    EXPECT_EQ(stateOf(doc), states[size_t(i - 1)]) << i;
  }
  EXPECT_FALSE(doc.Undo(at(0), r));
  EXPECT_EQ(doc.RedoCount(), 3);
  EXPECT_EQ(doc.RedoDescription(), "Byte changed");
  ASSERT_TRUE(doc.Redo(r));
  EXPECT_EQ(stateOf(doc), states[1]);
  // A new edit: nothing left to redo.
  ASSERT_TRUE(doc.RecordEdit(ekByteChanged, 4, 1, 0, at(4)));
  EXPECT_FALSE(doc.CanRedo());
  EXPECT_EQ(doc.RedoDescription(), "No Redo");
  EXPECT_FALSE(doc.Redo(r));
}

TEST_F(HexDocumentTest, UndoDepthIsTheJournalsBound) {
  fill(300);
  auto original = contents(doc);
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(doc.RecordEdit(ekByteChanged, i, 1, 0, at(i)));
    doc.WriteByte(i, 0xFF);
  }
  TEditorSnapshot r;
  int undone = 0;
  while (doc.Undo(at(0), r)) ++undone;
  EXPECT_EQ(undone, 100);
  auto now = contents(doc);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(now[size_t(i)], 0xFF);  // beyond the bound
  for (int i = 20; i < 300; ++i) EXPECT_EQ(now[size_t(i)], original[size_t(i)]);
}

// --- search ---

TEST_F(HexDocumentTest, FindsForwardBackwardWithWildcardsAndAcrossBlocks) {
  const int64_t n = (int64_t(9) << 20) + 5;  // more than two search blocks
  std::vector<uint8_t> b(static_cast<size_t>(n), 0x11);
  auto put = [&](int64_t at, std::vector<uint8_t> v) {
    std::copy(v.begin(), v.end(), b.begin() + at);
  };
  const int64_t block = int64_t(4) << 20;
  put(100, {0x55, 0xAA, 0x01});
  put(block - 1, {0x55, 0xAA, 0x02});  // across the first block boundary
  put(2 * block - 2, {0x55, 0xAA, 0x03});
  put(n - 3, {0x55, 0xAA, 0x04});  // at the very end
  doc.InsertBlock(b.data(), n, 0);
  THexPattern p{0x55, 0xAA};
  EXPECT_EQ(doc.Find(p, 0, true), 100);
  EXPECT_EQ(doc.Find(p, 101, true), block - 1);
  EXPECT_EQ(doc.Find(p, block, true), 2 * block - 2);
  EXPECT_EQ(doc.Find(p, 2 * block, true), n - 3);
  EXPECT_EQ(doc.Find(p, n - 2, true), -1);
  EXPECT_EQ(doc.Find(p, n - 1, false), n - 3);
  EXPECT_EQ(doc.Find(p, n - 4, false), 2 * block - 2);
  EXPECT_EQ(doc.Find(p, 2 * block - 3, false), block - 1);
  EXPECT_EQ(doc.Find(p, block - 2, false), 100);
  EXPECT_EQ(doc.Find(p, 99, false), -1);
  EXPECT_EQ(doc.Find({0x55, -1, 0x03}, 0, true), 2 * block - 2);
  EXPECT_EQ(doc.Find({-1, 0xAA, 0x04}, n - 1, false), n - 3);
  EXPECT_EQ(doc.Find({0x55, 0xAB}, 0, true), -1);
  // A cancelled search stops after the first block.
  int calls = 0;
  EXPECT_EQ(doc.Find({0x77}, 0, true,
                     [&](int64_t done, int64_t total) {
                       ++calls;
                       EXPECT_LE(done, total);
                       return false;
                     }),
            -1);
  EXPECT_EQ(calls, 1);
}

// A pattern at the end of a 5 GB document is found reading the working file
// in blocks, in bounded memory.
TEST_F(HexDocumentLargeTest, FindsAPatternAtTheEndInBoundedMemory) {
  long before = maxRssKb();
  EXPECT_EQ(doc.Find({0xDE, 0xAD, 0xBE, 0xEF}, 0, true), kSize - 16);
  // The same behind a run of zero bytes read block by block (no hole to skip
  // for a pattern that can match zeros).
  EXPECT_EQ(doc.Find({-1, 0xDE, 0xAD}, kSize - (int64_t(64) << 20), true), kSize - 17);
  EXPECT_EQ(doc.Find({0xDE, -1, 0xBE}, kSize - 1, false), kSize - 16);
  EXPECT_LT(maxRssKb() - before, 64 * 1024) << "the search grew the process by more than 64 MB";
}

// Holes read as zeros, so a pattern with a fixed byte other than zero cannot
// match inside one: both directions step over the gigabytes of hole between
// small islands of data instead of reading them (1280 blocks of 4 MB), and
// still find matches that reach from data into a hole or out of one.
TEST_F(HexDocumentTest, FindSkipsHolesBackwardAsForward) {
  const int64_t size = int64_t(5) << 30, gb = int64_t(1) << 30;
  const fs::path name = dir / "islands.bin";
  {
    int fd = ::open(name.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    auto put = [&](int64_t at, std::vector<uint8_t> v) {
      return ::pwrite(fd, v.data(), v.size(), off_t(at)) == ssize_t(v.size());
    };
    bool ok = ::ftruncate(fd, off_t(size)) == 0 && put(100, {0x55, 0xAA, 0x01}) &&
              put(gb - 1, {0x41}) && put(3 * gb, {0x42}) && put(size - 16, {0x55, 0xAA, 0x04});
    struct stat st {};
    ok = ok && ::fstat(fd, &st) == 0 && int64_t(st.st_blocks) * 512 < (int64_t(64) << 20);
    ::close(fd);
    if (!ok) GTEST_SKIP() << "the temporary folder's file system keeps no holes (no sparse files)";
  }
  ASSERT_TRUE(doc.CheckFileAccess(name.string()));
  ASSERT_TRUE(doc.LoadCopy(name.string()));
  ASSERT_EQ(doc.DataSize(), size);
  struct Case {
    THexPattern pattern;
    int64_t from;
    bool forward;
    int64_t hit;
  };
  for (const Case& c :
       std::vector<Case>{{{0x55, 0xAA}, size - 17, false, 100},
                         {{0x55, 0xAA}, 101, true, size - 16},
                         {{0x55, 0xAA}, size - 1, false, size - 16},
                         {{0x41, 0x00, 0x00}, size - 1, false, gb - 1},  // from data into a hole
                         {{0x41, 0x00, 0x00}, 0, true, gb - 1},
                         {{0x00, -1, 0x42}, size - 1, false, 3 * gb - 2},  // from a hole into data
                         {{0x00, -1, 0x42}, 0, true, 3 * gb - 2},
                         {{0x42, 0x41}, size - 1, false, -1},
                         {{0x42, 0x41}, 0, true, -1}}) {
    SCOPED_TRACE(::testing::Message() << "from " << c.from << (c.forward ? " forward" : " backward")
                                      << ", pattern of " << c.pattern.size());
    int blocks = 0;
    int64_t lastDone = 0;
    EXPECT_EQ(doc.Find(c.pattern, c.from, c.forward,
                       [&](int64_t done, int64_t total) {
                         ++blocks;
                         EXPECT_GE(done, lastDone);
                         EXPECT_LE(done, total);
                         lastDone = done;
                         return true;
                       }),
              c.hit);
    // Each island takes a block, or two where it straddles a boundary.
    EXPECT_LE(blocks, 8);
  }
}

// --- replace, replace all and long edits that are cancelled ---

namespace {

// A document text with the matches of "ab" that replace all must find: left
// to right, without overlaps ("aba" holds one, "abab" two).
std::vector<uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }
THexPattern patternOf(const std::string& s) {
  THexPattern p;
  for (unsigned char c : s) p.push_back(c);
  return p;
}

}  // namespace

TEST_F(HexDocumentTest, ReplaceAllOfEveryLengthIsOneEditThatUndoesAndRedoes) {
  struct Case {
    const char* doc;
    const char* find;
    const char* with;
    const char* result;
    int64_t count;
  };
  const Case cases[] = {
      {"xxabyyabab-aaa", "ab", "CD", "xxCDyyCDCD-aaa", 3},              // same length, in place
      {"xxabyyabab-aaa", "ab", "12345", "xx12345yy1234512345-aaa", 3},  // grows
      {"xxabyyabab-aaa", "ab", "", "xxyy-aaa", 3},                      // removes the matches
      {"aaaa", "aa", "b", "bb", 2},                                     // no overlaps
      {"abab", "ab", "Z", "ZZ", 2},                                     // the span is the document
      {"no match here", "ab", "CD", "no match here", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc + std::string(" / ") + c.find + " -> " + c.with);
    auto before = bytesOf(c.doc);
    doc.CloseStream();
    doc.ClearUndo();
    doc.InsertBlock(before.data(), int64_t(before.size()), 0);
    doc.ClearUndo();
    doc.SetModified(false);
    EXPECT_EQ(doc.ReplaceAll(patternOf(c.find), bytesOf(c.with), at(0)), c.count);
    EXPECT_EQ(contents(doc), bytesOf(c.result));
    EXPECT_EQ(doc.UndoCount(), c.count > 0 ? 1 : 0);
    if (c.count == 0) continue;
    EXPECT_TRUE(doc.Modified());
    EXPECT_EQ(doc.UndoDescription(), "Replace selection");
    TEditorSnapshot restore;
    ASSERT_TRUE(doc.Undo(at(0), restore));
    EXPECT_EQ(contents(doc), before);
    EXPECT_FALSE(doc.Modified());
    ASSERT_TRUE(doc.Redo(restore));
    EXPECT_EQ(contents(doc), bytesOf(c.result));
  }
}

TEST_F(HexDocumentTest, CaseInsensitivePatternsAndReplaceOfOneMatch) {
  auto text = bytesOf("Boot: MSDOS5.0 msdos");
  doc.InsertBlock(text.data(), int64_t(text.size()), 0);
  doc.ClearUndo();
  THexPattern either;
  for (char c : std::string("msdos")) either.push_back(PatternEither(uint8_t(c), uint8_t(c - 32)));
  EXPECT_EQ(doc.Find(either, 0, true), 6);
  EXPECT_EQ(doc.Find(either, 7, true), 15);
  EXPECT_EQ(doc.Find(patternOf("msdos"), 0, true), 15);
  // One match by another of another length, then undone.
  ASSERT_TRUE(doc.ReplaceRange(6, 5, bytesOf("FreeDOS"), at(6)));
  EXPECT_EQ(contents(doc), bytesOf("Boot: FreeDOS5.0 msdos"));
  for (int64_t i = 6; i < 13; ++i) EXPECT_TRUE(doc.IsChanged(i)) << i;
  TEditorSnapshot restore;
  ASSERT_TRUE(doc.Undo(at(6), restore));
  EXPECT_EQ(contents(doc), text);
  EXPECT_FALSE(doc.IsChanged(6));
}

TEST_F(HexDocumentTest, CancelledLongEditsLeaveTheDocumentAsItWas) {
  // Several megabytes, so that every edit reports progress at least once.
  const int64_t n = int64_t(6) << 20;
  auto b = pattern(n);
  for (int64_t i = 0; i < n; i += 4099) {
    b[size_t(i)] = 0x55;
    b[size_t(i + 1)] = 0xAA;
  }
  doc.InsertBlock(b.data(), n, 0);
  doc.ClearUndo();
  doc.Changed().SetBits(5, true);
  doc.Changed().SetBits(n - 2, true);
  int calls = 0;
  doc.EditProgress = [&](int64_t, int64_t) { return ++calls < 2; };
  auto expectUnchanged = [&] {
    EXPECT_EQ(doc.DataSize(), n);
    EXPECT_TRUE(contents(doc) == b);
    EXPECT_EQ(doc.UndoCount(), 0);
    EXPECT_TRUE(doc.IsChanged(5));
    EXPECT_TRUE(doc.IsChanged(n - 2));
  };
  const THexPattern p{0x55, 0xAA};
  for (const std::vector<uint8_t>& with :
       {std::vector<uint8_t>{1, 2}, std::vector<uint8_t>{1, 2, 3}, std::vector<uint8_t>{}}) {
    SCOPED_TRACE(with.size());
    calls = 0;
    EXPECT_THROW(doc.ReplaceAll(p, with, at(0)), TEditCancelled);
    EXPECT_GT(calls, 0);
    expectUnchanged();
  }
  // A removal near the start moves megabytes: cancelled, the move goes back.
  calls = 0;
  ASSERT_TRUE(doc.RecordEdit(ekBytesRemoved, 10, 3, 0, at(10)));
  EXPECT_THROW(doc.RemoveBlock(10, 13), TEditCancelled);
  doc.TakeBackRemoval();
  expectUnchanged();
  calls = 0;
  EXPECT_THROW(doc.ReplaceRange(100, 2, {9, 9, 9, 9}, at(100)), TEditCancelled);
  expectUnchanged();
  doc.EditProgress = nullptr;
}

TEST_F(HexDocumentTest, UndoStopsAtTheDocumentsStartAndTakesBothDigitsOfAByte) {
  auto b = pattern(64);
  ASSERT_TRUE(doc.RecordEdit(ekInsertBuffer, 0, 64, 0, at(0)));
  doc.InsertBlock(b.data(), 64, 0);
  EXPECT_TRUE(doc.CanUndo());
  EXPECT_FALSE(doc.CanUndoEdit());
  TEditorSnapshot restore;
  EXPECT_FALSE(doc.Undo(at(0), restore));
  EXPECT_EQ(doc.DataSize(), 64);
  // The high digit, then the low digit of the same byte: one step.
  TEditorSnapshot high = at(3), low = at(3);
  low.LowDigit = true;
  ASSERT_TRUE(doc.RecordEdit(ekByteChanged, 3, 1, 0, high));
  doc.WriteByte(3, uint8_t((b[3] & 0x0F) | 0xA0));
  ASSERT_TRUE(doc.RecordEdit(ekByteChanged, 3, 1, 0, low));
  doc.WriteByte(3, 0xAB);
  // The low digit of byte 4 alone: a step of its own.
  TEditorSnapshot low4 = at(4);
  low4.LowDigit = true;
  ASSERT_TRUE(doc.RecordEdit(ekByteChanged, 4, 1, 0, low4));
  doc.WriteByte(4, 0x11);
  EXPECT_EQ(doc.UndoCount(), 4);  // every typed digit keeps its entry
  ASSERT_TRUE(doc.Undo(at(5), restore));
  EXPECT_EQ(doc.ReadByte(4), b[4]);
  EXPECT_EQ(doc.ReadByte(3), 0xAB);
  ASSERT_TRUE(doc.Undo(at(4), restore));
  EXPECT_EQ(doc.ReadByte(3), b[3]);
  EXPECT_EQ(restore, high);
  EXPECT_FALSE(doc.Undo(at(3), restore));
  EXPECT_EQ(contents(doc), b);
  ASSERT_TRUE(doc.Redo(restore));
  EXPECT_EQ(doc.ReadByte(3), 0xAB);
  EXPECT_EQ(doc.ReadByte(4), b[4]);
}

TEST_F(HexDocumentTest, ReplaceAllKeepsOnlyItsPatchesAndTheEntryShowsTheOldSpan) {
  // Matches far apart (kept one by one) and close together (kept as a run).
  std::vector<uint8_t> b(200000, 0x11);
  const std::vector<int64_t> apart{1000, 90000, 150000};
  for (int64_t at : apart) b[size_t(at)] = 0x55, b[size_t(at + 1)] = 0xAA;
  for (int64_t at = 160000; at < 160040; at += 2) b[size_t(at)] = 0x55, b[size_t(at + 1)] = 0xAA;
  doc.InsertBlock(b.data(), int64_t(b.size()), 0);
  doc.ClearUndo();
  ASSERT_EQ(doc.ReplaceAll({0x55, 0xAA}, {0x66, 0xBB}, at(0)), 23);
  auto replaced = contents(doc);
  for (int64_t at : apart) EXPECT_EQ(replaced[size_t(at)], 0x66);
  EXPECT_EQ(replaced[160038], 0x66);
  EXPECT_TRUE(doc.IsChanged(90001));
  EXPECT_FALSE(doc.IsChanged(90002));
  // The serialised entry: kind 3 over the span from the first match to the
  // end of the last, its data the span's old bytes.
  auto j = doc.JournalBytes();
  ASSERT_EQ(j[0], ekReplaceSelection);
  EXPECT_EQ(le32(j, 21), 1000u);
  const uint32_t span = 160040 - 1000;
  EXPECT_EQ(le32(j, 25), span);
  EXPECT_EQ(le32(j, 29), span);
  ASSERT_EQ(j.size(), size_t(span) + 37);
  EXPECT_TRUE(std::equal(j.begin() + 33, j.begin() + 33 + span, b.begin() + 1000));
  TEditorSnapshot restore;
  ASSERT_TRUE(doc.Undo(at(0), restore));
  EXPECT_TRUE(contents(doc) == b);
  EXPECT_FALSE(doc.IsChanged(90001));
  ASSERT_TRUE(doc.Redo(restore));
  EXPECT_TRUE(contents(doc) == replaced);
  EXPECT_TRUE(doc.IsChanged(90001));
  EXPECT_FALSE(doc.IsChanged(90002));
}

TEST_F(HexDocumentTest, MovesAcrossHolesKeepEveryByteAndTheHoles) {
  // Data at a few places of a mostly empty file: the moves shift them by odd
  // amounts, across runs of holes, in both directions.
  const int64_t size = int64_t(24) << 20;
  uint8_t tail[16];
  for (int i = 0; i < 16; ++i) tail[i] = uint8_t(0xA0 + i);
  if (!makeSparse(dir / "holes.bin", size, tail)) GTEST_SKIP() << "no sparse files here";
  {
    int fd = ::open((dir / "holes.bin").c_str(), O_RDWR);
    auto p = pattern(70000, 3);
    ASSERT_EQ(::pwrite(fd, p.data(), p.size(), 5 << 20), ssize_t(p.size()));
    ASSERT_EQ(::pwrite(fd, p.data(), 300, 3), 300);
    ::close(fd);
  }
  ASSERT_TRUE(doc.CheckFileAccess(path("holes.bin")));
  ASSERT_TRUE(doc.LoadCopy(path("holes.bin")));
  auto expect = contents(doc);
  doc.RemoveBlock(1, 2);
  expect.erase(expect.begin() + 1);
  EXPECT_TRUE(contents(doc) == expect);
  auto ins = pattern(4097, 9);
  doc.InsertBlock(ins.data(), int64_t(ins.size()), 7);
  expect.insert(expect.begin() + 7, ins.begin(), ins.end());
  EXPECT_TRUE(contents(doc) == expect);
  // The holes stayed holes: far less than the document's size is on disk.
  struct stat st {};
  ASSERT_EQ(::stat(doc.WorkFileName().c_str(), &st), 0);
  EXPECT_LT(int64_t(st.st_blocks) * 512, int64_t(8) << 20);
}

TEST_F(HexDocumentTest, CancelledUndoAndRedoLeaveDocumentAndJournalAsTheyWere) {
  const int64_t n = int64_t(6) << 20;
  auto b = pattern(n);
  b[100] = 0x55;
  b[101] = 0xAA;
  doc.InsertBlock(b.data(), n, 0);
  doc.ClearUndo();
  // Three edits that move megabytes: a removal near the start, an insertion
  // there, and a replacement of another length.
  ASSERT_TRUE(doc.RecordEdit(ekBytesRemoved, 10, 3, 0, at(10)));
  doc.RemoveBlock(10, 13);
  auto ins = pattern(5, 1);
  ASSERT_TRUE(doc.RecordEdit(ekInsertBuffer, 20, 5, 0, at(20)));
  doc.InsertBlock(ins.data(), 5, 20);
  ASSERT_TRUE(doc.ReplaceRange(95, 2, {1, 2, 3, 4}, at(95)));
  const auto edited = contents(doc);
  int calls = 0;
  auto cancelSoon = [&](int64_t, int64_t) { return ++calls < 2; };
  TEditorSnapshot restore;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const auto before = contents(doc);
    const int entries = doc.UndoCount(), redos = doc.RedoCount();
    const std::string what = doc.UndoDescription();
    calls = 0;
    doc.EditProgress = cancelSoon;
    EXPECT_THROW(doc.Undo(at(0), restore), TEditCancelled);
    doc.EditProgress = nullptr;
    EXPECT_GT(calls, 1);
    EXPECT_TRUE(contents(doc) == before);
    EXPECT_EQ(doc.UndoCount(), entries);
    EXPECT_EQ(doc.RedoCount(), redos);
    EXPECT_EQ(doc.UndoDescription(), what);
    ASSERT_TRUE(doc.Undo(at(0), restore));  // not cancelled: goes through
  }
  EXPECT_TRUE(contents(doc) == b);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const auto before = contents(doc);
    const int entries = doc.UndoCount(), redos = doc.RedoCount();
    calls = 0;
    doc.EditProgress = cancelSoon;
    EXPECT_THROW(doc.Redo(restore), TEditCancelled);
    doc.EditProgress = nullptr;
    EXPECT_TRUE(contents(doc) == before);
    EXPECT_EQ(doc.UndoCount(), entries);
    EXPECT_EQ(doc.RedoCount(), redos);
    ASSERT_TRUE(doc.Redo(restore));
  }
  EXPECT_TRUE(contents(doc) == edited);
}
