/*
 * Drives a USB flux reader to copy diskettes into image files and back, and to measure, erase or
 * position the drive. runDeviceVerb stores the caller's text filter in show and picks a verb; the
 * verb has parse fill an Args, settles defaults, then opens the device and holds a DriveSession
 * while it moves the head and transfers flux. Reading decodes captured revolutions into a Diskette
 * and saves it once the device work ends; writing turns image tracks into flux and compares what
 * comes back. Device errors, Ctrl+C among them, arrive as DeviceError and become exit statuses.
 */
#include "tools/DeviceVerbs.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>

#include "fluxdev/FluxTracks.h"
#include "fluxdev/GwDevice.h"
#include "media/scan/DisketteScan.h"
#include "media/ImageFile.h"
#include "media/ImageFormat.h"
#include "media/formats/RawImage.h"
#include "media/scan/ScanText.h"
#include "media/layouts/StandardLayout.h"
#include "media/TrackScan.h"
#include "tools/CommandLine.h"

namespace quorvik::tools {

using namespace quorvik::fluxdev;
using namespace quorvik::media;
namespace fs = std::filesystem;

const char* const kDeviceVerbsHelp =
    "  read [--device DEV] [--drive D] [--tracks C0-C1] [--heads 0,1] [--revs N]\n"
    "       [--retries N] [--format NAME] [--force] OUT  read a real diskette (USB flux reader)\n"
    "  write [--device DEV] [--drive D] [--no-verify] IN  write an image to a real diskette\n"
    "  rpm | erase | seek CYL [--device DEV] [--drive D]  measure, erase, move the head\n";

namespace {

// kUsage is for a command line that cannot be carried out as given, kFailed for work refused,
// broken off or failed. An interrupted read ends in kFailed even when its file was written.
constexpr int kOk = 0, kFailed = 1, kUsage = 2;

// Filter for names and messages on their way to the terminal. It is null until runDeviceVerb sets
// it, so nothing here may print through it before then.
std::string (*show)(const std::string&) = nullptr;

const char* kReadHelp =
    "usage: quorvik-image read [--device DEV] [--drive A|B|0|1|2] [--tracks C0-C1]\n"
    "                          [--heads 0,1] [--revs N] [--retries N] [--format NAME]\n"
    "                          [--force] OUT\n"
    "Reads the diskette in a drive on a USB flux reader (a Greaseweazle) into OUT, in\n"
    "the format its extension names. An .scp file keeps the flux as read; other\n"
    "formats decode every track first, and a damaged track is read again up to\n"
    "--retries times (default 3), the best reading of each sector kept. --format\n"
    "names the diskette's layout (1.44M, 720K, 1.2M, ...), which gives the tracks to\n"
    "read; without it, cylinders 0-79 of both heads. --revs: revolutions per read\n"
    "(default 2). DEV: the device (found by its USB identity when not given).\n"
    "The drive: A or B on an IBM PC cable (default A), 0, 1 or 2 on a Shugart bus.\n"
    "Ctrl+C stops: what was read so far is written, and the missing tracks named.\n"
    "At the end, the scan's totals. OUT must not exist (--force replaces it).\n";

const char* kWriteHelp =
    "usage: quorvik-image write [--device DEV] [--drive A|B|0|1|2] [--tracks C0-C1]\n"
    "                           [--heads 0,1] [--no-verify] [--retries N] IN\n"
    "Writes the diskette of image IN (any format quorvik-image reads) to the\n"
    "diskette in the drive: every track as flux at the drive's speed, tracks the\n"
    "image does not hold erased. Each track is read back and compared (--no-verify\n"
    "skips it) and written again up to --retries times (default 3). A\n"
    "write-protected diskette is refused with the device's own message.\n";

const char* kSmallHelp =
    "usage: quorvik-image rpm [--device DEV] [--drive D]\n"
    "       quorvik-image erase [--device DEV] [--drive D] [--tracks C0-C1] [--heads 0,1]\n"
    "       quorvik-image seek [--device DEV] [--drive D] CYLINDER\n"
    "rpm: the drive's speed, measured from its index pulses. erase: removes all\n"
    "flux from the tracks (default cylinders 0-79, both heads). seek: moves the\n"
    "head (seek 0 finds track 0 again).\n";

// Returns the status as well as printing, so that a caller can leave with it in one statement;
// from parse it travels out of the verb inside the optional.
int usage(const std::string& m, const char* help) {
  std::cerr << "quorvik-image: " << show(m) << "\n" << help;
  return kUsage;
}

// Accepts a string only when the whole of it is a decimal number from lo to hi, both included.
// from_chars takes no leading blank or plus sign and reports overflow through ec; comparing end
// with the string's end refuses trailing text, so "12x" fails. On failure out keeps its value,
// which lets callers pass a field that already holds its default.
bool parseInt(const std::string& s, int lo, int hi, int& out) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi)
    return false;
  out = v;
  return true;
}

// What the command line asked for, with the defaults in place before parse runs. The range c0 to
// c1 includes both ends. A c1 of -1 or an empty heads leaves the choice to the verb, which takes
// it from a layout, an image or fixed defaults.
struct Args {
  std::string device;
  DriveSelect drive;
  int c0 = 0, c1 = -1;  // -1: not given
  std::vector<int> heads;
  int revs = 2, retries = 3;
  std::string format;
  bool force = false, verify = true;
  std::vector<std::string> files;
};

// Parses the options every verb shares; `allowed` names those this one takes.
std::optional<int> parse(const std::vector<std::string>& args, const std::set<std::string>& allowed,
                         const char* help, Args& a) {
  // Goes through the arguments once, in order, so the first error or --help met ends the parse. A
  // returned value is the verb's exit status; nullopt means a is filled and the work can go on.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& o = args[i];
    if (o == kEndOfOptions) {
      // Everything behind the marker is copied as operands in one go, and the loop ends so that
      // none of it is looked at as an option.
      a.files.insert(a.files.end(), args.begin() + long(i) + 1, args.end());
      break;
    }
    // The comma operator prints the help and yields kOk, so the optional holds status 0 and the
    // verb stops there; nullopt would let it go on.
    if (o == "--help" || o == "-h") return std::cout << help, kOk;
    const bool known = allowed.count(o) > 0;
    // A dash followed by a digit counts as an operand, so "seek -5" reaches the cylinder range
    // check and gets its message instead of "unknown option -5".
    if (!o.empty() && o[0] == '-' && !(o.size() > 1 && std::isdigit(uint8_t(o[1])))) {
      if (!known) return usage("unknown option " + o, help);
      const bool flag = o == "--force" || o == "--no-verify" || o == "--verify";
      // An option that is not a flag consumes the next argument, whatever it looks like; this
      // check keeps the ++i below inside args.
      if (!flag && i + 1 >= args.size()) return usage(o + " needs a value", help);
      const std::string v = flag ? "" : args[++i];
      if (o == "--device") {
        a.device = v;
      } else if (o == "--drive") {
        try {
          a.drive = DriveSelect::parse(v);
        } catch (const std::invalid_argument& e) {
          return usage(std::string("--drive: ") + e.what(), help);
        }
      } else if (o == "--tracks") {
        // A single number stands for one cylinder: "5" gives 5 to 5, "10-20" gives 10 to 20. "-5"
        // is refused because the part before its dash is empty, "20-10" because it ends before it
        // starts.
        const size_t dash = v.find('-');
        int x = 0, y = 0;
        const bool ok = dash == std::string::npos
                            ? parseInt(v, 0, 85, x) && (y = x, true)
                            : parseInt(v.substr(0, dash), 0, 85, x) && parseInt(v.substr(dash + 1), 0, 85, y);
        if (!ok || y < x) return usage("--tracks takes cylinders C0-C1 from 0 to 85, as 0-79, not " + v, help);
        // Both ends are set together, so a c1 still at -1 implies that c0 is still 0.
        a.c0 = x, a.c1 = y;
      } else if (o == "--heads") {
        // The list is built from fixed values, so "1,0" also gives head 0 first and no head is
        // visited twice.
        a.heads.clear();
        if (v == "0")
          a.heads = {0};
        else if (v == "1")
          a.heads = {1};
        else if (v == "0,1" || v == "0-1" || v == "1,0")
          a.heads = {0, 1};
        else
          return usage("--heads takes 0, 1 or 0,1, not " + v, help);
      } else if (o == "--revs") {
        if (!parseInt(v, 1, 5, a.revs)) return usage("--revs takes 1 to 5, not " + v, help);
      } else if (o == "--retries") {
        if (!parseInt(v, 0, 20, a.retries)) return usage("--retries takes 0 to 20, not " + v, help);
      } else if (o == "--format") {
        a.format = v;
      } else if (o == "--force") {
        a.force = true;
      } else if (o == "--no-verify") {
        a.verify = false;
      } else if (o == "--verify") {
        a.verify = true;
      }
    } else {
      a.files.push_back(o);
    }
  }
  return std::nullopt;
}

// Opens the named device, or the one findOne gives when none was named. The device is announced on
// standard error, which leaves standard output to the results.
std::unique_ptr<GwDevice> openDevice(const Args& a) {
  const fs::path p = a.device.empty() ? GwDevice::findOne() : fs::path(a.device);
  auto d = std::make_unique<GwDevice>(p);
  std::cerr << "quorvik-image: " << d->info().model() << ", firmware " << d->info().firmware()
            << ", on " << show(p.string()) << "\n";
  return d;
}

// Rounds to whole seconds before splitting, so 59.6 gives 1:00 and not 0:60; 125.4 gives 2:05.
// Negative input counts as zero.
std::string minutes(double s) {
  char b[32];
  const int t = int(std::lround(std::max(0.0, s)));
  std::snprintf(b, sizeof b, "%d:%02d", t / 60, t % 60);
  return b;
}

// Names tracks as cylinder.head and stops after twelve, so that an early interruption does not
// print a whole diskette: 15 tracks give twelve names and " ... (15 tracks)".
std::string trackList(const std::vector<std::pair<int, int>>& tracks) {
  std::string s;
  for (size_t i = 0; i < tracks.size() && i < 12; ++i)
    s += (i ? " " : "") + std::to_string(tracks[i].first) + "." + std::to_string(tracks[i].second);
  if (tracks.size() > 12) s += " ... (" + std::to_string(tracks.size()) + " tracks)";
  return s;
}

int goodSectors(const TrackReport& r) {
  return int(std::count_if(r.sectors.begin(), r.sectors.end(),
                           [](const SectorReport& s) { return s.state == SectorState::Good; }));
}

// Whether the track needs another reading.
bool wanting(const TrackReport& r, const StandardLayout* l) {
  // Damage is reason enough with or without a layout. A known layout also demands a formatted
  // track with its full count, so 17 good sectors out of 18 ask for another reading. Without a
  // layout there is no count to hold the track to, and an unformatted one is accepted.
  if (r.damaged()) return true;
  if (l) return !r.formatted || goodSectors(r) < l->sectors;
  return false;
}

int deviceFailed(const DeviceError& e) {
  std::cerr << "quorvik-image: " << show(e.what()) << "\n";
  return kFailed;
}

int readVerb(const std::vector<std::string>& args) {
  Args a;
  if (auto r = parse(args, {"--device", "--drive", "--tracks", "--heads", "--revs", "--retries",
                            "--format", "--force"},
                     kReadHelp, a))
    return *r;
  if (a.files.size() != 1) return usage("read takes one OUT", kReadHelp);
  const std::string out = a.files[0];
  const bool scp = fs::path(out).extension() == ".scp" || fs::path(out).extension() == ".SCP";
  const ImageFormat* format = findFormatByExtension(out);
  if (!format || !format->canSave())
    return usage(out + ": the extension names no format this tool writes (.img, .scp, ...)", kReadHelp);
  const StandardLayout* layout = nullptr;
  if (!a.format.empty()) {
    layout = findLayoutByName(a.format);
    if (!layout) {
      std::string names;
      for (const auto& l : standardLayouts()) names += (names.empty() ? "" : ", ") + std::string(l.name);
      return usage("unknown format " + a.format + " (one of " + names + ")", kReadHelp);
    }
  }
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // existing. These checks come before the drive is touched, so a refusal costs no reading time.
  const bool exists = fs::exists(fs::symlink_status(out, ec));
  if (exists && !a.force) {
    std::cerr << "quorvik-image: " << show(out) << ": not written: it already exists (--force replaces it)\n";
    return kFailed;
  }
  if (exists) {
    const std::string why = replaceRefusal(out);
    if (!why.empty()) {
      std::cerr << "quorvik-image: " << show(out) << ": not written: " << show(why) << "\n";
      return kFailed;
    }
  }
  // c1 is the last cylinder itself, hence the minus one: a layout of 80 cylinders gives 79.
  if (a.c1 < 0) a.c1 = layout ? layout->cylinders - 1 : 79;
  if (a.heads.empty()) a.heads = layout && layout->heads == 1 ? std::vector<int>{0} : std::vector<int>{0, 1};
  // The highest head plus one, not the number of heads chosen: --heads 1 gives 2, so that disk has
  // a place for head 1.
  const int heads = *std::max_element(a.heads.begin(), a.heads.end()) + 1;

  GwDevice::interruptOnSignals();
  // Declared outside the try block because saving an .scp file needs the sample rate after the
  // session has ended.
  std::unique_ptr<GwDevice> dev;
  // Cylinders count from 0 whatever c0 is, so --tracks 40-42 makes 43 of them. Every track starts
  // out unformatted, which is what the skipped and the unreached ones remain.
  Diskette disk(a.c1 + 1, heads);
  const uint16_t rate = layout ? layout->rateKbps : 500;
  const uint16_t rpm = layout ? layout->rpm : 300;
  for (int c = 0; c <= a.c1; ++c)
    for (int h = 0; h < heads; ++h) disk.at(c, h) = Track::unformatted(rate, Modulation::MFM, rpm);
  TrackRevolutions flux;
  // Starts with every track asked for and loses each one once it is stored, so after an
  // interruption it holds just those not read. Tracks outside the chosen range or heads never
  // enter it.
  std::vector<std::pair<int, int>> missing;
  for (int c = a.c0; c <= a.c1; ++c)
    for (int h : a.heads) missing.emplace_back(c, h);
  const size_t total = missing.size();
  size_t done = 0;
  int good = 0;
  bool interrupted = false;
  const bool tty = ::isatty(2);
  const auto start = std::chrono::steady_clock::now();
  try {
    dev = openDevice(a);
    DriveSession session(*dev, a.drive);
    for (int c = a.c0; c <= a.c1 && !interrupted; ++c) {
      dev->seek(c);
      for (int h : a.heads) {
        dev->head(uint8_t(h));
        std::vector<FluxCapture::Revolution> revs = dev->readTurns(a.revs);
        FluxTrackReport fr;
        // Captures revs by reference, so each call decodes all revolutions gathered so far, the
        // first reading and the retries together.
        auto decode = [&] {
          if (revs.empty()) return Track::unformatted(rate, Modulation::MFM, rpm);
          const auto view = decoderView(revs);
          return decodeFluxTrack(view, 1e9 / dev->info().sampleHz, fr);
        };
        Track t = decode();
        TrackReport tr = scanTrackReport(t, c, h);
        int tries = 0;
        // A retry adds revolutions to the earlier ones instead of replacing them, and asks for at
        // least 3: with --revs 2 and --retries 3 a track can be given 2 + 3 x 3 = 11. A track
        // whose first reading gave no revolutions is not retried.
        while (wanting(tr, layout) && tries < a.retries && !revs.empty()) {
          ++tries;
          auto more = dev->readTurns(std::max(a.revs, 3));
          revs.insert(revs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
          t = decode();
          tr = scanTrackReport(t, c, h);
        }
        const int g = goodSectors(tr);
        good += g;
        // Moved out only here, after the last decode that needs revs. The stored flux includes the
        // revolutions that retries added.
        if (scp) flux[{c, h}] = std::move(revs);
        disk.at(c, h) = std::move(t);
        // The pair is sure to be found, because missing was filled by the same two loops; erasing
        // at end() would be undefined. An interruption earlier in this pass throws past this line
        // and leaves the track listed.
        missing.erase(std::find(missing.begin(), missing.end(), std::make_pair(c, h)));
        ++done;
        std::string verdict = !tr.formatted      ? "unformatted"
                              : wanting(tr, layout) ? std::to_string(tr.sectors.size() - size_t(g)) + " bad"
                                                    : "good";
        if (tries) verdict += " (read " + std::to_string(tries + 1) + " times)";
        if (tty) {
          // Time left is the average per finished track times the tracks to go: 40 of 160 done in
          // 60 s gives 1.5 x 120 = 180 s, shown as 3:00. done was raised just above, so the
          // division never meets zero.
          const double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          std::fprintf(stderr, "\r  track %2d.%d  %-28s %5d sectors good  %s left   ", c, h,
                       verdict.c_str(), good, minutes(el / double(done) * double(total - done)).c_str());
          std::fflush(stderr);
        } else if (tr.formatted && wanting(tr, layout)) {
          // Without a terminal there is no progress line to overwrite, so only formatted tracks
          // that stay wanting are reported, one line each.
          std::cerr << "quorvik-image: track " << c << "." << h << ": " << verdict << "\n";
        }
      }
    }
  } catch (const DeviceError& e) {
    if (tty && done) std::cerr << "\n";
    // Only an interruption goes on to the saving code. Any other device error ends the verb here
    // and writes no file, however many tracks were read.
    if (e.kind() != DeviceError::Kind::Interrupted) return deviceFailed(e);
    interrupted = true;
  }
  if (tty && done && !interrupted) std::cerr << "\n";
  if (interrupted) GwDevice::clearInterrupt();
  // Past this check dev is known to be open, since either the loops ran to their end or at least
  // one track was read; the .scp branch depends on it.
  if (interrupted && done == 0) {
    std::cerr << "quorvik-image: interrupted before any track was read: nothing written\n";
    return kFailed;
  }
  // The output, whole, whatever was read: missing tracks are unformatted (a
  // raw image, which cannot say so, gets the layout's empty sectors there).
  std::vector<uint8_t> bytes;
  try {
    if (scp) {
      bytes = scpFromRevolutions(flux, dev->info().sampleHz, a.c1 + 1, heads);
    } else if (format->name() == RawImage().name()) {
      // A copy, because the gaps are filled with made-up empty sectors. disk itself stays as read,
      // so the scan totals printed at the end do not count them.
      Diskette d = disk;
      if (!missing.empty()) {
        // Without --format, a standard layout with the same cylinder and head counts supplies the
        // empty sectors. If none matches, the gaps stay unformatted.
        const StandardLayout* l = layout;
        if (!l)
          for (const auto& s : standardLayouts())
            if (s.cylinders == d.cylinders() && s.heads == d.heads()) l = &s;
        if (l)
          for (auto [c, h] : missing) d.at(c, h) = l->buildTrack(c, h, {});
      }
      std::string why;
      auto s = RawImage::sectorsOf(d, &why);
      if (!s) {
        std::cerr << "quorvik-image: " << show(out) << ": not written: a raw image cannot hold this diskette: "
                  << show(why) << " (read it to .scp or .imd)\n";
        return kFailed;
      }
      bytes = std::move(*s);
    } else {
      if (CanHold ok = format->canHold(disk); !ok) {
        std::cerr << "quorvik-image: " << show(out) << ": not written: a " << format->name()
                  << " image cannot hold this diskette: " << show(ok.reason) << "\n";
        return kFailed;
      }
      bytes = format->save(disk, {});
    }
  } catch (const FormatError& e) {
    std::cerr << "quorvik-image: " << show(out) << ": not written: " << show(e.what()) << "\n";
    return kFailed;
  }
  // exists was settled before the reading began, and it can be true here only with --force given
  // and no refusal from replaceRefusal.
  if (exists)
    writeFileAtomically(out, bytes, {}, std::string(format->name()));
  else
    createFileAtomically(out, bytes, std::string(format->name()));
  const DisketteReport report = scanDiskette(disk);
  std::cout << show(out) << ": " << format->name() << " image, " << done << " of " << total
            << " tracks read\n"
            << scanTotalsText(report.totals);
  if (interrupted) {
    std::cerr << "quorvik-image: interrupted: " << show(out) << " holds the tracks read; not read: "
              << trackList(missing) << "\n";
    return kFailed;
  }
  return kOk;
}

int writeVerb(const std::vector<std::string>& args) {
  Args a;
  if (auto r = parse(args, {"--device", "--drive", "--tracks", "--heads", "--verify", "--no-verify",
                            "--retries"},
                     kWriteHelp, a))
    return *r;
  if (a.files.size() != 1) return usage("write takes one IN", kWriteHelp);
  const std::string in = a.files[0];
  // A local, so the lock lasts until the verb returns. Whatever lockImage or openImage throws is
  // not caught here and reaches the caller.
  ImageLock lock = lockImage(in);
  const LoadedImage img = openImage(in);
  const Diskette& disk = img.diskette;
  // The image sets the range: 80 cylinders give 0 to 79. The max keeps an image without cylinders
  // from giving -1.
  if (a.c1 < 0) a.c1 = std::max(0, disk.cylinders() - 1), a.c0 = std::min(a.c0, a.c1);
  if (a.heads.empty()) a.heads = disk.heads() == 1 ? std::vector<int>{0} : std::vector<int>{0, 1};
  GwDevice::interruptOnSignals();
  int written = 0, erased = 0, verified = 0;
  const bool tty = ::isatty(2);
  try {
    auto dev = openDevice(a);
    DriveSession session(*dev, a.drive);
    const uint32_t hz = dev->info().sampleHz;
    dev->seek(a.c0);
    // The drive's own speed: the flux is spread over its revolution.
    const double revTicks = dev->readFlux(2).ticksPerRevolution();
    // Without a measured turn there is no length to spread the flux over. Thrown inside the try
    // block, this is reported by the handler below like an error from the device.
    if (revTicks <= 0) throw DeviceError(DeviceError::Kind::Command, "ReadFlux: No Index (no diskette in the drive?)");
    // Ticks to nanoseconds: at 72,000,000 ticks a second, 14,400,000 ticks are 200,000,000 ns, one
    // turn at 300 RPM.
    const double revNs = revTicks * 1e9 / hz;
    for (int c = a.c0; c <= a.c1; ++c) {
      dev->seek(c);
      for (int h : a.heads) {
        dev->head(uint8_t(h));
        const Track* t = disk.find(c, h);
        if (!t || !t->formatted()) {
          // A tenth more than one turn, so the erased stretch runs past its own starting point
          // even if the speed varies a little.
          dev->erase(uint32_t(revTicks * 1.1));
          ++erased;
          continue;
        }
        uint64_t index = 0;
        // Built once per track, so each attempt writes the same flux. The fourth argument comes
        // from cylinder and head alone: it differs from track to track but repeats from run to
        // run.
        const auto fluxOut = trackToFlux(*t, hz, revNs, uint64_t(c * 2 + h) * 0x9E3779B97F4A7C15ull + 7, index);
        bool ok = false;
        // The first try plus the retries: --retries 3 allows four writes. With --no-verify the
        // first write counts as success and nothing is read back.
        for (int attempt = 0; attempt <= a.retries && !ok; ++attempt) {
          dev->writeFlux(fluxOut);
          if (!a.verify) {
            ok = true;
            break;
          }
          FluxTrackReport fr;
          ok = sameSectors(*t, trackFromCapture(dev->readFlux(2), fr));
        }
        // A track that never compares equal ends the verb at once, and the tracks after it are not
        // touched.
        if (!ok) {
          std::cerr << (tty ? "\n" : "") << "quorvik-image: track " << c << "." << h
                    << ": does not read back as written (" << a.retries + 1 << " tries)\n";
          return kFailed;
        }
        ++written;
        verified += a.verify;
        if (tty) {
          std::fprintf(stderr, "\r  track %2d.%d  written%s   ", c, h, a.verify ? " and verified" : "");
          std::fflush(stderr);
        }
      }
    }
  } catch (const DeviceError& e) {
    if (tty) std::cerr << "\n";
    // Write protection is told apart by the device's code, so that the message can name the image
    // that was not written.
    if (e.kind() == DeviceError::Kind::Command && e.code() == gw::kWrprot) {
      std::cerr << "quorvik-image: " << show(in) << ": not written: " << show(e.what()) << "\n";
      return kFailed;
    }
    if (e.kind() == DeviceError::Kind::Interrupted) {
      GwDevice::clearInterrupt();
      // written counts finished tracks only; the one in hand when the interruption came is not
      // included.
      std::cerr << "quorvik-image: interrupted after " << written << " tracks written\n";
      return kFailed;
    }
    return deviceFailed(e);
  }
  if (tty) std::cerr << "\n";
  std::cout << written << " tracks written" << (a.verify ? " and verified" : " (not verified)") << ", "
            << erased << " erased\n";
  return kOk;
}

// Three verbs in one function because they share parsing, device setup and error handling. Only
// erase takes a track range. The last branch below is erase by elimination, so another verb would
// need a branch before it.
int smallVerb(const std::string& verb, const std::vector<std::string>& args) {
  Args a;
  std::set<std::string> allowed = {"--device", "--drive"};
  if (verb == "erase") allowed.insert({"--tracks", "--heads"});
  if (auto r = parse(args, allowed, kSmallHelp, a)) return *r;
  int cyl = 0;
  if (verb == "seek") {
    if (a.files.size() != 1) return usage("seek takes one CYLINDER", kSmallHelp);
    if (!parseInt(a.files[0], 0, 85, cyl)) return usage("seek takes a cylinder from 0 to 85, not " + a.files[0], kSmallHelp);
  } else if (!a.files.empty()) {
    return usage(verb + " takes no file", kSmallHelp);
  }
  GwDevice::interruptOnSignals();
  try {
    auto dev = openDevice(a);
    DriveSession session(*dev, a.drive);
    if (verb == "rpm") {
      dev->seek(0);
      const FluxCapture c = dev->readFlux(3);
      const double ticks = c.ticksPerRevolution();
      if (ticks <= 0) throw DeviceError(DeviceError::Kind::Command, "ReadFlux: No Index");
      // Milliseconds per turn; 60,000 divided by it is the speed, so 200 ms gives 300 RPM.
      const double ms = ticks * 1e3 / dev->info().sampleHz;
      char b[96];
      std::snprintf(b, sizeof b, "%.2f RPM (%.3f ms a revolution)\n", 60e3 / ms, ms);
      std::cout << b;
    } else if (verb == "seek") {
      dev->seek(cyl);
      std::cout << "head at cylinder " << cyl << "\n";
    } else {
      if (a.c1 < 0) a.c1 = 79;
      if (a.heads.empty()) a.heads = {0, 1};
      dev->seek(a.c0);
      const double ticks = dev->readFlux(1).ticksPerRevolution();
      // One turn plus a tenth. When no turn could be measured, a fifth of a second's worth of
      // ticks stands in, the turn of a 300 RPM drive; a 200 ms turn gives 220 ms of erasing either
      // way.
      const uint32_t length = uint32_t((ticks > 0 ? ticks : dev->info().sampleHz / 5.0) * 1.1);
      int n = 0;
      for (int c = a.c0; c <= a.c1; ++c) {
        dev->seek(c);
        for (int h : a.heads) {
          dev->head(uint8_t(h));
          dev->erase(length);
          ++n;
        }
      }
      std::cout << n << " tracks erased\n";
    }
  } catch (const DeviceError& e) {
    if (e.kind() == DeviceError::Kind::Interrupted) GwDevice::clearInterrupt();
    return deviceFailed(e);
  }
  return kOk;
}

}  // namespace

// show has to be set before a verb starts, since even a usage error prints through it. nullopt
// says the command is none of these, which differs from a status of 0.
std::optional<int> runDeviceVerb(const std::string& command, const std::vector<std::string>& args,
                                 std::string (*printable)(const std::string&)) {
  show = printable;
  if (command == "read") return readVerb(args);
  if (command == "write") return writeVerb(args);
  if (command == "rpm" || command == "erase" || command == "seek") return smallVerb(command, args);
  return std::nullopt;
}

}  // namespace quorvik::tools
