// The emulated PC's options (not the program's): which image is in which
// drive, drive types, write protection, memory size, the clock and the seed of
// the machine's random source, and the
// command-line parser that both `quorvik` and `quorvik-ports` use.
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "machine/Clock.h"
#include "machine/DriveType.h"
#include "machine/Random.h"

namespace quorvik::machine {

struct DriveOptions {
  DriveType type = DriveType::HD35;
  std::string image;  // image file in the drive; empty: no diskette
  bool writeProtected = false;
  // The host's own drive of that unit (0 or 1) through its real controller
  // (`--drive-a host` or `host:1`); -1: an emulated drive.
  int hostUnit = -1;
  // A drive on a USB flux reader (`--drive-a gw`, `gw:DEV` or `gw:DEV:B`):
  // the device (empty: the one plugged in) and its drive (A, B, 0, 1, 2).
  bool usb = false;
  std::string usbDevice;
  std::string usbDrive = "A";
};

struct MachineOptions {
  Clock::Kind clock = Clock::Kind::Virtual;
  size_t ramBytes = 16u << 20;
  std::array<DriveOptions, 2> drives{};
  // Seeds the machine's random source (where each diskette stands when its
  // motor starts); the default is fixed, so runs repeat unless asked not to.
  uint64_t seed = Random::kDefaultSeed;

  // The drive that is the host's, or -1. Both drives share the controller:
  // with one host drive the other letter has no drive, unless it is the
  // host's other drive too.
  int hostDrive() const {
    for (int d = 0; d < 2; ++d)
      if (drives[size_t(d)].hostUnit >= 0) return d;
    return -1;
  }
};

// A command line the parser cannot accept; the message names the option.
class OptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ParsedMachineOptions {
  MachineOptions options;
  bool help = false;     // --help was given: print machineOptionsHelp() and stop
  bool version = false;  // --version was given: print the version and stop
};

// Parses the arguments after the program name. `defaultClock` is the clock
// used when neither --wall-clock nor --virtual-clock is given. Throws
// OptionError on an unknown option, a missing or bad value, or a conflict.
ParsedMachineOptions parseMachineOptions(const std::vector<std::string>& args,
                                         Clock::Kind defaultClock = Clock::Kind::Virtual);
ParsedMachineOptions parseMachineOptions(int argc, const char* const* argv,
                                         Clock::Kind defaultClock = Clock::Kind::Virtual);

// The --help text, for a program of that name.
std::string machineOptionsHelp(std::string_view program, Clock::Kind defaultClock);

inline constexpr size_t kMaxRamMegabytes = 1024;

}  // namespace quorvik::machine
