// Data transfers against the surface: READ DATA, WRITE DATA, the deleted
// variants, READ ID, READ TRACK and FORMAT TRACK on in-memory diskettes,
// with the status bits of every outcome and the timing the turning diskette
// imposes.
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
using namespace fdc765;

constexpr uint32_t kBuf = 0x10000;  // DMA buffer
constexpr uint32_t k144 = 1'474'560;
// Motor A on, drive A selected, out of reset, the DMA and interrupt gate open.
constexpr uint8_t kDorRunningA = dorMotor(0) | kDorDmaGate | kDorRunning;

Bytes status(uint8_t st0, uint8_t st1, uint8_t st2, uint8_t c, uint8_t h, uint8_t r, uint8_t n) {
  return {st0, st1, st2, c, h, r, n};
}

class FdcTransfers : public ::testing::Test {
 protected:
  void SetUp() override {
    image = patternImage(k144);
    m.drive(0).insertDiskette(standardDiskette("1.44M", image), "raw");
    ASSERT_EQ(f.bringUp(), (Bytes{kSE, 0}));
  }

  Bytes mem(uint32_t addr, uint32_t n) {
    Bytes b(n);
    m.memory().readBlock(addr, b.data(), n);
    return b;
  }
  Bytes sector(int c, int h, int r) {
    size_t off = ((size_t(c) * 2 + size_t(h)) * 18 + size_t(r - 1)) * 512;
    return Bytes(image.begin() + long(off), image.begin() + long(off) + 512);
  }
  const media::Track& track(int c, int h) { return *m.drive(0).diskette()->find(c, h); }

  // FORMAT TRACK with the given IDs on the head's current cylinder.
  Bytes format(int head, uint8_t n, const std::vector<std::array<uint8_t, 4>>& ids, uint8_t gpl,
               uint8_t filler, bool mfm = true) {
    Bytes table;
    for (auto& id : ids) table.insert(table.end(), id.begin(), id.end());
    m.memory().writeBlock(0x20000, table.data(), table.size());
    f.dmaWrite(0x20000, uint16_t(table.size()));
    f.command({uint8_t(mfm ? kMF | kFormat : kFormat), uint8_t(head << 2), n, uint8_t(ids.size()),
               gpl, filler});
    return f.result();
  }

  Machine m;
  FdcHarness f{m};
  Bytes image;
};

TEST_F(FdcTransfers, ReadDataOneSectorEndsOnTerminalCount) {
  f.dmaRead(kBuf, 512);
  EXPECT_EQ(f.transfer(kMF | kReadData, 0, 0, 1, 2, 18), status(kIcNormal, 0, 0, 0, 0, 2, 2));
  EXPECT_EQ(mem(kBuf, 512), sector(0, 0, 1));
  EXPECT_EQ(mem(kBuf + 512, 4), Bytes(4, 0)) << "nothing past the count";
  EXPECT_TRUE(m.dma().masked(2)) << "terminal count masks the channel";
}

TEST_F(FdcTransfers, WrongRateOrModulationFindsNoAddressMark) {
  struct Case {
    uint8_t ccr, op;
  } cases[] = {{2, kMF | kReadData},
               {1, kMF | kReadData},
               {3, kMF | kReadData},
               {0, kReadData},
               {2, kReadData}};
  for (auto c : cases) {
    m.out(0x3F7, c.ccr);
    f.dmaRead(kBuf, 512);
    EXPECT_EQ(f.transfer(c.op, 0, 0, 1, 2, 18), status(kIcAbnormal, kMA, 0, 0, 0, 1, 2))
        << "ccr " << int(c.ccr) << " op " << int(c.op);
  }
}

TEST_F(FdcTransfers, SectorNotFoundAndWrongCylinder) {
  f.dmaRead(kBuf, 512);
  EXPECT_EQ(f.transfer(kMF | kReadData, 0, 0, 30, 2, 30), status(kIcAbnormal, kND, 0, 0, 0, 30, 2));
  f.dmaRead(kBuf, 512);
  EXPECT_EQ(f.transfer(kMF | kReadData, 5, 0, 1, 2, 18), status(kIcAbnormal, kND, kWC, 5, 0, 1, 2));
  // An N that no ID has: no match either.
  f.dmaRead(kBuf, 512);
  EXPECT_EQ(f.transfer(kMF | kReadData, 0, 0, 1, 3, 18), status(kIcAbnormal, kND, 0, 0, 0, 1, 3));
}

TEST_F(FdcTransfers, NotFoundTakesTwoIndexPulses) {
  f.dmaRead(kBuf, 512);
  uint64_t t0 = m.clock().now();
  f.transfer(kMF | kReadData, 0, 0, 30, 2, 30);
  uint64_t took = m.clock().now() - t0;
  EXPECT_GT(took, 200'000'000u);  // more than one revolution...
  EXPECT_LT(took, 420'000'000u);  // ...at most two and the head load
}

TEST_F(FdcTransfers, EndOfTrackWithoutTerminalCount) {
  f.dmaRead(kBuf, 4096);
  EXPECT_EQ(f.transfer(kMF | kReadData, 0, 0, 17, 2, 18), status(kIcAbnormal, kEN, 0, 1, 0, 1, 2));
  EXPECT_EQ(mem(kBuf, 512), sector(0, 0, 17));
  EXPECT_EQ(mem(kBuf + 512, 512), sector(0, 0, 18));
  // Terminal count on the last sector: normal, same next-cylinder ID.
  f.dmaRead(kBuf, 1024);
  EXPECT_EQ(f.transfer(kMF | kReadData, 0, 0, 17, 2, 18), status(kIcNormal, 0, 0, 1, 0, 1, 2));
}

TEST_F(FdcTransfers, MultiTrackGoesOnToTheOtherSide) {
  f.dmaRead(kBuf, 1024);
  EXPECT_EQ(f.transfer(kMT | kMF | kReadData, 0, 0, 18, 2, 18),
            status(kIcNormal | kSt0Head, 0, 0, 0, 1, 2, 2));
  EXPECT_EQ(mem(kBuf, 512), sector(0, 0, 18));
  EXPECT_EQ(mem(kBuf + 512, 512), sector(0, 1, 1));
  // Terminal count at the end of side 1: the next cylinder, side 0.
  f.dmaRead(kBuf, 512);
  EXPECT_EQ(f.transfer(kMT | kMF | kReadData, 0, 1, 18, 2, 18),
            status(kIcNormal | kSt0Head, 0, 0, 1, 0, 1, 2));
  // Without terminal count at the end of side 0: side 1 sector 1, EOT on side 1.
  f.dmaRead(kBuf, 0xFFFF);
  EXPECT_EQ(f.transfer(kMT | kMF | kReadData, 0, 0, 18, 2, 18),
            status(kIcAbnormal | kSt0Head, kEN, 0, 1, 0, 1, 2));
  EXPECT_EQ(mem(kBuf + 512 * 18, 512), sector(0, 1, 18));
}

TEST_F(FdcTransfers, WriteThenReadBack) {
  Bytes data(512);
  for (int i = 0; i < 512; ++i) data[size_t(i)] = uint8_t(i * 5 + 1);
  m.memory().writeBlock(0x30000, data.data(), 512);
  f.dmaWrite(0x30000, 512);
  EXPECT_EQ(f.transfer(kMF | kWriteData, 0, 0, 3, 2, 18), status(kIcNormal, 0, 0, 0, 0, 4, 2));
  f.dmaRead(kBuf, 512 * 3);
  EXPECT_EQ(f.transfer(kMF | kReadData, 0, 0, 2, 2, 18), status(kIcNormal, 0, 0, 0, 0, 5, 2));
  EXPECT_EQ(mem(kBuf, 512), sector(0, 0, 2));
  EXPECT_EQ(mem(kBuf + 512, 512), data);
  EXPECT_EQ(mem(kBuf + 1024, 512), sector(0, 0, 4));
  EXPECT_TRUE(m.drive(0).dirty()) << "an in-memory diskette keeps the change";
}

TEST_F(FdcTransfers, WriteEndedByTerminalCountFillsTheSectorWithZeros) {
  m.memory().writeBlock(0x30000, Bytes(100, 0x3C).data(), 100);
  f.dmaWrite(0x30000, 100);
  EXPECT_EQ(f.transfer(kMF | kWriteData, 0, 0, 8, 2, 18), status(kIcNormal, 0, 0, 0, 0, 9, 2));
  f.dmaRead(kBuf, 512);
  EXPECT_EQ(f.transfer(kMF | kReadData, 0, 0, 8, 2, 18), status(kIcNormal, 0, 0, 0, 0, 9, 2))
      << "a good CRC over the zeros";
  Bytes want(512, 0);
  std::fill(want.begin(), want.begin() + 100, 0x3C);
  EXPECT_EQ(mem(kBuf, 512), want);
}

TEST_F(FdcTransfers, WriteOnAProtectedDisketteChangesNothing) {
  m.drive(0).setWriteProtected(true);
  const uint64_t gen = m.drive(0).diskette()->generation;
  m.memory().writeBlock(0x30000, Bytes(1024, 0x11).data(), 1024);
  for (uint8_t op : {kMF | kWriteData, kMF | kWriteDeleted}) {
    f.dmaWrite(0x30000, 512);
    EXPECT_EQ(f.transfer(op, 0, 0, 3, 2, 18), status(kIcAbnormal, kNW, 0, 0, 0, 3, 2)) << int(op);
  }
  EXPECT_EQ(format(0, 2, {{0, 0, 1, 2}}, 0x54, 0xE5)[1], kNW);
  EXPECT_EQ(m.drive(0).diskette()->generation, gen);
  f.dmaRead(kBuf, 512);
  f.transfer(kMF | kReadData, 0, 0, 3, 2, 18);
  EXPECT_EQ(mem(kBuf, 512), sector(0, 0, 3));
}

TEST_F(FdcTransfers, DeletedMarksAndSkip) {
  m.memory().writeBlock(0x30000, Bytes(512, 0xDD).data(), 512);
  f.dmaWrite(0x30000, 512);
  ASSERT_EQ(f.transfer(kMF | kWriteDeleted, 0, 0, 5, 2, 18)[0], kIcNormal);
  // READ DATA meets the deleted mark: transfers it, sets CM and stops there.
  f.dmaRead(kBuf, 1024);
  EXPECT_EQ(f.transfer(kMF | kReadData, 0, 0, 5, 2, 18), status(kIcNormal, 0, kCM, 0, 0, 5, 2));
  EXPECT_EQ(mem(kBuf, 512), Bytes(512, 0xDD));
  // With SK it is skipped and the next sector read.
  m.memory().writeBlock(kBuf, Bytes(512, 0).data(), 512);
  f.dmaRead(kBuf, 512);
  EXPECT_EQ(f.transfer(kMF | kSK | kReadData, 0, 0, 5, 2, 18),
            status(kIcNormal, 0, kCM, 0, 0, 7, 2));
  EXPECT_EQ(mem(kBuf, 512), sector(0, 0, 6));
  // READ DELETED reads it plainly, and flags a normal mark.
  f.dmaRead(kBuf, 512);
  EXPECT_EQ(f.transfer(kMF | kReadDeleted, 0, 0, 5, 2, 18), status(kIcNormal, 0, 0, 0, 0, 6, 2));
  f.dmaRead(kBuf, 1024);
  EXPECT_EQ(f.transfer(kMF | kReadDeleted, 0, 0, 6, 2, 18), status(kIcNormal, 0, kCM, 0, 0, 6, 2));
}

TEST_F(FdcTransfers, ReadIdReportsTheNextIdUnderTheHead) {
  f.command({kMF | kReadId, 0x00});
  Bytes r = f.result();
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 3), (Bytes{0, 0, 0}));
  EXPECT_EQ(r[3], 0);
  EXPECT_GE(r[5], 1);
  EXPECT_LE(r[5], 18);
  EXPECT_EQ(r[6], 2);
  m.out(0x3F7, 0x02);
  f.command({kMF | kReadId, 0x00});
  EXPECT_EQ(f.result()[1], kMA) << "MA at the wrong rate";
}

TEST_F(FdcTransfers, DmaNotServingGivesOverrun) {
  f.dmaRead(kBuf, 512);
  m.out(0x0A, 0x06);  // masked
  EXPECT_EQ(f.transfer(kMF | kReadData, 0, 0, 1, 2, 18), status(kIcAbnormal, kOR, 0, 0, 0, 1, 2));
  // The gate in the DOR closed: no DMA request gets through (and no
  // interrupt reaches the BIOS; the result still comes).
  f.dmaRead(kBuf, 512);
  m.out(0x3F2, dorMotor(0) | kDorRunning);
  EXPECT_EQ(f.transfer(kMF | kReadData, 0, 0, 1, 2, 18), status(kIcAbnormal, kOR, 0, 0, 0, 1, 2));
  m.out(0x3F2, kDorRunningA);
  // A write whose channel is masked overruns too and leaves the sector alone.
  f.dmaWrite(kBuf, 512);
  m.out(0x0A, 0x06);
  EXPECT_EQ(f.transfer(kMF | kWriteData, 0, 0, 2, 2, 18), status(kIcAbnormal, kOR, 0, 0, 0, 2, 2));
  f.dmaRead(kBuf, 512);
  EXPECT_EQ(f.transfer(kMF | kReadData, 0, 0, 2, 2, 18)[0], kIcNormal);
  EXPECT_EQ(mem(kBuf, 512), sector(0, 0, 2));
}

TEST_F(FdcTransfers, NonDmaModeMovesBytesThroughTheFifo) {
  f.specify(0xDF, 0x02 | kSpecifyNonDma);
  f.command({kMF | kReadData, 0x00, 0, 0, 1, 2, 1, 0x1B, 0xFF});
  Bytes got;
  const uint64_t until = m.clock().now() + 1'000'000'000;
  while (m.clock().now() < until) {
    uint8_t s = f.msr();
    if ((s & (kMsrRqm | kMsrDio | kMsrNonDma)) == (kMsrRqm | kMsrDio | kMsrNonDma)) {
      got.push_back(m.in(0x3F5));
    } else if ((s & (kMsrRqm | kMsrDio | kMsrBusy)) == (kMsrRqm | kMsrDio | kMsrBusy)) {
      break;
    }
  }
  EXPECT_EQ(got, sector(0, 0, 1));
  // No terminal count without DMA: the command ends at EOT.
  EXPECT_EQ(f.result(), status(kIcAbnormal, kEN, 0, 1, 0, 1, 2));
}

TEST_F(FdcTransfers, ReadTakesTheTimeTheSurfaceNeeds) {
  f.dmaRead(kBuf, 512 * 18);
  uint64_t t0 = m.clock().now();
  EXPECT_EQ(f.transfer(kMF | kReadData, 0, 0, 1, 2, 18), status(kIcNormal, 0, 0, 1, 0, 1, 2));
  uint64_t took = m.clock().now() - t0;
  // 18 sectors follow each other: less than two revolutions, but all of
  // the 18 sectors' bytes at 16 us each.
  EXPECT_GE(took, uint64_t(18 * 682) * 16'000 - 682 * 16'000);
  EXPECT_LT(took, 400'000'000u);
  for (int r = 1; r <= 18; ++r)
    EXPECT_EQ(mem(kBuf + uint32_t(r - 1) * 512, 512), sector(0, 0, r)) << r;
}

TEST_F(FdcTransfers, FormatNineSectorsOf1024AndReadThemBack) {
  ASSERT_EQ(f.seek(2), (Bytes{kSE, 2}));
  std::vector<std::array<uint8_t, 4>> ids;
  for (uint8_t r = 1; r <= 9; ++r) ids.push_back({0x30, 0x01, r, 3});
  uint64_t t0 = m.clock().now();
  EXPECT_EQ(format(0, 3, ids, 0x54, 0xE5), status(kIcNormal, 0, 0, 0x30, 0x01, 9, 3));
  uint64_t took = m.clock().now() - t0;
  EXPECT_GT(took, 200'000'000u) << "one full revolution";
  EXPECT_LT(took, 420'000'000u) << "from the next index to the one after";
  EXPECT_EQ(track(2, 0).size(), 12'500u);
  for (uint8_t r = 1; r <= 9; ++r) {
    m.memory().writeBlock(kBuf, Bytes(1024, 0).data(), 1024);
    f.dmaRead(kBuf, 1024);
    // At EOT the result names the next cylinder's first sector.
    EXPECT_EQ(f.transfer(kMF | kReadData, 0x30, 0x01, r, 3, 9, 0, 0),
              r < 9 ? status(kIcNormal, 0, 0, 0x30, 0x01, uint8_t(r + 1), 3)
                    : status(kIcNormal, 0, 0, 0x31, 0x01, 1, 3));
    EXPECT_EQ(mem(kBuf, 1024), Bytes(1024, 0xE5)) << int(r);
  }
  // The IDs carry C 0x30: the physical cylinder 2 does not matter, but the
  // old IDs are gone.
  f.dmaRead(kBuf, 512);
  EXPECT_EQ(f.transfer(kMF | kReadData, 2, 0, 1, 2, 18)[1], kND);
}

TEST_F(FdcTransfers, FormatInFmReadInMfmFindsNothing) {
  ASSERT_EQ(f.seek(4), (Bytes{kSE, 4}));
  m.out(0x3F7, 0x02);
  std::vector<std::array<uint8_t, 4>> ids;
  for (uint8_t r = 1; r <= 8; ++r) ids.push_back({4, 0, r, 1});
  EXPECT_EQ(format(0, 1, ids, 0x2A, 0x6D, false), status(kIcNormal, 0, 0, 4, 0, 8, 1));
  EXPECT_EQ(track(4, 0).size(), 3'125u);
  f.dmaRead(kBuf, 256);
  EXPECT_EQ(f.transfer(kMF | kReadData, 4, 0, 1, 1, 8), status(kIcAbnormal, kMA, 0, 4, 0, 1, 1));
  f.dmaRead(kBuf, 256);
  EXPECT_EQ(f.transfer(kReadData, 4, 0, 3, 1, 8), status(kIcNormal, 0, 0, 4, 0, 4, 1));
  EXPECT_EQ(mem(kBuf, 256), Bytes(256, 0x6D));
  m.out(0x3F7, 0x00);
  f.dmaRead(kBuf, 256);
  EXPECT_EQ(f.transfer(kReadData, 4, 0, 3, 1, 8)[1], kMA) << "FM at the wrong rate";
}

TEST_F(FdcTransfers, FormatCutsWhatDoesNotFitAtTheIndex) {
  ASSERT_EQ(f.seek(6), (Bytes{kSE, 6}));
  std::vector<std::array<uint8_t, 4>> ids;
  for (uint8_t r = 1; r <= 13; ++r) ids.push_back({6, 0, r, 3});  // 13 x 1024 cannot fit
  Bytes res = format(0, 3, ids, 0x54, 0xE5);
  EXPECT_EQ(res[0], kIcNormal);
  EXPECT_EQ(res[5], 11) << "the last ID written";
  const auto found = media::scanTrack(track(6, 0));
  ASSERT_EQ(found.size(), 11u);
  EXPECT_TRUE(found[9].crcOk);
  // The start of the track still holds gap 4a and the index mark.
  EXPECT_TRUE(media::findIndexMark(track(6, 0)).has_value());
  EXPECT_EQ(track(6, 0).bytes[0], 0x4E);
  // The dma count was bigger than the IDs used: no matter.
  EXPECT_GT(m.dma().currentCount(2), 0u);
}

TEST_F(FdcTransfers, WrongCylinderFFIsBadCylinder) {
  ASSERT_EQ(f.seek(8), (Bytes{kSE, 8}));
  format(0, 2, {{0xFF, 0, 1, 2}, {0xFF, 0, 2, 2}}, 0x54, 0xE5);
  f.dmaRead(kBuf, 512);
  EXPECT_EQ(f.transfer(kMF | kReadData, 8, 0, 1, 2, 2),
            status(kIcAbnormal, kND, kWC | kBC, 8, 0, 1, 2));
}

TEST_F(FdcTransfers, ReadTrackReturnsTheRawLayout) {
  f.dmaRead(kBuf, 8192);
  Bytes r = f.transfer(kMF | kReadTrack, 0, 0, 1, 6, 1, 0, 0, 0x1B, 0xFF);
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[0] & kIcMask, kIcAbnormal);
  EXPECT_EQ(r[1] & kDE, kDE) << "DE: the length is not the field's";
  EXPECT_EQ(r[2] & kDD, kDD) << "DD";
  Bytes got = mem(kBuf, 8192);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 512), sector(0, 0, 1));
  uint16_t crc = media::markPrefixCrc(media::Modulation::MFM, kDataMark);
  for (int i = 0; i < 512; ++i) crc = media::crc16Update(crc, got[size_t(i)]);
  EXPECT_EQ(got[512], crc >> 8);
  EXPECT_EQ(got[513], crc & 0xFF);
  EXPECT_EQ(Bytes(got.begin() + 514, got.begin() + 514 + 108), Bytes(108, 0x4E));
  EXPECT_EQ(Bytes(got.begin() + 622, got.begin() + 634), Bytes(12, 0x00));
  EXPECT_EQ(Bytes(got.begin() + 634, got.begin() + 642),
            (Bytes{kMfmSync, kMfmSync, kMfmSync, kIdMark, 0, 0, 2, 2}));
  EXPECT_EQ(Bytes(got.begin() + 642 + 2 + 22 + 12, got.begin() + 642 + 2 + 22 + 12 + 4),
            (Bytes{kMfmSync, kMfmSync, kMfmSync, kDataMark}));
  EXPECT_EQ(Bytes(got.begin() + 682, got.begin() + 682 + 512), sector(0, 0, 2));
  // All of it is the stream as it lies on the track.
  const auto ids = media::scanTrack(track(0, 0));
  EXPECT_EQ(got, media::readTrackBytes(track(0, 0), ids[0].data.dataPos, 8192));
}

TEST_F(FdcTransfers, ReadTrackCountsSectorsAndFlagsMismatches) {
  f.dmaRead(kBuf, 0xFFFF);
  // Sectors compared from R = 1 upwards match on every ID of the track.
  EXPECT_EQ(f.transfer(kMF | kReadTrack, 0, 0, 1, 2, 18, 0, 0),
            status(kIcAbnormal, kEN, 0, 0, 0, 19, 2));
  EXPECT_EQ(mem(kBuf + 17 * 512, 512), sector(0, 0, 18));
  f.dmaRead(kBuf, 1024);
  EXPECT_EQ(f.transfer(kMF | kReadTrack, 0, 0, 5, 2, 18, 0, 0),
            status(kIcAbnormal, kND, 0, 0, 0, 7, 2));
  EXPECT_EQ(mem(kBuf, 512), sector(0, 0, 1)) << "physical order, whatever R says";
}

TEST_F(FdcTransfers, LengthsThatDisagreeWithTheRecordedField) {
  ASSERT_EQ(f.seek(10), (Bytes{kSE, 10}));
  // Fields of 512 bytes (the command's N 2) under IDs that say N 3.
  format(0, 2, {{10, 0, 1, 3}, {10, 0, 2, 3}}, 0x54, 0xE5);
  f.dmaRead(kBuf, 1024);
  EXPECT_EQ(f.transfer(kMF | kReadData, 10, 0, 1, 3, 2),
            status(kIcAbnormal, kDE, kDD, 10, 0, 1, 3));
  const auto ids = media::scanTrack(track(10, 0));
  ASSERT_EQ(ids.size(), 2u);
  Bytes got = mem(kBuf, 1024);
  EXPECT_EQ(got, media::readTrackBytes(track(10, 0), ids[0].data.dataPos, 1024));
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 512), Bytes(512, 0xE5));
  EXPECT_EQ(Bytes(got.begin() + 514, got.begin() + 514 + 0x54), Bytes(0x54, 0x4E))
      << "the gap after the CRC";

  // Fields of 1024 under IDs that say N 2: the first 512 bytes.
  format(0, 3, {{10, 0, 1, 2}, {10, 0, 2, 2}}, 0x54, 0xE5);
  m.memory().writeBlock(kBuf, Bytes(1024, 0).data(), 1024);
  f.dmaRead(kBuf, 512);
  EXPECT_EQ(f.transfer(kMF | kReadData, 10, 0, 1, 2, 2),
            status(kIcAbnormal, kDE, kDD, 10, 0, 1, 2));
  EXPECT_EQ(mem(kBuf, 512), Bytes(512, 0xE5));
  EXPECT_EQ(mem(kBuf + 512, 2), Bytes(2, 0));
}

TEST_F(FdcTransfers, WriteGoesPastTheOldFieldsEnd) {
  ASSERT_EQ(f.seek(12), (Bytes{kSE, 12}));
  format(0, 1, {{12, 0, 1, 2}, {12, 0, 2, 2}}, 0x54, 0xE5);  // 256-byte fields, IDs say 512
  Bytes data(512, 0x77);
  m.memory().writeBlock(0x30000, data.data(), 512);
  f.dmaWrite(0x30000, 512);
  EXPECT_EQ(f.transfer(kMF | kWriteData, 12, 0, 1, 2, 2), status(kIcNormal, 0, 0, 12, 0, 2, 2));
  f.dmaRead(kBuf, 512);
  EXPECT_EQ(f.transfer(kMF | kReadData, 12, 0, 1, 2, 2), status(kIcNormal, 0, 0, 12, 0, 2, 2));
  EXPECT_EQ(mem(kBuf, 512), data);
}

// Damaged fields on cylinder 0 head 0, made in the stream itself: a data
// byte of sector 3, the ID CRC of sector 4, the data mark of sector 5.
TEST_F(FdcTransfers, DamagedFieldsGiveTheirStatus) {
  media::Diskette d = standardDiskette("1.44M", image);
  media::Track& t = *d.find(0, 0);
  auto ids = media::scanTrack(t);
  ASSERT_EQ(ids.size(), 18u);
  t.bytes[ids[2].data.dataPos + 100] ^= 0x01;
  t.bytes[ids[3].pos + 5] ^= 0xFF;
  for (uint32_t i = 1; i <= 4; ++i)
    t.flags[ids[4].data.markPos - i] = 0;  // A1s lose their missing clock
  m.drive(0).insertDiskette(std::move(d), "raw");

  struct Case {
    int r;
    Bytes want;
  } cases[] = {
      {3, status(kIcAbnormal, kDE, kDD, 0, 0, 3, 2)},  // data CRC: DE + DD
      {4, status(kIcAbnormal, kDE, 0, 0, 0, 4, 2)},    // ID CRC: DE
      {5, status(kIcAbnormal, kMA, kMD, 0, 0, 5, 2)},  // no data mark: MA + MD
  };
  for (const auto& c : cases) {
    f.dmaRead(kBuf, 512);
    EXPECT_EQ(f.transfer(kMF | kReadData, 0, 0, c.r, 2, 18), c.want) << "sector " << c.r;
  }
  // The data of the damaged sector still came, as it lies on the track.
  f.dmaRead(kBuf, 512);
  f.transfer(kMF | kReadData, 0, 0, 3, 2, 18);
  Bytes want = sector(0, 0, 3);
  want[100] ^= 0x01;
  EXPECT_EQ(mem(kBuf, 512), want);
  // READ TRACK goes on past all three.
  f.dmaRead(kBuf, 512 * 6);
  Bytes rt = f.transfer(kMF | kReadTrack, 0, 0, 1, 2, 7, 0, 0);
  EXPECT_EQ(rt[0], kIcAbnormal);
  EXPECT_EQ(rt[1] & (kDE | kMA), kDE | kMA) << "DE and MA noted";
  EXPECT_EQ(rt[2] & (kDD | kMD), kDD | kMD) << "DD and MD noted";
  EXPECT_EQ(mem(kBuf + 512 * 3, 512), sector(0, 0, 4)) << "the field after a bad ID is read too";
  EXPECT_EQ(mem(kBuf + 512 * 4, 512), sector(0, 0, 6))
      << "the sector without data mark gave nothing";
  EXPECT_EQ(mem(kBuf + 512 * 5, 512), sector(0, 0, 7));
}

TEST_F(FdcTransfers, EmptyDriveWaitsUntilAReset) {
  m.drive(0).eject();
  f.clearIrqFlag();
  f.dmaRead(kBuf, 512);
  f.command({kMF | kReadData, 0x00, 0, 0, 1, 2, 18, 0x1B, 0xFF});
  m.run(3'000'000'000ull);
  EXPECT_FALSE(f.irqFlag());
  EXPECT_EQ(f.msr(), kMsrBusy) << "still executing";
  // Inserting a diskette lets it go on.
  m.drive(0).insertDiskette(standardDiskette("1.44M", image), "raw");
  EXPECT_EQ(f.result(), status(kIcNormal, 0, 0, 0, 0, 2, 2));
  // Empty again: a reset ends the wait.
  m.drive(0).eject();
  f.dmaRead(kBuf, 512);
  f.command({kMF | kReadData, 0x00, 0, 0, 1, 2, 18, 0x1B, 0xFF});
  m.run(1'000'000'000ull);
  EXPECT_EQ(f.msr(), kMsrBusy);
  f.clearIrqFlag();
  m.out(0x3F2, dorMotor(0) | kDorDmaGate);
  m.out(0x3F2, kDorRunningA);
  EXPECT_TRUE(f.waitIrq(10));
  EXPECT_EQ(f.senseInterrupt(), (Bytes{kIcPolling, 0}));
}

TEST_F(FdcTransfers, MotorOffStopsTheSurface) {
  m.out(0x3F2, kDorDmaGate | kDorRunning);
  f.dmaRead(kBuf, 512);
  f.command({kMF | kReadData, 0x00, 0, 0, 1, 2, 18, 0x1B, 0xFF});
  m.run(1'000'000'000ull);
  EXPECT_EQ(f.msr(), kMsrBusy);
  f.motorOn();
  EXPECT_EQ(f.result(), status(kIcNormal, 0, 0, 0, 0, 2, 2));
}

}  // namespace
}  // namespace quorvik::machine::test
