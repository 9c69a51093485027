// quorvik-image: looks into, creates and converts diskette images.
//   quorvik-image info FILE
//   quorvik-image create FILE --geometry SIZE|--format NAME [--dos LABEL]
//   quorvik-image convert [--force] [--format NAME] IN OUT
//   quorvik-image map IMAGE OUT.png [--size WxH] [--flux] [--track C.H] [--quality]
//   quorvik-image scan FILE [--json] [--track C.H] [-v]
//   quorvik-image formats
//   quorvik-image files IMAGE [--json]
//   quorvik-image get IMAGE PATH [OUT]
//   quorvik-image read/write/rpm/erase/seek ... (a USB flux reader: DeviceVerbs.cpp)
//   quorvik-image scan FILE|FOLDER... [--jsonl] [-j N] [--resume FILE] [--shard K/N]
// Exit status: 0 done, 1 failed, 2 wrong usage; scan: 3 damage found.
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "media/DirectConvert.h"
#include "media/formats/D88Image.h"
#include "media/scan/DisketteScan.h"
#include "media/formats/DmkImage.h"
#include "media/filesystems/DosFileSystem.h"
#include "media/formats/EdskImage.h"
#include "media/flux/FluxDecoder.h"
#include "media/flux/FluxStatistics.h"
#include "media/flux/FluxText.h"
#include "media/ImageFile.h"
#include "media/ImageFormat.h"
#include "media/scan/ImageScan.h"
#include "media/formats/ImdImage.h"
#include "media/formats/RawImage.h"
#include "media/scan/ScanText.h"
#include "media/formats/ScpImage.h"
#include "media/layouts/StandardLayout.h"
#include "media/formats/Td0Image.h"
#include "media/TrackScan.h"
#include "media/UserText.h"
#include "tools/CommandLine.h"
#include "tools/DeviceVerbs.h"
#include "tools/FileCommands.h"
#include "tools/LayoutCommands.h"
#include "tools/ScanCollection.h"

using namespace quorvik::media;
using namespace quorvik::tools;
using quorvik::printable;

namespace {

// "a raw", "an EDSK", "an IMD": the article as the name is spoken (letter
// by letter for the upper-case ones).
std::string withArticle(std::string_view name) {
  const bool letters = name.size() > 1 && std::isupper(static_cast<unsigned char>(name[1]));
  const char first = name.empty() ? 'x' : name[0];
  const bool an = letters ? std::string_view("AEFHILMNORSX").find(first) != std::string_view::npos
                          : std::string_view("aeiouAEIOU").find(first) != std::string_view::npos;
  return (an ? "an " : "a ") + std::string(name);
}


constexpr int kOk = 0, kFailed = 1, kUsage = 2, kDamaged = 3;

// The escaping routine in the form the verbs of other files take.
std::string escaped(const std::string& text) { return printable(text); }

const std::string kMainHelp =
    std::string("usage: quorvik-image COMMAND ...\n")
    + "  info FILE                                 describe an image, track by track\n"
    "  create FILE --geometry SIZE [--dos LABEL]  a freshly formatted diskette\n"
    "  create FILE --format NAME [--dos LABEL]    one in any layout 'formats' lists\n"
    "  convert [--force] [--format NAME] IN OUT  copy an image into another format\n"
    "  map IMAGE OUT.png [--size WxH] [--flux]   a picture of the diskette map\n"
    "  scan FILE [--json] [--track C.H] [-v]     a sector map and the details of every track\n"
    "  scan FILE|FOLDER... [--jsonl] [-j N]      every image of a collection, in parallel\n"
    + quorvik::tools::kDeviceVerbsHelp +
    "  formats                                   the layout definitions --format takes\n"
    "  files IMAGE [--json]                      the files on the diskette, and which are hit\n"
    "  get IMAGE PATH [OUT]                      extract a file\n"
    "Formats follow the extension: .img .ima .vfd .dsk .flp (raw sectors), .mfi (MAME flux),\n"
    ".hfe (HxC), .imd (ImageDisk), .edsk (Extended DSK), .d88 .d77 .88d (D88), .dmk (DMK);\n"
    ".scp (SuperCard Pro flux); .td0 (Teledisk) and KryoFlux stream sets (a folder of\n"
    "trackCC.H.raw, named by the folder or any of its files) are read only. Reading goes\n"
    "by content: a .dsk holding an Amstrad DSK reads as one; to write Extended DSK, name\n"
    "the file .edsk.\n"
    "'quorvik-image COMMAND --help' tells more; --version shows the version.\n"
    "-- ends the options (what follows is a name, even -x.img); a lone - is standard\n"
    "output (get IMAGE PATH -, scan --json - FILE).\n";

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
  return "usage: quorvik-image create FILE --geometry SIZE|--format NAME [--dos LABEL]\n"
         "Writes a freshly formatted diskette (every sector filled with F6) to FILE,\n"
         "which must not exist yet. SIZE is one of " +
         sizesHelp() +
         "; NAME any layout\n"
         "definition (a CP/M one fills with E5).\n"
         "--dos LABEL lays down an empty FAT12 file system as DOS formats it, with the\n"
         "volume label LABEL (empty for none).\n" +
         kLayoutOptionsHelp;
}

const std::string kConvertHelp =
    std::string("usage: quorvik-image convert [--force] [--format NAME] [--revs N] IN OUT\n") +
    "Reads IN (format from its content) and writes it to OUT in the format its\n"
    "extension names. Refuses, saying what would be lost, when that format cannot\n"
    "hold the diskette (a raw image holds only clean standard layouts; MFI holds\n"
    "everything). With --format, a raw IN or OUT holds the sectors of that layout\n"
    "in its order (cylinder by cylinder, head by head, sector numbers rising).\n"
    "An existing OUT is replaced only with --force, and never when it is IN itself,\n"
    "an image in use (by the program or another conversion), or a file you may\n"
    "not write. IN is refused while it is in use.\n"
    "--revs N (1 to 5, 2 by default): the revolutions an SCP OUT holds of each track.\n" +
    kLayoutOptionsHelp;

bool isHelp(const std::string& a) { return a == "--help" || a == "-h"; }

int usage(const std::string& message, const std::string& help) {
  std::cerr << "quorvik-image: " << printable(message) << "\n" << help;
  return kUsage;
}

// Comment lines: ended by CR LF, LF or (Teledisk) NUL.
void printComment(const std::string& text) {
  std::string line;
  auto flush = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::cout << "  comment: " << printable(line) << "\n";
    line.clear();
  };
  for (char c : text) {
    if (c == '\n' || c == '\0')
      flush();
    else
      line += c;
  }
  if (!line.empty()) flush();
}

// info and scan only look: they read an image a drive holds as well (the
// user looks into the diskette the program is using), and clear away what
// dead saves of it left; a save still running keeps its temporary file
// locked, so it is never taken.
void clearLeftovers(const std::string& file) { removeStaleTemporaries(file); }

std::string describeTrack(const Track& t, int c, int h) {
  if (!t.formatted()) return "unformatted";
  std::ostringstream out;
  out << rateLabel(t.rateKbps, t.modulation) << " " << t.rpm << " RPM  ";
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

// What the headers of Extended DSK, D88 and DMK say besides the tracks.
void printFormatHeader(const LoadedImage& img) {
  const std::string_view name = img.format->name();
  const auto& header = img.extras.header;
  if (name == EdskImage().name()) {
    if (header.size() >= 8 && std::string(header.begin(), header.begin() + 8) == "MV - CPC")
      std::cout << "  a plain DSK (MV - CPCEMU); saving writes an Extended DSK\n";
    const std::string creator = EdskImage::creator(img.extras);
    if (!creator.empty()) std::cout << "  creator: " << printable(creator) << "\n";
  } else if (name == D88Image().name()) {
    const std::string disk = D88Image::diskName(img.extras);
    if (!disk.empty()) std::cout << "  name: " << printable(disk) << "\n";
    std::cout << "  media type: " << D88Image::mediaType(img.extras) << "\n";
    if (D88Image::writeProtected(img.extras)) std::cout << "  write protected\n";
  } else if (name == DmkImage().name()) {
    if (DmkImage::writeProtected(img.extras)) std::cout << "  write protected\n";
  }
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
  if (r.sectorsFromRetries)
    from.push_back(std::to_string(r.sectorsFromRetries) + " read only on a retry (" +
                   std::to_string(r.clock.attempts) + " tries)");
  if (r.sectorsCombined)
    from.push_back(std::to_string(r.sectorsCombined) + " put together from several reads");
  if (r.sectorsMissing)
    from.push_back(std::to_string(r.sectorsMissing) + " missing their ID in every revolution");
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

int info(const std::vector<std::string>& all) {
  std::vector<std::string> args;
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string& a = all[i];
    if (a == kEndOfOptions) {
      args.insert(args.end(), all.begin() + long(i) + 1, all.end());
      break;
    }
    if (isHelp(a)) return std::cout << kInfoHelp, kOk;
    if (looksLikeOption(a)) return usage("unknown option " + a, kInfoHelp);
    args.push_back(a);
  }
  if (args.size() != 1) return usage("info takes one FILE", kInfoHelp);
  clearLeftovers(args[0]);
  LoadedImage img = openImage(args[0]);
  const Diskette& d = img.diskette;
  std::cout << printable(args[0]) << ": " << img.format->name() << " image";
  if (img.format->name() == "raw") {
    if (const StandardLayout* l = RawImage::layoutOf(d)) std::cout << ", " << l->name;
  }
  const bool imd = img.format->name() == ImdImage().name();
  const bool td0 = img.format->name() == Td0Image().name();
  // Formats whose kept header is their own, shown below, not a raw header.
  const bool ownHeader = imd || td0 || img.format->name() == EdskImage().name() ||
                         img.format->name() == D88Image().name() ||
                         img.format->name() == DmkImage().name();
  if (!img.extras.header.empty() && !ownHeader)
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
    for (const std::string& n : flux->notes) std::cout << "  note: " << printable(n) << "\n";
  }
  if (imd) {
    // The ImageDisk header line and the comment the archivist wrote.
    std::string first(img.extras.header.begin(), img.extras.header.end());
    first = first.substr(0, first.find_first_of("\r\n\x1A"));
    if (!first.empty()) std::cout << "  header: " << printable(first) << "\n";
    printComment(ImdImage::comment(img.extras));
  }
  if (td0) printComment(std::string(img.extras.header.begin(), img.extras.header.end()));
  printFormatHeader(img);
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

int create(std::vector<std::string> args) {
  const std::string help = createHelp();
  LayoutOptions layout;
  if (auto e = takeLayoutOptions(args, layout)) return usage(*e, help);
  std::string file, geometry;
  bool dos = false;
  std::string label;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == kEndOfOptions) {
      files.insert(files.end(), args.begin() + long(i) + 1, args.end());
      break;
    }
    if (isHelp(a)) return std::cout << help, kOk;
    if (a == "--geometry" || a == "--dos") {
      if (i + 1 >= args.size()) return usage(a + " needs a value", help);
      (a == "--geometry" ? geometry : label) = args[++i];
      if (a == "--dos") dos = true;
    } else if (looksLikeOption(a)) {
      return usage("unknown option " + a, help);
    } else {
      files.push_back(a);
    }
  }
  if (files.size() > 1) return usage("create takes one FILE", help);
  if (files.empty()) return usage("create needs a FILE", help);
  file = files[0];
  if (!layout.format.empty() && !geometry.empty())
    return usage("create takes --geometry or --format, not both", help);
  if (!layout.format.empty()) {
    const LayoutCatalogue catalogue = layoutCatalogue(layout);
    return createInLayout(file, *chosenLayout(catalogue, layout), dos, label, escaped);
  }
  if (geometry.empty()) return usage("create needs --geometry or --format", help);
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

bool sameFile(const std::string& a, const std::string& b) {
  struct stat x {
  }, y{};
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

int refuse(const std::string& out, const std::string& why) {
  std::cerr << "quorvik-image: " << printable(out) << ": not written: " << printable(why) << "\n";
  return kFailed;
}

struct ConvertArgs {
  std::vector<std::string> files;  // IN and OUT
  bool force = false;
  int revs = 0;  // 0: the format's own choice
  LayoutOptions layoutOptions;
};

// The command line of `convert`; an exit status when the run ends here
// (help, or a usage error).
std::optional<int> parseConvertArgs(std::vector<std::string> all, ConvertArgs& c) {
  if (auto e = takeLayoutOptions(all, c.layoutOptions)) return usage(*e, kConvertHelp);
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string& a = all[i];
    if (a == kEndOfOptions) {
      c.files.insert(c.files.end(), all.begin() + long(i) + 1, all.end());
      break;
    }
    if (isHelp(a)) return std::cout << kConvertHelp, kOk;
    if (a == "--force") {
      c.force = true;
    } else if (a == "--revs") {
      const std::string v = i + 1 < all.size() ? all[++i] : std::string();
      if (v.size() != 1 || v[0] < '1' || v[0] > '5')
        return usage("--revs takes a number of revolutions from 1 to 5, not " +
                         (v.empty() ? std::string("nothing") : printable(v)),
                     kConvertHelp);
      c.revs = v[0] - '0';
    } else if (looksLikeOption(a))
      return usage("unknown option " + a, kConvertHelp);
    else
      c.files.push_back(a);
  }
  if (c.files.size() != 2) return usage("convert takes IN and OUT", kConvertHelp);
  return std::nullopt;
}

// The output of a conversion the long way, through the diskette model: the
// file OUT's format writes of IN's diskette, or the raw image of its sectors
// where the gaps differ from ours (`sectorsOnly`). Returns an exit status
// when OUT may not be written.
std::optional<int> convertThroughModel(const std::string& in, const std::string& out,
                                       const std::optional<std::vector<uint8_t>>& input,
                                       const ImageFormat* format, const LayoutDefinition* layout,
                                       int revs, std::vector<uint8_t>& bytes, bool& sectorsOnly) {
  const ScpImage* scp = dynamic_cast<const ScpImage*>(format);
  LoadedImage img = layout ? openImageIn(in, layout)
                    : input ? loadImageBytes(in, *input)
                            : openImage(in);
  CanHold hold = format->canHold(img.diskette);
  std::optional<std::vector<uint8_t>> sectors;
  if (layout && format->name() == RawImage().name()) {
    // The sectors in the order the layout gives them, whatever their gaps.
    std::string why;
    sectors = layout->sectorsOf(img.diskette, &why);
    if (!sectors)
      return refuse(out, "the diskette is not in the layout " + layout->name + ": " + why);
    hold = CanHold::yes();
  } else if (!hold && format->name() == RawImage().name()) {
    // A diskette another machine formatted (a capture of it, or a sector
    // image whose file gives its own gap 3) has other gaps than ours; its
    // sectors still make the raw image a user asks for.
    std::string why;
    sectors = RawImage::sectorsOf(img.diskette, &why);
    if (sectors) {
      hold = CanHold::yes();
      sectorsOnly = true;
    } else {
      // What keeps the sectors themselves out, not the gaps.
      hold = CanHold::no(why);
    }
  }
  if (!hold)
    return refuse(out, withArticle(format->name()) +
                           " image cannot hold this diskette: " + hold.reason);
  ImageExtras extras = img.format == format ? img.extras : ImageExtras{};
  try {
    bytes = sectors        ? std::move(*sectors)
            : revs && scp ? scp->saveRevolutions(img.diskette, revs)
                          : format->save(img.diskette, extras);
  } catch (const FormatError& e) {
    throw ImageError(out, std::string(format->name()), e.what());
  }
  return std::nullopt;
}

int convert(std::vector<std::string> all) {
  ConvertArgs c;
  if (auto done = parseConvertArgs(std::move(all), c)) return *done;
  const std::string& in = c.files[0];
  const std::string& out = c.files[1];
  const LayoutCatalogue catalogue = layoutCatalogue(c.layoutOptions);
  const LayoutDefinition* layout = chosenLayout(catalogue, c.layoutOptions);
  const ImageFormat* format = findFormatByExtension(out);
  if (!format || !format->canSave())
    return usage(out + ": the extension names no format this tool writes (.img, .mfi, ...)",
                 kConvertHelp);
  if (c.revs && !dynamic_cast<const ScpImage*>(format))
    return usage("--revs is for an SCP OUT (.scp)", kConvertHelp);
  // Held to the end: nobody saves into the input while it is read (other
  // readers may share it), and no drive holds the output while it is
  // replaced.
  ImageLock inLock = lockImage(in, LockMode::Shared);
  removeStaleTemporaries(in);
  std::error_code ec;
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(out, ec));
  ImageLock outLock;
  FileStamp outStamp;
  if (exists) {
    if (sameFile(in, out)) return refuse(out, "it is the input itself");
    if (!c.force) return refuse(out, "it already exists (--force replaces it)");
    std::string why = replaceRefusal(out);
    if (!why.empty()) return refuse(out, why);
    outLock = ImageLock(out);
    outStamp = stampOf(outLock.fd());
  }
  // What killed conversions (or saves) of OUT left: a running one keeps its
  // file.
  removeStaleTemporaries(out);
  const std::optional<std::vector<uint8_t>> input = readImageBytes(in);
  const ImageFormat* inFormat = input && !input->empty() ? imageFormatOf(in, *input) : nullptr;
  std::vector<uint8_t> bytes;
  // Raw to IMD or Extended DSK and back, for clean standard diskettes, goes
  // sector to sector; the result is the file the track model below would
  // write, with the same note. Extras (a raw header or footer) only go back
  // into the format they came from, so a direct conversion, between two
  // formats, has none.
  std::optional<std::vector<uint8_t>> direct;
  bool sectorsOnly = false;
  if (inFormat && inFormat != format && !layout)
    direct = convertDirectly(*inFormat, *input, *format, {}, &sectorsOnly);
  if (direct) {
    bytes = std::move(*direct);
  } else if (auto refused =
                 convertThroughModel(in, out, input, format, layout, c.revs, bytes, sectorsOnly)) {
    return *refused;
  }
  if (sectorsOnly)
    std::cerr << "quorvik-image: " << printable(out)
              << ": written with the sectors only: the tracks' gaps are not those of a "
                 "standard diskette and are not kept\n";
  if (exists) {
    // Another program may have replaced or changed OUT while IN was read:
    // what it wrote is then not this conversion's to replace.
    const std::string changed = changedSince(out, outLock.fd(), outStamp);
    if (!changed.empty()) return refuse(out, changed);
    writeFileAtomically(out, bytes, {}, std::string(format->name()));
  } else {
    createFileAtomically(out, bytes, std::string(format->name()));
  }
  return kOk;
}

const char* kScanHelp =
    "usage: quorvik-image scan FILE [--json] [--track C.H] [-v] [--flux] [--format NAME]\n"
    "Scans every track of FILE as a controller would find it and prints a sector\n"
    "map of the diskette, one line per track and one letter per sector in the\n"
    "order they pass the head, then the totals. -v adds every track's details\n"
    "(where each ID and data mark lies, CRCs, gaps, interleave); --track C.H\n"
    "prints only that track's details. --json prints the report as JSON\n"
    "(fields in docs/scan.md). Exit status: 0 no damage, 3 damage found (a CRC\n"
    "error, a missing data field or a weak area; with --track, on that track),\n"
    "1 failed, 2 wrong usage. It names the layout definition the diskette is in\n"
    "(or the nearest one and how it differs); --format NAME reads a raw FILE in\n"
    "that layout, --layouts FILE adds definitions.\n"
    "--flux adds the flux statistics of a flux or bit-cell image (SCP, KryoFlux,\n"
    "MFI, HFE): per track the speed of each revolution, the peaks of the flux\n"
    "interval histogram with their spread, a quality figure and where the flux is\n"
    "irregular (docs/scan.md tells how to read them).\n"
    "\n"
    "Given several files or a folder, it scans them all:\n";

// The flux statistics after the scan's text; for JSON, the "flux" member
// added to the scan's object.
void addFlux(const LoadedImage& img, const TrackReport* only, bool json, std::string& jsonText) {
  const FluxStatistics stats = fluxStatisticsOf(img.diskette);
  const FluxStatistics* s = stats.empty() ? nullptr : &stats;
  if (json) {
    const std::string member =
        fluxJson(s, only == nullptr, only ? only->cylinder : 0, only ? only->head : 0);
    const size_t end = jsonText.rfind("\n}");
    if (end != std::string::npos) jsonText.insert(end, ",\n  \"flux\": " + member);
    return;
  }
  std::cout << "\n";
  if (!s) {
    std::cout << noFluxText(img.format->name());
  } else if (only) {
    const FluxTrackStats* t = s->find(only->cylinder, only->head);
    std::cout << (t ? fluxTrackText(*t) : "Flux: none on this track.\n");
  } else {
    std::cout << fluxTableText(*s);
  }
}

// Larger than any diskette's cylinders or heads: a bigger number is a slip.
constexpr uint64_t kMaxTrackNumber = 255;

// The JSON object of one image's scan, for a single scan and for each line of
// a collection's: the sector report, the layout definition it matches and
// what its damaged sectors belong to (the file system is read only when
// something is damaged, from the diskette `diskette` gives).
std::string scanObjectJson(const std::string& file, const DisketteReport& report,
                           const std::string& format, const LayoutCatalogue& catalogue,
                           const LayoutDefinition* chosen,
                           const std::function<const Diskette&()>& diskette,
                           const JsonTrackFilter& track) {
  const LayoutMatch match = matchLayout(report, catalogue);
  std::vector<std::pair<std::string, std::string>> fields =
      report.damaged() ? damagedOwnersJson(diskette(), report, match, chosen)
                       : std::vector<std::pair<std::string, std::string>>{
                             {"file_system", "null"}, {"damaged_sectors", "[]"}};
  fields.insert(fields.begin(), {"layout", layoutMatchJson(match)});
  return addJsonFields(scanJson(report, file, format, track), fields);
}

// A collection's JSON line for one file: the same object, with the
// installed and the user's definitions.
std::string collectionScanJson(const std::string& file, const DisketteReport& report,
                               const std::string& format) {
  static const LayoutCatalogue catalogue = layoutCatalogue({});
  std::optional<LoadedImage> img;
  return scanObjectJson(
      file, report, format, catalogue, nullptr,
      [&]() -> const Diskette& {
        if (!img) img = openImageIn(file, nullptr);
        return img->diskette;
      },
      {});
}

// A scan of one image builds its report on a few hundred kilobytes of
// heap (that of a 1.44M diskette holds 2,880 sectors), and the whole run of
// a small image takes about two milliseconds. Pages first touched one by one
// cost a page fault each, a few microseconds on a virtual machine; asked for
// together they cost a fraction of that. The block stays on the heap once
// freed, for the report to take. A kernel without MADV_POPULATE_WRITE
// (before Linux 5.14) leaves the pages to be faulted in as before.
void populateHeap(size_t bytes) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  ::mallopt(M_MMAP_THRESHOLD, int(2 * bytes));
  ::mallopt(M_TRIM_THRESHOLD, int(2 * bytes));
  void* block = std::malloc(bytes);
  if (!block) return;
  const long page = ::sysconf(_SC_PAGESIZE);
  const uintptr_t from = (uintptr_t(block) + uintptr_t(page) - 1) & ~uintptr_t(page - 1);
  const uintptr_t to = (uintptr_t(block) + bytes) & ~uintptr_t(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  std::free(block);
}

int scan(std::vector<std::string> args) {
  LayoutOptions layoutOptions;
  if (auto e = takeLayoutOptions(args, layoutOptions)) return usage(*e, kScanHelp);
  // A lone "-" names standard output, where the report goes anyway.
  const auto end = std::find(args.begin(), args.end(), kEndOfOptions);
  args.erase(std::remove(args.begin(), end, std::string("-")), end);
  if (quorvik::tools::isCollectionScan(args)) {
    if (!layoutOptions.format.empty() || !layoutOptions.files.empty())
      return usage("--format and --layouts go with a scan of one FILE", kScanHelp);
    return quorvik::tools::scanCollection(args, escaped, collectionScanJson);
  }
  std::vector<std::string> files;
  bool json = false, verbose = false, oneTrack = false, flux = false;
  int tc = 0, th = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == kEndOfOptions) {
      files.insert(files.end(), args.begin() + long(i) + 1, args.end());
      break;
    }
    if (isHelp(a)) return std::cout << kScanHelp << quorvik::tools::kCollectionScanHelp, kOk;
    if (a == "--json") {
      json = true;
    } else if (a == "-v" || a == "--verbose") {
      verbose = true;
    } else if (a == "--flux") {
      flux = true;
    } else if (a == "--track") {
      if (i + 1 >= args.size()) return usage("--track needs C.H", kScanHelp);
      const std::string& v = args[++i];
      quorvik::UserNumber::Kind why{};
      const auto track = quorvik::parseUserNumberPair(v, '.', kMaxTrackNumber, kMaxTrackNumber, &why);
      if (!track)
        return usage(why == quorvik::UserNumber::OutOfRange
                         ? "--track " + v + ": out of range (cylinder and head at most " +
                               std::to_string(kMaxTrackNumber) + ")"
                         : "--track takes CYLINDER.HEAD, as 5.1, not " + v,
                     kScanHelp);
      tc = int(track->first);
      th = int(track->second);
      oneTrack = true;
    } else if (looksLikeOption(a)) {
      return usage("unknown option " + a, kScanHelp);
    } else {
      files.push_back(a);
    }
  }
  if (files.size() > 1) return usage("scan takes one FILE", kScanHelp);
  if (files.empty()) return usage("scan needs a FILE", kScanHelp);
  populateHeap(384 << 10);
  const std::string file = files[0];
  clearLeftovers(file);
  const LayoutCatalogue catalogue = layoutCatalogue(layoutOptions);
  const LayoutDefinition* chosen = chosenLayout(catalogue, layoutOptions);
  // A sector image's report comes from its sector lists where that gives the
  // same report; the surface is laid down only where the report needs it: a
  // layout given by hand, the flux statistics, or damage whose files to name.
  std::optional<LoadedImage> img;
  DisketteReport report;
  std::string formatName;
  if (chosen || flux) {
    img = openImageIn(file, chosen);
    report = scanDiskette(img->diskette);
    formatName = std::string(img->format->name());
  } else {
    ImageScan scanned = scanImageFile(file);
    report = std::move(scanned.report);
    formatName = std::string(scanned.format->name());
  }
  auto diskette = [&]() -> const Diskette& {
    if (!img) img = openImageIn(file, chosen);
    return img->diskette;
  };
  const LayoutMatch match = matchLayout(report, catalogue);
  const TrackReport* only = nullptr;
  if (oneTrack) {
    only = report.find(tc, th);
    if (!only) {
      std::cerr << "quorvik-image: " << printable(file) << ": no track " << tc << "." << th
                << " (the image has " << report.cylinders << " cylinders, " << report.heads
                << (report.heads == 1 ? " head)\n" : " heads)\n");
      return kFailed;
    }
  }
  if (json) {
    std::string text = scanObjectJson(file, report, formatName, catalogue, chosen, diskette,
                                      {only == nullptr, tc, th});
    if (flux) addFlux(*img, only, true, text);
    std::cout << text;
  } else {
    // JSON escapes the name its own way, above; the text goes to a terminal.
    std::cout << printable(file) << ": " << formatName << " image, " << report.cylinders
              << " cylinders, " << report.heads << (report.heads == 1 ? " head" : " heads")
              << (report.standard.empty() ? "" : ", all " + report.standard) << "\n";
    if (only) {
      std::cout << trackDetails(*only);
    } else {
      std::cout << layoutMatchText(match) << "\n";
      std::cout << scanLegend() << "\n" << sectorMapHeader() << "\n";
      for (const TrackReport& t : report.tracks) std::cout << sectorMapLine(t) << "\n";
      if (verbose)
        for (const TrackReport& t : report.tracks)
          if (t.formatted) std::cout << "\n" << trackDetails(t);
      std::cout << "\n" << scanTotalsText(report.totals);
      if (report.damaged()) {
        const std::string owners = damagedOwnersText(diskette(), report, match, chosen, escaped);
        if (!owners.empty()) std::cout << "\n" << owners;
      }
    }
    std::string unused;
    if (flux) addFlux(*img, only, false, unused);
  }
  const bool damaged = only ? only->damaged() : report.damaged();
  return damaged ? kDamaged : kOk;
}

// `map` draws with the diskette map window's own widgets, which need Qt; it
// runs quorvik-image-map so that this tool links no Qt. The helper is found
// from this executable's own place (beside it in the build tree,
// ../libexec/quorvik when installed), never from the PATH, and gets the
// arguments as they are (no shell).
int map(const std::vector<std::string>& args) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path dir = self.parent_path();
  std::filesystem::path helper;
  for (const std::filesystem::path& p :
       {dir / "quorvik-image-map", dir / ".." / "libexec" / "quorvik" / "quorvik-image-map"})
    if (!ec && ::access(p.c_str(), X_OK) == 0) {
      helper = p;
      break;
    }
  if (helper.empty()) {
    std::cerr << "quorvik-image: map: quorvik-image-map is missing (it draws the pictures and is "
                 "installed with quorvik-image)\n";
    return kFailed;
  }
  std::vector<std::string> all{helper.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::cout.flush();
  ::execv(helper.c_str(), argv.data());
  std::cerr << "quorvik-image: map: cannot run " << printable(helper.string()) << ": "
            << std::strerror(errno) << "\n";
  return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("no command", kMainHelp);
  if (isHelp(args[0])) return std::cout << kMainHelp, kOk;
  // --version anywhere before "--", after a command as well.
  if (asksForVersion(args))
    return std::cout << "quorvik-image " QUORVIK_VERSION "\n" QUORVIK_NOTICE, kOk;
  const std::string command = args[0];
  args.erase(args.begin());
  // Every command's help, wherever --help stands before "--".
  if (asksForHelp(args)) args = {"--help"};
  try {
    if (command == "info") return info(args);
    if (command == "create") return create(args);
    if (command == "convert") return convert(args);
    if (command == "map") return map(args);
    if (command == "scan") return scan(args);
    if (auto r = quorvik::tools::runDeviceVerb(command, args, escaped)) return *r;
    if (command == "formats") return formatsCommand(args, escaped);
    if (command == "files") return filesCommand(args, escaped);
    if (command == "get") return getCommand(args, escaped);
  } catch (const std::exception& e) {
    // An error names the file: shown escaped, as every name is.
    std::cerr << "quorvik-image: " << printable(e.what()) << "\n";
    return kFailed;
  }
  return usage("unknown command " + command, kMainHelp);
}
