// The program's driver, unchanged, on a machine whose drive A: is the host's:
// reset, seek, a sector read and write and a format go through the
// host-controller device to a fake helper (a non-DMA 765), and come back as
// the status bytes the driver expects of a DMA transfer.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "DriverRig.h"
#include "chips/Fdc765.h"
#include "fdc/DircDrv32.h"
#include "fdc/OpenDos32.h"
#include "host/MachineHost.h"
#include "machine/FakeHostFdc.h"
#include "machine/HostFloppyController.h"
#include "machine/Machine.h"

using namespace DircDrv32;
using quorvik::machine::Machine;
using quorvik::machine::MachineOptions;
using quorvik::machine::test::FakeHelper;
using quorvik::machine::test::sectorOf;
using namespace quorvik::fdc765;

namespace {

class DriverOnHostDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = std::make_unique<FakeHelper>();
    fake = f.get();
    for (int c = 0; c < 6; ++c)
      for (int h = 0; h < 2; ++h)
        for (int r = 1; r <= 18; ++r) fake->sectors[{c, h, r}] = sectorOf(c, h, r);
    MachineOptions o;
    o.drives[0].hostUnit = 0;
    rig.start(std::make_unique<Machine>(o, std::move(f)));
  }

  FakeHelper* fake = nullptr;
  quorvik::fdc_test::DriverRig rig;
  std::unique_ptr<Machine>& machine = rig.machine;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(15360, 0xEE);
};

TEST_F(DriverOnHostDrive, ResetSeekReadWriteFormat) {
  EXPECT_EQ(FdcReset(0), kSE);
  EXPECT_EQ(FdcSeek(0, 3, 1) & (kIcMask | kSE | kEC | kDriveMask), kSE);
  EXPECT_EQ(FdcPcn, 3);

  EXPECT_EQ(FdcRead(false, true, 0, 3, 5, 1, 2, 1, 0, buffer), kSt0Head << 8);
  EXPECT_EQ(FdcResult.C, 3);
  EXPECT_EQ(FdcResult.H, 1);
  EXPECT_EQ(FdcResult.R, 6);
  EXPECT_EQ(FdcResult.N, 2);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 512), sectorOf(3, 1, 5));
  // The real controller was asked for that one sector, in non-DMA mode.
  bool specified = false, readOne = false;
  for (const auto& c : fake->commands) {
    if (c[0] == kSpecify) specified = (c[2] & kSpecifyNonDma) == kSpecifyNonDma;
    if (c[0] == (kMF | kReadData)) readOne = c[4] == 5 && c[6] == 5;
  }
  EXPECT_TRUE(specified);
  EXPECT_TRUE(readOne);

  std::vector<uint8_t> out(512);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 5 + 0x31);
  EXPECT_EQ(FdcWrite(true, 0, 3, 9, 1, 2, 1, 0, out), kSt0Head << 8);
  EXPECT_EQ(FdcResult.R, 10);
  EXPECT_EQ(fake->sectors[std::make_tuple(3, 1, 9)], out);

  std::vector<uint8_t> ids;
  for (int r = 1; r <= 18; ++r) ids.insert(ids.end(), {3, 1, uint8_t(r), 2});
  EXPECT_EQ(FdcFormatTrack(0, 1, 2, 18, 0x6C, 0xF6, 1, 0, ids) >> 8, kSt0Head);
  ASSERT_FALSE(fake->written.empty());
  EXPECT_EQ(fake->written.back(), ids);
}

TEST_F(DriverOnHostDrive, NoDisketteEndsInTimeWithoutAResult) {
  FdcReset(0);
  fake->noDiskette = true;
  // The driver's own bounded waits run out; the device said why.
  FdcRead(false, true, 0, 0, 1, 0, 2, 1, 0, buffer);
  auto notes = machine->hostFdc()->takeNotices();
  ASSERT_FALSE(notes.empty());
  EXPECT_NE(notes[0].find("no diskette"), std::string::npos) << notes[0];
}

}  // namespace
