// Our client against our simulated device: whole diskettes read equal to the
// image served, writes read back, every failure the device can make ending
// with its message in bounded time, and paths that are no Greaseweazle
// refused quickly.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/ScratchDir.h"
#include "fluxdev/SimRig.h"

using namespace quorvik;
using namespace quorvik::fluxdev;
using namespace quorvik::fluxdev::testing;
namespace fs = std::filesystem;
using Kind = DeviceError::Kind;

TEST(GwClient, ReadsTheDeviceInformation) {
  SimRig rig("720K");
  GwDevice d(rig.sim.path());
  EXPECT_EQ(d.info().firmware(), "1.6");
  EXPECT_EQ(d.info().sampleHz, 72'000'000u);
  EXPECT_EQ(d.info().model(), "Greaseweazle F7 v1");
  EXPECT_TRUE(d.hasNoClickStep());
  // Only two fields change, and the rest go back to the device as delays() gave them.
  Delays del = d.delays();
  del.stepUs = 4000;
  del.settleMs = 20;
  d.setDelays(del);
  EXPECT_EQ(d.delays().stepUs, 4000);
  EXPECT_EQ(d.delays().settleMs, 20);
  // Both buses, and the drives each names.
  for (const char* name : {"A", "B", "0", "1", "2"}) {
    SCOPED_TRACE(name);
    const DriveSelect sel = DriveSelect::parse(name);
    EXPECT_EQ(sel.name(), name);
    // Digits sort below 'A' in ASCII, so the first character alone tells the bus: A and B on the
    // IBM PC bus, 0 to 2 on the Shugart bus.
    EXPECT_EQ(sel.bus, name[0] >= 'A' ? gw::Bus::IbmPc : gw::Bus::Shugart);
    DriveSession s(d, sel);
    d.seek(1);
    d.head(1);
    // One turn lies between two index pulses, so a read of one revolution brings two.
    EXPECT_EQ(d.readFlux(1).index.size(), 2u);
  }
  EXPECT_THROW(DriveSelect::parse("C"), std::invalid_argument);
  EXPECT_THROW(DriveSelect::parse("3"), std::invalid_argument);
}

TEST(GwClient, WholeDiskettesReadEqualToTheImageServed) {
  for (const char* name : {"720K", "1.44M", "1.2M"}) {
    SCOPED_TRACE(name);
    SimRig rig(name, 7);
    GwDevice d(rig.sim.path());
    const media::Diskette got = readWhole(d, rig.l);
    auto s = sectors(got);
    // The optional must hold a value before it is dereferenced; sectors() has already recorded why
    // it does not.
    ASSERT_TRUE(s);
    EXPECT_TRUE(*s == rig.image);
  }
}

TEST(GwClient, TheRotationSpeedIsWhatTheSimulatorTurnsAt) {
  SimOptions o = SimRig::fastOptions();
  // 360 rpm is 6 turns a second, so at 72 MHz a turn takes 12,000,000 ticks, and 60 * 72,000,000 /
  // 12,000,000 gives the 360 back.
  o.rpm = 360;
  SimRig rig("1.44M", 1, o);
  GwDevice d(rig.sim.path());
  DriveSession s(d, DriveSelect::parse("A"));
  d.seek(0);
  const FluxCapture c = d.readFlux(3);
  EXPECT_EQ(c.index.size(), 4u);
  EXPECT_NEAR(60.0 * c.sampleHz / c.ticksPerRevolution(), 360.0, 0.01);
  const auto times = d.indexTimes(0, 3);
  EXPECT_EQ(times[0], uint32_t(72'000'000 / 6));
}

TEST(GwClient, WritesReadBackAsWritten) {
  SimRig rig("1.44M", 2);
  // The seed differs from the rig's 2, so a write that never reached the diskette leaves the old
  // image and fails the comparisons below.
  const auto other = randomImage(rig.l, 99);
  const media::Diskette want = rig.l.buildDiskette(other);
  GwDevice d(rig.sim.path());
  {
    // The block ends this session before readWhole() opens its own on the same device.
    DriveSession s(d, DriveSelect::parse("A"));
    for (int c = 0; c < rig.l.cylinders; ++c)
      for (int h = 0; h < 2; ++h) {
        d.seek(c);
        d.head(uint8_t(h));
        uint64_t index = 0;
        d.writeFlux(trackToFlux(*want.find(c, h), d.info().sampleHz, 0, 5, index));
      }
  }
  EXPECT_EQ(rig.sim.tracksWritten(), 160);
  auto back = sectors(readWhole(d, rig.l));
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == other);
  // The simulator's own diskette is compared as well, without going through the client's read
  // path.
  auto stored = sectors(rig.sim.store());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored == other);
  // An erased track reads as unformatted.
  {
    DriveSession s(d, DriveSelect::parse("A"));
    d.seek(5);
    d.head(1);
    // A turn at 300 rpm is a fifth of a second, 14,400,000 ticks; the factor 1.1 makes 15,840,000,
    // so the erase runs past its own start and leaves no old flux.
    d.erase(uint32_t(d.info().sampleHz / 5 * 1.1));
    media::FluxTrackReport r;
    EXPECT_FALSE(trackFromCapture(d.readFlux(2), r).formatted());
  }
  EXPECT_FALSE(rig.sim.store().find(5, 1)->formatted());
}

// Each failure: the message, within the bound, and the drive left off.
struct Failing {
  SimFailure failure;
  // Searched for inside what(), so the full text may say more around it.
  const char* message;
  Kind kind;
  // Chooses the call that must fail: writeFlux() if true, readFlux() if false.
  bool write;
};

TEST(GwClient, EveryFailureOfTheDeviceEndsWithItsMessageInBoundedTime) {
  const Failing cases[] = {
      {SimFailure::NoIndex, "ReadFlux: No Index", Kind::Command, false},
      {SimFailure::Overflow, "ReadFlux: Flux Overflow", Kind::Command, false},
      {SimFailure::WriteProtect, "WriteFlux: Disk is Write Protected", Kind::Command, true},
      {SimFailure::Underflow, "WriteFlux: Flux Underflow", Kind::Command, true},
      {SimFailure::BadAnswer, "answered for another command", Kind::BadAnswer, false},
      {SimFailure::NoAnswer, "no answer from the device", Kind::NoAnswer, false},
      {SimFailure::Vanish, "the device went away", Kind::Gone, false},
  };
  for (const Failing& f : cases) {
    SCOPED_TRACE(f.message);
    // Each case gets a fresh simulator, since Vanish takes the device's path away for good.
    SimRig rig("720K", 3);
    GwDevice d(rig.sim.path());
    DriveSelect a = DriveSelect::parse("A");
    d.setBusType(a.bus);
    d.select(a.unit);
    d.motor(a.unit, true);
    d.seek(3);
    // Armed only after the drive is selected and in place, so the failure falls on the read or
    // write and not on the set-up.
    rig.sim.fail(f.failure);
    const auto t0 = std::chrono::steady_clock::now();
    try {
      if (f.write) {
        // 288 ticks at 72 MHz are 4 µs, so this is a short valid track of 4 ms.
        std::vector<uint32_t> flux(1000, 288);
        d.writeFlux(flux);
      } else {
        d.readFlux(2);
      }
      ADD_FAILURE() << "no error";
    } catch (const DeviceError& e) {
      EXPECT_NE(std::string(e.what()).find(f.message), std::string::npos) << e.what();
      EXPECT_EQ(e.kind(), f.kind) << e.what();
    }
    // The bound matters most for NoAnswer, where nothing arrives and the client has to give up by
    // itself.
    EXPECT_LT(secondsSince(t0), 5.0);
    rig.sim.clearFailures();
    if (f.failure == SimFailure::Vanish) {
      EXPECT_TRUE(rig.sim.vanished());
      EXPECT_FALSE(fs::exists(rig.sim.path()));
    }
  }
}

TEST(GwClient, TransientOverflowsAndUnderflowsAreTriedAgain) {
  SimRig rig("720K", 3);
  GwDevice d(rig.sim.path());
  DriveSession s(d, DriveSelect::parse("A"));
  d.seek(1);
  // With a count the failure passes after that many tries, so this read succeeds only if the
  // client repeats it; without a count, as in the test above, the error reaches the caller.
  rig.sim.fail(SimFailure::Overflow, 2);
  media::FluxTrackReport r;
  EXPECT_TRUE(trackFromCapture(d.readFlux(2), r).formatted());
  rig.sim.fail(SimFailure::Underflow, 1);
  d.writeFlux(std::vector<uint32_t>(1000, 288));
  // The attempt that underflowed is not counted as a written track.
  EXPECT_EQ(rig.sim.tracksWritten(), 1);
}

TEST(GwClient, TheMotorGoesOffAndTheDriveIsDeselectedOnEveryWayOut) {
  SimRig rig("720K", 3);
  GwDevice d(rig.sim.path());
  try {
    // The session lives inside the try block, so the exception destroys it before the handler
    // runs, and that is what must release the drive.
    DriveSession s(d, DriveSelect::parse("A"));
    d.seek(2);
    rig.sim.fail(SimFailure::NoIndex);
    d.readFlux(2);
  } catch (const DeviceError&) {
  }
  // Cleared first, so the refusal below can only come from the missing selection and not from the
  // armed failure.
  rig.sim.clearFailures();
  // The drive is deselected: a seek without selecting again is refused.
  try {
    d.seek(1);
    ADD_FAILURE() << "still selected";
  } catch (const DeviceError& e) {
    EXPECT_NE(std::string(e.what()).find("No drive unit selected"), std::string::npos) << e.what();
  }
  // Ctrl+C in the middle of a read.
  {
    SimOptions slow;
    slow.speed = 0.5;  // a read of two turns takes over a second
    SimRig r2("720K", 3, slow);
    GwDevice d2(r2.sim.path());
    const auto t0 = std::chrono::steady_clock::now();
    try {
      DriveSession s(d2, DriveSelect::parse("A"));
      // readFlux() blocks this thread, so the interrupt has to come from another one, 200 ms into
      // the session.
      std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        GwDevice::interrupt();
      });
      try {
        d2.readFlux(2);
      } catch (...) {
        // Destroying a thread that is still joinable calls std::terminate, so it is joined here
        // before the exception unwinds past it.
        stopper.join();
        throw;
      }
      stopper.join();
      ADD_FAILURE() << "not interrupted";
    } catch (const DeviceError& e) {
      EXPECT_EQ(e.kind(), Kind::Interrupted);
    }
    // The flag is static and still set after the exception, so it is cleared before the next
    // client is opened.
    EXPECT_TRUE(GwDevice::interrupted());
    GwDevice::clearInterrupt();
    EXPECT_LT(secondsSince(t0), 1.0);
    // The line was reset and the drive let go: the device answers afresh.
    DeviceInfo again = GwDevice(r2.sim.path()).info();
    EXPECT_EQ(again.firmware(), "1.6");
    GwDevice d3(r2.sim.path());
    // No session selects a drive for this client, so the seek would succeed only if the
    // interrupted one had left its drive selected.
    EXPECT_THROW(d3.seek(1), DeviceError);
  }
}

TEST(GwClient, SeekingToZeroUsesTheNoClickStepWhereTheDriveNeedsIt) {
  SimOptions o = SimRig::fastOptions();
  o.flippy = true;
  SimRig rig("720K", 1, o);
  GwDevice d(rig.sim.path());
  DriveSession s(d, DriveSelect::parse("A"));
  d.seek(5);
  d.seek(0);  // /TRK0 only after the no-click step: the seek checks it
  // The signal is active low: false means the head stands on track 0.
  EXPECT_FALSE(d.pin(gw::kPinTrk0));
}

TEST(GwClient, FirmwareTooOldIsRefusedWithTheVersionNeeded) {
  SimOptions o = SimRig::fastOptions();
  o.major = 0;
  o.minor = 27;
  SimRig rig("720K", 1, o);
  try {
    GwDevice d(rig.sim.path());
    ADD_FAILURE();
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.kind(), Kind::Firmware);
    EXPECT_NE(std::string(e.what()).find("firmware 0.27 is too old: Quorvik needs 0.31"),
              std::string::npos)
        << e.what();
  }
}

// Bad input: refused within 2 s, saying what the path is.
void expectRefused(const fs::path& p, const std::string& says) {
  SCOPED_TRACE(p.string());
  const auto t0 = std::chrono::steady_clock::now();
  try {
    // The constructor does all the checking, so the refusal has to come out of it.
    GwDevice d(p);
    ADD_FAILURE() << "accepted";
  } catch (const DeviceError& e) {
    EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
  }
  EXPECT_LT(secondsSince(t0), 2.0);
}

TEST(GwClient, APathThatIsNoGreaseweazleIsRefusedQuickly) {
  testsupport::ScratchDir dir;
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // check.
  std::ofstream(dir / "file") << "hello";
  expectRefused(dir / "file", "a file, not a Greaseweazle");
  // Opening a FIFO for reading normally waits for a writer, so a client that did so before looking
  // at the file type would hang here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  expectRefused(dir / "fifo", "a FIFO, not a Greaseweazle");
  expectRefused("/dev/null", "not a serial line");
  expectRefused(dir / "missing", "no such device");
  // Another tty: a pseudo-terminal nobody answers on, and one that echoes.
  const int m = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(m, 0);
  ::grantpt(m);
  ::unlockpt(m);
  // Copied because ptsname() returns a static buffer. The master stays open during the check, as
  // the slave goes away with it.
  const std::string slave = ::ptsname(m);
  expectRefused(slave, "no answer as a Greaseweazle");
  ::close(m);
}

TEST(GwClient, APermissionErrorNamesTheGroupToJoin) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a line another user may not open";
  SimRig rig("720K");
  // Mode 0660 with owner 0 and group 20 shuts out user and group 65534, which the child becomes.
  ASSERT_EQ(::chmod(rig.sim.path().c_str(), 0660), 0);
  ASSERT_EQ(::chown(rig.sim.path().c_str(), 0, 20), 0);  // group 20: dialout on Debian
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first: once the user is changed, the process no longer has the right to
    // change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    try {
      GwDevice d(rig.sim.path());
      _exit(1);
    } catch (const DeviceError& e) {
      const std::string w = e.what();
      // The exit code carries the verdict: 0 for the right error, 1 for a device that opened, 2
      // for another error or text, 3 for rights not dropped. _exit() skips the child's copies of
      // the parent's destructors and exit handlers.
      _exit(e.kind() == Kind::Permission && w.find("join the group '") != std::string::npos &&
                    w.find("usermod -aG") != std::string::npos
                ? 0
                : 2);
    }
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // The raw status is printed on failure, with the exit code in its high byte: code 2 shows as
  // 512.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST(GwClient, DevicesAreFoundByTheirUsbIdentity) {
  testsupport::ScratchDir dir;
  // Builds a small sysfs tree. The tty's device link leads to the interface folder, such as
  // 1-1:1.0, while the ID files lie one level up in 1-1, so the search has to climb to the parent.
  auto usb = [&](const std::string& dev, const char* vid, const char* pid, const std::string& tty) {
    const fs::path d = dir / "devices" / dev;
    fs::create_directories(d / (dev + ":1.0"));
    std::ofstream(d / "idVendor") << vid << "\n";
    std::ofstream(d / "idProduct") << pid << "\n";
    fs::create_directories(dir / "class" / "tty" / tty);
    fs::create_directory_symlink(d / (dev + ":1.0"), dir / "class" / "tty" / tty / "device");
  };
  usb("1-1", "1209", "4d69", "ttyACM0");
  usb("1-2", "2341", "0043", "ttyACM1");  // something else on the bus
  // A tty without a device link must be passed over, not end the search.
  fs::create_directories(dir / "class" / "tty" / "ttyS0");
  ::setenv("QUORVIK_SYSFS", dir.path().c_str(), 1);
  // Nothing creates a dev folder here, so the path is put together from the tty's name.
  EXPECT_EQ(GwDevice::find(), (std::vector<fs::path>{dir / "dev" / "ttyACM0"}));
  EXPECT_EQ(GwDevice::findOne(), dir / "dev" / "ttyACM0");
  // The product ID is in capitals this time; unless case is ignored, only one device matches and
  // findOne() does not complain of several.
  usb("1-3", "1209", "4D69", "ttyACM2");
  try {
    GwDevice::findOne();
    ADD_FAILURE();
  } catch (const DeviceError& e) {
    EXPECT_NE(std::string(e.what()).find("several"), std::string::npos);
  }
  // The devices folder stays, but with no tty leading to it nothing may be found.
  fs::remove_all(dir / "class");
  fs::create_directories(dir / "class" / "tty");
  try {
    GwDevice::findOne();
    ADD_FAILURE();
  } catch (const DeviceError& e) {
    EXPECT_EQ(e.kind(), Kind::NotFound);
    EXPECT_NE(std::string(e.what()).find("1209:4D69"), std::string::npos);
  }
  ::unsetenv("QUORVIK_SYSFS");
}
