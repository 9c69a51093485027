// What quorvik-hostfdc lets reach the controller, rule by rule: the DOR with
// the DMA gate closed and only the served drives, SPECIFY with ND, commands
// only for the served drives, and the controller's own main status deciding
// which byte starts a command.
#include <gtest/gtest.h>

#include "machine/HostFdcGuard.h"

namespace quorvik::machine::hostfdc {
namespace {

constexpr uint8_t kIdle = 0x80, kCommand = 0x90, kExecWrite = 0xB0, kResult = 0xD0;

TEST(HostFdcGuard, TheDorHasItsGateClosedAndOnlyTheServedDrives) {
  struct Case {
    uint8_t units, in, out;
  };
  for (Case c : {
           Case{0x1, 0x1C, 0x14},  // unit 0: its motor stays, the gate goes
           Case{0x1, 0x0C, 0x04},
           Case{0x1, 0x2D, 0x04},  // motor and select of unit 1: unit 0 selected, no motor
           Case{0x1, 0xFF, 0x14},  // every motor, unit 3 selected
           Case{0x1, 0x08, 0x00},  // in reset: stays in reset, gate closed
           Case{0x2, 0x2D, 0x25},  // unit 1 served
           Case{0x2, 0x1C, 0x05}, Case{0x3, 0x3D, 0x35},  // both: both motors, unit 1 selected
           Case{0x3, 0x4E, 0x04},  // unit 2: neither its motor nor its select
       }) {
    EXPECT_EQ(Guard(c.units).dor(c.in), c.out) << "units " << int(c.units) << " DOR " << int(c.in);
  }
}

TEST(HostFdcGuard, SpecifyAlwaysGoesWithNonDmaMode) {
  Guard g(1);
  for (uint8_t third : {0x02, 0x03, 0x00, 0xFE}) {
    ASSERT_TRUE(g.fifo(0x03, kIdle).starts);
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
           Case{{0x46, 0x00, 0, 0, 1, 2, 18, 0x1B, 0xFF}, true},
           Case{{0x46, 0x04, 0, 1, 1, 2, 18, 0x1B, 0xFF}, true},  // head 1 of unit 0
           Case{{0x46, 0x01, 0, 0, 1, 2, 18, 0x1B, 0xFF}, false},
           Case{{0xC5, 0x05, 0, 1, 1, 2, 18, 0x1B, 0xFF}, false},  // WRITE, unit 1 head 1
           Case{{0x4D, 0x02, 2, 18, 0x6C, 0xF6}, false},           // FORMAT unit 2
           Case{{0x07, 0x03}, false},                              // RECALIBRATE unit 3
           Case{{0x0F, 0x01, 5}, false},                           // SEEK unit 1
           Case{{0x8F, 0x01, 5}, false},                           // RELATIVE SEEK unit 1
           Case{{0x04, 0x01}, false},                              // SENSE DRIVE STATUS
           Case{{0x4A, 0x01}, false},                              // READ ID
           Case{{0x56, 0x81, 0, 0, 1, 2, 18, 0x1B, 0xFF}, false},  // VERIFY with EC
           Case{{0x51, 0x01, 0, 0, 1, 2, 18, 0x1B, 0xFF}, false},  // SCAN EQUAL
           Case{{0x0F, 0x00, 5}, true},
           Case{{0x4A, 0x00}, true},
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
  ASSERT_TRUE(one.fifo(0x07, kIdle).pass);
  EXPECT_TRUE(one.fifo(0x01, kCommand).pass);
  ASSERT_TRUE(one.fifo(0x07, kIdle).pass);
  EXPECT_FALSE(one.fifo(0x00, kCommand).pass);
}

TEST(HostFdcGuard, OnlyKnownCommandsAndOnlyWhereTheControllerTakesThem) {
  Guard g(1);
  // Commands that name no drive must be given exactly.
  for (uint8_t op : {0x08, 0x0E, 0x10, 0x14, 0x94}) {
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
  ASSERT_TRUE(g.fifo(0x08, kIdle).pass);
  EXPECT_FALSE(g.fifo(0x01, kCommand).pass);
  // Nothing while the controller takes no byte (result phase, no RQM).
  EXPECT_FALSE(g.fifo(0x46, kResult).pass);
  EXPECT_FALSE(g.fifo(0x46, 0x10).pass);
  // Data bytes of a non-DMA execution phase pass as they are.
  auto d = g.fifo(0x01, kExecWrite);
  EXPECT_TRUE(d.pass);
  EXPECT_FALSE(d.starts);
  EXPECT_EQ(d.value, 0x01);
  // After a reset the controller is idle again and says so.
  ASSERT_TRUE(g.fifo(0x0F, kIdle).pass);
  g.reset();
  EXPECT_FALSE(g.fifo(0x00, kCommand).pass);
  EXPECT_TRUE(g.fifo(0x10, kIdle).starts);
}

}  // namespace
}  // namespace quorvik::machine::hostfdc
