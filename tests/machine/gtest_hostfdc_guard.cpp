// What quorvik-hostfdc lets reach the controller, rule by rule: the DOR with
// the DMA gate closed and only the served drives, SPECIFY with ND, commands
// only for the served drives, and the controller's own main status deciding
// which byte starts a command.
#include <gtest/gtest.h>

#include "chips/Fdc765.h"
#include "machine/HostFdcGuard.h"

namespace quorvik::machine::hostfdc {
namespace {

using namespace fdc765;

constexpr uint8_t kIdle = kMsrRqm, kCommand = kMsrRqm | kMsrBusy,
                  kExecWrite = kMsrRqm | kMsrNonDma | kMsrBusy,
                  kResult = kMsrRqm | kMsrDio | kMsrBusy;

TEST(HostFdcGuard, TheDorHasItsGateClosedAndOnlyTheServedDrives) {
  struct Case {
    uint8_t units, in, out;
  };
  for (Case c : {
           Case{0x1, dorMotor(0) | kDorDmaGate | kDorRunning,
                dorMotor(0) | kDorRunning},  // unit 0: its motor stays, the gate goes
           Case{0x1, kDorDmaGate | kDorRunning, kDorRunning},
           Case{0x1, dorMotor(1) | kDorDmaGate | kDorRunning | 1,
                kDorRunning},  // motor and select of unit 1: unit 0 selected, no motor
           Case{0x1,
                dorMotor(0) | dorMotor(1) | dorMotor(2) | dorMotor(3) | kDorDmaGate | kDorRunning |
                    3,
                dorMotor(0) | kDorRunning},  // every motor, unit 3 selected
           Case{0x1, kDorDmaGate, 0},        // in reset: stays in reset, gate closed
           Case{0x2, dorMotor(1) | kDorDmaGate | kDorRunning | 1,
                dorMotor(1) | kDorRunning | 1},  // unit 1 served
           Case{0x2, dorMotor(0) | kDorDmaGate | kDorRunning, kDorRunning | 1},
           Case{0x3, dorMotor(0) | dorMotor(1) | kDorDmaGate | kDorRunning | 1,
                dorMotor(0) | dorMotor(1) | kDorRunning | 1},  // both: both motors, unit 1 selected
           Case{0x3, dorMotor(2) | kDorDmaGate | kDorRunning | 2,
                kDorRunning},  // unit 2: neither its motor nor its select
       }) {
    EXPECT_EQ(Guard(c.units).dor(c.in), c.out) << "units " << int(c.units) << " DOR " << int(c.in);
  }
}

TEST(HostFdcGuard, SpecifyAlwaysGoesWithNonDmaMode) {
  Guard g(1);
  for (uint8_t third : {0x02, 0x03, 0x00, 0xFE}) {
    ASSERT_TRUE(g.fifo(kSpecify, kIdle).starts);
    EXPECT_TRUE(g.fifo(0xDF, kCommand).pass);
    auto v = g.fifo(third, kCommand);
    EXPECT_TRUE(v.pass);
    EXPECT_EQ(v.value, uint8_t(third | 1));
  }
}

TEST(HostFdcGuard, CommandsNamingAnotherDriveAreRefused) {
  struct Case {
    std::vector<uint8_t> command;
    bool passes;
  };
  for (const Case& c : {
           Case{{kMF | kReadData, 0x00, 0, 0, 1, 2, 18, 0x1B, 0xFF}, true},
           Case{{kMF | kReadData, kHeadSelect, 0, 1, 1, 2, 18, 0x1B, 0xFF},
                true},  // head 1 of unit 0
           Case{{kMF | kReadData, 0x01, 0, 0, 1, 2, 18, 0x1B, 0xFF}, false},
           Case{{kMT | kMF | kWriteData, kHeadSelect | 1, 0, 1, 1, 2, 18, 0x1B, 0xFF},
                false},                                            // WRITE, unit 1 head 1
           Case{{kMF | kFormat, 0x02, 2, 18, 0x6C, 0xF6}, false},  // FORMAT unit 2
           Case{{kRecalibrate, 0x03}, false},                      // RECALIBRATE unit 3
           Case{{kSeek, 0x01, 5}, false},                          // SEEK unit 1
           Case{{kRelative | kSeek, 0x01, 5}, false},              // RELATIVE SEEK unit 1
           Case{{kSenseDrive, 0x01}, false},                       // SENSE DRIVE STATUS
           Case{{kMF | kReadId, 0x01}, false},                     // READ ID
           Case{{kMF | kVerify, kVerifyEC | 1, 0, 0, 1, 2, 18, 0x1B, 0xFF},
                false},                                                        // VERIFY with EC
           Case{{kMF | kScanEqual, 0x01, 0, 0, 1, 2, 18, 0x1B, 0xFF}, false},  // SCAN EQUAL
           Case{{kSeek, 0x00, 5}, true},
           Case{{kMF | kReadId, 0x00}, true},
       }) {
    Guard g(1);
    bool passed = true;
    std::string why;
    for (size_t i = 0; i < c.command.size() && passed; ++i) {
      auto v = g.fifo(c.command[i], i == 0 ? kIdle : kCommand);
      EXPECT_EQ(v.starts, i == 0);
      passed = v.pass;
      why = v.why;
    }
    EXPECT_EQ(passed, c.passes) << "command " << int(c.command[0]) << " " << int(c.command[1]);
    if (!c.passes) {
      EXPECT_NE(why.find("does not serve"), std::string::npos) << why;
    }
  }
  // A helper for unit 1 passes what names unit 1 and refuses unit 0.
  Guard one(2);
  ASSERT_TRUE(one.fifo(kRecalibrate, kIdle).pass);
  EXPECT_TRUE(one.fifo(0x01, kCommand).pass);
  ASSERT_TRUE(one.fifo(kRecalibrate, kIdle).pass);
  EXPECT_FALSE(one.fifo(0x00, kCommand).pass);
}

TEST(HostFdcGuard, OnlyKnownCommandsAndOnlyWhereTheControllerTakesThem) {
  Guard g(1);
  // Commands that name no drive must be given exactly.
  for (uint8_t op : std::initializer_list<uint8_t>{kSenseInterrupt, kDumpreg, kVersion, kLock,
                                                   kLockBit | kLock}) {
    auto v = g.fifo(op, kIdle);
    EXPECT_TRUE(v.pass && v.starts) << int(op);
  }
  for (uint8_t op : {0x00, 0x01, 0x18, 0x48, 0x83, 0x90, 0x53, 0x1F}) {
    auto v = g.fifo(op, kIdle);
    EXPECT_FALSE(v.pass) << int(op);
    EXPECT_NE(v.why.find("does not pass"), std::string::npos) << v.why;
  }
  // A byte in the command phase with no command begun here, or past the
  // command's length, is not taken as anything.
  EXPECT_FALSE(Guard(1).fifo(0x00, kCommand).pass);
  ASSERT_TRUE(g.fifo(kSenseInterrupt, kIdle).pass);
  EXPECT_FALSE(g.fifo(0x01, kCommand).pass);
  // Nothing while the controller takes no byte (result phase, no RQM).
  EXPECT_FALSE(g.fifo(kMF | kReadData, kResult).pass);
  EXPECT_FALSE(g.fifo(kMF | kReadData, kMsrBusy).pass);
  // Data bytes of a non-DMA execution phase pass as they are.
  auto d = g.fifo(0x01, kExecWrite);
  EXPECT_TRUE(d.pass);
  EXPECT_FALSE(d.starts);
  EXPECT_EQ(d.value, 0x01);
  // After a reset the controller is idle again and says so.
  ASSERT_TRUE(g.fifo(kSeek, kIdle).pass);
  g.reset();
  EXPECT_FALSE(g.fifo(0x00, kCommand).pass);
  EXPECT_TRUE(g.fifo(kVersion, kIdle).starts);
}

}  // namespace
}  // namespace quorvik::machine::hostfdc
