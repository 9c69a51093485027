// The driver end to end on the emulated machine and its virtual clock: reset,
// seek, sector and track transfers and formatting against diskette images in
// a temporary folder, judged by the status bytes and by what the surface holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
#include "media/ImageFile.h"
#include "media/TrackScan.h"

using namespace DircDrv32;
using quorvik::machine::DriveType;
using quorvik::machine::Machine;
using quorvik::machine::MachineOptions;
namespace fs = std::filesystem;
using namespace quorvik::fdc765;

namespace {

// ST0 without its head bit: the interrupt code, seek end, equipment check and drive.
constexpr uint8_t kSt0NoHead = kIcMask | kSE | kEC | kDriveMask;

constexpr uint32_t k144 = 1'474'560;
constexpr uint32_t k12 = 1'228'800;
// What an operation may take beyond its fixed waits on the virtual clock: port
// accesses, tick-count reads and the polls of the handshake.
constexpr uint64_t kSlackMs = 20;

// A byte of a raw image that differs from sector to sector.
uint8_t pattern(uint32_t offset) { return uint8_t((offset * 2654435761u) >> 24 ^ offset >> 9); }

class DriverOnMachine : public ::testing::Test {
 protected:
  fs::path rawImage(const std::string& name, uint32_t size) {
    auto p = dir / name;
    std::vector<char> bytes(size);
    for (uint32_t i = 0; i < size; ++i) bytes[i] = char(pattern(i));
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(size));
    return p;
  }
  std::vector<uint8_t> fileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  void start(const MachineOptions& o) { rig.start(std::make_unique<Machine>(o)); }
  void startWith(const fs::path& a, bool protect = false, DriveType type = DriveType::HD35) {
    MachineOptions o;
    o.drives[0].type = type;
    o.drives[0].image = a.string();
    o.drives[0].writeProtected = protect;
    start(o);
  }
  // The diskette of an image kept in memory only: formats that the image's own
  // format cannot hold would otherwise be saved afresh after every command.
  void startInMemory(const fs::path& image, DriveType type = DriveType::HD35) {
    MachineOptions o;
    o.drives[0].type = type;
    start(o);
    machine->drive(0).insertDiskette(quorvik::media::openImage(image).diskette);
  }
  uint64_t virtualMs() { return machine->clock().now() / 1'000'000; }

  quorvik::testsupport::ScratchDir scratch{"quorvik-fdc"};
  fs::path dir = scratch.path();
  quorvik::fdc_test::DriverRig rig;
  std::unique_ptr<Machine>& machine = rig.machine;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(15360, 0xEE);
};

TEST_F(DriverOnMachine, ResetAndSeekReportWhatTheControllerSays) {
  startWith(rawImage("a.img", k144));
  uint64_t t0 = virtualMs();
  // Recalibrated to track 0: seek end, drive 0, present cylinder 0.
  EXPECT_EQ(FdcReset(0), kSE);
  EXPECT_GE(virtualMs() - t0, 1025u);
  EXPECT_LT(virtualMs() - t0, 1025u + kSlackMs) << "no wait beyond the fixed ones";
  EXPECT_TRUE(FdcResult.ST3 & kT0) << "track 0";  // T0
  EXPECT_FALSE(FdcResult.ST3 & kWP) << "not protected";

  uint8_t st0 = FdcSeek(0, 40, 1);
  EXPECT_EQ(st0 & kSt0NoHead, kSE);
  EXPECT_EQ(FdcPcn, 40);
  EXPECT_FALSE(FdcResult.ST3 & kT0);
  EXPECT_EQ(FdcResult.ST3 & (kSt3Head | kDriveMask), kSt3Head);  // head 1, drive 0
  EXPECT_EQ(FdcSeek(0, 0, 0) & kSt0NoHead, kSE);
  EXPECT_EQ(FdcPcn, 0);
  EXPECT_TRUE(FdcResult.ST3 & kT0);
}

TEST_F(DriverOnMachine, SectorReadAndWriteBack) {
  auto image = rawImage("a.img", k144);
  startWith(image);
  FdcReset(0);
  ASSERT_EQ(FdcSeek(0, 3, 1) & kSt0NoHead, kSE);

  uint64_t t0 = virtualMs();
  EXPECT_EQ(FdcRead(false, true, 0, 3, 5, 1, 2, 1, 0, buffer), kSt0Head << 8);
  EXPECT_GE(virtualMs() - t0, 850u);
  EXPECT_LT(virtualMs() - t0, 850u + kSlackMs) << "no wait beyond the fixed ones";
  const TFdcResult want{kSt0Head, 0, 0, FdcResult.ST3, 3, 1, 6, 2};
  EXPECT_EQ(std::memcmp(&FdcResult, &want, sizeof want), 0);
  uint32_t at = ((3 * 2 + 1) * 18 + 4) * 512;
  for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(buffer[i], pattern(at + i)) << i;
  EXPECT_EQ(buffer[512], 0xEE);

  std::vector<uint8_t> out(512);
  for (uint32_t i = 0; i < 512; ++i) out[i] = uint8_t(i * 5 + 0x31);
  t0 = virtualMs();
  EXPECT_EQ(FdcWrite(true, 0, 3, 9, 1, 2, 1, 0, out), kSt0Head << 8);
  EXPECT_GE(virtualMs() - t0, 700u);
  EXPECT_LT(virtualMs() - t0, 700u + kSlackMs) << "no wait beyond the fixed ones";
  EXPECT_EQ(FdcResult.R, 10);

  std::fill(buffer.begin(), buffer.end(), 0);
  EXPECT_EQ(FdcRead(false, true, 0, 3, 9, 1, 2, 1, 0, buffer), kSt0Head << 8);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), buffer.begin()));
  // The neighbours are untouched.
  EXPECT_EQ(FdcRead(false, true, 0, 3, 10, 1, 2, 1, 0, buffer), kSt0Head << 8);
  uint32_t next = ((3 * 2 + 1) * 18 + 9) * 512;
  for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(buffer[i], pattern(next + i)) << i;

  // The image file holds the write (saved before the next command ended).
  auto file = fileBytes(image);
  ASSERT_EQ(file.size(), k144);
  uint32_t written = ((3 * 2 + 1) * 18 + 8) * 512;
  EXPECT_TRUE(std::equal(out.begin(), out.end(), file.begin() + written));
  EXPECT_EQ(file[written - 1], pattern(written - 1));
}

// FORMAT a track and read every sector back, for each data rate and both
// modulations, on drives whose rotation gives the rate its track.
TEST_F(DriverOnMachine, FormatAndReadBackAtEveryDensityAndModulation) {
  struct Case {
    const char* name;
    DriveType drive;
    uint32_t imageSize;
    uint8_t density, modulation, sizeCode, sectors, gap;
  } cases[] = {
      {"HD MFM 512", DriveType::HD35, k144, 0, 1, 2, 18, 0x54},
      {"HD MFM 1024", DriveType::HD35, k144, 0, 1, 3, 8, 0x54},
      {"HD FM 256", DriveType::HD35, k144, 0, 0, 1, 16, 0x1B},
      {"SD MFM 512", DriveType::HD35, k144, 2, 1, 2, 9, 0x50},
      {"SD FM 128", DriveType::HD35, k144, 2, 0, 0, 16, 0x1B},
      {"DD MFM 512", DriveType::HD525, k12, 1, 1, 2, 9, 0x50},
      {"DD FM 256", DriveType::HD525, k12, 1, 0, 1, 8, 0x1B},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    startInMemory(rawImage("f.img", c.imageSize), c.drive);
    FdcReset(0);
    ASSERT_EQ(FdcSeek(0, 10, 1) & kSt0NoHead, kSE);
    // IDs numbered from 0x41 in reverse physical order.
    std::vector<uint8_t> ids;
    for (int s = 0; s < c.sectors; ++s)
      ids.insert(ids.end(), {10, 1, uint8_t(0x41 + c.sectors - 1 - s), c.sizeCode});
    uint8_t filler = uint8_t(0x90 + c.density * 0x10 + c.modulation);
    uint64_t t0 = virtualMs();
    EXPECT_EQ(
        FdcFormatTrack(0, 1, c.sizeCode, c.sectors, c.gap, filler, c.modulation, c.density, ids),
        kSt0Head << 8);
    EXPECT_GE(virtualMs() - t0, 2250u);
    EXPECT_LT(virtualMs() - t0, 2250u + kSlackMs) << "no wait beyond the fixed ones";
    EXPECT_EQ(FdcResult.ST2, 0);
    // The last ID laid down.
    EXPECT_EQ(FdcResult.R, 0x41);
    for (int s = 0; s < c.sectors; ++s) {
      SCOPED_TRACE(s);
      std::fill(buffer.begin(), buffer.end(), 0xEE);
      uint8_t r = uint8_t(0x41 + s);
      ASSERT_EQ(FdcRead(false, true, 0, 10, r, 1, c.sizeCode, c.modulation, c.density, buffer),
                kSt0Head << 8);
      EXPECT_EQ(FdcResult.ST2, 0);
      EXPECT_EQ(FdcResult.R, r + 1);
      uint32_t length = 128u << c.sizeCode;
      for (uint32_t i = 0; i < length; ++i) ASSERT_EQ(buffer[i], filler) << i;
      EXPECT_EQ(buffer[length], 0xEE);
    }
    // The other modulation finds no address mark on this track.
    EXPECT_EQ(FdcRead(false, true, 0, 10, 0x41, 1, c.sizeCode, uint8_t(1 - c.modulation), c.density,
                      buffer),
              (kIcAbnormal | kSt0Head) << 8 | kMA);
    rig.stop();
  }
}

// IDs unrelated to the head's position are written as given; with UseHead
// false the H byte 0 matches them on the physical head 1.
TEST_F(DriverOnMachine, FormatWritesForeignIdsUnchanged) {
  startInMemory(rawImage("a.img", k144));
  FdcReset(0);
  FdcSeek(0, 2, 1);
  const uint8_t ids[] = {0x50, 0x00, 0x07, 0x02, 0x50, 0x00, 0x03, 0x02};
  EXPECT_EQ(FdcFormatTrack(0, 1, 2, 2, 0x54, 0xA5, 1, 0, ids), kSt0Head << 8);
  EXPECT_EQ(FdcRead(false, false, 0, 0x50, 0x03, 1, 2, 1, 0, buffer), kSt0Head << 8);
  EXPECT_EQ(FdcResult.C, 0x50);
  EXPECT_EQ(FdcResult.H, 0x00);
  EXPECT_EQ(buffer[0], 0xA5);
  // The physical cylinder's own numbers are no longer there.
  EXPECT_EQ(FdcRead(false, true, 0, 2, 1, 1, 2, 1, 0, buffer) & (kIcMask << 8 | kND),
            kIcAbnormal << 8 | kND);
}

TEST_F(DriverOnMachine, WrongDensityGivesMissingAddressMark) {
  startWith(rawImage("a.img", k144));
  FdcReset(0);
  FdcSeek(0, 0, 0);
  for (uint8_t density : {1, 2}) {
    SCOPED_TRACE(int(density));
    EXPECT_EQ(FdcRead(false, true, 0, 0, 1, 0, 2, 1, density, buffer), kIcAbnormal << 8 | kMA);
    EXPECT_EQ(FdcResult.ST1, kMA);
  }
  // Back at the right rate all is well.
  EXPECT_EQ(FdcRead(false, true, 0, 0, 1, 0, 2, 1, 0, buffer), 0x0000);
}

TEST_F(DriverOnMachine, EmptyDriveShowsFfAfterTheBound) {
  MachineOptions o;
  o.drives[1].type = DriveType::HD35;
  start(o);
  FdcReset(1);
  uint64_t t0 = virtualMs();
  EXPECT_EQ(FdcRead(false, true, 1, 0, 1, 0, 2, 1, 0, buffer), 0xFFFF);
  EXPECT_EQ(FdcResult.ST0, 0xFF);
  EXPECT_EQ(FdcResult.ST1, 0xFF);
  EXPECT_EQ(FdcResult.ST2, 0xFF);
  // The reset left the controller running, so no interrupt of its own is
  // pending: the completion wait runs to its bound.
  EXPECT_GE(virtualMs() - t0, 850u + FdcInterruptTimeoutMs);
  // Ten handshakes give up after 65,536 status reads of 1 us each: 656 ms.
  constexpr uint64_t kHandshakes = 10 * 65536 / 1000 + 1;
  EXPECT_LT(virtualMs() - t0, 850u + FdcInterruptTimeoutMs + kHandshakes + 50u);
  // The same for a format; and after a seek, which leaves the controller in
  // reset, for a read again: there the reset interrupt sets the flag at once,
  // and the wait for the result phase runs to the same bound.
  const uint8_t ids[] = {0, 0, 1, 2};
  t0 = virtualMs();
  EXPECT_EQ(FdcFormatTrack(1, 0, 2, 1, 0x54, 0xF6, 1, 0, ids), 0xFFFF);
  EXPECT_EQ(FdcResult.ST2, 0xFF);
  EXPECT_LT(virtualMs() - t0, 2000u + FdcInterruptTimeoutMs + 250u + kHandshakes + 50u);
  FdcSeek(1, 0, 0);
  t0 = virtualMs();
  EXPECT_EQ(FdcRead(false, true, 1, 0, 1, 0, 2, 1, 0, buffer), 0xFFFF);
  EXPECT_EQ(FdcResult.ST2, 0xFF);
  EXPECT_GE(virtualMs() - t0, 600u + FdcInterruptTimeoutMs);
  EXPECT_LT(virtualMs() - t0, 600u + FdcInterruptTimeoutMs + kHandshakes + 50u);
}

TEST_F(DriverOnMachine, WriteProtectedDisketteGivesNotWritable) {
  auto image = rawImage("a.img", k144);
  auto before = fileBytes(image);
  startWith(image, true);
  FdcReset(0);
  EXPECT_TRUE(FdcResult.ST3 & kWP);
  FdcSeek(0, 1, 0);
  std::vector<uint8_t> out(512, 0x11);
  EXPECT_EQ(FdcWrite(true, 0, 1, 1, 0, 2, 1, 0, out), kIcAbnormal << 8 | kNW);
  const uint8_t ids[] = {1, 0, 1, 2};
  EXPECT_EQ(FdcFormatTrack(0, 0, 2, 1, 0x54, 0xF6, 1, 0, ids), kIcAbnormal << 8 | kNW);
  // Reading still works and the file is untouched.
  EXPECT_EQ(FdcRead(false, true, 0, 1, 1, 0, 2, 1, 0, buffer), 0x0000);
  EXPECT_EQ(buffer[0], pattern((1 * 2 * 18) * 512));
  machine.reset();
  EXPECT_EQ(fileBytes(image), before);
}

// READ TRACK: from the index, every data field at the command's length, as it
// lies on the surface.
TEST_F(DriverOnMachine, TrackReadReturnsTheSurface) {
  auto image = rawImage("a.img", k144);
  auto loaded = quorvik::media::openImage(image);
  const auto* track = loaded.diskette.find(4, 0);
  ASSERT_NE(track, nullptr);
  auto ids = quorvik::media::scanTrack(*track);
  ASSERT_EQ(ids.size(), 18u);

  startWith(image);
  FdcReset(0);
  FdcSeek(0, 4, 0);
  uint64_t t0 = virtualMs();
  // EOT 19 on an 18-sector track: the nineteenth field is sector 1 again,
  // whose number no longer compares (ND), and the end comes at EOT (EN).
  EXPECT_EQ(FdcRead(true, true, 0, 4, 1, 0, 2, 1, 0, buffer), kIcAbnormal << 8 | kEN | kND);
  EXPECT_GE(virtualMs() - t0, 1100u);
  EXPECT_LT(virtualMs() - t0, 1100u + kSlackMs) << "no wait beyond the fixed ones";
  EXPECT_EQ(FdcResult.R, 20);
  for (uint32_t s = 0; s < 19; ++s)
    for (uint32_t i = 0; i < 512; ++i)
      ASSERT_EQ(buffer[s * 512 + i], pattern(((4 * 2) * 18 + s % 18) * 512 + i)) << s << " " << i;

  // With N = 6 the first field runs on over CRC, gap and the next sectors.
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  FdcRead(true, true, 0, 4, 1, 0, 6, 1, 0, buffer);
  auto surface = quorvik::media::readTrackBytes(*track, ids[0].data.dataPos, 8192);
  EXPECT_TRUE(std::equal(surface.begin(), surface.end(), buffer.begin()));
  EXPECT_TRUE(FdcResult.ST1 & kDE) << "data CRC error on the long field";
  EXPECT_EQ(buffer[TrackReadLength], 0xEE);
}

// An operation that leaves the controller in reset (DOR 0) hands the next one
// a pending interrupt: its first DOR write releases the reset, the controller
// interrupts for its drive polling, and the completion flag is set before the
// command is even sent; the unread polls keep the line high, so the command's
// own end raises no new edge. A READ TRACK that needs longer than the fixed
// waits (FM at 250 kbit/s, 8,192-byte fields) still gets its real status: the
// driver waits for the result phase in the status register. After FdcReset,
// which leaves the controller running with its polls answered, the flag is the
// command's own and the outcome is the same.
TEST_F(DriverOnMachine, ReadTrackAfterAnOperationLeftInResetWaitsForTheResultPhase) {
  startInMemory(rawImage("a.img", k144));
  FdcReset(0);
  FdcSeek(0, 0, 0);
  std::vector<uint8_t> ids;
  for (uint8_t r = 1; r <= 8; ++r) ids.insert(ids.end(), {0, 0, r, 1});
  ASSERT_EQ(FdcFormatTrack(0, 0, 1, 8, 0x2A, 0x6D, 0, 2, ids), 0x0000);

  for (bool afterReset : {false, true}) {
    SCOPED_TRACE(afterReset ? "after FdcReset" : "after an operation that left DOR 0");
    if (afterReset) FdcReset(0);
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    uint64_t t0 = virtualMs();
    // ST0 abnormal; ST1 DE (the long field's CRC) and ND (the IDs say N 1).
    EXPECT_EQ(FdcRead(true, true, 0, 0, 1, 0, 6, 0, 2, buffer), kIcAbnormal << 8 | kDE | kND);
    EXPECT_EQ(FdcResult.R, 3) << "two fields read before terminal count";
    EXPECT_EQ(FdcResult.ST3 & kWP, 0) << "a real drive status, not a stray byte";
    for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(buffer[i], 0x6D) << i;
    // Longer than the fixed waits, short of the wait's bound: motor start, at
    // most about 1,250 ms of execution (see the driver's header), 500 ms after.
    EXPECT_GT(virtualMs() - t0, 1100u);
    EXPECT_LT(virtualMs() - t0, 500u + 1300u + 500u);
  }
}

}  // namespace
