// quorvik-gwsim: a simulated Greaseweazle on a pseudo-terminal, serving the
// diskette of an image, for trying the device commands without the hardware
// and for tests (tools/gwsim/GwSimulator.h).
//   quorvik-gwsim IMAGE [--speed X] [--rpm N] [--protect] [--fail KIND[:N]]...
//                 [--store FILE] [--link PATH] [--firmware M.N]
// Prints the device's path, then serves until Ctrl+C or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tools/CommandLine.h"
#include "tools/gwsim/GwSimulator.h"
#include "media/ImageFile.h"
#include "media/formats/RawImage.h"
#include "media/layouts/StandardLayout.h"

using namespace quorvik;

namespace {

const char* kHelp =
    "usage: quorvik-gwsim IMAGE [options]\n"
    "       quorvik-gwsim --blank SIZE [options]\n"
    "A simulated Greaseweazle with a drive holding IMAGE's diskette (any image\n"
    "quorvik-image reads), or a blank one of SIZE (1.44M, 720K, 1.2M, ...), on a\n"
    "pseudo-terminal whose path it prints. Use it as --device PATH.\n"
    "  --speed X        turn X times faster than real time (default 1; 0: no waiting)\n"
    "  --rpm N          the drive's speed (default: each track's own, 300 or 360)\n"
    "  --protect        the diskette is write-protected\n"
    "  --fail KIND[:N]  fail N times (default: always): no-index, write-protect,\n"
    "                   overflow, underflow, bad-answer, no-answer, vanish\n"
    "  --store FILE     on exit, write what the diskette holds to FILE\n"
    "  --link PATH      also make PATH a symbolic link to the device\n"
    "  --firmware M.N   the firmware version to report (default 1.6)\n"
    "  --               ends the options: IMAGE follows, even one named -x.img\n";

fluxdev::GwSimulator* gSim = nullptr;

int usage(const std::string& m) {
  std::cerr << "quorvik-gwsim: " << m << "\n" << kHelp;
  return 2;
}

struct Options {
  std::string image, blank, store, link;
  fluxdev::SimOptions sim;
  std::vector<std::pair<fluxdev::SimFailure, int>> failures;
};

// Reads one option that takes a value (args[i] names it, args[i + 1] holds
// it); returns false for a name that is not such an option.
bool parseValueOption(const std::vector<std::string>& args, size_t& i, Options& o) {
  const std::string& a = args[i];
  auto value = [&]() -> std::string {
    if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
    return args[++i];
  };
  if (a == "--speed") {
    o.sim.speed = std::stod(value());
    if (o.sim.speed < 0) throw std::invalid_argument("--speed must not be negative");
  } else if (a == "--rpm") {
    const int r = std::stoi(value());
    if (r < 100 || r > 1000) throw std::invalid_argument("--rpm takes 100 to 1000");
    o.sim.rpm = uint16_t(r);
  } else if (a == "--fail") {
    std::string v = value();
    int times = -1;
    if (auto colon = v.find(':'); colon != std::string::npos) {
      times = std::stoi(v.substr(colon + 1));
      v = v.substr(0, colon);
    }
    fluxdev::SimFailure f;
    if (!fluxdev::parseSimFailure(v, f)) throw std::invalid_argument("unknown failure " + v);
    o.failures.emplace_back(f, times);
  } else if (a == "--store") {
    o.store = value();
  } else if (a == "--link") {
    o.link = value();
  } else if (a == "--blank") {
    o.blank = value();
  } else if (a == "--firmware") {
    const std::string v = value();
    unsigned ma = 0, mi = 0;
    if (std::sscanf(v.c_str(), "%u.%u", &ma, &mi) != 2 || ma > 255 || mi > 255)
      throw std::invalid_argument("--firmware takes MAJOR.MINOR");
    o.sim.major = uint8_t(ma), o.sim.minor = uint8_t(mi);
  } else {
    return false;
  }
  return true;
}

// The command line into `o`; throws std::invalid_argument for what it does
// not understand. Returns an exit status when the run ends here (help,
// version).
std::optional<int> parseArgs(const std::vector<std::string>& args, Options& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == quorvik::tools::kEndOfOptions) {
      if (args.size() - i - 1 > (o.image.empty() ? 1u : 0u))
        throw std::invalid_argument("one IMAGE only");
      if (i + 1 < args.size()) o.image = args[i + 1];
      break;
    }
    if (a == "--help" || a == "-h") return std::cout << kHelp, 0;
    if (a == "--version") return std::cout << "quorvik-gwsim " QUORVIK_VERSION "\n", 0;
    if (a == "--protect") {
      o.sim.writeProtected = true;
    } else if (parseValueOption(args, i, o)) {
    } else if (quorvik::tools::looksLikeOption(a)) {
      throw std::invalid_argument("unknown option " + a);
    } else if (o.image.empty()) {
      o.image = a;
    } else {
      throw std::invalid_argument("one IMAGE only");
    }
  }
  return std::nullopt;
}

// The diskette to serve: IMAGE's, or a blank one of the size --blank names
// (nothing for an unknown size).
std::optional<media::Diskette> diskette(const Options& o) {
  if (!o.image.empty()) return media::openImage(o.image).diskette;
  const media::StandardLayout* l = media::findLayoutByName(o.blank);
  if (!l) return std::nullopt;
  media::Diskette disk(l->cylinders, l->heads);
  for (int c = 0; c < l->cylinders; ++c)
    for (int h = 0; h < l->heads; ++h)
      disk.at(c, h) = media::Track::unformatted(l->rateKbps, media::Modulation::MFM, l->rpm);
  return disk;
}

// Makes `link` point at the device. Only a link of ours from an earlier run
// is replaced, never a file.
void makeLink(const std::string& link, const std::string& device) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(link, ec);
  if (std::filesystem::exists(st) && !std::filesystem::is_symlink(st))
    throw std::runtime_error(link + ": exists and is no symbolic link: not replaced");
  if (std::filesystem::is_symlink(st)) std::filesystem::remove(link);
  std::filesystem::create_symlink(device, link);
}

// What the diskette holds after the run, to FILE in the format its name gives.
void storeDiskette(const media::Diskette& d, const std::string& store) {
  const media::ImageFormat* f = media::findFormatByExtension(store);
  if (!f || !f->canSave()) throw std::runtime_error(store + ": no format this tool writes");
  std::vector<uint8_t> bytes;
  if (f->name() == media::RawImage().name()) {
    std::string why;
    auto s = media::RawImage::sectorsOf(d, &why);
    if (!s) throw std::runtime_error(store + ": the diskette is no standard one: " + why);
    bytes = std::move(*s);
  } else {
    bytes = f->save(d, {});
  }
  media::writeFileAtomically(store, bytes, {}, std::string(f->name()));
}

int serve(const Options& o) {
  std::optional<media::Diskette> disk = diskette(o);
  if (!disk) return usage("unknown size " + o.blank);
  fluxdev::GwSimulator sim(std::move(*disk), o.sim);
  for (auto [f, n] : o.failures) sim.fail(f, n);
  if (!o.link.empty()) makeLink(o.link, sim.path());
  std::cout << sim.path() << std::endl;
  gSim = &sim;
  struct sigaction sa {};
  sa.sa_handler = [](int) {
    if (gSim) gSim->stop();
  };
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  sim.run();
  gSim = nullptr;
  if (!o.link.empty()) {
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(o.link, ec)))
      std::filesystem::remove(o.link, ec);
  }
  if (sim.vanished()) std::cerr << "quorvik-gwsim: the device vanished, as told\n";
  if (!o.store.empty()) storeDiskette(sim.store(), o.store);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  Options o;
  try {
    if (std::optional<int> done = parseArgs(args, o)) return *done;
  } catch (const std::exception& e) {
    return usage(e.what());
  }
  if (o.image.empty() == o.blank.empty()) return usage("give an IMAGE or --blank SIZE");
  try {
    return serve(o);
  } catch (const std::exception& e) {
    std::cerr << "quorvik-gwsim: " << e.what() << "\n";
    return 1;
  }
}
