// VERIFY and the three SCAN commands of the 82077AA, and its FIFO on FORMAT,
// through the ports as a program drives them. The result bytes are the
// datasheet's: VERIFY reads like READ DATA but moves no data (EC makes the
// last byte a sector count whose end is an implied terminal count), SCAN
// compares the host's bytes with each sector's (0xFF on either side matching
// anything) and ends with SH on an exact hit or SN when no sector met the
// condition.
#include <gtest/gtest.h>

#include "FdcHarness.h"
#include "chips/Fdc765.h"
#include "machine/Dma8237.h"
#include "machine/FloppyDrive.h"
#include "media/Crc16.h"
#include "media/TrackScan.h"

namespace quorvik::machine::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t k144 = 1'474'560;
using namespace quorvik::fdc765;
constexpr uint8_t kVerifyMf = kMF | kVerify, kNormal = kIcNormal, kAbnormal = kIcAbnormal,
                  kHead1 = kSt0Head, kScanLow = kScanLowOrEqual, kScanHigh = kScanHighOrEqual;
constexpr uint8_t kEcBit = kVerifyEC;

// Cylinder 0, head 0 of a 1.44M pattern diskette, with sector 4 failing its
// data CRC, sector 6 written deleted, sector 8's ID gone, and sector 10 all
// 0xFF.
class FdcVerifyScan : public ::testing::Test {
 protected:
  void SetUp() override {
    image = patternImage(k144);
    std::fill_n(image.begin() + 9 * 512, 512, uint8_t(0xFF));  // sector 10
    m.drive(0).insertDiskette(standardDiskette("1.44M", image), "raw");
    media::Track* t = m.drive(0).trackForUpdate();
    ASSERT_NE(t, nullptr);
    const auto ids = media::scanTrack(*t);
    ASSERT_EQ(ids.size(), 18u);
    t->bytes[ids[3].data.dataPos + 10] ^= 0x01;  // CRC error in sector 4
    rewriteMark(*t, ids[5].data, kDeletedDataMark);  // sector 6 deleted
    t->bytes[ids[7].pos] = 0x00;                  // sector 8 has no ID mark
    t->touch();
    ASSERT_EQ(f.bringUp(), (Bytes{kSE, 0}));
  }
  // A data field with another mark and the CRC that goes with it.
  static void rewriteMark(media::Track& t, const media::DataField& d, uint8_t mark) {
    t.bytes[d.markPos] = mark;
    uint16_t crc = media::markPrefixCrc(t.modulation, mark);
    for (uint32_t i = 0; i < 512; ++i) crc = media::crc16Update(crc, t.bytes[d.dataPos + i]);
    t.bytes[d.dataPos + 512] = uint8_t(crc >> 8);
    t.bytes[d.dataPos + 513] = uint8_t(crc);
  }
  Bytes sector(int h, int r) const {
    const size_t off = (size_t(h) * 18 + size_t(r - 1)) * 512;
    return Bytes(image.begin() + long(off), image.begin() + long(off) + 512);
  }
  // A sector's data with one byte changed: a scan of it does not hit.
  Bytes spoiled(int h, int r) const {
    Bytes b = sector(h, r);
    b[100] = b[100] == 0x00 ? 0x01 : 0x00;
    return b;
  }
  Bytes scan(uint8_t op, int head, int r, int eot, int stp, const Bytes& host,
             uint16_t dmaBytes = 0) {
    m.memory().writeBlock(0x20000, host.data(), host.size());
    f.dmaWrite(0x20000, dmaBytes ? dmaBytes : uint16_t(host.size()));
    return f.transfer(op, 0, head, r, 2, eot, 0, head, 0x1B, uint8_t(stp));
  }
  static Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  }

  Machine m;
  FdcHarness f{m};
  Bytes image;
};

// VERIFY's cases with the result bytes the datasheet's table gives: EC 0
// ends normally at EOT, EC 1 after SC sectors; a count or an EOT past the
// track ends abnormally (EN, or ND for a sector that is not there); MT goes
// on to head 1; a CRC error, a deleted mark and a missing sector end it as
// they end READ DATA.
TEST_F(FdcVerifyScan, VerifyResultsFollowTheDatasheetTable) {
  struct Case {
    const char* what;
    uint8_t op, second;
    int head, r, eot, last;
    Bytes expected;
  } cases[] = {
      {"EC 0 up to EOT", kVerifyMf, 0, 0, 11, 18, 0xFF, {kNormal, 0, 0, 1, 0, 1, 2}},
      {"EC 1, three sectors", kVerifyMf, kEcBit, 0, 11, 18, 3, {kNormal, 0, 0, 0, 0, 14, 2}},
      {"EC 1, SC 0 means 256: past EOT", kVerifyMf, kEcBit, 0, 11, 18, 0,
       {kAbnormal, kEN, 0, 1, 0, 1, 2}},
      {"EC 1, count past EOT", kVerifyMf, kEcBit, 0, 11, 18, 20,
       {kAbnormal, kEN, 0, 1, 0, 1, 2}},
      {"EC 0, EOT past the track", kVerifyMf, 0, 0, 11, 19, 0xFF,
       {kAbnormal, kND, 0, 0, 0, 19, 2}},
      {"MT, EC 0, across the heads to EOT", kMT | kMF | kVerify, 0, 0, 17, 18, 0xFF,
       {kNormal | kHead1, 0, 0, 1, 0, 1, 2}},
      {"MT, EC 1, four sectors across the heads", kMT | kMF | kVerify, kEcBit, 0, 17, 18, 4,
       {kNormal | kHead1, 0, 0, 0, 1, 3, 2}},
      {"CRC error", kVerifyMf, 0, 0, 1, 18, 0xFF, {kAbnormal, kDE, kDD, 0, 0, 4, 2}},
      {"deleted, no SK: ends after it", kVerifyMf, 0, 0, 5, 18, 0xFF,
       {kNormal, 0, kCM, 0, 0, 6, 2}},
      {"deleted, SK: skipped and counted", kSK | kMF | kVerify, kEcBit, 0, 5, 18, 3,
       {kNormal, 0, kCM, 0, 0, 8, 2}},
      {"missing sector", kVerifyMf, 0, 0, 8, 18, 0xFF, {kAbnormal, kND, 0, 0, 0, 8, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f.command({c.op, uint8_t(c.second | c.head << 2), 0, uint8_t(c.head), uint8_t(c.r), 2,
               uint8_t(c.eot), 0x1B, uint8_t(c.last)});
    EXPECT_EQ(f.result(), c.expected);
  }
}

// VERIFY asks for no DMA: with channel 2 masked it still ends, and memory is
// untouched; without DMA the main status never asks the program for a byte.
TEST_F(FdcVerifyScan, VerifyMovesNoData) {
  const Bytes marker(512, 0xA5);
  m.memory().writeBlock(0x10000, marker.data(), marker.size());
  m.out(0x0A, 0x06);  // channel 2 masked
  f.command({kVerifyMf, kEcBit, 0, 0, 1, 2, 18, 0x1B, 2});
  EXPECT_EQ(f.result(), (Bytes{kNormal, 0, 0, 0, 0, 3, 2}));
  Bytes after(512);
  m.memory().readBlock(0x10000, after.data(), after.size());
  EXPECT_EQ(after, marker);

  f.specify(0xDF, 0x02 | kSpecifyNonDma);  // non-DMA
  f.command({kVerifyMf, kEcBit, 0, 0, 1, 2, 18, 0x1B, 2});
  bool asked = false;
  while ((f.msr() & (kMsrRqm | kMsrDio)) != (kMsrRqm | kMsrDio)) {
    if ((f.msr() & (kMsrRqm | kMsrNonDma)) == (kMsrRqm | kMsrNonDma))
      asked = true;  // RQM during execution
    m.run(8'000);
  }
  EXPECT_FALSE(asked);
  EXPECT_EQ(f.result(), (Bytes{kNormal, 0, 0, 0, 0, 3, 2}));
}

// SCAN's cases. The DMA delivers one sector's worth of host bytes for every
// sector compared; its terminal count at the last of them ends the scan after
// that sector. The result names the sector after the one it ended on, as a
// read's does.
TEST_F(FdcVerifyScan, ScanResultsFollowTheDatasheet) {
  const Bytes ff(512, 0xFF), zeros(512, 0x00), fe(512, 0xFE);
  struct Case {
    const char* what;
    uint8_t op;
    int r, eot, stp;
    Bytes host;
    uint16_t dmaBytes;
    Bytes expected;
  } cases[] = {
      {"EQUAL: hit on the third sector", kMF | kScanEqual, 11, 18, 1,
       join({spoiled(0, 11), spoiled(0, 12), sector(0, 13)}), 0, {kNormal, 0, kSH, 0, 0, 14, 2}},
      {"EQUAL: miss, terminal count on the last sector", kMF | kScanEqual, 16, 18, 1,
       join({spoiled(0, 16), spoiled(0, 17), spoiled(0, 18)}), 0, {kNormal, 0, kSN, 1, 0, 1, 2}},
      {"EQUAL: miss up to EOT", kMF | kScanEqual, 16, 18, 1,
       join({spoiled(0, 16), spoiled(0, 17), spoiled(0, 18)}), 4 * 512,
       {kNormal, 0, kSN, 1, 0, 1, 2}},
      {"EQUAL: the host's 0xFF matches anything", kMF | kScanEqual, 12, 18, 1, ff, 0,
       {kNormal, 0, kSH, 0, 0, 13, 2}},
      {"EQUAL: the diskette's 0xFF matches anything", kMF | kScanEqual, 10, 18, 1, zeros, 0,
       {kNormal, 0, kSH, 0, 0, 11, 2}},
      {"EQUAL: STP 2 compares every second sector", kMF | kScanEqual, 11, 17, 2,
       join({spoiled(0, 11), spoiled(0, 13), spoiled(0, 15), sector(0, 17)}), 0,
       {kNormal, 0, kSH, 1, 0, 1, 2}},
      {"EQUAL: STP 2 steps past EOT: no such sector", kMF | kScanEqual, 13, 18, 2,
       join({spoiled(0, 13), spoiled(0, 15), spoiled(0, 17)}), 4 * 512,
       {kAbnormal, kND, 0, 0, 0, 19, 2}},
      {"LOW OR EQUAL: every byte below", kMF | kScanLow, 12, 18, 1, fe, 0,
       {kNormal, 0, 0, 0, 0, 13, 2}},
      {"LOW OR EQUAL: equal is an exact hit", kMF | kScanLow, 12, 18, 1, sector(0, 12), 0,
       {kNormal, 0, kSH, 0, 0, 13, 2}},
      {"LOW OR EQUAL: bytes above", kMF | kScanLow, 12, 18, 1, zeros, 0,
       {kNormal, 0, kSN, 0, 0, 13, 2}},
      {"HIGH OR EQUAL: every byte above", kMF | kScanHigh, 12, 18, 1, zeros, 0,
       {kNormal, 0, 0, 0, 0, 13, 2}},
      {"HIGH OR EQUAL: bytes below", kMF | kScanHigh, 12, 18, 1, fe, 0,
       {kNormal, 0, kSN, 0, 0, 13, 2}},
      {"CRC error", kMF | kScanEqual, 4, 18, 1, sector(0, 4), 0,
       {kAbnormal, kDE, kDD, 0, 0, 4, 2}},
      {"deleted, no SK: the last sector", kMF | kScanEqual, 6, 18, 1, spoiled(0, 6), 4 * 512,
       {kNormal, 0, kCM | kSN, 0, 0, 7, 2}},
      {"deleted, SK: skipped", kSK | kMF | kScanEqual, 6, 18, 1, sector(0, 7), 0,
       {kNormal, 0, kCM | kSH, 0, 0, 8, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scan(c.op, 0, c.r, c.eot, c.stp, c.host, c.dmaBytes), c.expected);
  }
}

// With MT a scan that reaches EOT on head 0 goes on with sector 1 of head 1.
TEST_F(FdcVerifyScan, ScanWithMtCrossesTheHeads) {
  EXPECT_EQ(scan(kMT | kMF | kScanEqual, 0, 18, 18, 1, join({spoiled(0, 18), sector(1, 1)})),
            (Bytes{kNormal | kHead1, 0, kSH, 0, 1, 2, 2}));
}

// The host's bytes reach the comparison through the FIFO as well, at any
// threshold, and without DMA through the data register.
TEST_F(FdcVerifyScan, ScanTakesTheHostBytesThroughTheFifoAndWithoutDma) {
  const Bytes host = join({spoiled(0, 14), sector(0, 15)});
  for (uint8_t thr : {0, 7, 15}) {
    SCOPED_TRACE(int(thr));
    f.command({kConfigure, 0x00, thr, 0x00});  // FIFO on
    EXPECT_EQ(scan(kMF | kScanEqual, 0, 14, 18, 1, host), (Bytes{kNormal, 0, kSH, 0, 0, 16, 2}));
  }
  f.command({kConfigure, 0x00, 0x20, 0x00});  // FIFO off again
  f.specify(0xDF, 0x02 | kSpecifyNonDma);     // non-DMA
  f.command({kMF | kScanEqual, 0, 0, 0, 14, 2, 18, 0x1B, 1});
  size_t given = 0;
  while ((f.msr() & (kMsrRqm | kMsrDio)) != (kMsrRqm | kMsrDio)) {
    // RQM with DIO clear in the execution phase: the controller wants a byte.
    if ((f.msr() & (kMsrRqm | kMsrDio | kMsrNonDma)) == (kMsrRqm | kMsrNonDma) &&
        given < host.size())
      m.out(0x3F5, host[given++]);
    m.run(2'000);
  }
  EXPECT_EQ(given, host.size());
  EXPECT_EQ(f.result(), (Bytes{kNormal, 0, kSH, 0, 0, 16, 2}));
}

// A program too slow to give the scan its bytes gets an overrun.
TEST_F(FdcVerifyScan, ScanWithoutHostBytesOverruns) {
  f.specify(0xDF, 0x02 | kSpecifyNonDma);
  f.command({kMF | kScanEqual, 0, 0, 0, 12, 2, 18, 0x1B, 1});
  EXPECT_EQ(f.result(), (Bytes{kAbnormal, kOR, 0, 0, 0, 12, 2}));
}

// FORMAT takes its four ID bytes per sector through the FIFO when CONFIGURE
// has it on; the track laid down is the same at every threshold as without it.
TEST_F(FdcVerifyScan, FormatThroughTheFifoLaysDownTheSameTrack) {
  Bytes table;
  for (uint8_t r = 1; r <= 18; ++r) table.insert(table.end(), {3, 0, uint8_t(19 - r), 2});
  m.memory().writeBlock(0x20000, table.data(), table.size());
  // The DMA count right after the command: a FIFO fills at once, 16 bytes
  // ahead of the first ID; without it nothing moves before the first ID.
  auto format = [&](int cyl, uint16_t countAtStart) {
    EXPECT_EQ(f.seek(cyl), (Bytes{kSE, uint8_t(cyl)}));
    f.dmaWrite(0x20000, uint16_t(table.size()));
    f.command({kMF | kFormat, 0x00, 2, 18, 0x54, 0xE5});
    EXPECT_EQ(m.dma().currentCount(2), countAtStart);
    EXPECT_EQ(f.result(), (Bytes{kNormal, 0, 0, 3, 0, 1, 2}));
    return *m.drive(0).diskette()->find(cyl, 0);
  };
  f.command({kConfigure, 0x00, 0x20, 0x00});  // FIFO off
  const media::Track plain = format(3, uint16_t(table.size() - 1));
  for (uint8_t thr : {0, 7, 15}) {
    SCOPED_TRACE(int(thr));
    f.command({kConfigure, 0x00, thr, 0x00});
    const media::Track viaFifo = format(4 + thr, uint16_t(table.size() - 1 - 16));
    EXPECT_EQ(viaFifo.bytes, plain.bytes);
    EXPECT_EQ(viaFifo.flags, plain.flags);
  }
}

// A FORMAT whose FIFO the DMA cannot keep filled ends with an overrun.
TEST_F(FdcVerifyScan, FormatThroughAStarvedFifoOverruns) {
  f.command({kConfigure, 0x00, 0x07, 0x00});
  m.out(0x0A, 0x06);  // channel 2 masked: the FIFO never fills
  f.command({kMF | kFormat, 0x00, 2, 18, 0x54, 0xE5});
  const Bytes r = f.result();
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[0], kAbnormal);
  EXPECT_EQ(r[1], kOR);
}

}  // namespace
}  // namespace quorvik::machine::test
