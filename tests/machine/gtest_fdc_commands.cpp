// The controller's register protocol and the commands without a data
// transfer: reset and polling, SENSE INTERRUPT STATUS, SPECIFY, SEEK,
// RECALIBRATE, SENSE DRIVE STATUS, VERSION, invalid opcodes.
#include <gtest/gtest.h>

#include "FdcHarness.h"
#include "chips/Fdc765.h"
#include "machine/FloppyController.h"
#include "machine/FloppyDrive.h"

namespace quorvik::machine::test {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace fdc765;

// Motor A on, drive A selected, out of reset, the DMA and interrupt gate open.
constexpr uint8_t kDorRunningA = dorMotor(0) | kDorDmaGate | kDorRunning;

class FdcCommands : public ::testing::Test {
 protected:
  Machine m;
  FdcHarness f{m};
};

TEST_F(FdcCommands, ResetRaisesPollsForFourDrivesThenNothingPending) {
  m.out(0x3F2, 0x00);
  EXPECT_EQ(f.msr(), 0x00) << "held in reset";
  f.clearIrqFlag();
  m.out(0x3F2, kDorDmaGate | kDorRunning);
  EXPECT_TRUE(f.waitIrq(10));
  for (uint8_t d = 0; d < 4; ++d)
    EXPECT_EQ(f.senseInterrupt(), (Bytes{uint8_t(kIcPolling | d), 0})) << int(d);
  EXPECT_EQ(f.senseInterrupt(), Bytes{kIcInvalid});
  EXPECT_EQ(f.msr(), kMsrRqm);
}

TEST_F(FdcCommands, DsrSoftwareResetAlsoPolls) {
  f.clearIrqFlag();
  m.out(0x3F4, kDsrReset);
  EXPECT_TRUE(f.waitIrq(10));
  EXPECT_EQ(f.senseInterrupt(), (Bytes{kIcPolling, 0}));
}

TEST_F(FdcCommands, VersionAndInvalidOpcodes) {
  f.command({kVersion});
  EXPECT_EQ(f.result(), Bytes{kVersion82077});
  // Unknown codes, and known ones with option bits they do not have (the
  // direction bit of RELATIVE SEEK without its bit 7 included).
  for (uint8_t op : {0x00, 0x01, 0x0B, 0x18, 0x15, 0x1B, 0x17, 0x1F, 0x8E, 0x92, 0x53, 0x4F, 0x2F,
                     0x48, 0x90, 0xE5, 0xA9}) {
    ASSERT_TRUE(f.command({op}));
    EXPECT_EQ(f.result(), Bytes{kIcInvalid}) << "opcode " << int(op);
  }
  f.command({kVersion});
  EXPECT_EQ(f.result(), Bytes{kVersion82077}) << "the controller still takes commands";
}

TEST_F(FdcCommands, MainStatusFollowsThePhases) {
  EXPECT_EQ(f.msr(), kMsrRqm);
  m.out(0x3F5, kSeek);  // SEEK, first byte
  EXPECT_EQ(f.msr(), kMsrRqm | kMsrBusy);
  m.out(0x3F5, 0x00);
  m.out(0x3F5, 0x05);
  // The seek runs in the background: the controller is free, drive 0 busy.
  EXPECT_EQ(f.msr(), kMsrRqm | msrDriveBusy(0));
  ASSERT_TRUE(f.waitIrq());
  EXPECT_EQ(f.msr(), kMsrRqm);
  f.command({kSenseInterrupt});
  EXPECT_EQ(f.msr(), kMsrRqm | kMsrDio | kMsrBusy);
  f.result();
  EXPECT_EQ(f.msr(), kMsrRqm);
}

TEST_F(FdcCommands, OutOfPhaseAccessChangesNothing) {
  f.command({kVersion});
  EXPECT_EQ(f.msr(), kMsrRqm | kMsrDio | kMsrBusy);
  m.out(0x3F5, kSpecify);  // a write in the result phase is ignored
  EXPECT_EQ(f.result(), Bytes{kVersion82077});
  // A read outside the result phase gives the last byte on the bus.
  EXPECT_EQ(m.in(0x3F5), kVersion82077);
  EXPECT_EQ(m.in(0x3F5), kVersion82077);
  EXPECT_EQ(f.msr(), kMsrRqm);
}

TEST_F(FdcCommands, RecalibrateGivesUpAfter77Steps) {
  EXPECT_EQ(f.seek(80), (Bytes{kSE, 80}));
  EXPECT_EQ(f.recalibrate(), (Bytes{kIcAbnormal | kSE | kEC, 0}))
      << "77 steps from 80 do not reach track 0";
  EXPECT_EQ(f.recalibrate(), (Bytes{kSE, 0}));
  f.command({kSenseDrive, 0x00});
  EXPECT_TRUE(f.result()[0] & kT0) << "track 0";
}

TEST_F(FdcCommands, SeekAndSenseDriveStatus) {
  EXPECT_EQ(f.seek(10), (Bytes{kSE, 10}));
  f.command({kSenseDrive, 0x00});
  Bytes st3 = f.result();
  ASSERT_EQ(st3.size(), 1u);
  EXPECT_FALSE(st3[0] & kT0) << "not at track 0";
  EXPECT_EQ(st3[0] & (kSt3Head | kDriveMask), 0x00);
  f.command({kSenseDrive, kHeadSelect});  // head 1
  EXPECT_EQ(f.result()[0] & (kSt3Head | kDriveMask), kSt3Head);

  EXPECT_EQ(f.seek(0), (Bytes{kSE, 0}));
  f.command({kSenseDrive, 0x00});
  EXPECT_TRUE(f.result()[0] & kT0);

  // Write protect shows with a protected diskette in.
  m.drive(0).insertDiskette(media::Diskette(80, 2));
  f.command({kSenseDrive, 0x00});
  EXPECT_FALSE(f.result()[0] & kWP);
  m.drive(0).setWriteProtected(true);
  f.command({kSenseDrive, 0x00});
  EXPECT_TRUE(f.result()[0] & kWP);

  // SEEK with head 1 reports the head in ST0.
  EXPECT_EQ(f.seek(3, 0, 1), (Bytes{kSE | kSt0Head, 3}));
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
    f.command({kSeek, 0x00, 20});
    ASSERT_TRUE(f.waitIrq());
    uint64_t took = m.clock().now() - t0;
    EXPECT_GE(took, 20 * c.stepNs) << "ccr " << int(c.ccr);
    EXPECT_LT(took, 20 * c.stepNs + 200'000) << "ccr " << int(c.ccr);
    EXPECT_EQ(f.senseInterrupt(), (Bytes{kSE, 20}));
  }
}

TEST_F(FdcCommands, ResetKeepsHeadPositionsRateAndSpecify) {
  f.specify(0x8F, 0x02);  // 8 ms steps at 500 kbit/s
  EXPECT_EQ(f.seek(30), (Bytes{kSE, 30}));
  // Reset with the rate set to 500 kbit/s while held in reset.
  m.out(0x3F2, 0x00);
  m.out(0x3F7, 0x00);
  m.out(0x3F2, kDorRunningA);
  ASSERT_TRUE(f.waitIrq());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.senseInterrupt()[1], 0) << "present cylinder cleared";
  // The head did not move: the drive is not at track 0.
  f.command({kSenseDrive, 0x00});
  EXPECT_FALSE(f.result()[0] & kT0);
  // SPECIFY and the rate survived: 5 steps of 8 ms.
  f.clearIrqFlag();
  uint64_t t0 = m.clock().now();
  f.command({kSeek, 0x00, 5});
  ASSERT_TRUE(f.waitIrq());
  uint64_t took = m.clock().now() - t0;
  EXPECT_GE(took, 40'000'000u);
  EXPECT_LT(took, 41'000'000u);
  EXPECT_EQ(f.senseInterrupt(), (Bytes{kSE, 5}));
  // The controller thinks 5, the head is at 35: a recalibration from 35.
  EXPECT_EQ(f.recalibrate(), (Bytes{kSE, 0}));
}

TEST_F(FdcCommands, SeekEndingBeforeThePollsAreReadCancelsThem) {
  m.out(0x3F2, 0x00);
  m.out(0x3F2, kDorRunningA);
  ASSERT_TRUE(f.waitIrq());
  f.command({kSeek, 0x00, 4});
  // The interrupt line is still up from the reset: the seek's end keeps it
  // up, which is no new edge for the processor.
  m.run(100'000'000);
  EXPECT_EQ(f.msr(), kMsrRqm) << "the seek has ended";
  EXPECT_TRUE(m.fdc().interruptLine());
  EXPECT_FALSE(f.irqFlag());
  EXPECT_EQ(f.senseInterrupt(), (Bytes{kSE, 4}));
  EXPECT_FALSE(m.fdc().interruptLine());
  EXPECT_EQ(f.senseInterrupt(), Bytes{kIcInvalid});
  // With the line down, the next seek's end interrupts again.
  f.command({kSeek, 0x00, 6});
  EXPECT_TRUE(f.waitIrq());
  EXPECT_EQ(f.senseInterrupt(), (Bytes{kSE, 6}));
}

// A result phase while the reset's interrupt is still unanswered does not
// pulse the line either: a program that cleared the flag after the reset and
// sensed nothing sees no interrupt for the command, as on the real controller.
TEST_F(FdcCommands, ResultWhileTheResetInterruptIsUpGivesNoNewEdge) {
  m.drive(0).insertDiskette(standardDiskette("1.44M", patternImage(1'474'560)), "raw");
  m.out(0x3F2, 0x00);
  m.out(0x3F7, 0x00);
  m.out(0x3F2, kDorRunningA);
  ASSERT_TRUE(f.waitIrq());
  f.dma(0x10000, 512, 0x46);
  m.out(0x3F5, kMF | kReadId);  // READ ID, with the flag left clear
  m.out(0x3F5, 0x00);
  m.run(500'000'000);
  EXPECT_EQ(f.msr() & (kMsrRqm | kMsrDio | kMsrBusy), kMsrRqm | kMsrDio | kMsrBusy)
      << "in the result phase";
  EXPECT_FALSE(f.irqFlag());
  EXPECT_EQ(f.result().size(), 7u);
  EXPECT_FALSE(m.fdc().interruptLine()) << "the first result byte took the line down";
}

TEST_F(FdcCommands, InterruptReachesTheBiosOnlyThroughTheGate) {
  f.clearIrqFlag();
  m.out(0x3F2, 0x00);
  m.out(0x3F2, kDorRunning);  // out of reset, gate closed
  m.run(1'000'000);
  EXPECT_FALSE(f.irqFlag());
  EXPECT_EQ(f.senseInterrupt(), (Bytes{kIcPolling, 0})) << "the controller did interrupt";
  m.out(0x3F2, kDorDmaGate | kDorRunning);
  f.command({kRecalibrate, 0x00});
  EXPECT_TRUE(f.waitIrq());
}

TEST_F(FdcCommands, DiskChangeClearsWithAStepOnlyWithADiskette) {
  m.out(0x3F2, kDorRunningA);
  EXPECT_TRUE(m.in(0x3F7) & kDirDiskChange) << "set after power-on";
  f.seek(1);
  EXPECT_TRUE(m.in(0x3F7) & kDirDiskChange) << "no diskette: stays";
  m.drive(0).insertDiskette(media::Diskette(80, 2));
  EXPECT_TRUE(m.in(0x3F7) & kDirDiskChange);
  f.seek(0);
  EXPECT_FALSE(m.in(0x3F7) & kDirDiskChange);
  // Recalibrating at track 0 gives no step pulse: the change stays.
  m.drive(0).eject();
  m.drive(0).insertDiskette(media::Diskette(80, 2));
  f.recalibrate();
  EXPECT_TRUE(m.in(0x3F7) & kDirDiskChange);
  f.seek(1);
  EXPECT_FALSE(m.in(0x3F7) & kDirDiskChange);
}

}  // namespace
}  // namespace quorvik::machine::test
