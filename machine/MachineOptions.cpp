#include "machine/MachineOptions.h"

#include <cstdint>

#include "media/UserText.h"

namespace quorvik::machine {

using quorvik::parseUserNumber;
using quorvik::UserNumber;

namespace {

int driveIndex(std::string_view letter) { return letter == "a" ? 0 : 1; }

}  // namespace

ParsedMachineOptions parseMachineOptions(const std::vector<std::string>& args,
                                         Clock::Kind defaultClock) {
  ParsedMachineOptions r;
  r.options.clock = defaultClock;
  bool typeGiven[2] = {false, false};
  auto value = [&](size_t& i, const std::string& opt, const char* what) -> const std::string& {
    if (i + 1 >= args.size()) throw OptionError(opt + " needs " + what);
    return args[++i];
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      r.help = true;
    } else if (a == "--version") {
      r.version = true;
    } else if (a == "--drive-a" || a == "--drive-b") {
      const std::string& v = value(i, a, "an image file");
      if (v.empty()) throw OptionError(a + " needs an image file");
      auto& drive = r.options.drives[size_t(driveIndex(a.substr(8)))];
      // "host" is the host's own drive; an image file of that name is ./host.
      if (v == "host" || v == "host:0" || v == "host:1") {
        drive.hostUnit = v == "host:1" ? 1 : 0;
        drive.image.clear();
        drive.usb = false;
      } else if (v.rfind("host:", 0) == 0) {
        throw OptionError(a + ": \"" + v +
                          "\": the host's drive is host:0 (or host) or host:1; an image file of "
                          "that name is ./" +
                          v);
      } else if (v == "gw" || v.rfind("gw:", 0) == 0) {
        // "gw", "gw:DEV" or "gw:DEV:UNIT"; an image file of that name is ./gw.
        std::string dev = v.size() > 3 ? v.substr(3) : std::string();
        std::string unit = "A";
        if (const size_t colon = dev.rfind(':'); colon != std::string::npos) {
          unit = dev.substr(colon + 1);
          dev.erase(colon);
        }
        if (unit == "a" || unit == "b") unit[0] = char(unit[0] - 'a' + 'A');
        if (unit != "A" && unit != "B" && unit != "0" && unit != "1" && unit != "2")
          throw OptionError(a + ": \"" + unit +
                            "\" is not a drive of the USB flux reader (A or B on an IBM PC "
                            "cable, 0, 1 or 2 on a Shugart bus)");
        drive.usb = true;
        drive.usbDevice = dev;
        drive.usbDrive = unit;
        drive.image.clear();
        drive.hostUnit = -1;
      } else {
        drive.usb = false;
        drive.image = v;
        drive.hostUnit = -1;
      }
    } else if (a == "--drive-a-type" || a == "--drive-b-type") {
      const std::string& v = value(i, a, "a drive type (1.44M, 1.2M, 720K or none)");
      auto t = parseDriveType(v);
      if (!t)
        throw OptionError(a + ": \"" + v + "\" is not a drive type (1.44M, 1.2M, 720K or none)");
      int d = driveIndex(a.substr(8, 1));
      r.options.drives[size_t(d)].type = *t;
      typeGiven[d] = true;
    } else if (a == "--protect-a" || a == "--protect-b") {
      r.options.drives[size_t(driveIndex(a.substr(10)))].writeProtected = true;
    } else if (a == "--memory") {
      const std::string& v = value(i, a, "a size in megabytes");
      const UserNumber n = parseUserNumber(v, kMaxRamMegabytes);
      const size_t mb = size_t(n.value);
      if (!n || mb < 1)
        throw OptionError("--memory: \"" + v + "\" is not a size from 1 to " +
                          std::to_string(kMaxRamMegabytes) + " megabytes");
      r.options.ramBytes = mb << 20;
    } else if (a == "--seed") {
      const std::string& v = value(i, a, "a number");
      const UserNumber n = parseUserNumber(v, UINT64_MAX);
      const uint64_t seed = n.value;
      if (!n)
        throw OptionError("--seed: \"" + v + "\" is not a number from 0 to 18446744073709551615");
      r.options.seed = seed;
    } else if (a == "--wall-clock") {
      r.options.clock = Clock::Kind::Wall;
    } else if (a == "--virtual-clock") {
      r.options.clock = Clock::Kind::Virtual;
    } else if (!a.empty() && a[0] == '-') {
      throw OptionError("unknown option " + a);
    } else {
      throw OptionError("unexpected argument \"" + a + "\"");
    }
  }
  if (int hd = r.options.hostDrive(); hd >= 0) {
    const auto& host = r.options.drives[size_t(hd)];
    const auto& other = r.options.drives[size_t(hd ^ 1)];
    const std::string letter(1, char('A' + hd)), otherLetter(1, char('A' + (hd ^ 1)));
    if (!other.image.empty())
      throw OptionError("--drive-" + std::string(1, char('a' + (hd ^ 1))) + ": drive " +
                        otherLetter + ": cannot hold an image while drive " + letter +
                        ": is the host's drive (both go through the host's controller)");
    if (other.hostUnit >= 0 && (other.hostUnit ^ host.hostUnit) != 1)
      throw OptionError("--drive-b: drives A: and B: cannot both be the host's drive " +
                        std::to_string(host.hostUnit));
    if (other.usb)
      throw OptionError("--drive-" + std::string(1, char('a' + (hd ^ 1))) + ": drive " +
                        otherLetter + ": cannot be a USB drive while drive " + letter +
                        ": is the host's drive (both go through the host's controller)");
    if (host.writeProtected)
      throw OptionError("--protect-" + std::string(1, char('a' + hd)) +
                        ": the host's drive is protected by the diskette's own tab");
  }
  for (int d = 0; d < 2; ++d) {
    const auto& o = r.options.drives[size_t(d)];
    if (o.usb && o.writeProtected)
      throw OptionError("--protect-" + std::string(1, char('a' + d)) +
                        ": the USB drive is protected by the diskette's own tab");
    if (o.type == DriveType::None && (o.hostUnit >= 0 || o.usb)) {
      std::string letter(1, char('a' + d));
      throw OptionError("--drive-" + letter + ": drive " + char('A' + d) + ": is set to none" +
                        (typeGiven[d] ? " by --drive-" + letter + "-type" : std::string()));
    }
    if (o.type == DriveType::None && !o.image.empty()) {
      std::string letter(1, char('a' + d));
      throw OptionError("--drive-" + letter + ": drive " + char('A' + d) + ": is set to none" +
                        (typeGiven[d] ? " by --drive-" + letter + "-type" : std::string()));
    }
  }
  return r;
}

ParsedMachineOptions parseMachineOptions(int argc, const char* const* argv,
                                         Clock::Kind defaultClock) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return parseMachineOptions(args, defaultClock);
}

std::string machineOptionsHelp(std::string_view program, Clock::Kind defaultClock) {
  std::string p(program);
  const bool wall = defaultClock == Clock::Kind::Wall;
  return "Usage: " + p +
         " [options]\n"
         "Options of the emulated PC:\n"
         "  --drive-a FILE         diskette image in drive A:\n"
         "  --drive-b FILE         diskette image in drive B:\n"
         "                         (host or host:1 for FILE: the host's own drive 0 or 1,\n"
         "                         through its floppy controller and quorvik-hostfdc;\n"
         "                         gw, gw:DEV or gw:DEV:UNIT: a drive on a USB flux\n"
         "                         reader, a Greaseweazle; UNIT A (default) or B)\n"
         "  --drive-a-type TYPE    drive A: type: 1.44M (default), 1.2M, 720K or none\n"
         "  --drive-b-type TYPE    drive B: type, the same choices\n"
         "  --protect-a            write-protect the diskette in drive A:\n"
         "  --protect-b            write-protect the diskette in drive B:\n"
         "  --memory MB            RAM in megabytes (1 to " +
         std::to_string(kMaxRamMegabytes) +
         ", default 16)\n"
         "  --seed N               seed of the machine's random source: where each\n"
         "                         diskette stands when its motor starts (default " +
         std::to_string(Random::kDefaultSeed) +
         ")\n"
         "  --wall-clock           the machine runs in real time" +
         (wall ? " (default)" : "") +
         "\n"
         "  --virtual-clock        time moves only as the program spends it" +
         (wall ? "" : " (default)") +
         "\n"
         "  --help                 show this text\n"
         "  --version              show the version\n";
}

}  // namespace quorvik::machine
