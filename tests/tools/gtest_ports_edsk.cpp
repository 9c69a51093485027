// A copy-protected CPC track kept in an Extended DSK, read through the port
// console: the controller reports, sector by sector, the ST1 and ST2 the
// file recorded when the diskette was dumped.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "machine/ScratchDir.h"

namespace quorvik::machine::test {
namespace {

struct CpcSector {
  uint8_t r, n, st1, st2;
  uint16_t length;  // bytes kept in the file
};

// One track (cylinder 0, side 0) as a CPC dump has it: a normal sector, a
// data CRC error, a deleted sector, an ID with no data field, an ID CRC
// error, and a sector whose ID says 8192 bytes over a 512-byte field.
const CpcSector kSectors[] = {
    {0xC1, 2, 0x00, 0x00, 512}, {0xC2, 2, 0x20, 0x20, 512}, {0xC3, 2, 0x00, 0x40, 512},
    {0xC4, 2, 0x01, 0x01, 0},   {0xC5, 2, 0x20, 0x00, 512}, {0xC6, 6, 0x20, 0x20, 512},
};

std::vector<uint8_t> protectedEdsk() {
  std::vector<uint8_t> f(256, 0);
  const char* sig = "EXTENDED CPC DSK File\r\nDisk-Info\r\n";
  std::memcpy(f.data(), sig, std::strlen(sig));
  std::memcpy(f.data() + 0x22, "hand made     ", 14);
  f[0x30] = 1;  // tracks
  f[0x31] = 1;  // sides
  std::vector<uint8_t> t(256, 0);
  std::memcpy(t.data(), "Track-Info\r\n", 12);
  t[0x14] = 2;
  t[0x15] = uint8_t(std::size(kSectors));
  t[0x16] = 0x4E;
  t[0x17] = 0xE5;
  for (size_t i = 0; i < std::size(kSectors); ++i) {
    const CpcSector& s = kSectors[i];
    uint8_t* info = t.data() + 0x18 + 8 * i;
    info[0] = 0;
    info[1] = 0;
    info[2] = s.r;
    info[3] = s.n;
    info[4] = s.st1;
    info[5] = s.st2;
    info[6] = uint8_t(s.length);
    info[7] = uint8_t(s.length >> 8);
    for (uint16_t k = 0; k < s.length; ++k) t.push_back(uint8_t(s.r + k));
  }
  t.resize((t.size() + 255) / 256 * 256, 0);
  f[0x34] = uint8_t(t.size() / 256);
  f.insert(f.end(), t.begin(), t.end());
  return f;
}

// Reset, the polls, 250 kbit/s, then READ DATA of sector R (size code N,
// EOT R) on cylinder 0 into 0x10000, the DMA counting 128 << N bytes; prints
// the seven result bytes.
std::string readSector(uint8_t r, uint8_t n) {
  const unsigned count = (128u << n) - 1;
  std::ostringstream s;
  s << "out 0x3f2 0x00\nout 0x3f2 0x1c\nwaitirq\nout 0x3f5 8\nin 0x3f5\nin 0x3f5\n"
    << "out 0x3f7 2\n"
    << "out 0x0a 6\nout 0x0c 0\nout 0x0b 0x46\nout 0x04 0\nout 0x04 0\nout 0x81 1\n"
    << "out 0x05 " << (count & 0xFF) << "\nout 0x05 " << (count >> 8) << "\nout 0x0a 2\n"
    << "out 0x3f5 0x46\nout 0x3f5 0\nout 0x3f5 0\nout 0x3f5 0\nout 0x3f5 " << int(r)
    << "\nout 0x3f5 " << int(n) << "\nout 0x3f5 " << int(r) << "\nout 0x3f5 0x2a\nout 0x3f5 0xff\n"
    << "waitirq\n";
  for (int i = 0; i < 7; ++i) s << "in 0x3f5\n";
  return s.str();
}

TEST(PortsEdsk, ProtectedTrackGivesTheRecordedStatusBytes) {
  const char* bin = std::getenv("QUORVIK_BINARY_DIR");
  if (!bin) GTEST_SKIP() << "QUORVIK_BINARY_DIR not set (run through ctest)";
  const auto tool = std::filesystem::path(bin) / "tools" / "quorvik-ports";
  if (!std::filesystem::exists(tool)) GTEST_SKIP() << "quorvik-ports not built";
  ScratchDir dir;
  const auto image = dir / "protected.dsk";
  {
    const std::vector<uint8_t> bytes = protectedEdsk();
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 std::streamsize(bytes.size()));
  }
  for (const CpcSector& s : kSectors) {
    SCOPED_TRACE("R=" + std::to_string(s.r));
    writeText(dir / "script.txt", readSector(s.r, s.n));
    const std::string cmd = quoted(tool) + " --drive-a " + quoted(image) + " < " +
                            quoted(dir / "script.txt") + " > " + quoted(dir / "out") + " 2> " +
                            quoted(dir / "err");
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << readText(dir / "err");
    std::istringstream out(readText(dir / "out"));
    std::vector<unsigned> bytes;
    for (std::string line; std::getline(out, line);)
      if (line != "irq") bytes.push_back(unsigned(std::stoul(line, nullptr, 16)));
    // Two bytes of the first SENSE INTERRUPT, then the seven result bytes.
    ASSERT_EQ(bytes.size(), 9u) << readText(dir / "out");
    EXPECT_EQ(bytes[3], s.st1) << "ST1";
    EXPECT_EQ(bytes[4], s.st2) << "ST2";
    // An error or a deleted mark names the sector it ended on; a normal end
    // at EOT moves on to the next cylinder's R = 1.
    EXPECT_EQ(bytes[7], s.st1 || s.st2 ? s.r : 1u) << "R";
  }
}

}  // namespace
}  // namespace quorvik::machine::test
