// DosAlloc and DosFree against the emulated 16-bit kernel, and the transfer
// buffer the launcher derives from the block.
#include <gtest/gtest.h>

#include <vector>

#include "fdc/DircDrv32.h"
#include "fdc/OpenDos32.h"
#include "machine/Machine.h"
#include "host/MachineHost.h"

using namespace OpenDos32;
using quorvik::machine::Machine;

namespace {

class DosMemory : public ::testing::Test {
 protected:
  void TearDown() override { DircDrv32::SetupDmaBuffer(0); }

  int usage() { return machine.modules().usage("KRNL386.EXE"); }
  int loads() { return machine.modules().loadsTotal("KRNL386.EXE"); }
  quorvik::machine::Module16* kernel() { return machine.modules().module("KRNL386.EXE"); }

  Machine machine;
  hw::MachineHost mh{machine};
  hw::ScopedHost host{&mh};
};

TEST_F(DosMemory, AllocAndFreeLoadTheKernelAroundEveryCall) {
  uint32_t block = DosAlloc(0xFFFF);
  ASSERT_NE(block, 0u);
  EXPECT_EQ(usage(), 0);
  EXPECT_EQ(loads(), 1);
  EXPECT_GE(Kernel16Handle, 32);
  EXPECT_NE(GlobalDosAllocProc, 0u);

  // The segment is the block's real-mode address; the selector maps it.
  uint16_t segment = uint16_t(block >> 16), selector = uint16_t(block);
  auto* d = machine.selectors().find(selector);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->base, uint32_t(segment) * 16);
  EXPECT_GE(d->limit, 0xFFFEu);

  uint32_t second = DosAlloc(0x100);
  ASSERT_NE(second, 0u);
  EXPECT_NE(second >> 16, block >> 16);
  EXPECT_EQ(loads(), 2);

  EXPECT_EQ(DosFree(selector), 0);
  EXPECT_EQ(usage(), 0);
  EXPECT_EQ(loads(), 3);
  EXPECT_NE(GlobalDosFreeProc, 0u);
  // Freed already, and one the kernel never gave out: both come back.
  EXPECT_EQ(DosFree(selector), selector);
  EXPECT_EQ(DosFree(0x1234), 0x1234);
  EXPECT_EQ(usage(), 0);
  EXPECT_EQ(DosFree(uint16_t(second)), 0);
}

TEST_F(DosMemory, ArgumentsReachTheKernelAsItsInterfaceWantsThem) {
  std::vector<uint16_t> allocArgs, freeArgs;
  kernel()->add("GlobalDosAlloc", [&](std::span<const uint16_t> a) -> uint32_t {
    allocArgs.assign(a.begin(), a.end());
    return 0x2345'0107;
  });
  kernel()->add("GlobalDosFree", [&](std::span<const uint16_t> a) -> uint32_t {
    freeArgs.assign(a.begin(), a.end());
    return 0;
  });
  EXPECT_EQ(DosAlloc(0xFFFF), 0x2345'0107u);
  EXPECT_EQ(allocArgs, (std::vector<uint16_t>{0x0000, 0xFFFF}));
  EXPECT_EQ(DosAlloc(0x0200), 0x2345'0107u);
  EXPECT_EQ(allocArgs, (std::vector<uint16_t>{0x0000, 0x0200}));
  EXPECT_EQ(DosFree(0x0107), 0);
  EXPECT_EQ(freeArgs, std::vector<uint16_t>{0x0107});
  EXPECT_EQ(usage(), 0);
}

TEST_F(DosMemory, KernelResultIsPassedOnUnchanged) {
  // No memory left: GlobalDosAlloc's own 0 comes back.
  std::vector<uint32_t> blocks;
  for (int i = 0; i < 20; ++i) {
    uint32_t b = DosAlloc(0xFFFF);
    if (!b) break;
    blocks.push_back(b);
  }
  ASSERT_FALSE(blocks.empty());
  ASSERT_LT(blocks.size(), 20u);
  EXPECT_EQ(DosAlloc(0xFFFF), 0u);
  EXPECT_EQ(usage(), 0);
  // A rejecting GlobalDosFree answers with the selector; that is passed on too.
  kernel()->add("GlobalDosFree", [](std::span<const uint16_t> a) -> uint32_t { return a[0]; });
  EXPECT_EQ(DosFree(uint16_t(blocks[0])), uint16_t(blocks[0]));
  EXPECT_EQ(usage(), 0);
}

TEST_F(DosMemory, MissingKernelFailsBothCalls) {
  machine.modules().remove("KRNL386.EXE");
  EXPECT_EQ(DosAlloc(0xFFFF), 0u);
  EXPECT_LT(Kernel16Handle, 32);
  EXPECT_EQ(DosFree(0x0107), 0x0107);
}

TEST_F(DosMemory, MissingExportFreesTheModuleAndFails) {
  uint32_t block = DosAlloc(0x400);
  ASSERT_NE(block, 0u);
  kernel()->remove("GlobalDosAlloc");
  int before = loads();
  EXPECT_EQ(DosAlloc(0xFFFF), 0u);
  EXPECT_EQ(GlobalDosAllocProc, 0u);
  EXPECT_EQ(loads(), before + 1);
  EXPECT_EQ(usage(), 0);

  kernel()->remove("GlobalDosFree");
  EXPECT_EQ(DosFree(uint16_t(block)), uint16_t(block));
  EXPECT_EQ(GlobalDosFreeProc, 0u);
  EXPECT_EQ(usage(), 0);
  // The block is still allocated: the kernel was never asked to free it.
  EXPECT_NE(machine.selectors().find(uint16_t(block)), nullptr);
}

// The buffer: the 16 KB boundary at or below the block's start, plus 16 KB.
TEST_F(DosMemory, BufferDerivationFromTheSegment) {
  struct Case {
    uint32_t start;  // linear start of the block
    uint32_t buffer;
    uint16_t page, offset;
  } cases[] = {
      {0x14000, 0x18000, 0x1, 0x8000},  // on a 16 KB boundary: 16,384 above
      {0x20010, 0x24000, 0x2, 0x4000},  // just above a 64 KB boundary
      {0x13FF0, 0x14000, 0x1, 0x4000},  // just below a 16 KB boundary: 16 bytes above
      {0x00600, 0x04000, 0x0, 0x4000},
      {0x9FFF0, 0xA0000, 0xA, 0x0000},  // the last paragraph below 640 KB
      {0x2C000, 0x30000, 0x3, 0x0000},  // the buffer opens the next 64 KB page
  };
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.start);
    uint32_t block = (c.start / 16) << 16 | 0x0107;
    ASSERT_TRUE(DircDrv32::SetupDmaBuffer(block));
    EXPECT_EQ(DircDrv32::DmaBuffer, machine.memory().data() + c.buffer);
    EXPECT_EQ(DircDrv32::DmaPage, c.page);
    EXPECT_EQ(DircDrv32::DmaOffset, c.offset);
    uint32_t above = c.buffer - c.start;
    EXPECT_GE(above, 1u);
    EXPECT_LE(above, 16384u);
    EXPECT_EQ(c.buffer % 0x4000, 0u);
    // The largest transfer stays inside the 65,535-byte block and its 64 KB page.
    EXPECT_LE(c.buffer + DircDrv32::TrackReadLength, c.start + 0xFFFF);
    EXPECT_EQ(c.buffer >> 16, (c.buffer + DircDrv32::TrackReadLength - 1) >> 16);
  }
}

TEST_F(DosMemory, BufferFromARealBlockAndNoBlock) {
  uint32_t block = DosAlloc(0xFFFF);
  ASSERT_NE(block, 0u);
  ASSERT_TRUE(DircDrv32::SetupDmaBuffer(block));
  uint32_t linear = uint32_t(DircDrv32::DmaPage) << 16 | DircDrv32::DmaOffset;
  EXPECT_EQ(DircDrv32::DmaBuffer, machine.memory().data() + linear);
  uint32_t start = (block >> 16) * 16;
  EXPECT_GT(linear, start);
  EXPECT_LE(linear - start, 16384u);

  EXPECT_FALSE(DircDrv32::SetupDmaBuffer(0));
  EXPECT_EQ(DircDrv32::DmaBuffer, nullptr);
  EXPECT_EQ(DircDrv32::DmaOffset, 0);
  EXPECT_EQ(DircDrv32::DmaPage, 0);
}

}  // namespace
