// Busy waits on the tick count on the virtual clock: the reads that would only
// repeat a count are skipped, and nothing the program can see changes: the
// same counts at the same virtual times, a wait that ends on the same read,
// the read after it, devices that deliver their events at their own times.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "chips/Fdc765.h"
#include "machine/Machine.h"

using quorvik::machine::Clock;
using quorvik::machine::Machine;
using quorvik::machine::MachineOptions;
using namespace quorvik::fdc765;

namespace {

struct Read {
  uint32_t ticks;
  uint64_t at;
  bool operator==(const Read&) const = default;
};

// What a program sees of a sequence of waits: the count each wait starts
// from, every count its polls see that differs from the one before, and the
// time each was read.
std::vector<Read> runWaits(bool skip, uint64_t startNs) {
  Machine m;
  m.setSkipIdlePolls(skip);
  m.clock().advance(startNs);
  std::vector<Read> seen;
  // Waits of 1 to 500 ms back to back, as a driver chains them, some after a
  // port access. (What can tell is a third read in a row of one count that
  // is not a poll: a read just after a wait of 0 ms, whose first poll already
  // ends it, or two reads just after a wait.)
  for (uint32_t ms : {1u, 3u, 25u, 25u, 7u, 500u, 2u}) {
    const uint32_t start = m.tickCount();
    seen.push_back({start, m.clock().now()});
    uint32_t last = start;
    for (;;) {
      const uint32_t t = m.tickCount();
      if (t != last) seen.push_back({t, m.clock().now()});
      last = t;
      if (int32_t(t - (start + ms)) >= 0) break;
    }
    if (ms == 25) m.in(0x3F4);
  }
  return seen;
}

TEST(IdlePolls, BusyWaitsSeeTheSameCountsAtTheSameTimes) {
  for (uint64_t start : {0ull, 1ull, 19'999ull, 20'000ull, 999'999ull, 123'456'789ull}) {
    const auto every = runWaits(false, start);
    const auto skipped = runWaits(true, start);
    EXPECT_EQ(every, skipped) << "start " << start;
    EXPECT_GT(every.size(), 30u);
  }
}

TEST(IdlePolls, FewerReadsAndTheSameTimeSpent) {
  // A 500 ms wait costs 25,000 reads of 20 us each when every read is made.
  uint64_t every = 0;
  for (bool skip : {false, true}) {
    Machine m;
    m.setSkipIdlePolls(skip);
    uint32_t target = m.tickCount() + 500;
    uint64_t reads = 0;
    while (int32_t(m.tickCount() - target) < 0) ++reads;
    EXPECT_EQ(m.clock().now(), 500'000'000u);
    if (skip)
      EXPECT_LE(reads, 1'000u);
    else
      every = reads;
  }
  EXPECT_EQ(every, 24'998u);
}

TEST(IdlePolls, DevicesDeliverTheirEventsAtTheirTimes) {
  // A recalibration of drive A: from cylinder 0 interrupts after its first
  // step time; a busy wait on the tick count over it leaves the interrupt at
  // the same moment, with the same count, whether its reads are skipped or not.
  for (bool skip : {false, true}) {
    Machine m;
    m.setSkipIdlePolls(skip);
    m.out(0x3F2, dorMotor(0) | kDorDmaGate | kDorRunning);
    for (uint8_t b : std::initializer_list<uint8_t>{kRecalibrate, 0x00}) {
      while ((m.in(0x3F4) & (kMsrRqm | kMsrDio)) != kMsrRqm) {
      }
      m.out(0x3F5, b);
    }
    uint32_t target = m.tickCount() + 40;
    while (int32_t(m.tickCount() - target) < 0) {
    }
    EXPECT_EQ(m.irqCount(6), 1u) << skip;
    EXPECT_TRUE(m.readSel40(0x3E) & 0x80);
    m.out(0x3F5, kSenseInterrupt);
    while ((m.in(0x3F4) & (kMsrRqm | kMsrDio | kMsrBusy)) != (kMsrRqm | kMsrDio | kMsrBusy)) {
    }
    EXPECT_EQ(m.in(0x3F5), kSE);  // seek end, drive 0
    EXPECT_EQ(m.in(0x3F5), 0x00);
  }
}

TEST(IdlePolls, WallClockKeepsRealTime) {
  MachineOptions o;
  o.clock = Clock::Kind::Wall;
  Machine m(o);
  uint32_t target = m.tickCount() + 20;
  while (int32_t(m.tickCount() - target) < 0) {
  }
  // Real time passed; the reads skipped nothing.
  EXPECT_GE(m.clock().now(), 20'000'000u);
  EXPECT_LT(m.clock().now(), 2'000'000'000u);
}

}  // namespace
