// The diskette scan of tracks the driver formats on the emulated controller,
// as the track format window does: odd IDs, a sector too long for its track,
// FM, 250 kbit/s. Every position follows from the controller's layout.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "DriverRig.h"
#include "chips/Fdc765.h"
#include "common/ScratchDir.h"
#include "fdc/DircDrv32.h"
#include "fdc/OpenDos32.h"
#include "host/MachineHost.h"
#include "machine/FloppyDrive.h"
#include "machine/Machine.h"
#include "media/scan/DisketteScan.h"

using namespace DircDrv32;
using quorvik::machine::Machine;
namespace media = quorvik::media;
using namespace quorvik::fdc765;

namespace {

struct Format {
  const char* what;
  uint8_t cylinder, head;
  uint8_t n, sectors, gap3;
  uint8_t modulation;  // 1 MFM, 0 FM
  uint8_t density;     // data rate code: 0 500 kbit/s, 2 250 kbit/s
  uint8_t idHead;      // H written in every ID
  uint8_t firstR;
};

class ScanOfFormattedTracks : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.start(std::make_unique<Machine>());
    machine->drive(0).newBlank("1.44M", (scratch / "blank.img").string());
  }

  media::TrackReport format(const Format& f) {
    FdcReset(0);
    FdcSeek(0, f.cylinder, f.head);
    std::vector<uint8_t> ids;
    for (uint8_t k = 0; k < f.sectors; ++k)
      ids.insert(ids.end(), {f.cylinder, f.idHead, uint8_t(f.firstR + k), f.n});
    const uint16_t st =
        FdcFormatTrack(0, f.head, f.n, f.sectors, f.gap3, 0xE5, f.modulation, f.density, ids);
    EXPECT_EQ(st >> 8 & kIcMask, kIcNormal) << f.what;
    const media::Diskette* d = machine->drive(0).diskette();
    return media::scanTrackReport(*d->find(f.cylinder, f.head), f.cylinder, f.head);
  }

  quorvik::testsupport::ScratchDir scratch{"quorvik-scan-format"};
  quorvik::fdc_test::DriverRig rig;
  std::unique_ptr<Machine>& machine = rig.machine;
};

}  // namespace

TEST_F(ScanOfFormattedTracks, OddIdsOfTheWalkThrough) {
  const media::TrackReport t = format({"odd IDs", 5, 1, 3, 9, 84, 1, 0, 0, 61});
  ASSERT_EQ(t.sectors.size(), 9u);
  EXPECT_EQ(t.rateKbps, 500);
  EXPECT_EQ(t.length, 12500u);
  EXPECT_EQ(t.standard, "");
  EXPECT_EQ(t.interleave, 1);
  const uint32_t pitch = 62 + 1024 + 84;
  for (size_t k = 0; k < 9; ++k) {
    const media::SectorReport& s = t.sectors[k];
    EXPECT_EQ(s.idOffset, 80 + 12 + 4 + 50 + 12 + k * pitch);
    EXPECT_EQ(s.dataOffset, s.idOffset + 44);
    EXPECT_EQ(s.r, 61 + k);
    EXPECT_EQ(s.h, 0);
    EXPECT_TRUE(s.idCrcOk && s.dataCrcOk);
    EXPECT_EQ(s.dataLength, 1024u);
    EXPECT_EQ(s.gap2, 22u);
    EXPECT_EQ(s.state, media::SectorState::WrongPlace);
  }
  EXPECT_EQ(t.used, 146 + 9 * pitch);
  EXPECT_EQ(t.gap4b, 12500 - t.used);
}

TEST_F(ScanOfFormattedTracks, SectorOf8192CutAtTheIndex) {
  // 250 kbit/s: 6,250 bytes a turn; the controller stops writing at the index.
  const media::TrackReport t = format({"8192 bytes", 2, 0, 6, 1, 0x50, 1, 2, 0, 1});
  ASSERT_EQ(t.sectors.size(), 1u);
  const media::SectorReport& s = t.sectors[0];
  EXPECT_EQ(t.rateKbps, 250);
  EXPECT_EQ(s.size, 8192u);
  EXPECT_TRUE(s.cutAtIndex);
  EXPECT_EQ(s.idOffset, 158u);
  EXPECT_EQ(s.dataLength, 6250u - (158 + 44 + 4));
  EXPECT_FALSE(s.dataCrcOk);
  EXPECT_EQ(s.state, media::SectorState::DataCrcError);
  EXPECT_DOUBLE_EQ(s.idMicros, 158 * 32.0);
  EXPECT_TRUE(t.damaged());
}

TEST_F(ScanOfFormattedTracks, FmAndDoubleDensity) {
  const media::TrackReport fm = format({"FM", 3, 1, 1, 8, 27, 0, 2, 1, 1});
  EXPECT_EQ(fm.modulation, media::Modulation::FM);
  EXPECT_EQ(fm.length, 3125u);
  ASSERT_EQ(fm.sectors.size(), 8u);
  for (size_t k = 0; k < 8; ++k) {
    // Gap 4a 40, sync 6, index mark 1, gap 1 26, sync 6; then 316 a sector.
    EXPECT_EQ(fm.sectors[k].idOffset, 79 + k * 316);
    EXPECT_DOUBLE_EQ(fm.sectors[k].idMicros, fm.sectors[k].idOffset * 64.0);
    EXPECT_EQ(fm.sectors[k].state, media::SectorState::Good);
  }
  const media::TrackReport dd = format({"250 kbit/s", 4, 0, 2, 9, 0x50, 1, 2, 0, 1});
  EXPECT_EQ(dd.standard, "180K/360K/720K");  // head 0 of cylinder 4: each of them has it
  ASSERT_EQ(dd.sectors.size(), 9u);
  EXPECT_EQ(dd.sectors[8].idOffset, 158u + 8 * 654);
  EXPECT_EQ(dd.used, 146u + 9 * 654);
}
