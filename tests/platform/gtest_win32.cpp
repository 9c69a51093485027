// Windows services on POSIX: code pages, temporary path, file copy,
// attributes, existence and deletion, the private file helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/ScratchDir.h"
#include "platform/win32/CodePages.h"
#include "platform/win32/Files.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void spit(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

class Win32Files : public ::testing::Test {
 protected:
  // A test may leave the folder read-only; it must still go.
  void TearDown() override { fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add); }
  quorvik::testsupport::ScratchDir scratch{"quorvik-win32"};
  fs::path dir = scratch.path();
};

TEST(CodePages, CyrillicTablesAndRoundTrips) {
  EXPECT_EQ(AnsiToUnicode(0xC0), u'А');
  EXPECT_EQ(AnsiToUnicode(0xFF), u'я');
  EXPECT_EQ(AnsiToUnicode(0xA8), u'Ё');
  EXPECT_EQ(AnsiToUnicode(0x88), u'€');
  EXPECT_EQ(OemToUnicode(0x80), u'А');
  EXPECT_EQ(OemToUnicode(0xE0), u'р');
  EXPECT_EQ(OemToUnicode(0xF0), u'Ё');
  EXPECT_EQ(OemToUnicode(0xC4), u'─');
  // Every letter of one page has its place in the other, both ways.
  for (int b = 0; b < 256; ++b) {
    char16_t u = OemToUnicode(uint8_t(b));
    if (UnicodeToAnsi(u) >= 0) {
      EXPECT_EQ(AnsiByteToOem(OemByteToAnsi(uint8_t(b))), b) << b;
    }
  }
  for (int b = 0xC0; b <= 0xFF; ++b) EXPECT_EQ(OemByteToAnsi(AnsiByteToOem(uint8_t(b))), b);
  char s[] = "\x8F\xE0\xA8\xA2\xA5\xE2 \xC4\xB3";  // "Привет ─│" in CP866
  char out[sizeof s];
  ASSERT_TRUE(OemToCharA(s, out));
  EXPECT_EQ(std::string(out), "\xCF\xF0\xE8\xE2\xE5\xF2 -|");
  char back[sizeof s];
  ASSERT_TRUE(CharToOemA(out, back));
  EXPECT_EQ(std::string(back, 6), std::string(s, 6));
  // The same buffer may be source and destination.
  ASSERT_TRUE(OemToCharA(s, s));
  EXPECT_EQ(std::string(s, 6), "\xCF\xF0\xE8\xE2\xE5\xF2");
}

TEST(TempPath, TmpdirOrTmpWithTrailingSlash) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  char buf[260];
  ::setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(GetTempPathA(sizeof buf, buf), 9u);
  EXPECT_STREQ(buf, "/var/tmp/");
  ::unsetenv("TMPDIR");
  GetTempPathA(sizeof buf, buf);
  EXPECT_STREQ(buf, "/tmp/");
  EXPECT_EQ(GetTempPathA(3, buf), 6u);  // too small: the size needed
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

TEST_F(Win32Files, CopyFileReplacesWholeAndKeepsLinksAlone) {
  fs::path a = dir / "a.bin", b = dir / "b.bin";
  std::string data(3 << 20, 'x');
  data[12345] = 'y';
  spit(a, data);
  EXPECT_TRUE(CopyFileA(a.c_str(), b.c_str(), false));
  EXPECT_EQ(slurp(b), data);
  spit(a, "short");
  EXPECT_FALSE(CopyFileA(a.c_str(), b.c_str(), true));  // exists: kept
  EXPECT_EQ(slurp(b).size(), data.size());
  EXPECT_TRUE(CopyFileA(a.c_str(), b.c_str(), false));
  EXPECT_EQ(slurp(b), "short");
  EXPECT_FALSE(CopyFileA((dir / "missing").c_str(), b.c_str(), false));
  EXPECT_FALSE(CopyFileA(dir.c_str(), b.c_str(), false));  // a directory is no file
  // A link at the target is replaced, not written through.
  fs::path victim = dir / "victim", link = dir / "link";
  spit(victim, "keep");
  fs::create_symlink(victim, link);
  EXPECT_TRUE(CopyFileA(a.c_str(), link.c_str(), false));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(link));
  // No temporary files stay behind.
  int n = 0;
  for (auto& e : fs::directory_iterator(dir)) (void)e, ++n;
  EXPECT_EQ(n, 4);
  // Sparse sources stay sparse and read back as zeros.
  fs::path sparse = dir / "sparse", copy = dir / "sparse.copy";
  { std::ofstream f(sparse, std::ios::binary); }
  fs::resize_file(sparse, 64 << 20);
  EXPECT_TRUE(CopyFileA(sparse.c_str(), copy.c_str(), false));
  EXPECT_EQ(fs::file_size(copy), uintmax_t(64 << 20));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
}

TEST_F(Win32Files, AttributesExistenceDeletionAndPrivateFiles) {
  fs::path f = dir / "f";
  spit(f, "1");
  EXPECT_TRUE(FileExists(f.string()));
  EXPECT_FALSE(FileExists(dir.string()));
  EXPECT_TRUE(SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_TRUE(SetFileAttributesA(f.c_str(), 0));
  EXPECT_NE(fs::status(f).permissions() & fs::perms::owner_write, fs::perms::none);
  fs::path l = dir / "l";
  fs::create_symlink(f, l);
  EXPECT_FALSE(SetFileAttributesA(l.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(DeleteFile(f.string()));
  EXPECT_FALSE(FileExists(f.string()));
  EXPECT_FALSE(DeleteFile(f.string()));

  fs::path p = dir / "private";
  int fd = CreateFileExclusive(p.string());
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  TFileIdentity id1, id2;
  EXPECT_TRUE(FileIdentity(fd, id1));
  ::close(fd);
  EXPECT_LT(CreateFileExclusive(p.string()), 0);  // never an existing name
  EXPECT_LT(CreateFileExclusive(l.string()), 0);  // nor a link
  fd = OpenFileNoFollow(p.string());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(FileIdentity(fd, id2));
  EXPECT_EQ(id1, id2);
  ::close(fd);
  EXPECT_LT(OpenFileNoFollow(l.string()), 0);
}

}  // namespace
