// Where the diskette stands when its motor starts: drawn from the machine's
// seeded random source, so the rotational latency of a command differs from
// seed to seed (by up to one revolution) while what it reads does not, and
// the same seed gives the same run.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "FdcHarness.h"
#include "chips/Fdc765.h"
#include "machine/FloppyDrive.h"

namespace quorvik::machine::test {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace fdc765;

struct Outcome {
  Bytes result, data;
  uint64_t ns;  // from the last command byte to the result phase
};

// A fresh machine with the seed; the motor starts with the first DOR write,
// then READ DATA of sector 7 on cylinder 0.
Outcome readWithSeed(uint64_t seed) {
  MachineOptions o;
  o.seed = seed;
  Machine m(o);
  FdcHarness f(m);
  static const std::vector<uint8_t> image = patternImage(1'474'560);
  m.drive(0).insertDiskette(standardDiskette("1.44M", image), "raw");
  f.motorOn();
  f.reset();
  m.out(0x3F7, 0x00);
  f.specify();
  f.dmaRead(0x10000, 512);
  f.command({kMF | kReadData, 0x00, 0, 0, 7, 2, 18, 0x1B, 0xFF});
  const uint64_t sent = m.clock().now();
  Outcome out;
  out.result = f.result();
  out.ns = m.clock().now() - sent;
  out.data.resize(512);
  m.memory().readBlock(0x10000, out.data.data(), 512);
  return out;
}

TEST(DisketteSpin, SeedsMoveTheLatencyWithinOneRevolutionAndNotTheResult) {
  const uint64_t revolution = 200'000'000;  // 300 RPM
  const Outcome first = readWithSeed(1);
  ASSERT_EQ(first.result, (Bytes{kIcNormal, 0, 0, 0, 0, 8, 2}));
  uint64_t lo = first.ns, hi = first.ns;
  std::set<uint64_t> distinct;
  for (uint64_t seed = 0; seed < 24; ++seed) {
    SCOPED_TRACE(seed);
    Outcome o = readWithSeed(seed);
    EXPECT_EQ(o.result, first.result);
    EXPECT_EQ(o.data, first.data);
    lo = std::min(lo, o.ns);
    hi = std::max(hi, o.ns);
    distinct.insert(o.ns / 1'000'000);
  }
  // One sector of 1.44M passes in 682 bytes of 16 us, about 11 ms; everything
  // else is waiting for it to come round.
  EXPECT_LE(hi - lo, revolution);
  EXPECT_GT(hi - lo, revolution / 2) << "24 seeds should spread over most of a revolution";
  EXPECT_GT(distinct.size(), 12u);
  // No read takes longer than a revolution plus its own sector.
  EXPECT_LT(hi, revolution + 20'000'000);
}

TEST(DisketteSpin, SameSeedSameRun) {
  for (uint64_t seed : {1ull, 7ull, 123456789ull}) {
    Outcome a = readWithSeed(seed), b = readWithSeed(seed);
    EXPECT_EQ(a.ns, b.ns) << seed;
    EXPECT_EQ(a.result, b.result);
  }
}

// Each motor start draws anew: stopping and restarting the motor moves where
// the next index comes.
TEST(DisketteSpin, EachMotorStartDrawsAnAngle) {
  Machine m;
  FloppyDrive& d = m.drive(0);
  std::set<uint64_t> angles;
  for (int i = 0; i < 8; ++i) {
    m.out(0x3F2, dorMotor(0) | kDorDmaGate | kDorRunning);
    EXPECT_LT(d.startAngleNs(), d.revolutionNs());
    angles.insert(d.startAngleNs());
    m.out(0x3F2, kDorDmaGate | kDorRunning);
  }
  EXPECT_GT(angles.size(), 6u);
}

}  // namespace
}  // namespace quorvik::machine::test
