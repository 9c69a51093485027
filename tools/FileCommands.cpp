/*
 * Lists the files on an imaged diskette, extracts one of them, and names what damaged sectors
 * belong to. Both commands take the layout options out of the arguments first and read the rest in
 * order; openFor then loads, scans and matches the image, and fileSystemOf builds the view they
 * work on. Errors go to standard error, and the exit status tells damage apart from failure. The
 * two damagedOwners functions start from a diskette that their caller has already scanned and
 * matched.
 */
#include "tools/FileCommands.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "media/filesystems/FileSystemView.h"
#include "media/ImageFile.h"
#include "media/TrackScan.h"
#include "tools/CommandLine.h"

using namespace quorvik::media;

namespace quorvik::tools {

namespace {

// kDamaged is apart from kFailed so that a script can tell a listing or file that came out with
// flaws from a command that broke off.
constexpr int kOk = 0, kFailed = 1, kUsage = 2, kDamaged = 3;

const std::string kFilesHelp =
    std::string(
        "usage: quorvik-image files IMAGE [--json] [--format NAME]\n"
        "Lists the files on the diskette in IMAGE: a FAT12/FAT16 file system, or a\n"
        "CP/M directory where the layout names one. Per file: its path (long names\n"
        "where there are), size, date, attributes and whether all its sectors read\n"
        "good; then what is damaged in the file system itself. --json prints the\n"
        "same as JSON (fields in docs/files.md). Exit status: 0 all good, 3 damage\n"
        "found, 1 no file system or no image, 2 wrong usage.\n") +
    kLayoutOptionsHelp;

const std::string kGetHelp =
    std::string(
        "usage: quorvik-image get IMAGE PATH [OUT] [--format NAME]\n"
        "Extracts the file PATH (as 'files' lists it; long or short names, case not\n"
        "minding) from the diskette in IMAGE into OUT, which must not exist yet, or\n"
        "to standard output. Stretches whose sectors did not read good are written as\n"
        "read and named on standard error with their offsets. Exit status: 0 the\n"
        "whole file read good, 3 part of it did not, 1 failed, 2 wrong usage.\n") +
    kLayoutOptionsHelp;

std::string json(const std::string& s) {
  std::string o = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      o += '\\';
      o += char(c);
    } else if (c < 0x20 || c == 0x7F) {
      char e[8];
      std::snprintf(e, sizeof e, "\\u%04x", c);
      o += e;
    } else {
      o += char(c);
    }
  }
  return o + "\"";
}

// The separator goes before each element except the first, so an empty list gives [] and no comma
// trails.
std::string jsonList(const std::vector<std::string>& v) {
  std::string o = "[";
  for (size_t i = 0; i < v.size(); ++i) o += (i ? ", " : "") + json(v[i]);
  return o + "]";
}

// An image with all that finding its file system needs. chosen is a raw pointer obtained through
// the catalogue, so both commands keep that catalogue in a local declared before the Opened.
struct Opened {
  LoadedImage img;
  DisketteReport report;
  LayoutMatch match;
  const LayoutDefinition* chosen = nullptr;
};

// The order matters: the chosen layout takes part in opening the image, the scan needs the opened
// diskette, and the match needs the scan's report. Exceptions from these steps are not caught
// here.
Opened openFor(const std::string& file, const LayoutOptions& o, const LayoutCatalogue& c) {
  Opened x;
  x.chosen = chosenLayout(c, o);
  x.img = openImageIn(file, x.chosen);
  x.report = scanDiskette(x.img.diskette);
  x.match = matchLayout(x.report, c);
  return x;
}

// The file system of an opened image; false, with the reason on standard
// error, when none can be read.
bool fileSystemOf(const Opened& x, const std::string& file, Escape escape, FileSystemView& fs) {
  try {
    // Only FileSystemError becomes a false return; anything else passes through to the command's
    // caller.
    fs = findFileSystem(x.img.diskette, x.match, x.chosen);
    return true;
  } catch (const FileSystemError& e) {
    std::cerr << "quorvik-image: " << escape(file) << ": " << escape(e.what()) << "\n";
    return false;
  }
}

int usageError(const std::string& m, const std::string& help, Escape escape) {
  std::cerr << "quorvik-image: " << escape(m) << "\n" << help;
  return kUsage;
}

}  // namespace

// args is taken by value because takeLayoutOptions works on the list itself; the loop below then
// sees what it left.
int filesCommand(std::vector<std::string> args, Escape escape) {
  LayoutOptions o;
  if (auto e = takeLayoutOptions(args, o)) return usageError(*e, kFilesHelp, escape);
  std::vector<std::string> images;
  bool asJson = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == kEndOfOptions) {
      images.insert(images.end(), args.begin() + long(i) + 1, args.end());
      break;
    }
    // Arguments are judged in order, so an unknown option standing before --help is reported
    // instead of the help.
    if (a == "--help" || a == "-h") return std::cout << kFilesHelp, kOk;
    if (a == "--json")
      asJson = true;
    else if (looksLikeOption(a))
      return usageError("unknown option " + a, kFilesHelp, escape);
    else
      images.push_back(a);
  }
  if (images.size() > 1) return usageError("files takes one IMAGE", kFilesHelp, escape);
  if (images.empty()) return usageError("files needs an IMAGE", kFilesHelp, escape);
  const std::string file = images[0];
  const LayoutCatalogue c = layoutCatalogue(o);
  const Opened x = openFor(file, o, c);
  FileSystemView fs;
  if (!fileSystemOf(x, file, escape, fs)) return kFailed;
  // Trouble in the file system itself or in a single entry is enough. Both output forms share this
  // flag for their exit status.
  bool damage = !fs.problems.empty();
  for (const FileEntry& e : fs.entries) damage = damage || !e.allGood();
  if (asJson) {
    // Names go through json rather than escape in this form, so a reader of the JSON gets them
    // back unaltered.
    std::string out = "{\n  \"files_version\": 1,\n  \"image\": " + json(file) +
                      ",\n  \"file_system\": " + json(fs.kind) +
                      ",\n  \"label\": " + json(fs.label) +
                      ",\n  \"damaged\": " + (damage ? "true" : "false") +
                      ",\n  \"problems\": " + jsonList(fs.problems) + ",\n  \"entries\": [";
    for (size_t i = 0; i < fs.entries.size(); ++i) {
      const FileEntry& e = fs.entries[i];
      out += std::string(i ? "," : "") + "\n    {\"path\": " + json(e.path) +
             ", \"short_name\": " + json(e.shortName) +
             ", \"directory\": " + (e.directory ? "true" : "false") +
             ", \"size\": " + std::to_string(e.size) +
             ", \"modified\": " + (e.modified.empty() ? "null" : json(e.modified)) +
             ", \"attributes\": " + json(e.attributes) +
             ", \"sectors\": " + std::to_string(e.sectors.size()) +
             ", \"bad_sectors\": " + std::to_string(e.badSectors) +
             ", \"good\": " + (e.allGood() ? "true" : "false") +
             ", \"problems\": " + jsonList(e.problems) + "}";
    }
    // The array is still open here. With no entries the bracket closes right behind the opening
    // one, giving [].
    out += fs.entries.empty() ? "]\n}\n" : "\n  ]\n}\n";
    std::cout << out;
    return damage ? kDamaged : kOk;
  }
  std::cout << escape(file) << ": " << fs.kind
            << (fs.label.empty() ? "" : ", label " + escape(fs.label)) << "\n";
  // Holds the fixed columns only, 48 characters when nothing overflows its width. Paths can be of
  // any length, so in the rows below they are written straight to the stream.
  char line[96];
  std::snprintf(line, sizeof line, "%10s  %-19s  %-4s  %-7s  %s\n", "size", "modified", "attr",
                "state", "path");
  std::cout << line;
  uint64_t bytes = 0;
  int files = 0, dirs = 0, hit = 0;
  for (const FileEntry& e : fs.entries) {
    (e.directory ? dirs : files) += 1;
    // Directories are counted but their sizes stay out of the byte total.
    if (!e.directory) bytes += e.size;
    if (!e.allGood()) ++hit;
    // A count of bad sectors takes precedence: an entry with 2 bad sectors and other problems
    // shows "2 bad", and the problems follow on their own lines. "damaged" is for problems with
    // every sector good.
    std::string state = e.badSectors ? std::to_string(e.badSectors) + " bad" : "good";
    if (e.badSectors == 0 && !e.problems.empty()) state = "damaged";
    std::snprintf(line, sizeof line, "%10s  %-19s  %-4s  %-7s  ",
                  e.directory ? "<DIR>" : std::to_string(e.size).c_str(),
                  e.modified.empty() ? "-" : e.modified.c_str(),
                  e.attributes.empty() ? "-" : e.attributes.c_str(), state.c_str());
    std::cout << line << escape(e.path + (e.directory ? "/" : "")) << "\n";
    for (const std::string& p : e.problems) std::cout << "            " << escape(p) << "\n";
  }
  std::cout << files << (files == 1 ? " file, " : " files, ") << dirs
            << (dirs == 1 ? " directory, " : " directories, ") << bytes << " bytes";
  if (hit) std::cout << "; " << hit << (hit == 1 ? " entry" : " entries") << " damaged";
  std::cout << "\n";
  for (const std::string& p : fs.problems) std::cout << "file system: " << escape(p) << "\n";
  return damage ? kDamaged : kOk;
}

// The file's bytes may go to standard output, so all remarks about them go to standard error and
// cannot mix with the content.
int getCommand(std::vector<std::string> args, Escape escape) {
  LayoutOptions o;
  if (auto e = takeLayoutOptions(args, o)) return usageError(*e, kGetHelp, escape);
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == kEndOfOptions) {
      words.insert(words.end(), args.begin() + long(i) + 1, args.end());
      break;
    }
    if (a == "--help" || a == "-h") return std::cout << kGetHelp, kOk;
    if (looksLikeOption(a)) return usageError("unknown option " + a, kGetHelp, escape);
    words.push_back(a);
  }
  if (words.size() < 2 || words.size() > 3)
    return usageError("get takes IMAGE PATH [OUT]", kGetHelp, escape);
  const std::string& file = words[0];
  const std::string& path = words[1];
  const LayoutCatalogue c = layoutCatalogue(o);
  const Opened x = openFor(file, o, c);
  FileSystemView fs;
  if (!fileSystemOf(x, file, escape, fs)) return kFailed;
  const FileEntry* e = fs.find(path);
  if (!e) {
    std::cerr << "quorvik-image: " << escape(file) << ": no file " << escape(path) << "\n";
    return kFailed;
  }
  // Refused before anything is read or created, so OUT does not appear for a directory.
  if (e->directory) {
    std::cerr << "quorvik-image: " << escape(file) << ": " << escape(e->path)
              << " is a directory\n";
    return kFailed;
  }
  std::vector<BadStretch> bad;
  const std::vector<uint8_t> bytes = fs.read(*e, &bad);
  // A missing OUT and a lone "-" both mean standard output.
  if (words.size() == 3 && words[2] != "-") {
    createFileAtomically(words[2], bytes, "file");
  } else {
    // write may take only part of what it is given, so the loop goes on from what was accepted: of
    // 10,000 bytes with 4,096 taken, the next call starts at 4,096. An empty file makes no call at
    // all.
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + at, bytes.size() - at);
      if (n <= 0) {
        std::cerr << "quorvik-image: cannot write to standard output\n";
        return kFailed;
      }
      at += size_t(n);
    }
  }
  // Offsets are printed with both ends included: a stretch at 512 of length 512 reads 512-1023.
  for (const BadStretch& b : bad)
    std::cerr << "quorvik-image: " << escape(e->path) << " bytes " << b.offset << "-"
              << b.offset + b.length - 1 << ": " << escape(b.sector) << "\n";
  // The data can end before the size in the directory entry. With 1,024 bytes read of 1,500, the
  // range named is 1024-1499.
  if (bytes.size() < e->size)
    std::cerr << "quorvik-image: " << escape(e->path) << " bytes " << bytes.size() << "-"
              << e->size - 1 << ": not on the diskette (its clusters end there)\n";
  for (const std::string& p : e->problems)
    std::cerr << "quorvik-image: " << escape(e->path) << ": " << escape(p) << "\n";
  // Success needs both every stretch good and the full length. Problems noted on the entry are
  // printed above but do not change the status by themselves.
  return bad.empty() && bytes.size() == e->size ? kOk : kDamaged;
}

std::string damagedOwnersText(const Diskette& d, const DisketteReport& report,
                              const LayoutMatch& match, const LayoutDefinition* chosen,
                              Escape escape) {
  // An empty result means nothing to report: either the scan found no damage or no damaged sector
  // has an owner. A file system that cannot be read gives a line with the reason instead, so the
  // caller can print the text as it comes.
  if (!report.damaged()) return {};
  std::string out;
  try {
    const FileSystemView fs = findFileSystem(d, match, chosen);
    const auto owners = ownersOfDamage(report, fs);
    if (owners.empty()) return {};
    out = "damaged sectors in the " + fs.kind + " file system:\n";
    for (const DamagedSectorOwner& o : owners)
      out += "  " + std::to_string(o.cylinder) + "." + std::to_string(o.head) + " R=" + hex2(o.r) +
             " " + o.state + ": " + escape(o.owner) + "\n";
  } catch (const FileSystemError& e) {
    out = "damaged sectors: no file system to name them by (" + escape(e.what()) + ")\n";
  }
  return out;
}

// Pairs of a field name and a value already encoded as JSON; the caller puts the values in as they
// are, without quoting them again.
std::vector<std::pair<std::string, std::string>> damagedOwnersJson(const Diskette& d,
                                                                   const DisketteReport& report,
                                                                   const LayoutMatch& match,
                                                                   const LayoutDefinition* chosen) {
  // These starting values are what remains when no file system is found: a bare null and an empty
  // list. The exception is swallowed on purpose, so both fields are present in either case.
  std::string kind = "null", list = "[";
  try {
    const FileSystemView fs = findFileSystem(d, match, chosen);
    kind = json(fs.kind);
    const auto owners = ownersOfDamage(report, fs);
    for (size_t i = 0; i < owners.size(); ++i) {
      const DamagedSectorOwner& o = owners[i];
      list += std::string(i ? ", " : "") + "{\"cylinder\": " + std::to_string(o.cylinder) +
              ", \"head\": " + std::to_string(o.head) + ", \"r\": " + std::to_string(o.r) +
              ", \"state\": " + json(o.state) + ", \"belongs_to\": " + json(o.owner) + "}";
    }
  } catch (const FileSystemError&) {
  }
  return {{"file_system", kind}, {"damaged_sectors", list + "]"}};
}

}  // namespace quorvik::tools
