// quorvik-image: looks into, creates and converts diskette images.
//   quorvik-image info FILE
//   quorvik-image create FILE --geometry SIZE [--dos LABEL]
//   quorvik-image convert IN OUT
//   quorvik-image scan FILE [--json] [--track C.H] [-v]
// Exit status: 0 done, 1 failed, 2 wrong usage; scan: 3 damage found.
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "media/DisketteScan.h"
#include "media/DosFileSystem.h"
#include "media/FluxDecoder.h"
#include "media/ImageFile.h"
#include "media/ImageFormat.h"
#include "media/ImdImage.h"
#include "media/RawImage.h"
#include "media/ScanText.h"
#include "media/StandardLayout.h"
#include "media/TrackScan.h"

using namespace quorvik::media;

namespace {

constexpr int kOk = 0, kFailed = 1, kUsage = 2, kDamaged = 3;

const char* kMainHelp =
    "usage: quorvik-image COMMAND ...\n"
    "  info FILE                                 describe an image, track by track\n"
    "  create FILE --geometry SIZE [--dos LABEL]  a freshly formatted diskette\n"
    "  convert IN OUT                            copy an image into another format\n"
    "  scan FILE [--json] [--track C.H] [-v]     a sector map and the details of every track\n"
    "Formats follow the extension: .img .ima .vfd .dsk .flp (raw sectors), .mfi (MAME flux),\n"
    ".hfe (HxC), .imd (ImageDisk), .scp (SuperCard Pro flux); .td0 (Teledisk) and KryoFlux\n"
    "stream sets (a folder of trackCC.H.raw, named by the folder or any of its files) are\n"
    "read only.\n"
    "'quorvik-image COMMAND --help' tells more; --version shows the version.\n";

const char* kInfoHelp =
    "usage: quorvik-image info FILE\n"
    "Prints the format and geometry of FILE and, per track, the data rate, the\n"
    "modulation, the sectors and their sizes, and anything odd: CRC errors,\n"
    "deleted data marks, IDs naming another cylinder or head, missing data fields,\n"
    "unformatted tracks.\n";

std::string sizesHelp() {
  std::string s;
  for (const auto& l : standardLayouts()) s += (s.empty() ? "" : ", ") + std::string(l.name);
  return s;
}

std::string createHelp() {
  return "usage: quorvik-image create FILE --geometry SIZE [--dos LABEL]\n"
         "Writes a freshly formatted diskette (every sector filled with F6) to FILE,\n"
         "which must not exist yet. SIZE is one of " +
         sizesHelp() +
         ".\n"
         "--dos LABEL lays down an empty FAT12 file system as DOS formats it, with the\n"
         "volume label LABEL (empty for none).\n";
}

const char* kConvertHelp =
    "usage: quorvik-image convert IN OUT\n"
    "Reads IN (format from its content) and writes it to OUT in the format its\n"
    "extension names. Refuses, saying what would be lost, when that format cannot\n"
    "hold the diskette (a raw image holds only clean standard layouts; MFI holds\n"
    "everything).\n";

bool isHelp(const std::string& a) { return a == "--help" || a == "-h"; }

int usage(const std::string& message, const std::string& help) {
  std::cerr << "quorvik-image: " << message << "\n" << help;
  return kUsage;
}

std::string describeTrack(const Track& t, int c, int h) {
  if (!t.formatted()) return "unformatted";
  std::ostringstream out;
  out << t.rateKbps << " kbit/s " << (t.modulation == Modulation::MFM ? "MFM" : "FM ") << " "
      << t.rpm << " RPM  ";
  auto ids = scanTrack(t);
  if (ids.empty()) {
    out << "no sectors (no ID mark found)";
    return out.str();
  }
  // Sizes in physical order, runs of one size counted together.
  std::vector<std::pair<uint32_t, int>> runs;
  for (const IdField& id : ids) {
    if (!runs.empty() && runs.back().first == id.length())
      ++runs.back().second;
    else
      runs.push_back({id.length(), 1});
  }
  out << ids.size() << (ids.size() == 1 ? " sector" : " sectors") << ":";
  for (size_t i = 0; i < runs.size(); ++i)
    out << (i ? " +" : "") << " " << runs[i].second << " x " << runs[i].first;
  std::vector<std::string> odd;
  for (const IdField& id : ids) {
    const std::string r = "R=" + hex2(id.r);
    if (!id.crcOk) odd.push_back(r + " ID CRC error");
    if (id.c != c || id.h != h) odd.push_back(r + " ID says C=" + hex2(id.c) + " H=" + hex2(id.h));
    if (!id.data.found) {
      odd.push_back(r + " no data field");
      continue;
    }
    if (id.data.deleted) odd.push_back(r + " deleted data mark");
    if (!dataCrcOk(t, id.data, id.length())) odd.push_back(r + " data CRC error");
  }
  if (!findIndexMark(t)) odd.push_back("no index mark");
  if (t.size() != t.nominalLength())
    odd.push_back(std::to_string(t.size()) + " bytes long, not " +
                  std::to_string(t.nominalLength()));
  for (const auto& o : odd) out << "; " << o;
  return out.str();
}

// What decoding a flux capture found on a track: the drive's measured
// speed, the revolutions, which of them gave the sectors, the weak areas.
std::string describeFlux(const FluxTrackReport& r, const Track& t) {
  std::ostringstream out;
  char rpm[32];
  std::snprintf(rpm, sizeof rpm, "%.1f", r.rpm);
  out << "flux: " << rpm << " RPM, " << r.revolutions
      << (r.revolutions == 1 ? " revolution" : " revolutions");
  if (r.decoded && r.decoded < r.revolutions) out << " (" << r.decoded << " decoded)";
  std::vector<std::string> from;
  for (size_t i = 0; i < r.sectorsFrom.size(); ++i)
    if (r.sectorsFrom[i])
      from.push_back(std::to_string(r.sectorsFrom[i]) + " from revolution " +
                     std::to_string(i + 1));
  if (r.sectorsBad)
    from.push_back(std::to_string(r.sectorsBad) + " unreadable in every revolution");
  if (!from.empty()) out << "; sectors:";
  for (size_t i = 0; i < from.size(); ++i) out << (i ? ", " : " ") << from[i];
  // Weak areas as byte ranges of the track.
  std::vector<std::pair<size_t, size_t>> weak;
  for (size_t i = 0; i < t.flags.size(); ++i)
    if (t.flags[i] & kWeak) {
      if (!weak.empty() && weak.back().second == i)
        ++weak.back().second;
      else
        weak.push_back({i, i + 1});
    }
  if (!weak.empty()) out << "; weak bytes";
  for (size_t i = 0; i < weak.size() && i < 8; ++i)
    out << (i ? ", " : " ") << weak[i].first << "-" << weak[i].second - 1;
  if (weak.size() > 8) out << " and " << weak.size() - 8 << " more";
  return out.str();
}

int info(const std::vector<std::string>& args) {
  if (!args.empty() && isHelp(args[0])) return std::cout << kInfoHelp, kOk;
  if (args.size() != 1) return usage("info takes one FILE", kInfoHelp);
  LoadedImage img = openImage(args[0]);
  const Diskette& d = img.diskette;
  std::cout << args[0] << ": " << img.format->name() << " image";
  if (img.format->name() == "raw") {
    if (const StandardLayout* l = RawImage::layoutOf(d)) std::cout << ", " << l->name;
  }
  const bool imd = img.format->name() == ImdImage().name();
  if (!img.extras.header.empty() && !imd)
    std::cout << ", with a " << img.extras.header.size() << "-byte header";
  if (!img.extras.footer.empty())
    std::cout << ", with a " << img.extras.footer.size() << "-byte footer";
  std::cout << ", " << d.cylinders() << " cylinders, " << d.heads()
            << (d.heads() == 1 ? " head\n" : " heads\n");
  const FluxReport* flux = img.extras.flux.get();
  if (flux) {
    char tick[32];
    std::snprintf(tick, sizeof tick, "%.2f", flux->tickNs);
    std::cout << "  flux capture: up to " << flux->revolutions
              << (flux->revolutions == 1 ? " revolution" : " revolutions")
              << " a track, sampled every " << tick << " ns\n";
  }
  if (imd) {
    // The ImageDisk header line and the comment the archivist wrote.
    std::string first(img.extras.header.begin(), img.extras.header.end());
    first = first.substr(0, first.find_first_of("\r\n\x1A"));
    if (!first.empty()) std::cout << "  header: " << first << "\n";
    std::string text = ImdImage::comment(img.extras);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::cout << "  comment: " << line << "\n";
    }
  }
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) {
      char at[32];
      std::snprintf(at, sizeof at, "%3d.%d  ", c, h);
      std::cout << at << describeTrack(*d.find(c, h), c, h) << "\n";
      if (flux)
        for (const FluxTrackReport& r : flux->tracks)
          if (r.cylinder == c && r.head == h)
            std::cout << "        " << describeFlux(r, *d.find(c, h)) << "\n";
    }
  return kOk;
}

int create(const std::vector<std::string>& args) {
  const std::string help = createHelp();
  std::string file, geometry;
  bool dos = false;
  std::string label;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (isHelp(a)) return std::cout << help, kOk;
    if (a == "--geometry" || a == "--dos") {
      if (i + 1 >= args.size()) return usage(a + " needs a value", help);
      (a == "--geometry" ? geometry : label) = args[++i];
      if (a == "--dos") dos = true;
    } else if (!a.empty() && a[0] == '-') {
      return usage("unknown option " + a, help);
    } else if (file.empty()) {
      file = a;
    } else {
      return usage("create takes one FILE", help);
    }
  }
  if (file.empty()) return usage("create needs a FILE", help);
  if (geometry.empty()) return usage("create needs --geometry", help);
  const StandardLayout* l = findLayoutByName(geometry);
  if (!l) return usage("unknown geometry " + geometry + " (one of " + sizesHelp() + ")", help);
  const ImageFormat* format = findFormatByExtension(file);
  if (!format || !format->canSave())
    return usage(file + ": the extension names no format this tool writes (.img, .mfi, ...)", help);
  std::vector<uint8_t> image;
  try {
    image = dos ? dosFileSystem(*l, label) : std::vector<uint8_t>(l->imageBytes, 0xF6);
  } catch (const std::invalid_argument& e) {
    return usage(e.what(), help);
  }
  const Diskette d = l->buildDiskette(image);
  createFileAtomically(file, format->save(d, {}), std::string(format->name()));
  return kOk;
}

int convert(const std::vector<std::string>& args) {
  if (!args.empty() && isHelp(args[0])) return std::cout << kConvertHelp, kOk;
  if (args.size() != 2) return usage("convert takes IN and OUT", kConvertHelp);
  const ImageFormat* format = findFormatByExtension(args[1]);
  if (!format || !format->canSave())
    return usage(args[1] + ": the extension names no format this tool writes (.img, .mfi, ...)",
                 kConvertHelp);
  LoadedImage img = openImage(args[0]);
  CanHold hold = format->canHold(img.diskette);
  if (!hold && img.extras.flux && format->name() == RawImage().name()) {
    // A capture of a diskette another machine formatted keeps its own gaps;
    // its sectors still make the raw image.
    std::string why;
    if (std::optional<std::vector<uint8_t>> sectors = RawImage::sectorsOf(img.diskette, &why)) {
      writeFileAtomically(args[1], *sectors, {}, std::string(format->name()));
      std::cerr
          << "quorvik-image: " << args[1]
          << ": written with the sectors only: the gaps of the captured tracks are not kept\n";
      return kOk;
    }
  }
  if (!hold) {
    std::cerr << "quorvik-image: " << args[1] << ": not written: a " << format->name()
              << " image cannot hold this diskette: " << hold.reason << "\n";
    return kFailed;
  }
  // Extras (a raw header or footer) only go back into the format they came from.
  ImageExtras extras = img.format == format ? img.extras : ImageExtras{};
  try {
    writeFileAtomically(args[1], format->save(img.diskette, extras), {},
                        std::string(format->name()));
  } catch (const FormatError& e) {
    throw ImageError(args[1], std::string(format->name()), e.what());
  }
  return kOk;
}

const char* kScanHelp =
    "usage: quorvik-image scan FILE [--json] [--track C.H] [-v]\n"
    "Scans every track of FILE as a controller would find it and prints a sector\n"
    "map of the diskette, one line per track and one letter per sector in the\n"
    "order they pass the head, then the totals. -v adds every track's details\n"
    "(where each ID and data mark lies, CRCs, gaps, interleave); --track C.H\n"
    "prints only that track's details. --json prints the report as JSON\n"
    "(fields in docs/scan.md). Exit status: 0 no damage, 3 damage found (a CRC\n"
    "error, a missing data field or a weak area; with --track, on that track),\n"
    "1 failed, 2 wrong usage.\n";

int scan(const std::vector<std::string>& args) {
  std::string file;
  bool json = false, verbose = false, oneTrack = false;
  int tc = 0, th = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (isHelp(a)) return std::cout << kScanHelp, kOk;
    if (a == "--json") {
      json = true;
    } else if (a == "-v" || a == "--verbose") {
      verbose = true;
    } else if (a == "--track") {
      if (i + 1 >= args.size()) return usage("--track needs C.H", kScanHelp);
      const std::string& v = args[++i];
      char dot = 0, rest = 0;
      if (std::sscanf(v.c_str(), "%d%c%d%c", &tc, &dot, &th, &rest) != 3 || dot != '.' || tc < 0 ||
          th < 0)
        return usage("--track takes CYLINDER.HEAD, as 5.1, not " + v, kScanHelp);
      oneTrack = true;
    } else if (!a.empty() && a[0] == '-') {
      return usage("unknown option " + a, kScanHelp);
    } else if (file.empty()) {
      file = a;
    } else {
      return usage("scan takes one FILE", kScanHelp);
    }
  }
  if (file.empty()) return usage("scan needs a FILE", kScanHelp);
  LoadedImage img = openImage(file);
  const DisketteReport report = scanDiskette(img.diskette);
  const TrackReport* only = nullptr;
  if (oneTrack) {
    only = report.find(tc, th);
    if (!only) {
      std::cerr << "quorvik-image: " << file << ": no track " << tc << "." << th << " (the image has "
                << report.cylinders << " cylinders, " << report.heads
                << (report.heads == 1 ? " head)\n" : " heads)\n");
      return kFailed;
    }
  }
  if (json) {
    std::cout << scanJson(report, file, std::string(img.format->name()),
                          {only == nullptr, tc, th});
  } else {
    std::cout << file << ": " << img.format->name() << " image, " << report.cylinders
              << " cylinders, " << report.heads << (report.heads == 1 ? " head\n" : " heads\n");
    if (only) {
      std::cout << trackDetails(*only);
    } else {
      std::cout << scanLegend() << "\n" << sectorMapHeader() << "\n";
      for (const TrackReport& t : report.tracks) std::cout << sectorMapLine(t) << "\n";
      if (verbose)
        for (const TrackReport& t : report.tracks)
          if (t.formatted) std::cout << "\n" << trackDetails(t);
      std::cout << "\n" << scanTotalsText(report.totals);
    }
  }
  const bool damaged = only ? only->damaged() : report.damaged();
  return damaged ? kDamaged : kOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("no command", kMainHelp);
  if (isHelp(args[0])) return std::cout << kMainHelp, kOk;
  if (args[0] == "--version") return std::cout << "quorvik-image " QUORVIK_VERSION "\n", kOk;
  const std::string command = args[0];
  args.erase(args.begin());
  try {
    if (command == "info") return info(args);
    if (command == "create") return create(args);
    if (command == "convert") return convert(args);
    if (command == "scan") return scan(args);
  } catch (const std::exception& e) {
    std::cerr << "quorvik-image: " << e.what() << "\n";
    return kFailed;
  }
  return usage("unknown command " + command, kMainHelp);
}
