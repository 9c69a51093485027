// File and memory streams and the growable bit set.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/ScratchDir.h"
#include "platform/vcl/TApplication.h"
#include "platform/vcl/TBits.h"
#include "platform/vcl/TStream.h"

namespace fs = std::filesystem;

namespace {

class Streams : public ::testing::Test {
 protected:
  std::string file(const char* n) { return (dir / n).string(); }
  quorvik::testsupport::ScratchDir scratch{"quorvik-streams"};
  fs::path dir = scratch.path();
};

TEST_F(Streams, FileStreamModesPositionSizeAndErrors) {
  std::string name = file("a.bin");
  {
    TFileStream s(name, fmCreate);
    s.WriteBuffer("hello world", 11);
    EXPECT_EQ(s.Position(), 11);
    EXPECT_EQ(s.Size(), 11);
    s.SetSize(5);
    EXPECT_EQ(s.Size(), 5);
    EXPECT_EQ(s.Position(), 5);  // cut back to the new end
    s.SetPosition(1);
    char b[8] = {};
    EXPECT_EQ(s.Read(b, 8), 4);  // a short read says how many
    EXPECT_EQ(std::string(b, 4), "ello");
    s.Seek(-2, soEnd);
    EXPECT_EQ(s.Position(), 3);
    s.SetSize(int64_t(6) << 30);  // beyond 4 GB: positions are 64-bit
    s.SetPosition((int64_t(6) << 30) - 1);
    s.WriteBuffer("z", 1);
    EXPECT_EQ(s.Size(), int64_t(6) << 30);
  }
  {
    TFileStream r(name, fmOpenRead | fmShareDenyNone);
    char c = 0;
    r.SetPosition((int64_t(6) << 30) - 1);
    r.ReadBuffer(&c, 1);
    EXPECT_EQ(c, 'z');
    EXPECT_THROW(r.WriteBuffer("x", 1), Exception);  // opened for reading only
    EXPECT_THROW(r.ReadBuffer(&c, 1), Exception);    // past the end
    EXPECT_THROW(r.Seek(-1, soBeginning), Exception);
  }
  try {
    TFileStream missing(file("none/x.bin"), fmOpenReadWrite);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("x.bin"), std::string::npos) << e.what();
  }
  EXPECT_THROW(TFileStream(dir.string(), fmOpenRead), Exception);  // a directory
  // fmCreate truncates.
  TFileStream again(name, fmCreate);
  EXPECT_EQ(again.Size(), 0);
}

TEST_F(Streams, MemoryStream) {
  TMemoryStream m;
  m.WriteBuffer("abcdef", 6);
  m.SetPosition(2);
  m.WriteBuffer("XY", 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.Memory()), 6), "abXYef");
  m.Seek(10, soBeginning);
  m.WriteBuffer("!", 1);  // writing past the end grows it, the gap is zero
  EXPECT_EQ(m.Size(), 11);
  EXPECT_EQ(m.Memory()[8], 0);
  m.SetSize(3);
  EXPECT_EQ(m.Position(), 3);
  char b[4];
  EXPECT_EQ(m.Read(b, 4), 0);
  m.SetPosition(0);
  TMemoryStream copy;
  copy.CopyFrom(m, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(copy.Memory()), 3), "abX");
}

TEST(Bits, GrowCutAndSparseStorage) {
  TBits b;
  EXPECT_EQ(b.Size(), 0);
  EXPECT_FALSE(b.Bits(100));
  b.SetBits(70, true);
  EXPECT_EQ(b.Size(), 71);
  EXPECT_TRUE(b.Bits(70));
  EXPECT_FALSE(b.Bits(69));
  b.SetBits(5, true);
  b.SetSize(6);  // cut: bit 70 goes, bit 5 stays
  EXPECT_TRUE(b.Bits(5));
  b.SetSize(100);  // grown bits are clear
  EXPECT_FALSE(b.Bits(70));
  b.SetSize(5);
  b.SetSize(6);
  EXPECT_FALSE(b.Bits(5));
  // A bit near the end of a 5 GB document costs one page, not 600 MB.
  int64_t far = (int64_t(5) << 30) - 1;
  b.SetBits(far, true);
  EXPECT_EQ(b.Size(), far + 1);
  EXPECT_TRUE(b.Bits(far));
  EXPECT_LE(b.PageCount(), 2u);
  EXPECT_EQ(b.OpenBit(), 0);
  EXPECT_THROW(b.Bits(-1), Exception);
  EXPECT_THROW(b.SetSize(-1), Exception);
  TBits full;
  for (int i = 0; i < 40; ++i) full.SetBits(i, true);
  EXPECT_EQ(full.OpenBit(), 40);
}

}  // namespace
