// The 8237 as the diskette controller uses it: count + 1 bytes, the address
// wrapping inside its 64 KB page, terminal count, masking, the transfer
// types and modes, RAM limits, and the registers read back through the ports.
#include <gtest/gtest.h>

#include <algorithm>

#include "FdcHarness.h"
#include "chips/Fdc765.h"
#include "machine/Dma8237.h"
#include "machine/FloppyDrive.h"

namespace quorvik::machine::test {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace fdc765;

class Dma : public ::testing::Test {
 protected:
  explicit Dma(size_t ram = 16u << 20) : m(options(ram)) {}
  static MachineOptions options(size_t ram) {
    MachineOptions o;
    o.ramBytes = ram;
    return o;
  }
  void SetUp() override {
    image = patternImage(1'474'560);
    m.drive(0).insertDiskette(standardDiskette("1.44M", image), "raw");
    f.bringUp();
  }
  // Programs channel 2 by hand: address, page, count register value, mode.
  void program(uint16_t address, uint8_t page, uint16_t count, uint8_t mode) {
    m.out(0x0A, 0x06);
    m.out(0x0C, 0);
    m.out(0x0B, mode);
    m.out(0x04, uint8_t(address));
    m.out(0x04, uint8_t(address >> 8));
    m.out(0x81, page);
    m.out(0x05, uint8_t(count));
    m.out(0x05, uint8_t(count >> 8));
    m.out(0x0A, 0x02);
  }
  Bytes read(int r = 1, int eot = 18) { return f.transfer(kMF | kReadData, 0, 0, r, 2, eot); }
  Bytes mem(uint32_t a, uint32_t n) {
    Bytes b(n);
    m.memory().readBlock(a, b.data(), n);
    return b;
  }
  Bytes sector(int r, uint32_t from = 0, uint32_t n = 512) {
    auto s = image.begin() + long((r - 1) * 512 + int(from));
    return Bytes(s, s + n);
  }

  Machine m;
  FdcHarness f{m};
  Bytes image;
};

TEST_F(Dma, MovesCountPlusOneBytesThenTerminalCount) {
  m.memory().writeBlock(0x40000, Bytes(512, 0xAA).data(), 512);
  program(0x0000, 0x04, 99, 0x46);
  // Terminal count after 100 bytes stops the transfer: a normal end, R + 1.
  EXPECT_EQ(read(), (Bytes{kIcNormal, 0, 0, 0, 0, 2, 2}));
  EXPECT_EQ(mem(0x40000, 100), sector(1, 0, 100));
  EXPECT_EQ(mem(0x40000 + 100, 412), Bytes(412, 0xAA));
  // Status: channel 2 reached terminal count; reading clears it.
  EXPECT_EQ(m.in(0x08) & 0x0F, 0x04);
  EXPECT_EQ(m.in(0x08) & 0x0F, 0x00);
  // Current address and count as the ports read them (low byte, high byte).
  m.out(0x0C, 0);
  EXPECT_EQ(m.in(0x04), 100);
  EXPECT_EQ(m.in(0x04), 0);
  EXPECT_EQ(m.in(0x05), 0xFF);
  EXPECT_EQ(m.in(0x05), 0xFF);
  EXPECT_EQ(m.in(0x81), 0x04);
}

TEST_F(Dma, AddressWrapsInsideItsPage) {
  m.memory().writeBlock(0x20000, Bytes(16, 0xAA).data(), 16);
  program(0xFF00, 0x01, 511, 0x46);
  EXPECT_EQ(read()[0], kIcNormal);
  EXPECT_EQ(mem(0x1FF00, 256), sector(1, 0, 256));
  EXPECT_EQ(mem(0x10000, 256), sector(1, 256, 256)) << "the page register does not count";
  EXPECT_EQ(mem(0x20000, 16), Bytes(16, 0xAA));
}

TEST_F(Dma, DecrementWritesBackwards) {
  program(0x01FF, 0x05, 511, 0x66);
  EXPECT_EQ(read()[0], kIcNormal);
  Bytes got = mem(0x50000, 512);
  Bytes want = sector(1);
  std::reverse(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(Dma, AutoInitialiseReloadsAndStaysUnmasked) {
  program(0x0000, 0x06, 511, 0x56);
  EXPECT_EQ(read()[0], kIcNormal);
  EXPECT_FALSE(m.dma().masked(2));
  m.out(0x0C, 0);
  EXPECT_EQ(m.in(0x04) | m.in(0x04) << 8, 0x0000);
  EXPECT_EQ(m.in(0x05) | m.in(0x05) << 8, 511);
  // A second read lands at the same place.
  EXPECT_EQ(read(2)[0], kIcNormal);
  EXPECT_EQ(mem(0x60000, 512), sector(2));
}

TEST_F(Dma, VerifyMovesNothing) {
  m.memory().writeBlock(0x70000, Bytes(512, 0x5A).data(), 512);
  program(0x0000, 0x07, 511, 0x42);
  EXPECT_EQ(read(), (Bytes{kIcNormal, 0, 0, 0, 0, 2, 2}));
  EXPECT_EQ(mem(0x70000, 512), Bytes(512, 0x5A));
}

TEST_F(Dma, MaskedChannelAndMasterClearServeNothing) {
  program(0x0000, 0x08, 511, 0x46);
  m.out(0x0F, 0x0F);  // mask all
  EXPECT_EQ(read()[1], kOR);
  program(0x0000, 0x08, 511, 0x46);
  m.out(0x0D, 0);  // master clear masks every channel
  EXPECT_TRUE(m.dma().masked(2));
  EXPECT_EQ(read()[1], kOR);
  program(0x0000, 0x08, 511, 0x46);
  m.out(0x08, 0x04);  // controller disabled
  EXPECT_EQ(read()[1], kOR);
  m.out(0x08, 0x00);
  m.out(0x0E, 0);  // clear all masks
  program(0x0000, 0x08, 511, 0x46);
  EXPECT_EQ(read()[0], kIcNormal);
}

class SmallRamDma : public Dma {
 protected:
  SmallRamDma() : Dma(1u << 20) {}
};

TEST_F(SmallRamDma, BeyondRamWritesNothingAndReadsFF) {
  // Page 0x0F ends at the end of the 1 MB: the second half goes nowhere.
  program(0xFF00, 0x0F, 511, 0x46);
  EXPECT_EQ(read()[0], kIcNormal);
  EXPECT_EQ(mem(0xFFF00, 256), sector(1, 0, 256));
  program(0x0000, 0x20, 511, 0x46);  // wholly beyond RAM
  EXPECT_EQ(read()[0], kIcNormal);
  // Writing from beyond RAM puts 0xFF on the diskette.
  program(0x0000, 0x20, 511, 0x4A);
  EXPECT_EQ(f.transfer(kMF | kWriteData, 0, 0, 3, 2, 18)[0], kIcNormal);
  program(0x0000, 0x01, 511, 0x46);
  EXPECT_EQ(read(3)[0], kIcNormal);
  EXPECT_EQ(mem(0x10000, 512), Bytes(512, 0xFF));
}

}  // namespace
}  // namespace quorvik::machine::test
