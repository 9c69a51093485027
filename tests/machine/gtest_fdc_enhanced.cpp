// The 82077AA's enhanced commands and registers, as its datasheet gives them:
// CONFIGURE (implied seek, FIFO, polling, precompensation track), DUMPREG,
// LOCK, PERPENDICULAR MODE, RELATIVE SEEK, the data-rate select register's
// software reset and power down; and the three behaviours of the interrupt and
// READ TRACK status that the datasheet settles.
#include <gtest/gtest.h>

#include <set>

#include "FdcHarness.h"
#include "chips/Fdc765.h"
#include "machine/Dma8237.h"
#include "machine/FloppyController.h"
#include "machine/FloppyDrive.h"
#include "media/TrackScan.h"

namespace quorvik::machine::test {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace fdc765;

constexpr uint32_t k144 = 1'474'560;
// Motor A on, drive A selected, out of reset, the DMA and interrupt gate open.
constexpr uint8_t kDorRunningA = dorMotor(0) | kDorDmaGate | kDorRunning;
// The main status bits that tell the phases apart.
constexpr uint8_t kMsrPhaseBits = kMsrRqm | kMsrDio | kMsrNonDma | kMsrBusy;

// DUMPREG's ten bytes, by the datasheet's layout.
struct Dump {
  uint8_t pcn[4];
  uint8_t srtHut;     // SRT << 4 | HUT
  uint8_t hltNd;      // HLT << 1 | ND
  uint8_t scEot;      // SC of the last FORMAT or EOT of the last read/write
  uint8_t lockPerp;   // LOCK << 7 | D3-D0 << 2 | GAP << 1 | WGATE
  uint8_t configure;  // EIS << 6 | EFIFO << 5 | POLL << 4 | FIFOTHR
  uint8_t pretrk;
  Bytes bytes() const {
    return {pcn[0], pcn[1], pcn[2], pcn[3], srtHut, hltNd, scEot, lockPerp, configure, pretrk};
  }
};

class FdcEnhanced : public ::testing::Test {
 protected:
  void SetUp() override {
    image = patternImage(k144);
    m.drive(0).insertDiskette(standardDiskette("1.44M", image), "raw");
    ASSERT_EQ(f.bringUp(), (Bytes{kSE, 0}));
  }
  Bytes dumpreg() {
    f.command({kDumpreg});
    return f.result();
  }
  Bytes sector(int c, int h, int r) {
    size_t off = ((size_t(c) * 2 + size_t(h)) * 18 + size_t(r - 1)) * 512;
    return Bytes(image.begin() + long(off), image.begin() + long(off) + 512);
  }
  Bytes mem(uint32_t addr, uint32_t n) {
    Bytes b(n);
    m.memory().readBlock(addr, b.data(), n);
    return b;
  }
  void configure(uint8_t bits, uint8_t pretrk = 0) { f.command({kConfigure, 0x00, bits, pretrk}); }

  Machine m;
  FdcHarness f{m};
  Bytes image;
};

// Power-on values: EIS 0, EFIFO 1 (FIFO disabled), POLL 0, FIFOTHR 0,
// PRETRK 0, no LOCK, conventional drives; SPECIFY as the BIOS left it.
TEST_F(FdcEnhanced, DumpregAtPowerOn) {
  EXPECT_EQ(dumpreg(), (Dump{{0, 0, 0, 0}, 0xDF, 0x02, 0x00, 0x00, 0x20, 0x00}.bytes()));
  EXPECT_EQ(f.msr(), kMsrRqm) << "no interrupt, nothing pending";
  EXPECT_FALSE(m.fdc().interruptLine());
}

// Each command shows in its DUMPREG byte.
TEST_F(FdcEnhanced, DumpregAfterSpecifyConfigurePerpendicularLockSeekAndRead) {
  f.specify(0x8A, 0x14);  // SRT 8, HUT 0xA; HLT 0x0A, DMA mode
  configure(0x57, 0x28);  // EIS 1, EFIFO 0, POLL 1, FIFOTHR 7; PRETRK 40
  ASSERT_TRUE(f.command({kPerpendicular, 0x80 | 0x14 | 0x01}));  // OW; drives 0 and 2; WGATE
  f.command({kLockBit | kLock});                                 // LOCK
  EXPECT_EQ(f.result(), Bytes{0x10}) << "LOCK answers its bit in bit 4";
  ASSERT_EQ(f.seek(12), (Bytes{kSE, 12}));
  f.dmaRead(0x10000, 512);
  // The drive says perpendicular only for drive 0 at 500 kbit/s; reading a
  // conventional track is unaffected.
  EXPECT_EQ(f.transfer(kMF | kReadData, 12, 0, 1, 2, 18)[0], kIcNormal);
  EXPECT_EQ(dumpreg(),
            (Dump{{12, 0, 0, 0}, 0x8A, 0x14, 18, 0x80 | 0x14 | 0x01, 0x57, 0x28}.bytes()));
  // Without OW the drive bits stay; GAP and WGATE are always taken.
  f.command({kPerpendicular, 0x3C | 0x02});
  EXPECT_EQ(dumpreg()[7], 0x80 | 0x14 | 0x02);
  // UNLOCK answers 0.
  f.command({kLock});
  EXPECT_EQ(f.result(), Bytes{0x00});
  EXPECT_EQ(dumpreg()[7], 0x14 | 0x02);
}

// LOCK keeps EFIFO, FIFOTHR and PRETRK across a software reset through the
// DOR or the DSR; unlocked, the reset brings back their power-on values.
// Implied seek and polling are not reset; the perpendicular GAP and WGATE
// bits are, the drive bits are not.
TEST_F(FdcEnhanced, LockKeepsTheFifoSettingsAcrossDorAndDsrResets) {
  struct Case {
    const char* name;
    bool locked, throughDsr;
    uint8_t configureAfter, pretrkAfter;
  } cases[] = {
      {"locked, DOR", true, false, 0x45, 0x09},
      {"locked, DSR", true, true, 0x45, 0x09},
      {"unlocked, DOR", false, false, 0x60, 0x00},
      {"unlocked, DSR", false, true, 0x60, 0x00},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    configure(0x45, 0x09);  // EIS 1, EFIFO 0 (FIFO on), FIFOTHR 5, PRETRK 9
    f.command({kPerpendicular, 0x80 | 0x08 | 0x03});
    f.command({uint8_t(c.locked ? kLockBit | kLock : kLock)});
    f.result();
    if (c.throughDsr) {
      f.clearIrqFlag();
      m.out(0x3F4, kDsrReset);
      ASSERT_TRUE(f.waitIrq());
      for (int i = 0; i < 4; ++i) f.senseInterrupt();
    } else {
      f.reset();
    }
    Bytes d = dumpreg();
    EXPECT_EQ(d[8], c.configureAfter);
    EXPECT_EQ(d[9], c.pretrkAfter);
    EXPECT_EQ(d[7], (c.locked ? 0x80 : 0) | 0x08) << "GAP and WGATE cleared, D1 kept";
  }
}

// POLL 1: no drive polling after a reset, so no interrupt and nothing for
// SENSE INTERRUPT STATUS. POLL 0 brings both back.
TEST_F(FdcEnhanced, PollingOffGivesNoInterruptAfterReset) {
  configure(0x30);  // EFIFO 1, POLL 1
  f.clearIrqFlag();
  m.out(0x3F2, 0x00);
  m.out(0x3F2, kDorRunningA);
  EXPECT_FALSE(f.waitIrq(50));
  EXPECT_FALSE(m.fdc().interruptLine());
  EXPECT_EQ(f.senseInterrupt(), Bytes{kIcInvalid});
  // A seek still interrupts.
  EXPECT_EQ(f.seek(3), (Bytes{kSE, 3}));
  configure(0x20);
  m.out(0x3F2, 0x00);
  m.out(0x3F2, kDorRunningA);
  EXPECT_TRUE(f.waitIrq(50));
  for (uint8_t d = 0; d < 4; ++d)
    EXPECT_EQ(f.senseInterrupt(), (Bytes{uint8_t(kIcPolling | d), 0}));
}

// EIS: a READ DATA for cylinder 5 with the head on 0 first steps there (at
// the SPECIFY step rate, without an interrupt of its own) and reads it.
TEST_F(FdcEnhanced, ImpliedSeekReadsFromAnotherCylinder) {
  f.dmaRead(0x10000, 512);
  // Without implied seek the head stays: the IDs of cylinder 0 do not match.
  EXPECT_EQ(f.transfer(kMF | kReadData, 5, 0, 3, 2, 18),
            (Bytes{kIcAbnormal, kND, kWC, 5, 0, 3, 2}));
  configure(0x60);  // EIS 1
  f.dmaRead(0x10000, 512);
  const uint64_t irqs = m.irqCount(6);
  const uint64_t t0 = m.clock().now();
  EXPECT_EQ(f.transfer(kMF | kReadData, 5, 0, 3, 2, 18), (Bytes{kIcNormal, 0, 0, 5, 0, 4, 2}));
  EXPECT_EQ(mem(0x10000, 512), sector(5, 0, 3));
  EXPECT_EQ(m.irqCount(6), irqs + 1) << "only the result phase interrupts";
  EXPECT_EQ(m.drive(0).cylinder(), 5);
  EXPECT_EQ(m.fdc().presentCylinder(0), 5);
  // Five steps of 3 ms (SRT 0xD at 500 kbit/s) came before the sector.
  EXPECT_GE(m.clock().now() - t0, 15'000'000u);
  EXPECT_EQ(f.senseInterrupt(), Bytes{kIcInvalid}) << "no seek to report";
  // On the right cylinder already: no step. READ ID takes no C and never seeks.
  f.dmaRead(0x10000, 512);
  EXPECT_EQ(f.transfer(kMF | kReadData, 5, 0, 4, 2, 18)[0], kIcNormal);
  f.command({kMF | kReadId, 0x00});
  EXPECT_EQ(f.result()[3], 5);
}

// RELATIVE SEEK: 0x8F steps out, 0xCF in, RCN steps. Stepping out beyond
// track 0 stops there with EC; the drive's last cylinder stops the head while
// the present cylinder counts on modulo 256.
TEST_F(FdcEnhanced, RelativeSeekDirectionAndClamping) {
  auto relative = [&](bool in, uint8_t rcn) {
    f.command({uint8_t(in ? kRelative | kRelativeIn | kSeek : kRelative | kSeek), 0x00, rcn});
    EXPECT_TRUE(f.waitIrq());
    return f.senseInterrupt();
  };
  ASSERT_EQ(f.seek(10), (Bytes{kSE, 10}));
  EXPECT_EQ(relative(true, 5), (Bytes{kSE, 15}));
  EXPECT_EQ(m.drive(0).cylinder(), 15);
  EXPECT_EQ(relative(false, 4), (Bytes{kSE, 11}));
  EXPECT_EQ(m.drive(0).cylinder(), 11);
  EXPECT_EQ(relative(false, 20), (Bytes{kIcAbnormal | kSE | kEC, 0})) << "EC: out beyond track 0";
  EXPECT_EQ(m.drive(0).cylinder(), 0);
  EXPECT_EQ(relative(true, 200), (Bytes{kSE, 200}));
  EXPECT_EQ(m.drive(0).cylinder(), 82) << "the 1.44M drive's last cylinder";
  EXPECT_EQ(relative(true, 100), (Bytes{kSE, uint8_t((200 + 100) % 256)}));
  EXPECT_EQ(m.drive(0).cylinder(), 82);
  // The direction bit without bit 7 is no command.
  f.command({kRelativeIn | kSeek});
  EXPECT_EQ(f.result(), Bytes{kIcInvalid});
}

// PERPENDICULAR MODE with GAP and WGATE (1 Mbit/s perpendicular): FORMAT lays
// down a 41-byte gap 2, WRITE DATA writes 38 bytes of gap 2 before its sync;
// WGATE alone (500 kbit/s) writes 19, which ends where a conventional write
// starts. The data separator in that mode waits out the longer gap.
TEST_F(FdcEnhanced, PerpendicularGapTwoOnFormatAndWrite) {
  auto idEnd = [&](const media::Track& t, int r) {
    for (auto& id : media::scanTrack(t))
      if (id.r == r) return id.pos + 1 + 4 + 2;  // FE, C H R N, CRC
    ADD_FAILURE() << "no sector " << r;
    return uint32_t(0);
  };
  // 1 Mbit/s perpendicular FORMAT of cylinder 2 at 1 Mbit/s.
  ASSERT_EQ(f.seek(2), (Bytes{kSE, 2}));
  f.command({kPerpendicular, 0x03});
  m.out(0x3F7, 0x03);
  Bytes table;
  for (uint8_t r = 1; r <= 4; ++r) table.insert(table.end(), {2, 0, r, 2});
  m.memory().writeBlock(0x20000, table.data(), table.size());
  f.dmaWrite(0x20000, uint16_t(table.size()));
  f.command({kMF | kFormat, 0x00, 2, 4, 0x54, 0xE5});
  EXPECT_EQ(f.result(), (Bytes{kIcNormal, 0, 0, 2, 0, 4, 2}));
  const media::Track& t2 = *m.drive(0).diskette()->find(2, 0);
  uint32_t at = idEnd(t2, 1);
  for (uint32_t i = 0; i < 41; ++i) ASSERT_EQ(t2.bytes[at + i], 0x4E) << i;
  EXPECT_EQ(t2.bytes[at + 41], 0x00) << "sync after 41 bytes of gap 2";
  f.dmaRead(0x10000, 512);
  EXPECT_EQ(f.transfer(kMF | kReadData, 2, 0, 3, 2, 4)[0], kIcNormal)
      << "read back in the same mode";
  EXPECT_EQ(mem(0x10000, 4), Bytes(4, 0xE5));
  f.command({kPerpendicular, 0x00});
  f.dmaRead(0x10000, 512);
  EXPECT_EQ(f.transfer(kMF | kReadData, 2, 0, 3, 2, 4), (Bytes{kIcAbnormal, kMA, kMD, 2, 0, 3, 2}))
      << "a conventional data separator gives up before the mark";

  // WRITE DATA on a conventional 500 kbit/s track.
  m.out(0x3F7, 0x00);
  ASSERT_EQ(f.seek(3), (Bytes{kSE, 3}));
  struct Case {
    uint8_t mode;
    uint32_t gapBeforeSync;
    int r;
  } cases[] = {{0x01, 22, 1}, {0x03, 41, 2}};
  for (auto c : cases) {
    SCOPED_TRACE(int(c.mode));
    f.command({kPerpendicular, c.mode});
    Bytes data(512, uint8_t(0x30 + c.r));
    m.memory().writeBlock(0x20000, data.data(), data.size());
    f.dmaWrite(0x20000, 512);
    EXPECT_EQ(f.transfer(kMF | kWriteData, 3, 0, c.r, 2, 18)[0], kIcNormal);
    const media::Track& t3 = *m.drive(0).diskette()->find(3, 0);
    uint32_t end = idEnd(t3, c.r);
    for (uint32_t i = 0; i < c.gapBeforeSync; ++i) ASSERT_EQ(t3.bytes[end + i], 0x4E) << i;
    EXPECT_EQ(t3.bytes[end + c.gapBeforeSync], 0x00);
    f.dmaRead(0x10000, 512);
    EXPECT_EQ(f.transfer(kMF | kReadData, 3, 0, c.r, 2, 18)[0], kIcNormal);
    EXPECT_EQ(mem(0x10000, 512), data);
  }
}

// The DSR: rate in bits 1-0, precompensation in 4-2, power down in 6, software
// reset in 7. Powered down the controller answers nothing until a reset.
TEST_F(FdcEnhanced, DataRateSelectRegister) {
  m.out(0x3F4, 0x01 | (5 << 2));
  EXPECT_EQ(m.fdc().dataRateKbps(), 300);
  EXPECT_EQ(m.fdc().precompensation(), 5);
  m.out(0x3F4, kDsrPowerDown | 0x02);
  EXPECT_TRUE(m.fdc().poweredDown());
  EXPECT_EQ(f.msr(), 0x00);
  m.out(0x3F5, kVersion);  // VERSION, not taken
  EXPECT_EQ(f.msr(), 0x00);
  f.clearIrqFlag();
  m.out(0x3F4, kDsrReset | 0x00);
  EXPECT_FALSE(m.fdc().poweredDown());
  EXPECT_EQ(m.fdc().dataRateKbps(), 500);
  EXPECT_TRUE(f.waitIrq(10)) << "the software reset polls";
  EXPECT_EQ(f.senseInterrupt(), (Bytes{kIcPolling, 0}));
  f.command({kVersion});
  EXPECT_EQ(f.result(), Bytes{kVersion82077});
}

// The FIFO (EFIFO 0) asks for service when it holds 16 minus the threshold
// bytes (threshold = FIFOTHR + 1), or the last byte of the sector, and is then
// emptied: the DMA count moves in steps of that many bytes instead of one by
// one. The sector read is the same.
TEST_F(FdcEnhanced, FifoThresholdSetsWhenDmaRequestsStart) {
  struct Case {
    uint8_t configureBits;
    std::set<int> steps;
  } cases[] = {
      {0x20, {1}},      // FIFO disabled: every byte on its own
      {0x07, {8}},      // FIFOTHR 7: threshold 8, service at 16 - 8 = 8 bytes
      {0x00, {15, 2}},  // FIFOTHR 0: threshold 1, at 15 bytes; 512 = 34 x 15 + 2
      {0x0F, {1}},      // FIFOTHR 15: threshold 16, at every byte
  };
  for (auto c : cases) {
    SCOPED_TRACE(int(c.configureBits));
    configure(c.configureBits);
    f.dmaRead(0x10000, 512);
    // Read without bus time, so that no read falls between the two bytes.
    auto count = [&] { return m.dma().currentCount(2); };
    f.command({kMF | kReadData, 0x00, 0, 0, 4, 2, 18, 0x1B, 0xFF});
    std::set<int> steps;
    uint16_t last = count();
    while ((f.msr() & (kMsrRqm | kMsrDio)) != (kMsrRqm | kMsrDio)) {
      m.run(4'000);  // a quarter of a byte at 500 kbit/s
      uint16_t now = count();
      if (now != last) steps.insert(int(uint16_t(last - now)));
      last = now;
    }
    EXPECT_EQ(f.result(), (Bytes{kIcNormal, 0, 0, 0, 0, 5, 2}));
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(mem(0x10000, 512), sector(0, 0, 4));
  }
}

// For a write the FIFO asks for data when the execution phase begins, before
// the sector comes round, and again whenever it holds no more than the
// threshold: the DMA count moves by 16 at once, then by 16 minus the threshold.
TEST_F(FdcEnhanced, FifoOnWriteFillsAtStartAndRefillsAtTheThreshold) {
  struct Case {
    uint8_t configureBits;
    uint16_t atStart;
    std::set<int> steps;
  } cases[] = {
      {0x20, 0, {1}},           // FIFO disabled: byte by byte, as the sector passes
      {0x07, 16, {16, 8}},      // threshold 8: 16 - 8 = 8 at a time; 496 = 62 x 8
      {0x00, 16, {16, 15, 1}},  // threshold 1: 15 at a time; 496 = 33 x 15 + 1
  };
  int r = 6;
  for (auto c : cases) {
    SCOPED_TRACE(int(c.configureBits));
    configure(c.configureBits);
    Bytes data(512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + r);
    m.memory().writeBlock(0x20000, data.data(), data.size());
    f.dmaWrite(0x20000, 512);
    auto count = [&] { return m.dma().currentCount(2); };
    const uint16_t before = count();
    f.command({kMF | kWriteData, 0x00, 0, 0, uint8_t(r), 2, 18, 0x1B, 0xFF});
    EXPECT_EQ(uint16_t(before - count()), c.atStart);
    std::set<int> steps;
    uint16_t last = before;
    while ((f.msr() & (kMsrRqm | kMsrDio)) != (kMsrRqm | kMsrDio)) {
      uint16_t now = count();
      if (now != last) steps.insert(int(uint16_t(last - now)));
      last = now;
      m.run(4'000);
    }
    EXPECT_EQ(f.result(), (Bytes{kIcNormal, 0, 0, 0, 0, uint8_t(r + 1), 2}));
    EXPECT_EQ(steps, c.steps);
    f.dmaRead(0x10000, 512);
    EXPECT_EQ(f.transfer(kMF | kReadData, 0, 0, r, 2, 18)[0], kIcNormal);
    EXPECT_EQ(mem(0x10000, 512), data);
    ++r;
  }
}

// In non-DMA mode the same threshold decides when the main status register
// shows RQM with DIO (and the interrupt rises): the program then reads the
// bytes the FIFO holds, and RQM drops when it is empty.
TEST_F(FdcEnhanced, FifoThresholdSetsWhatTheMainStatusShowsWithoutDma) {
  f.specify(0xDF, 0x02 | kSpecifyNonDma);  // non-DMA
  struct Case {
    uint8_t configureBits;
    int firstBurst;
  } cases[] = {{0x20, 1}, {0x03, 12}};  // FIFOTHR 3: threshold 4, RQM at 16 - 4 = 12 bytes
  for (auto c : cases) {
    SCOPED_TRACE(int(c.configureBits));
    configure(c.configureBits);
    f.clearIrqFlag();
    f.command({kMF | kReadData, 0x00, 0, 0, 4, 2, 18, 0x1B, 0xFF});
    // Watch at 1 us steps (a byte takes 16): the first RQM with DIO.
    while ((f.msr() & kMsrPhaseBits) != kMsrPhaseBits) m.run(1'000);
    EXPECT_TRUE(m.fdc().interruptLine());
    Bytes data;
    // Those bytes, read at 1 us each, before the next one comes.
    for (int i = 0; i < c.firstBurst; ++i) data.push_back(m.in(0x3F5));
    EXPECT_EQ(f.msr() & (kMsrRqm | kMsrDio), 0x00) << "empty: RQM down";
    EXPECT_FALSE(m.fdc().interruptLine());
    for (;;) {
      uint8_t msr = f.msr();
      if ((msr & kMsrPhaseBits) == (kMsrRqm | kMsrDio | kMsrBusy)) break;  // result phase
      if ((msr & kMsrPhaseBits) == kMsrPhaseBits)
        data.push_back(m.in(0x3F5));
      else
        m.run(1'000);
    }
    Bytes r = f.result();
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0] & kIcMask, kIcAbnormal) << "no terminal count in non-DMA mode: EN";
    ASSERT_GE(data.size(), 512u);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 512), sector(0, 0, 4));
  }
}

// A non-DMA write with the FIFO: RQM (without DIO) from the start of the
// execution phase until the program has filled all 16 places.
TEST_F(FdcEnhanced, FifoOnNonDmaWriteAsksForSixteenBytesAtOnce) {
  f.specify(0xDF, 0x02 | kSpecifyNonDma);  // non-DMA
  configure(0x03);                         // FIFO on, threshold 4
  Bytes data(512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
  f.clearIrqFlag();
  f.command({kMF | kWriteData, 0x00, 0, 0, 9, 2, 9, 0x1B, 0xFF});  // EOT 9: one sector
  EXPECT_EQ(f.msr(), kMsrRqm | kMsrNonDma | kMsrBusy) << "RQM, non-DMA, busy: the FIFO wants data";
  EXPECT_TRUE(m.fdc().interruptLine());
  for (int i = 0; i < 16; ++i) m.out(0x3F5, data[size_t(i)]);
  EXPECT_EQ(f.msr(), kMsrNonDma | kMsrBusy) << "full";
  size_t next = 16;
  for (;;) {
    uint8_t msr = f.msr();
    if ((msr & (kMsrRqm | kMsrDio)) == (kMsrRqm | kMsrDio)) break;
    if ((msr & (kMsrRqm | kMsrDio)) == kMsrRqm && next < data.size())
      m.out(0x3F5, data[next++]);
    else
      m.run(1'000);
  }
  EXPECT_EQ(next, data.size());
  EXPECT_EQ(f.result(), (Bytes{kIcAbnormal, kEN, 0, 1, 0, 1, 2})) << "EN: no terminal count";
  f.specify();
  f.dmaRead(0x10000, 512);
  EXPECT_EQ(f.transfer(kMF | kReadData, 0, 0, 9, 2, 18)[0], kIcNormal);
  EXPECT_EQ(mem(0x10000, 512), data);
}

// SENSE INTERRUPT STATUS "resets the interrupt signal": the first one after a
// reset takes the line down although three polls are still to be read; they
// are read without a new interrupt.
TEST_F(FdcEnhanced, OneSenseAfterResetLowersTheLineThePollsStayReadable) {
  m.out(0x3F2, 0x00);
  m.out(0x3F2, kDorRunningA);
  ASSERT_TRUE(f.waitIrq());
  EXPECT_EQ(f.senseInterrupt(), (Bytes{kIcPolling, 0}));
  EXPECT_FALSE(m.fdc().interruptLine());
  for (uint8_t d = 1; d < 4; ++d) {
    EXPECT_EQ(f.senseInterrupt(), (Bytes{uint8_t(kIcPolling | d), 0}));
    EXPECT_FALSE(f.irqFlag());
  }
}

// READ TRACK whose only fault is an ID that did not compare ends abnormally
// (IC 01: "execution was started but not successfully completed"), ST1 ND.
TEST_F(FdcEnhanced, ReadTrackWithOnlyNoDataEndsAbnormally) {
  f.dmaRead(0x10000, 512);
  // R 5 where the first sector on the track is 1: one field, terminal count.
  EXPECT_EQ(f.transfer(kMF | kReadTrack, 0, 0, 5, 2, 18), (Bytes{kIcAbnormal, kND, 0, 0, 0, 6, 2}));
  EXPECT_EQ(mem(0x10000, 512), sector(0, 0, 1));
  f.dmaRead(0x10000, 512);
  EXPECT_EQ(f.transfer(kMF | kReadTrack, 0, 0, 1, 2, 18), (Bytes{kIcNormal, 0, 0, 0, 0, 2, 2}));
}

// READ TRACK that reaches EOT on a sector without a data field ends like any
// other at EOT without terminal count: EN, besides MA and MD for the field.
TEST_F(FdcEnhanced, ReadTrackEndingOnAMissingDataFieldReportsEndOfCylinder) {
  media::Track* t = m.drive(0).trackForUpdate();
  ASSERT_NE(t, nullptr);
  auto ids = media::scanTrack(*t);
  ASSERT_GE(ids.size(), 3u);
  t->bytes[ids[2].data.markPos] = 0x00;  // sector 3 loses its data mark
  t->touch();
  f.dmaRead(0x10000, 0x3400);
  EXPECT_EQ(f.transfer(kMF | kReadTrack, 0, 0, 1, 2, 3),
            (Bytes{kIcAbnormal, kEN | kMA, kMD, 0, 0, 4, 2}));
  EXPECT_EQ(mem(0x10000, 512), sector(0, 0, 1));
}

}  // namespace
}  // namespace quorvik::machine::test
