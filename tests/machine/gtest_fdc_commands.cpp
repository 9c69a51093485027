// The controller's register protocol and the commands without a data
// transfer: reset and polling, SENSE INTERRUPT STATUS, SPECIFY, SEEK,
// RECALIBRATE, SENSE DRIVE STATUS, VERSION, invalid opcodes.
#include <gtest/gtest.h>

#include "FdcHarness.h"
#include "machine/FloppyController.h"
#include "machine/FloppyDrive.h"

namespace quorvik::machine::test {
namespace {

using Bytes = std::vector<uint8_t>;

class FdcCommands : public ::testing::Test {
 protected:
  Machine m;
  FdcHarness f{m};
};

TEST_F(FdcCommands, ResetRaisesPollsForFourDrivesThenNothingPending) {
  m.out(0x3F2, 0x00);
  EXPECT_EQ(f.msr(), 0x00) << "held in reset";
  f.clearIrqFlag();
  m.out(0x3F2, 0x0C);
  EXPECT_TRUE(f.waitIrq(10));
  for (uint8_t d = 0; d < 4; ++d)
    EXPECT_EQ(f.senseInterrupt(), (Bytes{uint8_t(0xC0 | d), 0})) << int(d);
  EXPECT_EQ(f.senseInterrupt(), Bytes{0x80});
  EXPECT_EQ(f.msr(), 0x80);
}

TEST_F(FdcCommands, DsrSoftwareResetAlsoPolls) {
  f.clearIrqFlag();
  m.out(0x3F4, 0x80);
  EXPECT_TRUE(f.waitIrq(10));
  EXPECT_EQ(f.senseInterrupt(), (Bytes{0xC0, 0}));
}

TEST_F(FdcCommands, VersionAndInvalidOpcodes) {
  f.command({0x10});
  EXPECT_EQ(f.result(), Bytes{0x90});
  // Unknown codes, and known ones with option bits they do not have (the
  // direction bit of RELATIVE SEEK without its bit 7 included).
  for (uint8_t op : {0x00, 0x01, 0x0B, 0x18, 0x15, 0x1B, 0x17, 0x1F, 0x8E, 0x92, 0x53, 0x4F, 0x2F,
                     0x48, 0x90, 0xE5, 0xA9}) {
    ASSERT_TRUE(f.command({op}));
    EXPECT_EQ(f.result(), Bytes{0x80}) << "opcode " << int(op);
  }
  f.command({0x10});
  EXPECT_EQ(f.result(), Bytes{0x90}) << "the controller still takes commands";
}

TEST_F(FdcCommands, MainStatusFollowsThePhases) {
  EXPECT_EQ(f.msr(), 0x80);
  m.out(0x3F5, 0x0F);  // SEEK, first byte
  EXPECT_EQ(f.msr(), 0x90);
  m.out(0x3F5, 0x00);
  m.out(0x3F5, 0x05);
  // The seek runs in the background: the controller is free, drive 0 busy.
  EXPECT_EQ(f.msr(), 0x81);
  ASSERT_TRUE(f.waitIrq());
  EXPECT_EQ(f.msr(), 0x80);
  f.command({0x08});
  EXPECT_EQ(f.msr(), 0xD0);
  f.result();
  EXPECT_EQ(f.msr(), 0x80);
}

TEST_F(FdcCommands, OutOfPhaseAccessChangesNothing) {
  f.command({0x10});
  EXPECT_EQ(f.msr(), 0xD0);
  m.out(0x3F5, 0x03);  // a write in the result phase is ignored
  EXPECT_EQ(f.result(), Bytes{0x90});
  // A read outside the result phase gives the last byte on the bus.
  EXPECT_EQ(m.in(0x3F5), 0x90);
  EXPECT_EQ(m.in(0x3F5), 0x90);
  EXPECT_EQ(f.msr(), 0x80);
}

TEST_F(FdcCommands, RecalibrateGivesUpAfter77Steps) {
  EXPECT_EQ(f.seek(80), (Bytes{0x20, 80}));
  EXPECT_EQ(f.recalibrate(), (Bytes{0x70, 0})) << "77 steps from 80 do not reach track 0";
  EXPECT_EQ(f.recalibrate(), (Bytes{0x20, 0}));
  f.command({0x04, 0x00});
  EXPECT_TRUE(f.result()[0] & 0x10) << "track 0";
}

TEST_F(FdcCommands, SeekAndSenseDriveStatus) {
  EXPECT_EQ(f.seek(10), (Bytes{0x20, 10}));
  f.command({0x04, 0x00});
  Bytes st3 = f.result();
  ASSERT_EQ(st3.size(), 1u);
  EXPECT_FALSE(st3[0] & 0x10) << "not at track 0";
  EXPECT_EQ(st3[0] & 0x07, 0x00);
  f.command({0x04, 0x04});  // head 1
  EXPECT_EQ(f.result()[0] & 0x07, 0x04);

  EXPECT_EQ(f.seek(0), (Bytes{0x20, 0}));
  f.command({0x04, 0x00});
  EXPECT_TRUE(f.result()[0] & 0x10);

  // Write protect shows with a protected diskette in.
  m.drive(0).insertDiskette(media::Diskette(80, 2));
  f.command({0x04, 0x00});
  EXPECT_FALSE(f.result()[0] & 0x40);
  m.drive(0).setWriteProtected(true);
  f.command({0x04, 0x00});
  EXPECT_TRUE(f.result()[0] & 0x40);

  // SEEK with head 1 reports the head in ST0.
  EXPECT_EQ(f.seek(3, 0, 1), (Bytes{0x24, 3}));
}

TEST_F(FdcCommands, StepRateFollowsSpecifyAndDataRate) {
  // SRT 0xA: 6 ms per step at 500 kbit/s, 12 ms at 250 kbit/s.
  struct Case {
    uint8_t ccr;
    uint64_t stepNs;
  } cases[] = {{0, 6'000'000}, {2, 12'000'000}, {3, 3'000'000}};
  for (const auto& c : cases) {
    f.recalibrate();
    m.out(0x3F7, c.ccr);
    f.specify(0xAF, 0x02);
    f.clearIrqFlag();
    uint64_t t0 = m.clock().now();
    f.command({0x0F, 0x00, 20});
    ASSERT_TRUE(f.waitIrq());
    uint64_t took = m.clock().now() - t0;
    EXPECT_GE(took, 20 * c.stepNs) << "ccr " << int(c.ccr);
    EXPECT_LT(took, 20 * c.stepNs + 200'000) << "ccr " << int(c.ccr);
    EXPECT_EQ(f.senseInterrupt(), (Bytes{0x20, 20}));
  }
}

TEST_F(FdcCommands, ResetKeepsHeadPositionsRateAndSpecify) {
  f.specify(0x8F, 0x02);  // 8 ms steps at 500 kbit/s
  EXPECT_EQ(f.seek(30), (Bytes{0x20, 30}));
  // Reset with the rate set to 500 kbit/s while held in reset.
  m.out(0x3F2, 0x00);
  m.out(0x3F7, 0x00);
  m.out(0x3F2, 0x1C);
  ASSERT_TRUE(f.waitIrq());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.senseInterrupt()[1], 0) << "present cylinder cleared";
  // The head did not move: the drive is not at track 0.
  f.command({0x04, 0x00});
  EXPECT_FALSE(f.result()[0] & 0x10);
  // SPECIFY and the rate survived: 5 steps of 8 ms.
  f.clearIrqFlag();
  uint64_t t0 = m.clock().now();
  f.command({0x0F, 0x00, 5});
  ASSERT_TRUE(f.waitIrq());
  uint64_t took = m.clock().now() - t0;
  EXPECT_GE(took, 40'000'000u);
  EXPECT_LT(took, 41'000'000u);
  EXPECT_EQ(f.senseInterrupt(), (Bytes{0x20, 5}));
  // The controller thinks 5, the head is at 35: a recalibration from 35.
  EXPECT_EQ(f.recalibrate(), (Bytes{0x20, 0}));
}

TEST_F(FdcCommands, SeekEndingBeforeThePollsAreReadCancelsThem) {
  m.out(0x3F2, 0x00);
  m.out(0x3F2, 0x1C);
  ASSERT_TRUE(f.waitIrq());
  f.command({0x0F, 0x00, 4});
  // The interrupt line is still up from the reset: the seek's end keeps it
  // up, which is no new edge for the processor.
  m.run(100'000'000);
  EXPECT_EQ(f.msr(), 0x80) << "the seek has ended";
  EXPECT_TRUE(m.fdc().interruptLine());
  EXPECT_FALSE(f.irqFlag());
  EXPECT_EQ(f.senseInterrupt(), (Bytes{0x20, 4}));
  EXPECT_FALSE(m.fdc().interruptLine());
  EXPECT_EQ(f.senseInterrupt(), Bytes{0x80});
  // With the line down, the next seek's end interrupts again.
  f.command({0x0F, 0x00, 6});
  EXPECT_TRUE(f.waitIrq());
  EXPECT_EQ(f.senseInterrupt(), (Bytes{0x20, 6}));
}

// A result phase while the reset's interrupt is still unanswered does not
// pulse the line either: a program that cleared the flag after the reset and
// sensed nothing sees no interrupt for the command, as on the real controller.
TEST_F(FdcCommands, ResultWhileTheResetInterruptIsUpGivesNoNewEdge) {
  m.drive(0).insertDiskette(standardDiskette("1.44M", patternImage(1'474'560)), "raw");
  m.out(0x3F2, 0x00);
  m.out(0x3F7, 0x00);
  m.out(0x3F2, 0x1C);
  ASSERT_TRUE(f.waitIrq());
  f.dma(0x10000, 512, 0x46);
  m.out(0x3F5, 0x4A);  // READ ID, with the flag left clear
  m.out(0x3F5, 0x00);
  m.run(500'000'000);
  EXPECT_EQ(f.msr() & 0xD0, 0xD0) << "in the result phase";
  EXPECT_FALSE(f.irqFlag());
  EXPECT_EQ(f.result().size(), 7u);
  EXPECT_FALSE(m.fdc().interruptLine()) << "the first result byte took the line down";
}

TEST_F(FdcCommands, InterruptReachesTheBiosOnlyThroughTheGate) {
  f.clearIrqFlag();
  m.out(0x3F2, 0x00);
  m.out(0x3F2, 0x04);  // out of reset, gate closed
  m.run(1'000'000);
  EXPECT_FALSE(f.irqFlag());
  EXPECT_EQ(f.senseInterrupt(), (Bytes{0xC0, 0})) << "the controller did interrupt";
  m.out(0x3F2, 0x0C);
  f.command({0x07, 0x00});
  EXPECT_TRUE(f.waitIrq());
}

TEST_F(FdcCommands, DiskChangeClearsWithAStepOnlyWithADiskette) {
  m.out(0x3F2, 0x1C);
  EXPECT_TRUE(m.in(0x3F7) & 0x80) << "set after power-on";
  f.seek(1);
  EXPECT_TRUE(m.in(0x3F7) & 0x80) << "no diskette: stays";
  m.drive(0).insertDiskette(media::Diskette(80, 2));
  EXPECT_TRUE(m.in(0x3F7) & 0x80);
  f.seek(0);
  EXPECT_FALSE(m.in(0x3F7) & 0x80);
  // Recalibrating at track 0 gives no step pulse: the change stays.
  m.drive(0).eject();
  m.drive(0).insertDiskette(media::Diskette(80, 2));
  f.recalibrate();
  EXPECT_TRUE(m.in(0x3F7) & 0x80);
  f.seek(1);
  EXPECT_FALSE(m.in(0x3F7) & 0x80);
}

}  // namespace
}  // namespace quorvik::machine::test
