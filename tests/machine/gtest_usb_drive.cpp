// The live drive on a USB flux reader: the emulated controller's READ DATA,
// READ TRACK, WRITE DATA and FORMAT on the simulated device's diskette give
// what the same commands give on the image itself, results, data and virtual
// time alike; what the controller wrote reaches the device's diskette when
// the head leaves the cylinder. Also the options that name such a drive.
#include <gtest/gtest.h>

#include <chrono>

#include "chips/Fdc765.h"
#include "fluxdev/GwDevice.h"
#include "machine/FdcHarness.h"
#include "machine/FloppyDrive.h"
#include "machine/LiveDiskette.h"
#include "machine/Machine.h"
#include "machine/MachineOptions.h"
#include "media/formats/RawImage.h"
#include "media/TrackScan.h"
#include "tools/gwsim/GwSimulator.h"

namespace quorvik::machine::test {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace fdc765;
// Addresses in the machine's memory for the DMA transfers. The longest, 18 * 512 = 9,216 bytes,
// ends at 0x123FF, well inside one 64 KB page, which a PC's DMA channel cannot cross. The sector
// IDs for FORMAT lie apart from the data.
constexpr uint32_t kBuf = 0x10000, kIds = 0x30000;

// Everything the script saw: result bytes, the data read, and when.
struct Seen {
  // The three lists grow together, one entry for each `note` in `script`, so an index means the
  // same step in all of them.
  std::vector<Bytes> results;
  std::vector<Bytes> data;
  std::vector<uint64_t> times;
  bool operator==(const Seen&) const = default;
};

// Runs one fixed series of commands on drive A, which must hold a 1.44M diskette. Nothing in it
// depends on what is behind the drive, so two runs can be compared step by step. Adding or moving
// a `note` shifts the indexes, and the test below relies on entry 2 being the first READ DATA.
Seen script(Machine& m) {
  FdcHarness h(m);
  Seen s;
  // The command is an argument of `note`, so it has finished before the buffer is copied and the
  // time is taken. Steps that read nothing pass 0 and record an empty block.
  auto note = [&](Bytes r, uint32_t bytes) {
    s.results.push_back(std::move(r));
    Bytes d(bytes);
    for (uint32_t i = 0; i < bytes; ++i) d[i] = m.memory().read(kBuf + i);
    s.data.push_back(std::move(d));
    s.times.push_back(m.clock().now());
  };
  note(h.bringUp(), 0);
  note(h.seek(5), 0);
  // The DMA channel is set up before each command that moves data, as its count decides how much
  // is moved.
  h.dmaRead(kBuf, 18 * 512);
  note(h.transfer(kMT | kMF | kSK | kReadData, 5, 0, 1, 2, 18),
       18 * 512);  // READ DATA, MT: both heads
  h.dmaRead(kBuf, 18 * 512);
  note(h.transfer(kMF | kReadTrack, 5, 1, 1, 2, 18), 18 * 512);  // READ TRACK
  note(h.seek(10), 0);
  Bytes w(3 * 512);
  // The values wrap at 256: byte 20 is 20 * 13 + 1 = 261, stored as 5. The check of the device's
  // diskette works out the same formula again, so the two must change together.
  for (size_t i = 0; i < w.size(); ++i) w[i] = uint8_t(i * 13 + 1);
  m.memory().writeBlock(kBuf, w.data(), w.size());
  h.dmaWrite(kBuf, uint16_t(w.size()));
  note(h.transfer(kMF | kWriteData, 10, 1, 3, 2, 5), 0);  // WRITE DATA, sectors 3 to 5 of 10.1
  note(h.seek(20), 0);
  Bytes ids;
  // FORMAT takes four bytes for each sector by DMA: cylinder, head, sector number and size code,
  // where 2 means 512 bytes. For 18 sectors that makes 72 bytes.
  for (uint8_t r = 1; r <= 18; ++r) ids.insert(ids.end(), {20, 0, r, 2});
  m.memory().writeBlock(kIds, ids.data(), ids.size());
  h.dmaWrite(kIds, uint16_t(ids.size()));
  h.command({kMF | kFormat, 0x00, 2, 18, 0x6C, 0xE5});  // FORMAT 20.0, filler E5
  note(h.result(), 0);
  // Back to what was written: the head left both cylinders on the way.
  note(h.seek(10), 0);
  // The whole track is read, so the sectors around 3 to 5 are compared as well as the ones
  // written.
  h.dmaRead(kBuf, 18 * 512);
  note(h.transfer(kMF | kReadData, 10, 1, 1, 2, 18), 18 * 512);
  note(h.seek(20), 0);
  h.dmaRead(kBuf, 2 * 512);
  note(h.transfer(kMF | kReadData, 20, 0, 17, 2, 18), 2 * 512);
  note(h.seek(0), 0);
  return s;
}

fluxdev::SimOptions fast() {
  fluxdev::SimOptions o;
  o.speed = 0;
  return o;
}

TEST(UsbDrive, TheControllerWorksOnTheRealDisketteAsOnItsImage) {
  // 80 cylinders * 2 heads * 18 sectors * 512 bytes.
  const Bytes image = patternImage(1474560);
  fluxdev::GwSimulator sim(standardDiskette("1.44M", image), fast());
  // The simulator is started before the machine is made, because the machine opens the device in
  // its constructor. It is declared outside the machine's block, so it outlives the machine and
  // its diskette can be examined afterwards.
  sim.start();
  MachineOptions live;
  live.drives[0].usb = true;
  live.drives[0].usbDevice = sim.path();
  Seen onDevice, onImage;
  {
    Machine m(live);
    EXPECT_EQ(m.drive(0).format(), "USB drive");
    // ASSERT, since the lines after it use the pointer.
    ASSERT_NE(m.drive(0).live(), nullptr);
    EXPECT_EQ(m.drive(0).live()->model(), "Greaseweazle F7 v1");
    EXPECT_EQ(m.drive(0).live()->firmware(), "1.6");
    onDevice = script(m);
    EXPECT_TRUE(m.drive(0).notice().empty()) << m.drive(0).notice();
  }
  {
    Machine m;
    m.drive(0).insertDiskette(standardDiskette("1.44M", image));
    onImage = script(m);
  }
  ASSERT_EQ(onDevice.results.size(), onImage.results.size());
  for (size_t i = 0; i < onImage.results.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(onDevice.results[i], onImage.results[i]);
    EXPECT_TRUE(onDevice.data[i] == onImage.data[i]);
    // Both machines run on the virtual clock, so the real time spent on the device must leave no
    // trace in these values.
    EXPECT_EQ(onDevice.times[i], onImage.times[i]) << "the machine's clock waited for the device";
  }
  // Entry 2 is the READ DATA, after the bring-up and the first seek. Without this check, two runs
  // that failed in the same way would count as equal.
  EXPECT_EQ(onImage.results[2][0] & kIcMask, kIcNormal) << onImage.results[2].size();
  // The device's diskette holds what the controller wrote.
  const media::Diskette d = sim.store();
  const auto ids = media::scanTrack(*d.find(10, 1));
  ASSERT_EQ(ids.size(), 18u);
  for (const auto& id : ids) {
    const Bytes got = media::readTrackBytes(*d.find(10, 1), id.data.dataPos, 512);
    // Sectors 3 to 5 must hold the script's pattern; for the others on the track only the data CRC
    // is checked.
    if (id.r >= 3 && id.r <= 5) {
      for (size_t i = 0; i < 512; ++i) {
        ASSERT_EQ(got[i], uint8_t((size_t(id.r - 3) * 512 + i) * 13 + 1)) << "sector " << int(id.r);
      }
    }
    EXPECT_TRUE(media::dataCrcOk(*d.find(10, 1), id.data, 512));
  }
  const auto formatted = media::scanTrack(*d.find(20, 0));
  ASSERT_EQ(formatted.size(), 18u);
  EXPECT_EQ(media::readTrackBytes(*d.find(20, 0), formatted[0].data.dataPos, 4), (Bytes{0xE5, 0xE5, 0xE5, 0xE5}));
  // One write each for 10.1 and 20.0. The script goes back to both cylinders to read and leaves
  // them again, which must not write them a second time.
  EXPECT_EQ(sim.tracksWritten(), 2);
}

TEST(UsbDrive, ChangesGoBackOnSaveAndAWriteProtectedDisketteIsSeen) {
  const Bytes image = patternImage(1474560);
  fluxdev::GwSimulator sim(standardDiskette("1.44M", image), fast());
  sim.start();
  MachineOptions live;
  live.drives[0].usb = true;
  live.drives[0].usbDevice = sim.path();
  Machine m(live);
  FdcHarness h(m);
  h.bringUp();
  h.seek(3);
  Bytes w(512, 0x5A);
  m.memory().writeBlock(kBuf, w.data(), w.size());
  h.dmaWrite(kBuf, 512);
  EXPECT_EQ(h.transfer(kMF | kWriteData, 3, 0, 7, 2, 7)[0] & kIcMask, kIcNormal);
  EXPECT_TRUE(m.drive(0).dirty());
  // The change is held in the drive and the head is still on cylinder 3, so the save below is what
  // sends it to the device.
  EXPECT_EQ(sim.tracksWritten(), 0) << "not before the head leaves, or a save";
  EXPECT_TRUE(m.saveDiskettes());
  EXPECT_FALSE(m.drive(0).dirty());
  EXPECT_EQ(sim.tracksWritten(), 1);
  // The panel's image operations are refused, naming why.
  EXPECT_THROW(m.drive(0).setWriteProtected(true), std::runtime_error);
  EXPECT_THROW(m.drive(0).saveAs("x.img"), std::runtime_error);

  fluxdev::SimOptions prot = fast();
  prot.writeProtected = true;
  fluxdev::GwSimulator sim2(standardDiskette("1.44M", image), prot);
  sim2.start();
  MachineOptions o2;
  o2.drives[0].usb = true;
  o2.drives[0].usbDevice = sim2.path();
  Machine m2(o2);
  // No option asked for protection here; the state comes from the device.
  EXPECT_TRUE(m2.drive(0).writeProtected());
  FdcHarness h2(m2);
  h2.bringUp();
  h2.dmaWrite(kBuf, 512);
  const Bytes r = h2.transfer(kMF | kWriteData, 0, 0, 1, 2, 1);
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[1] & kNW, kNW) << "ST1 NW, as the drive's sensor says";
}

TEST(UsbDrive, ADeviceThatGoesAwaySaysSoAndItsTracksReadAsNothing) {
  fluxdev::GwSimulator sim(standardDiskette("1.44M", patternImage(1474560)), fast());
  sim.start();
  MachineOptions live;
  live.drives[0].usb = true;
  live.drives[0].usbDevice = sim.path();
  Machine m(live);
  FdcHarness h(m);
  h.bringUp();
  h.dmaRead(kBuf, 512);
  // A read that works first, so the failure below is due to the device going away. It also means
  // cylinder 0 has been read already, which is why the test then seeks to one that has not.
  EXPECT_EQ(h.transfer(kMF | kReadData, 0, 0, 1, 2, 1)[0] & kIcMask, kIcNormal);
  sim.fail(fluxdev::SimFailure::Vanish);
  h.seek(1);
  h.dmaRead(kBuf, 512);
  const Bytes r = h.transfer(kMF | kReadData, 1, 0, 1, 2, 1);
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[0] & kIcMask, kIcAbnormal) << "abnormal end";
  EXPECT_EQ(r[1] & kMA, kMA) << "ST1 MA: nothing on the track";
  // The first command to meet the loss reports it in these words. The later cylinder below must
  // give the other message, "has gone", which tells the two paths apart.
  EXPECT_NE(m.drive(0).notice().find("the device went away"), std::string::npos) << m.drive(0).notice();
  // Later cylinders say the device has gone, without waiting on it again.
  h.seek(2);
  h.dmaRead(kBuf, 512);
  h.transfer(kMF | kReadData, 2, 0, 1, 2, 1);
  EXPECT_NE(m.drive(0).notice().find("has gone"), std::string::npos) << m.drive(0).notice();
}

TEST(UsbDrive, ADeviceThatIsNotThereIsRefusedWithItsMessage) {
  MachineOptions o;
  o.drives[0].usb = true;
  // A path that exists but is no serial line. The options are filled in directly, so the refusal
  // has to come from the machine's constructor, not from the parser.
  o.drives[0].usbDevice = "/dev/null";
  try {
    Machine m(o);
    FAIL() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("/dev/null: not a serial line"), std::string::npos) << e.what();
  }
}

// An empty `error` marks a case that must be accepted; otherwise it is text the message must
// contain. An accepted drive letter comes out in upper case, `b` as "B", and `gw::1` leaves the
// device empty while still naming drive 1.
TEST(UsbDrive, TheOptionsNameTheDeviceAndItsDrive) {
  struct Case {
    std::vector<std::string> args;
    std::string device, drive, error;
  } cases[] = {
      {{"--drive-a", "gw"}, "", "A", ""},
      {{"--drive-a", "gw:/dev/ttyACM1"}, "/dev/ttyACM1", "A", ""},
      {{"--drive-b", "gw:/dev/ttyACM0:b"}, "/dev/ttyACM0", "B", ""},
      {{"--drive-a", "gw::1"}, "", "1", ""},
      {{"--drive-a", "gw:/dev/x:C"}, "", "", "is not a drive of the USB flux reader"},
      {{"--drive-a", "gw", "--protect-a"}, "", "", "protected by the diskette's own tab"},
      {{"--drive-a", "host", "--drive-b", "gw"}, "", "", "cannot be a USB drive while drive A:"},
      {{"--drive-a", "gw", "--drive-a-type", "none"}, "", "", "is set to none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    try {
      const auto p = parseMachineOptions(c.args);
      // Getting this far means the options were accepted, which is wrong for a case that expects
      // an error.
      ASSERT_TRUE(c.error.empty());
      const auto& d = p.options.drives[c.args[0] == "--drive-b" ? 1 : 0];
      EXPECT_TRUE(d.usb);
      EXPECT_EQ(d.usbDevice, c.device);
      EXPECT_EQ(d.usbDrive, c.drive);
      EXPECT_TRUE(d.image.empty());
    } catch (const OptionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      // A case that should have been accepted ends up here if the parser refuses it.
      EXPECT_FALSE(c.error.empty()) << e.what();
    }
  }
}

}  // namespace
}  // namespace quorvik::machine::test

namespace quorvik::machine::test {
namespace {

TEST(UsbDrive, OnTheWallClockTheMachineWaitsWhileTheDeviceWorks) {
  fluxdev::SimOptions o;
  o.speed = 2;  // a cylinder's two heads of two turns: about half a second
  fluxdev::GwSimulator sim(standardDiskette("720K", patternImage(737280)), o);
  sim.start();
  MachineOptions live;
  live.clock = Clock::Kind::Wall;
  live.drives[0].usb = true;
  live.drives[0].usbDevice = sim.path();
  live.drives[0].type = DriveType::DD35;
  Machine m(live);
  // Real time is read first here and last below, so the real interval encloses the machine's. The
  // comparison therefore cannot fail merely because of the order of the readings.
  const auto real0 = std::chrono::steady_clock::now();
  const uint64_t t0 = m.clock().now();
  ASSERT_NE(m.drive(0).track(), nullptr);  // the head is at cylinder 0: it is fetched now
  const uint64_t machineNs = m.clock().now() - t0;
  const auto realNs = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - real0)
                                   .count());
  // Well under the expected half second, to leave room for variation, yet long enough to show that
  // the fetch really waited.
  EXPECT_GT(realNs, 200'000'000u) << "the simulated device took its time";
  // With 500 ms of real time the machine may advance by less than 125 ms. A clock that ran on
  // during the fetch would show nearly the full 500.
  EXPECT_LT(machineNs, realNs / 4) << "the machine's time stood still meanwhile";
  EXPECT_TRUE(m.drive(0).track()->formatted());
}

}  // namespace
}  // namespace quorvik::machine::test
