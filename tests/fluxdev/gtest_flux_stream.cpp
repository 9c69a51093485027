// The flux stream codec: one- and two-byte intervals, the space, index and
// astable opcodes, the terminator, and damaged streams.
#include <gtest/gtest.h>

#include <random>

#include "fluxdev/FluxStream.h"
#include "fluxdev/GwProtocol.h"

using namespace quorvik::fluxdev;

TEST(FluxStream, IntervalsOfEveryLengthGoThereAndBack) {
  // 1..249 one byte, 250..1524 two, longer through a space opcode; past
  // 150 µs (10800 ticks at 72 MHz) a stretch without flux (space + astable).
  const std::vector<uint32_t> in = {1, 2, 100, 249, 250, 251, 504, 505, 1524, 1525, 1526,
                                    5000, 10800};
  const auto s = encodeWriteStream(in, 72'000'000);
  ASSERT_EQ(s.back(), 0);
  for (size_t i = 0; i + 1 < s.size(); ++i) EXPECT_NE(s[i], 0) << "only the end is a zero";
  const FluxCapture c = decodeStream(s, 72'000'000);
  ASSERT_EQ(c.intervals.size(), in.size() + 1);  // and the sacrificial last one
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(c.intervals[i], in[i]) << i;
  EXPECT_EQ(c.intervals.back(), 7200u) << "100 µs";
  // The encoding the protocol asks for, byte by byte.
  EXPECT_EQ(encodeWriteStream(std::vector<uint32_t>{249}, 72'000'000)[0], 249);
  const auto two = encodeWriteStream(std::vector<uint32_t>{250 + 255 + 3}, 72'000'000);
  EXPECT_EQ(two[0], 251);
  EXPECT_EQ(two[1], 4);
  // A stretch without flux has no transition of its own: the device fills it
  // with astable flux and the next interval counts from its end.
  const auto nfa = encodeWriteStream(std::vector<uint32_t>{20000, 100}, 72'000'000);
  EXPECT_EQ(decodeStream(nfa, 72'000'000).intervals,
            (std::vector<uint32_t>{20100, 7200}));
  EXPECT_EQ(nfa[0], 0xFF);
  EXPECT_EQ(nfa[1], gw::kOpSpace);
  EXPECT_EQ(nfa[6], 0xFF);
  EXPECT_EQ(nfa[7], gw::kOpAstable);
}

TEST(FluxStream, ReadStreamsSplitIntoRevolutionsAtTheirIndexPulses) {
  std::mt19937 g(3);
  ReadStreamEncoder e;
  std::vector<uint64_t> flux, index = {5000, 5000 + 14'400'000, 5000 + 2 * 14'400'000};
  uint64_t t = 0;
  size_t next = 0;
  while (t < index.back() + 3000) {
    t += 100 + g() % 400;
    if (g() % 5000 == 0) t += 500'000;  // a stretch with no flux
    while (next < index.size() && index[next] < t) e.indexPulse(index[next++]);
    e.transition(t);
    flux.push_back(t);
  }
  e.finish();
  const FluxCapture c = decodeStream(e.bytes(), 72'000'000);
  ASSERT_EQ(c.index, index);
  ASSERT_EQ(c.intervals.size(), flux.size());
  uint64_t at = 0;
  for (size_t i = 0; i < flux.size(); ++i) {
    at += c.intervals[i];
    ASSERT_EQ(at, flux[i]) << i;
  }
  const auto revs = c.revolutions();
  ASSERT_EQ(revs.size(), 2u);
  for (size_t r = 0; r < 2; ++r) {
    EXPECT_EQ(revs[r].indexTicks, 14'400'000u);
    uint64_t sum = 0;
    for (uint32_t v : revs[r].intervals) sum += v;
    EXPECT_LE(sum, revs[r].indexTicks);
    EXPECT_GT(sum, revs[r].indexTicks - 600'000);
  }
  EXPECT_DOUBLE_EQ(c.ticksPerRevolution(), 14'400'000.0);
}

TEST(FluxStream, ATrackWithoutFluxStillGivesItsIndexPulses) {
  ReadStreamEncoder e;
  // 28 bits hold 3.7 s at 72 MHz: longer waits go as spaces first.
  e.indexPulse(100);
  e.indexPulse(300'000'000);
  e.indexPulse(600'000'000);
  e.finish();
  const FluxCapture c = decodeStream(e.bytes(), 72'000'000);
  EXPECT_EQ(c.index, (std::vector<uint64_t>{100, 300'000'000, 600'000'000}));
  EXPECT_TRUE(c.intervals.empty());
  EXPECT_EQ(c.revolutions().size(), 2u);
}

TEST(FluxStream, DamagedStreamsAreRefused) {
  const uint8_t badOp[] = {10, 0xFF, 9, 1, 1, 1, 1, 0};
  EXPECT_THROW(decodeStream(badOp, 72'000'000), StreamError);
  const uint8_t cutValue[] = {10, 0xFF, 1, 1};
  EXPECT_THROW(decodeStream(cutValue, 72'000'000), StreamError);
  const uint8_t cutPair[] = {10, 251};
  EXPECT_THROW(decodeStream(cutPair, 72'000'000), StreamError);
  // Without its zero the stream is what came.
  const uint8_t open[] = {10, 20};
  EXPECT_EQ(decodeStream(open, 72'000'000).intervals.size(), 2u);
}

TEST(FluxStream, TurnsReadFromAnywhereJoinTheirEndsIntoOneMoreRevolution) {
  // A diskette of period 1000 whose transitions lie at 100, 350, 700 and 900
  // past the index, read for two turns from 600 past it: index pulses at 400
  // and 1400, the read ending at 2000.
  const uint64_t at[] = {100, 350, 700, 900};
  std::vector<uint64_t> times;
  for (uint64_t turn = 0; turn < 3; ++turn)
    for (uint64_t a : at) {
      const uint64_t t = turn * 1000 + a;
      if (t > 600 && t - 600 <= 2000) times.push_back(t - 600);
    }
  ReadStreamEncoder e;
  size_t pulse = 0;
  const uint64_t pulses[] = {400, 1400};
  for (uint64_t t : times) {
    while (pulse < 2 && pulses[pulse] < t) e.indexPulse(pulses[pulse++]);
    e.transition(t);
  }
  e.finish();
  const FluxCapture c = decodeStream(e.bytes(), 72'000'000);
  const auto turns = c.turns(2000);
  ASSERT_EQ(turns.size(), 2u);
  const std::vector<uint32_t> whole = {100, 250, 350, 200};
  EXPECT_EQ(turns[0].intervals, whole);
  EXPECT_EQ(turns[0].indexTicks, 1000u);
  // 1400 to 2000 holds 100, 350 past the index; 0 to 400 holds 700, 900.
  EXPECT_EQ(turns[1].intervals, whole);
  EXPECT_EQ(turns[1].indexTicks, 1000u);
  // A read that began at the index has nothing more to join.
  EXPECT_EQ(c.turns(1400).size(), 1u);
}
