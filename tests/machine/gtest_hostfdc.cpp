// The host-controller device against a fake helper: a small non-DMA 765 at
// the level of the helper's requests. Bytes bridged both ways through the
// emulated 8237 (its address, count and terminal count), the translation of
// the count into the real command's EOT and of the real result into the one
// terminal count would give, the unit mapping, the interrupt, and every
// failure: DMA that cannot serve, a real error, no diskette, no result, a
// controller that takes no command, a seek that does not end, a write that
// stalls (qemu's controller), a helper that goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "chips/Fdc765.h"
#include "machine/Clock.h"
#include "machine/Dma8237.h"
#include "machine/FakeHostFdc.h"
#include "machine/HostFloppyController.h"
#include "machine/IoBus.h"
#include "machine/Memory.h"

namespace quorvik::machine::test {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace fdc765;

// Motor A on, drive A selected, out of reset, the DMA and interrupt gate open.
constexpr uint8_t kDorRunningA = dorMotor(0) | kDorDmaGate | kDorRunning;

class HostFdc : public ::testing::Test {
 protected:
  HostFdc() : memory(1u << 20), dma(memory) { build(0, 0); }

  void build(int emulatedUnit, int hostUnit, uint8_t units = 0x03, uint8_t version = 0) {
    auto f = std::make_unique<FakeHelper>();
    fake = f.get();
    fake->units = units;
    fake->version = version;
    for (int c = 0; c < 3; ++c)
      for (int h = 0; h < 2; ++h)
        for (int r = 1; r <= 18; ++r) fake->sectors[{c, h, r}] = sectorOf(c, h, r);
    dev = std::make_unique<HostFloppyController>(std::move(f), emulatedUnit, hostUnit, dma, clock,
                                                 [this] { ++irqs; });
    bus = IoBus{};
    dma.attach(bus);
    dev->attach(bus);
  }

  void out(uint16_t p, uint8_t v) { bus.out(p, v); }
  uint8_t in(uint16_t p) { return bus.in(p); }
  void command(const Bytes& bytes) {
    for (uint8_t b : bytes) out(0x3F5, b);
  }
  Bytes results(int n = 7) {
    Bytes r;
    for (int i = 0; i < n; ++i) r.push_back(in(0x3F5));
    return r;
  }
  // Channel 2: mode, physical address and count register (bytes - 1).
  void dmaSetup(uint8_t mode, uint32_t address, uint16_t count) {
    out(0x0A, 0x06);
    out(0x0C, 0);
    out(0x0B, mode);
    out(0x04, uint8_t(address));
    out(0x04, uint8_t(address >> 8));
    out(0x05, uint8_t(count));
    out(0x05, uint8_t(count >> 8));
    out(0x81, uint8_t(address >> 16));
    out(0x0A, 0x02);
  }
  void resetAndSpecify() {
    out(0x3F2, 0x00);
    out(0x3F2, kDorRunningA);
    for (int i = 0; i < 4; ++i) {
      command({kSenseInterrupt});
      results(2);
    }
    command({kSpecify, 0xDF, 0x02});
  }
  Bytes read(uint8_t c, uint8_t h, uint8_t r, uint8_t eot = 18, bool mt = false) {
    command({uint8_t(mt ? kMT | kMF | kReadData : kMF | kReadData), uint8_t(h << 2), c, h, r, 2,
             eot, 0x1B, 0xFF});
    return results();
  }

  Memory memory;
  Dma8237 dma;
  Clock clock;
  IoBus bus;
  FakeHelper* fake = nullptr;
  std::unique_ptr<HostFloppyController> dev;
  int irqs = 0;
};

TEST_F(HostFdc, SpecifyGoesNonDmaAndTheDorKeepsTheGateClosed) {
  resetAndSpecify();
  ASSERT_FALSE(fake->commands.empty());
  EXPECT_EQ(fake->commands.back(), (Bytes{kSpecify, 0xDF, 0x02 | kSpecifyNonDma}));
  for (uint8_t d : fake->dors) EXPECT_EQ(d & kDorDmaGate, 0) << "DOR " << int(d);
  EXPECT_EQ(fake->dors.back(), dorMotor(0) | kDorRunning);
  EXPECT_EQ(dev->dor(), kDorRunningA);  // the program reads back what it wrote
  // After a reset the last SPECIFY goes again before the program's commands.
  out(0x3F2, dorMotor(0) | kDorDmaGate);
  out(0x3F2, kDorRunningA);
  EXPECT_EQ(fake->commands.back(), (Bytes{kSpecify, 0xDF, 0x02 | kSpecifyNonDma}));
}

TEST_F(HostFdc, ResetPollsSeekAndTheInterrupt) {
  out(0x3F2, 0x00);
  EXPECT_EQ(in(0x3F4), 0x00);
  out(0x3F2, kDorRunningA);
  EXPECT_EQ(irqs, 1);
  EXPECT_TRUE(dev->interruptLine());
  Bytes polls;
  for (int i = 0; i < 4; ++i) {
    command({kSenseInterrupt});
    Bytes r = results(2);
    polls.push_back(r[0]);
  }
  EXPECT_EQ(polls, (Bytes{kIcPolling, kIcPolling | 1, kIcPolling | 2, kIcPolling | 3}));
  EXPECT_FALSE(dev->interruptLine());
  command({kSeek, 0x00, 0x05});
  EXPECT_EQ(irqs, 2);
  command({kSenseInterrupt});
  EXPECT_EQ(results(2), (Bytes{kSE, 0x05}));
  EXPECT_EQ(in(0x3F4), kMsrRqm);
  // With the DOR gate closed the line rises but no interrupt reaches the BIOS.
  out(0x3F2, dorMotor(0) | kDorRunning);
  command({kRecalibrate, 0x00});
  EXPECT_TRUE(dev->interruptLine());
  EXPECT_EQ(irqs, 2);
}

TEST_F(HostFdc, ReadBridgesIntoMemoryThroughTheChannel) {
  resetAndSpecify();
  memory.write(0x12345 + 512, 0x77);
  dmaSetup(0x46, 0x12345, 511);
  Bytes r = read(1, 0, 3);
  EXPECT_EQ(r, (Bytes{kIcNormal, 0, 0, 1, 0, 4, 2}));  // terminal count after sector 3: R + 1
  EXPECT_EQ(fake->commands.back(), (Bytes{kMF | kReadData, 0x00, 1, 0, 3, 2, 3, 0x1B, 0xFF}));
  Bytes got(512);
  memory.readBlock(0x12345, got.data(), got.size());
  EXPECT_EQ(got, sectorOf(1, 0, 3));
  EXPECT_EQ(memory.read(0x12345 + 512), 0x77);
  EXPECT_EQ(dma.currentAddress(2), uint16_t(0x2345 + 512));
  EXPECT_EQ(dma.currentCount(2), 0xFFFF);
  EXPECT_TRUE(dma.masked(2));  // end of process
  EXPECT_EQ(irqs, 2);          // reset, then the result phase
}

TEST_F(HostFdc, ACountThatEndsInsideASectorStoresOnlyThatMuch) {
  resetAndSpecify();
  for (uint32_t i = 0; i < 1024; ++i) memory.write(0x20000 + i, 0xAA);
  dmaSetup(0x46, 0x20000, 299);  // 300 bytes
  Bytes r = read(0, 1, 7);
  EXPECT_EQ(r, (Bytes{kIcNormal | kSt0Head, 0, 0, 0, 1, 8, 2}));
  EXPECT_EQ(fake->dataLengths.back(), 512u);  // the whole sector from the controller
  Bytes want = sectorOf(0, 1, 7);
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(memory.read(0x20000 + i), want[i]) << i;
  EXPECT_EQ(memory.read(0x20000 + 300), 0xAA);
}

TEST_F(HostFdc, AddressDecrementAndPageWrapAreTheChannels) {
  resetAndSpecify();
  // Decrementing from 0x30001: two bytes at 0x30001 and 0x30000, then the
  // 16-bit address wraps inside page 3 to 0x3FFFF.
  dmaSetup(0x66, 0x30001, 3);
  read(0, 0, 1);
  Bytes want = sectorOf(0, 0, 1);
  EXPECT_EQ(memory.read(0x30001), want[0]);
  EXPECT_EQ(memory.read(0x30000), want[1]);
  EXPECT_EQ(memory.read(0x3FFFF), want[2]);
  EXPECT_EQ(memory.read(0x3FFFE), want[3]);
  EXPECT_EQ(memory.read(0x2FFFF), 0x00);
}

TEST_F(HostFdc, WriteBridgesFromMemoryAndPadsAfterTerminalCount) {
  resetAndSpecify();
  Bytes data(768);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 5 + 1);
  memory.writeBlock(0x40000, data.data(), data.size());
  dmaSetup(0x4A, 0x40000, 767);  // a sector and a half
  command({kMF | kWriteData, 0x00, 2, 0, 9, 2, 18, 0x1B, 0xFF});
  EXPECT_EQ(results(), (Bytes{kIcNormal, 0, 0, 2, 0, 11, 2}));
  EXPECT_EQ(fake->commands.back(), (Bytes{kMF | kWriteData, 0x00, 2, 0, 9, 2, 10, 0x1B, 0xFF}));
  ASSERT_EQ(fake->written.size(), 1u);
  EXPECT_EQ(fake->written[0].size(), 1024u);
  EXPECT_EQ(Bytes(fake->written[0].begin(), fake->written[0].begin() + 768), data);
  EXPECT_EQ(Bytes(fake->written[0].begin() + 768, fake->written[0].end()), Bytes(256, 0));
  EXPECT_EQ(dma.currentAddress(2), uint16_t(768));
}

// The count's sectors become the real command's EOT (and a second command on
// head 1 for MT), and the result is the terminal-count one.
TEST_F(HostFdc, TerminalCountTranslation) {
  struct Case {
    const char* what;
    uint8_t head, r, eot;
    bool mt;
    uint16_t bytes;
    std::vector<Bytes> commands;  // the real commands' bytes 2-6 (C H R N EOT)
    Bytes result;
  };
  const Case cases[] = {
      {"mid-track", 0, 3, 18, false, 1024, {{1, 0, 3, 2, 4}}, {kIcNormal, 0, 0, 1, 0, 5, 2}},
      {"at EOT", 0, 17, 18, false, 1024, {{1, 0, 17, 2, 18}}, {kIcNormal, 0, 0, 2, 0, 1, 2}},
      {"program EOT below the track's end",
       0,
       8,
       9,
       false,
       1024,
       {{1, 0, 8, 2, 9}},
       {kIcNormal, 0, 0, 2, 0, 1, 2}},
      {"MT across the heads",
       0,
       18,
       18,
       true,
       1024,
       {{1, 0, 18, 2, 18}, {1, 1, 1, 2, 1}},
       {kIcNormal | kSt0Head, 0, 0, 1, 1, 2, 2}},
      {"MT at EOT on head 1",
       1,
       18,
       18,
       true,
       512,
       {{1, 1, 18, 2, 18}},
       {kIcNormal | kSt0Head, 0, 0, 2, 0, 1, 2}},
      {"MT at EOT of head 0",
       0,
       18,
       18,
       true,
       512,
       {{1, 0, 18, 2, 18}},
       {kIcNormal, 0, 0, 1, 1, 1, 2}},
      {"count beyond EOT: EN",
       0,
       17,
       18,
       false,
       1536,
       {{1, 0, 17, 2, 18}},
       {kIcAbnormal, kEN, 0, 2, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build(0, 0);
    resetAndSpecify();
    dmaSetup(0x46, 0x50000, uint16_t(c.bytes - 1));
    const size_t before = fake->commands.size();
    EXPECT_EQ(read(1, c.head, c.r, c.eot, c.mt), c.result);
    std::vector<Bytes> sent;
    for (size_t i = before; i < fake->commands.size(); ++i) {
      const Bytes& b = fake->commands[i];
      EXPECT_EQ(b[0], kMF | kReadData) << "MT cleared, MF kept";
      sent.push_back(Bytes(b.begin() + 2, b.begin() + 7));
    }
    EXPECT_EQ(sent, c.commands);
    // The bytes arrived in order, up to the count.
    Bytes want;
    for (const Bytes& cmd : c.commands)
      for (int r = cmd[2]; r <= cmd[4]; ++r) {
        Bytes s = sectorOf(cmd[0], cmd[1], r);
        want.insert(want.end(), s.begin(), s.end());
      }
    want.resize(std::min<size_t>(want.size(), c.bytes));
    Bytes got(want.size());
    memory.readBlock(0x50000, got.data(), got.size());
    EXPECT_EQ(got, want);
  }
}

TEST_F(HostFdc, UnitsMapToTheHostsOtherDrive) {
  build(0, 1);  // drive A: is the host's unit 1
  out(0x3F2, 0x00);
  out(0x3F2, kDorRunningA);                                     // motor A, drive 0 selected
  EXPECT_EQ(fake->dors.back(), dorMotor(1) | kDorRunning | 1);  // motor B, drive 1, gate closed
  for (int i = 0; i < 4; ++i) {
    command({kSenseInterrupt});
    results(2);
  }
  command({kSpecify, 0xDF, 0x02});
  command({kSeek, 0x00, 0x01});
  EXPECT_EQ(fake->commands.back(), (Bytes{kSeek, 0x01, 0x01}));
  command({kSenseInterrupt});
  EXPECT_EQ(results(2), (Bytes{kSE, 0x01}));  // ST0 names the program's unit 0
  dmaSetup(0x46, 0x10000, 511);
  Bytes r = read(1, 0, 2);
  EXPECT_EQ(fake->commands.back()[1], 0x01);
  EXPECT_EQ(r[0], kIcNormal);
  command({kSenseDrive, kHeadSelect});
  EXPECT_EQ(fake->commands.back(), (Bytes{kSenseDrive, kHeadSelect | 1}));
  EXPECT_EQ(results(1), (Bytes{kRY | kSt3Head}));
}

TEST_F(HostFdc, FormatTakesItsIdsFromTheChannel) {
  resetAndSpecify();
  Bytes ids;
  for (int r = 1; r <= 18; ++r) ids.insert(ids.end(), {1, 1, uint8_t(r), 2});
  memory.writeBlock(0x60000, ids.data(), ids.size());
  dmaSetup(0x4A, 0x60000, 72);  // the driver's count: one more than it needs
  command({kMF | kFormat, kHeadSelect, 2, 18, 0x6C, 0xF6});
  EXPECT_EQ(results(), (Bytes{kIcNormal | kSt0Head, 0, 0, 0, 1, 18, 2}));
  ASSERT_EQ(fake->written.size(), 1u);
  EXPECT_EQ(fake->written[0], ids);
  EXPECT_EQ(fake->commands.back(), (Bytes{kMF | kFormat, kHeadSelect, 2, 18, 0x6C, 0xF6}));
  EXPECT_EQ(dma.currentCount(2), 0);  // one byte left, as on the emulated controller
}

TEST_F(HostFdc, DmaThatCannotServeIsAnOverrunAndTouchesNothing) {
  resetAndSpecify();
  dmaSetup(0x4A, 0x10000, 511);
  out(0x0A, 0x06);  // masked
  const size_t before = fake->commands.size();
  command({kMF | kWriteData, 0x00, 0, 0, 1, 2, 18, 0x1B, 0xFF});
  EXPECT_EQ(results(), (Bytes{kIcAbnormal, kOR, 0, 0, 0, 1, 2}));
  EXPECT_EQ(fake->commands.size(), before);
  out(0x0A, 0x02);
  out(0x3F2, dorMotor(0) | kDorRunning);  // the DOR gate closed
  command({kMF | kReadData, 0x00, 0, 0, 1, 2, 18, 0x1B, 0xFF});
  EXPECT_EQ(results(), (Bytes{kIcAbnormal, kOR, 0, 0, 0, 1, 2}));
  EXPECT_EQ(fake->commands.size(), before);
}

TEST_F(HostFdc, ARealErrorGivesTheRealResult) {
  resetAndSpecify();
  fake->errorResult = {kIcAbnormal, kND, 0, 1, 0, 9, 2};  // ND
  dmaSetup(0x46, 0x10000, 511);
  EXPECT_EQ(read(1, 0, 9), (Bytes{kIcAbnormal, kND, 0, 1, 0, 9, 2}));
  EXPECT_EQ(dma.currentCount(2), 511);  // nothing moved
}

TEST_F(HostFdc, NoDisketteTimesOutAndWaitsForAReset) {
  resetAndSpecify();
  fake->noDiskette = true;
  dmaSetup(0x46, 0x10000, 511);
  command({kMF | kReadData, 0x00, 0, 0, 1, 2, 18, 0x1B, 0xFF});
  EXPECT_EQ(in(0x3F4), kMsrBusy);  // still executing, as with an empty drive
  auto notes = dev->takeNotices();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("no diskette in the host's drive A:"), std::string::npos) << notes[0];
  EXPECT_EQ(dev->lastNotice(), notes[0]);
  // The real controller was reset right away; the program's reset ends it here.
  out(0x3F2, dorMotor(0) | kDorDmaGate);
  out(0x3F2, kDorRunningA);
  EXPECT_EQ(in(0x3F4), kMsrRqm);
  // READ ID on an empty drive: the same.
  fake->noDiskette = false;
  fake->noResult = true;
  command({kMF | kReadId, 0x00});
  EXPECT_EQ(in(0x3F4), kMsrBusy);
  EXPECT_FALSE(dev->takeNotices().empty());
}

TEST_F(HostFdc, AControllerThatTakesNoCommandIsReported) {
  resetAndSpecify();
  fake->deaf = true;
  command({kVersion});
  EXPECT_EQ(in(0x3F4), kMsrBusy);
  auto notes = dev->takeNotices();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("takes no command"), std::string::npos) << notes[0];
}

TEST_F(HostFdc, ASeekThatDoesNotEndGivesNoInterrupt) {
  resetAndSpecify();
  const int before = irqs;
  fake->seekHangs = true;
  command({kSeek, 0x00, 0x10});
  EXPECT_EQ(irqs, before);
  auto notes = dev->takeNotices();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("did not finish seeking"), std::string::npos);
}

TEST_F(HostFdc, AWriteThatStallsIsRecovered) {
  resetAndSpecify();
  fake->stallAfterWrite = true;
  Bytes data(512, 0x3C);
  memory.writeBlock(0x10000, data.data(), data.size());
  dmaSetup(0x4A, 0x10000, 511);
  command({kMF | kWriteData, kHeadSelect, 2, 1, 5, 2, 18, 0x1B, 0xFF});
  EXPECT_EQ(results(), (Bytes{kIcNormal | kSt0Head, 0, 0, 2, 1, 6, 2}));
  EXPECT_EQ(fake->sectors[std::make_tuple(2, 1, 5)], data);
  // Reset, four polls read, then recalibrate and seek back to cylinder 2,
  // and the sector read back.
  const auto& cmds = fake->commands;
  ASSERT_GE(cmds.size(), 9u);
  EXPECT_EQ(cmds[cmds.size() - 5], (Bytes{kRecalibrate, 0x00}));
  EXPECT_EQ(cmds[cmds.size() - 3], (Bytes{kSeek, 0x00, 2}));
  EXPECT_EQ(cmds[cmds.size() - 1],
            (Bytes{kMF | kReadData, kHeadSelect, 2, 1, 5, 2, 5, 0x1B, 0xFF}));
  EXPECT_EQ(fake->dors[fake->dors.size() - 2] & kDorRunning, 0);
  EXPECT_EQ(dev->takeNotices().size(), 1u);
  // Once said is enough.
  dmaSetup(0x4A, 0x10000, 511);
  command({kMF | kWriteData, kHeadSelect, 2, 1, 6, 2, 18, 0x1B, 0xFF});
  EXPECT_EQ(results()[0], kIcNormal | kSt0Head);
  EXPECT_TRUE(dev->takeNotices().empty());
}

TEST_F(HostFdc, AHelperThatGoesLeavesAControllerThatIsNotReady) {
  resetAndSpecify();
  dmaSetup(0x46, 0x10000, 511);
  fake->callsLeft = 3;  // goes in the middle of the command
  command({kMF | kReadData, 0x00, 0, 0, 1, 2, 18, 0x1B, 0xFF});
  EXPECT_FALSE(dev->connected());
  EXPECT_TRUE(dev->lostDrive());
  // Not ready, for ever: no request for any data or result byte.
  EXPECT_EQ(in(0x3F4), 0x00);
  EXPECT_EQ(in(0x3F5), 0xFF);
  EXPECT_EQ(in(0x3F7), 0xFF);
  fake = nullptr;            // it went with the link
  out(0x3F2, kDorRunningA);  // ignored
  command({kSenseInterrupt});
  EXPECT_EQ(in(0x3F4), 0x00);
  EXPECT_EQ(in(0x3F5), 0xFF);
  auto notes = dev->takeNotices();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("has gone"), std::string::npos);
}

// A program that asks for non-DMA mode itself moves the data through the
// data register, to the program's EOT; the result is the real controller's.
TEST_F(HostFdc, TheProgramsOwnNonDmaMode) {
  resetAndSpecify();
  command({kSpecify, 0xDF, 0x02 | kSpecifyNonDma});
  const int before = irqs;
  command({kMF | kReadData, 0x00, 1, 0, 3, 2, 4, 0x1B, 0xFF});
  EXPECT_EQ(fake->commands.back(), (Bytes{kMF | kReadData, 0x00, 1, 0, 3, 2, 4, 0x1B, 0xFF}));
  Bytes got;
  while (in(0x3F4) == (kMsrRqm | kMsrDio | kMsrNonDma | kMsrBusy)) got.push_back(in(0x3F5));
  Bytes want = sectorOf(1, 0, 3), four = sectorOf(1, 0, 4);
  want.insert(want.end(), four.begin(), four.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(irqs - before, 1024 + 1);  // each byte offered, then the result
  EXPECT_EQ(in(0x3F4), kMsrRqm | kMsrDio | kMsrBusy);
  EXPECT_EQ(results(), (Bytes{kIcAbnormal, kEN, 0, 1, 0, 4, 2}));

  Bytes data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i ^ 0x5A);
  command({kMF | kWriteData, kHeadSelect, 2, 1, 17, 2, 18, 0x1B, 0xFF});
  EXPECT_EQ(fake->commands.back()[0], kMF | kReadData) << "the write waits for its bytes";
  for (uint8_t b : data) {
    ASSERT_EQ(in(0x3F4), kMsrRqm | kMsrNonDma | kMsrBusy);
    out(0x3F5, b);
  }
  EXPECT_EQ(results(), (Bytes{kIcAbnormal | kSt0Head, kEN, 0, 2, 1, 18, 2}));
  EXPECT_EQ(fake->sectors[std::make_tuple(2, 1, 17)], Bytes(data.begin(), data.begin() + 512));
  EXPECT_EQ(fake->sectors[std::make_tuple(2, 1, 18)], Bytes(data.begin() + 512, data.end()));
  EXPECT_EQ(fake->commands.back(),
            (Bytes{kMF | kWriteData, kHeadSelect, 2, 1, 17, 2, 18, 0x1B, 0xFF}));
  // The real controller stays in non-DMA mode all along.
  EXPECT_EQ(dma.currentCount(2), 0);
}

TEST_F(HostFdc, OutOfPhaseFifoAccessesChangeNothing) {
  resetAndSpecify();
  const size_t before = fake->commands.size();
  EXPECT_EQ(in(0x3F5), 0x02);  // the last byte on the bus
  command({kSenseInterrupt});
  EXPECT_EQ(in(0x3F4), kMsrRqm | kMsrDio | kMsrBusy);
  out(0x3F5, kVersion);                                    // ignored in the result phase
  EXPECT_EQ(results(2), (Bytes{kIcInvalid, kIcInvalid}));  // one result byte, then the bus
  EXPECT_EQ(fake->commands.size(), before + 1);
}

// A helper started for one drive: the machine's other unit reads as a drive
// that is not there, and nothing for it reaches the helper.
TEST_F(HostFdc, OnlyTheServedDriveIsReached) {
  build(0, 0, 0x01);
  resetAndSpecify();
  out(0x3F2, dorMotor(1) | kDorDmaGate | kDorRunning | 1);  // motor B, drive B: selected
  EXPECT_EQ(fake->dors.back(), kDorRunning);
  EXPECT_EQ(dev->dor(), dorMotor(1) | kDorDmaGate | kDorRunning | 1);
  EXPECT_EQ(in(0x3F7), 0x7F);  // no disk-change line
  EXPECT_TRUE(dev->serves(0));
  EXPECT_FALSE(dev->serves(1));
  const size_t before = fake->commands.size();
  const int irqsBefore = irqs;
  command({kSeek, 0x01, 5});
  EXPECT_EQ(irqs, irqsBefore);  // a seek that never ends
  command({kSenseDrive, kHeadSelect | 1});
  EXPECT_EQ(results(1), (Bytes{kSt3Head | 1}));  // neither ready nor at track 0
  dmaSetup(0x46, 0x10000, 511);
  command({kMF | kReadData, 0x01, 0, 0, 1, 2, 18, 0x1B, 0xFF});
  EXPECT_EQ(in(0x3F4), kMsrBusy);  // as with an empty drive
  EXPECT_EQ(fake->commands.size(), before);
  auto notes = dev->takeNotices();
  ASSERT_FALSE(notes.empty());
  EXPECT_NE(
      notes[0].find("drive B: is not connected (quorvik-hostfdc serves the host's drive 0 only)"),
      std::string::npos)
      << notes[0];
  // Drive A: goes on as before.
  out(0x3F2, dorMotor(0) | kDorDmaGate);
  out(0x3F2, kDorRunningA);
  EXPECT_EQ(fake->dors.back(), dorMotor(0) | kDorRunning);
  for (int i = 0; i < 4; ++i) {
    command({kSenseInterrupt});
    results(2);
  }
  EXPECT_EQ(read(0, 0, 1, 1)[0], kIcNormal);
}

// A command the helper would refuse (the 82077 knows it not) is answered as
// an invalid one, without ending the session.
TEST_F(HostFdc, CommandsTheHelperWouldRefuseAreInvalid) {
  resetAndSpecify();
  const size_t before = fake->commands.size();
  for (uint8_t op : {0x48, 0x83, 0x01, 0x18}) {
    command({op});
    EXPECT_EQ(results(1), (Bytes{kIcInvalid})) << int(op);
    EXPECT_EQ(in(0x3F4), kMsrRqm);
  }
  EXPECT_EQ(fake->commands.size(), before);
  EXPECT_TRUE(dev->connected());
}

// Some controllers lose the data rate in a reset: it goes again after every
// reset release, by DOR or by the data-rate register, as SPECIFY does.
TEST_F(HostFdc, TheRateGoesAgainAfterEveryReset) {
  resetAndSpecify();
  EXPECT_TRUE(fake->ccrs.empty());  // none written yet: none sent
  out(0x3F7, 0x02);
  EXPECT_EQ(fake->ccrs, (Bytes{0x02}));
  out(0x3F2, dorMotor(0) | kDorDmaGate);
  out(0x3F2, kDorRunningA);
  EXPECT_EQ(fake->ccrs, (Bytes{0x02, 0x02}));
  EXPECT_EQ(fake->commands.back(), (Bytes{kSpecify, 0xDF, 0x02 | kSpecifyNonDma}));
  out(0x3F4, kDsrReset | 1);  // a reset by the data-rate register, at 300 kbit/s
  EXPECT_EQ(fake->ccrs.back(), 0x01);
  // Written while in reset, it is sent on release.
  out(0x3F2, dorMotor(0) | kDorDmaGate);
  out(0x3F7, 0x00);
  out(0x3F2, kDorRunningA);
  EXPECT_EQ(fake->ccrs.back(), 0x00);
}

// On an 82077 the FIFO is on (threshold 16) before every data command since
// the last reset; the program's own CONFIGURE keeps its other settings.
TEST_F(HostFdc, TheFifoOfAn82077IsOnForDataCommands) {
  const Bytes fifoOn{kConfigure, 0x00, 0x0F, 0x00};
  auto configures = [&] {
    return std::count_if(fake->commands.begin(), fake->commands.end(),
                         [](const Bytes& c) { return c[0] == kConfigure; });
  };
  build(0, 0, 0x03, kVersion82077);
  resetAndSpecify();
  EXPECT_EQ(configures(), 0);
  dmaSetup(0x46, 0x10000, 511);
  read(0, 0, 1, 1);
  ASSERT_GE(fake->commands.size(), 2u);
  EXPECT_EQ(fake->commands[fake->commands.size() - 2], fifoOn);
  dmaSetup(0x46, 0x10000, 511);
  read(0, 0, 2, 2);
  EXPECT_EQ(configures(), 1);  // once is enough until a reset
  out(0x3F2, dorMotor(0) | kDorDmaGate);
  out(0x3F2, kDorRunningA);
  for (int i = 0; i < 4; ++i) {
    command({kSenseInterrupt});
    results(2);
  }
  dmaSetup(0x46, 0x10000, 511);
  read(0, 0, 1, 1);
  EXPECT_EQ(configures(), 2);
  command({kConfigure, 0x00, 0x58, 0x05});  // implied seek, polling off, threshold 9
  EXPECT_EQ(fake->commands.back(), (Bytes{kConfigure, 0x00, 0x5F, 0x05}));
  // A controller that is not an 82077 gets none.
  build(0, 0, 0x03, 0x80);
  resetAndSpecify();
  dmaSetup(0x46, 0x10000, 511);
  read(0, 0, 1, 1);
  EXPECT_EQ(configures(), 0);
}

// The first write decides: a controller whose writes end has hung when one
// does not, and that is an error; on one that stalls, a write that reads back
// otherwise is an error too.
TEST_F(HostFdc, AStalledWriteIsAnErrorUnlessTheControllerIsKnownToStallAndItReadsBack) {
  Bytes data(512, 0x3C);
  memory.writeBlock(0x10000, data.data(), data.size());
  auto write = [&](uint8_t r) {
    dmaSetup(0x4A, 0x10000, 511);
    command({kMF | kWriteData, kHeadSelect, 2, 1, r, 2, 18, 0x1B, 0xFF});
  };
  // The opcodes sent since `from` (the reset's SPECIFY aside).
  auto sentSince = [&](size_t from) {
    Bytes ops;
    for (size_t i = from; i < fake->commands.size(); ++i)
      if (fake->commands[i][0] != kSpecify) ops.push_back(fake->commands[i][0]);
    return ops;
  };
  resetAndSpecify();
  write(5);
  EXPECT_EQ(results(), (Bytes{kIcNormal | kSt0Head, 0, 0, 2, 1, 6, 2}));
  fake->stallAfterWrite = true;
  const size_t before = fake->commands.size();
  write(6);
  EXPECT_EQ(in(0x3F4), kMsrBusy);
  EXPECT_EQ(sentSince(before), (Bytes{kMF | kWriteData}));  // no recovery, no read back
  auto notes = dev->takeNotices();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("did not end a write after its last byte"), std::string::npos)
      << notes[0];
  EXPECT_NE(notes[0].find("may not have been written"), std::string::npos) << notes[0];

  build(0, 0);
  resetAndSpecify();
  fake->stallAfterWrite = true;
  fake->dropWrites = true;
  memory.writeBlock(0x10000, data.data(), data.size());
  const size_t start = fake->commands.size();
  write(5);
  EXPECT_EQ(in(0x3F4), kMsrBusy);
  // Recovered and read back.
  EXPECT_EQ(sentSince(start), (Bytes{kMF | kWriteData, kSenseInterrupt, kSenseInterrupt,
                                     kSenseInterrupt, kSenseInterrupt, kRecalibrate,
                                     kSenseInterrupt, kSeek, kSenseInterrupt, kMF | kReadData}));
  notes = dev->takeNotices();
  ASSERT_FALSE(notes.empty());
  EXPECT_NE(notes.back().find("reads back otherwise"), std::string::npos) << notes.back();
}

// A helper that ends the session says why; that is the one message.
TEST_F(HostFdc, AHelperThatEndsTheSessionSaysWhy) {
  resetAndSpecify();
  fake->goneWith = "quorvik-hostfdc: the kernel's floppy driver was loaded";
  fake->callsLeft = 0;
  command({kVersion});
  EXPECT_TRUE(dev->lostDrive());
  auto notes = dev->takeNotices();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "quorvik-hostfdc: the kernel's floppy driver was loaded; the host's drive no longer "
            "answers");
  EXPECT_EQ(in(0x3F4), 0x00);
}

}  // namespace
}  // namespace quorvik::machine::test
