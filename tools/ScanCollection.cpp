#include "tools/ScanCollection.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "media/ImageFormat.h"
#include "media/scan/ImageScan.h"
#include "media/formats/KryoFluxImage.h"
#include "media/scan/ScanText.h"
#include "tools/CommandLine.h"

namespace quorvik::tools {

using namespace quorvik::media;

const char* const kCollectionScanHelp =
    "usage: quorvik-image scan FILE|FOLDER... [--jsonl] [-v] [-j N] [--resume FILE]\n"
    "                          [--shard K/N]\n"
    "Scans every image named and every image in the folders named (walked down\n"
    "through their subfolders; a folder of KryoFlux streams is one image, a set),\n"
    "on all processors or N (-j N), and reports them one after the other in the\n"
    "order found: the text report of each, or with --jsonl one JSON object a line\n"
    "(the fields of --json plus file, file_size, file_mtime_ns and error), then a\n"
    "summary (on standard error with --jsonl, when that is a terminal). In folders,\n"
    "files are taken by their extension (.img .imd .scp ...); a file named on the\n"
    "command line is taken whatever its name. Inputs that cannot be read (not a\n"
    "regular file, no permission, a link loop, no known format) are reported and\n"
    "skipped. --resume FILE skips the inputs an earlier --jsonl output FILE holds\n"
    "(same path, size and modification time) and counts them in the summary;\n"
    "append to it with >> FILE. --shard K/N scans only the K-th of every N inputs\n"
    "(K from 1 to N), so that N machines share a collection (docs/scan.md).\n"
    "Exit status: 0 every input clean, 3 damage found, 1 an input could not be\n"
    "read, 2 wrong usage.\n";

namespace {

constexpr int kOk = 0, kFailed = 1, kUsage = 2, kDamaged = 3;

struct Options {
  std::vector<std::string> inputs;
  bool jsonl = false;
  bool verbose = false;
  unsigned jobs = 0;  // 0: one per processor
  std::string resume;
  unsigned shard = 1, shards = 1;
};

// One thing to scan, as the walk found it.
struct Input {
  std::string path;
  std::string error;  // found by the walk: reported without reading
  bool haveStat = false;
  uint64_t size = 0;
  int64_t mtimeNs = 0;
};

// A whole decimal number in [lo, hi], nothing before or after it.
std::optional<unsigned> strictNumber(std::string_view s, unsigned lo, unsigned hi) {
  unsigned v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || ec != std::errc() || p != end || v < lo || v > hi) return std::nullopt;
  return v;
}

// Options that take a value, as they may be written: "-j 4", "-j4",
// "--jobs=4".
bool takesValue(const std::string& a) {
  return a == "-j" || a == "--jobs" || a == "--resume" || a == "--shard" || a == "--track";
}

int64_t mtimeOf(const struct stat& st) {
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

const char* kindOf(mode_t m) {
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  return "not a file";
}

bool hasImageExtension(const std::string& name) {
  for (const ImageFormat* f : imageFormats())
    if (f->matchesExtension(name)) return true;
  return false;
}

// "trackCC.H.raw": the name less "CC.H.raw", when it is a KryoFlux stream's.
std::optional<std::string> streamPrefix(const std::string& name) {
  if (name.size() < 8 || !KryoFluxImage::isSetPath(name)) return std::nullopt;
  return name.substr(0, name.size() - 8);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The walk: inputs in the order found (names sorted byte by byte in each
// folder, so that every run and every machine sees the same list).
class Walker {
 public:
  std::vector<Input> inputs;
  int otherFiles = 0;  // files in folders not named as images

  void argument(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      failed(path, errno);
      return;
    }
    if (S_ISDIR(st.st_mode))
      folder(path, st);
    else
      file(path, st);
  }

 private:
  std::set<std::pair<dev_t, ino_t>> seen_;

  void failed(const std::string& path, int e) {
    Input in;
    in.path = path;
    in.error = e == ELOOP ? "a loop of symbolic links"
               : e == ENOENT ? "no such file (or a link to nothing)"
                             : std::string("cannot examine it: ") + std::strerror(e);
    struct stat l {};
    if (::lstat(path.c_str(), &l) == 0) {
      in.haveStat = true;
      in.size = uint64_t(l.st_size);
      in.mtimeNs = mtimeOf(l);
    }
    inputs.push_back(std::move(in));
  }

  void file(const std::string& path, const struct stat& st) {
    Input in;
    in.path = path;
    in.haveStat = true;
    in.size = uint64_t(st.st_size);
    in.mtimeNs = mtimeOf(st);
    // Never opened: a FIFO would wait for a writer, a device may do
    // anything on open.
    if (!S_ISREG(st.st_mode)) in.error = std::string("not a regular file (") + kindOf(st.st_mode) + ")";
    inputs.push_back(std::move(in));
  }

  void folder(const std::string& path, const struct stat& st) {
    if (!seen_.insert({st.st_dev, st.st_ino}).second) {
      Input in;
      in.path = path;
      in.error = "a folder already scanned under another name (a link, maybe a loop)";
      inputs.push_back(std::move(in));
      return;
    }
    DIR* d = ::opendir(path.c_str());
    if (!d) {
      Input in;
      in.path = path;
      in.error = std::string("cannot read the folder: ") + std::strerror(errno);
      inputs.push_back(std::move(in));
      return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());

    // KryoFlux streams, by the prefix of their names: one input per set,
    // the folder itself when it holds one set only.
    struct Set {
      std::string firstStream;
      uint64_t size = 0;
      int64_t mtimeNs = 0;
      bool placed = false;
    };
    std::map<std::string, Set> sets;
    struct Entry {
      std::string name;
      struct stat st;
      int error;  // of stat(), or 0
    };
    std::vector<Entry> entries;
    for (const std::string& n : names) {
      const std::string full = joinPath(path, n);
      struct stat es {};
      const int e = ::stat(full.c_str(), &es) != 0 ? errno : 0;
      entries.push_back({n, es, e});
      if (e == 0 && S_ISREG(es.st_mode)) {
        if (const auto prefix = streamPrefix(n)) {
          Set& s = sets[*prefix];
          if (s.firstStream.empty()) s.firstStream = full;
          s.size += uint64_t(es.st_size);
          s.mtimeNs = std::max(s.mtimeNs, mtimeOf(es));
        }
      }
    }
    for (const auto& [n, es, e] : entries) {
      const std::string full = joinPath(path, n);
      if (e) {
        // A link to nothing is only worth a word when named as an image.
        if (e == ELOOP || hasImageExtension(n)) failed(full, e);
      } else if (S_ISDIR(es.st_mode)) {
        folder(full, es);
      } else if (const auto prefix = S_ISREG(es.st_mode) ? streamPrefix(n) : std::nullopt) {
        Set& s = sets[*prefix];
        if (s.placed) continue;
        s.placed = true;
        Input in;
        in.path = sets.size() == 1 ? path : s.firstStream;
        in.haveStat = true;
        in.size = s.size;
        in.mtimeNs = s.mtimeNs;
        inputs.push_back(std::move(in));
      } else if (hasImageExtension(n)) {
        file(full, es);
      } else {
        ++otherFiles;
      }
    }
  }
};

// --- What an earlier JSON-lines output holds ---------------------------

// The top-level members of one JSON object, each as its raw text (a
// string with its quotes and escapes); nested values are skipped over.
// Nothing when the line is not a whole object.
std::optional<std::map<std::string, std::string>> topLevelMembers(std::string_view s) {
  size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
  };
  auto skipString = [&]() -> bool {
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  };
  auto skipValue = [&]() -> bool {
    ws();
    if (i >= s.size()) return false;
    if (s[i] == '"') return skipString();
    if (s[i] == '{' || s[i] == '[') {
      int depth = 0;
      while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
          if (!skipString()) return false;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++i;
        if (depth == 0) return true;
      }
      return false;
    }
    const size_t from = i;
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ' ') ++i;
    return i > from;
  };
  std::map<std::string, std::string> out;
  ws();
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  ++i;
  for (;;) {
    ws();
    if (i < s.size() && s[i] == '}') break;
    const size_t k = i;
    if (!skipString()) return std::nullopt;
    const std::string key(s.substr(k + 1, i - k - 2));
    ws();
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    ++i;
    ws();
    const size_t v = i;
    if (!skipValue()) return std::nullopt;
    out[key] = std::string(s.substr(v, i - v));
    ws();
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == '}') break;
    return std::nullopt;
  }
  ++i;
  ws();
  if (i != s.size()) return std::nullopt;
  return out;
}

// A JSON string's text without its quotes, the usual escapes undone
// (\uXXXX to UTF-8); for the summary's names.
std::string unquote(const std::string& raw) {
  if (raw.size() < 2 || raw.front() != '"') return raw;
  std::string out;
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\' || i + 2 >= raw.size()) {
      out += c;
      continue;
    }
    c = raw[++i];
    if (c == 'u' && i + 4 < raw.size()) {
      unsigned cp = 0;
      std::from_chars(raw.data() + i + 1, raw.data() + i + 5, cp, 16);
      i += 4;
      if (cp < 0x80) {
        out += char(cp);
      } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6)), out += char(0x80 | (cp & 0x3F));
      } else {
        out += char(0xE0 | (cp >> 12)), out += char(0x80 | ((cp >> 6) & 0x3F)),
            out += char(0x80 | (cp & 0x3F));
      }
    } else {
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 'b' ? '\b' : c == 'f' ? '\f' : c;
    }
  }
  return out;
}

// The key an input is known by in a JSON-lines output: its name as JSON,
// its size and modification time.
std::string keyOf(const std::string& jsonName, const std::string& size, const std::string& mtime) {
  return jsonName + "\n" + size + "\n" + mtime;
}
std::string keyOf(const Input& in) {
  return keyOf(jsonString(in.path), in.haveStat ? std::to_string(in.size) : "null",
               in.haveStat ? std::to_string(in.mtimeNs) : "null");
}

// What the summary counts of one input.
struct Outcome {
  bool readable = false;
  bool damaged = false;
  std::string format;
  std::string standard;
};

struct Earlier {
  std::map<std::string, Outcome> byKey;
  // Bytes of the file up to the end of its last whole line.
  uint64_t wholeLines = 0;
  uint64_t size = 0;
};

std::optional<Earlier> readEarlier(const std::string& path, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  Earlier e;
  std::string line;
  uint64_t at = 0;
  while (std::getline(in, line)) {
    const bool whole = !in.eof();
    at += line.size() + (whole ? 1 : 0);
    // A last line without its end was cut off when the run was stopped: its
    // input is scanned again.
    if (!whole) break;
    e.wholeLines = at;
    const auto m = topLevelMembers(line);
    if (!m || !m->count("file") || !m->count("file_size") || !m->count("file_mtime_ns")) continue;
    Outcome o;
    const auto get = [&](const char* k) {
      auto it = m->find(k);
      return it == m->end() ? std::string("null") : it->second;
    };
    o.readable = get("error") == "null";
    o.damaged = get("damaged") == "true";
    if (o.readable) {
      o.format = unquote(get("format"));
      o.standard = get("standard") == "null" ? std::string() : unquote(get("standard"));
    }
    e.byKey[keyOf(get("file"), get("file_size"), get("file_mtime_ns"))] = o;
  }
  e.size = at;
  return e;
}

// --- Reports -------------------------------------------------------------

// The JSON of --json on one line: its line breaks and the indentation after
// them are formatting only (strings inside escape every control character).
std::string oneLine(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    const size_t eol = json.find('\n', i);
    if (eol == std::string::npos) {
      out.append(json, i, std::string::npos);
      break;
    }
    out.append(json, i, eol - i);
    i = eol + 1;
    while (i < json.size() && json[i] == ' ') ++i;
    if (!out.empty() && out.back() == ',') out += ' ';
  }
  return out;
}

std::string jsonLine(const Input& in, const std::string& error, const std::string& report) {
  std::string o = "{\"file\": " + jsonString(in.path) +
                  ", \"file_size\": " + (in.haveStat ? std::to_string(in.size) : "null") +
                  ", \"file_mtime_ns\": " + (in.haveStat ? std::to_string(in.mtimeNs) : "null") +
                  ", \"error\": " + (error.empty() ? std::string("null") : jsonString(error));
  if (report.empty()) return o + "}\n";
  // The report's own members follow: "{" dropped, its last "}" kept.
  const std::string body = oneLine(report);
  o.reserve(o.size() + body.size() + 2);
  o += ", ";
  o.append(body, 1, std::string::npos);
  o += '\n';
  return o;
}

std::string textReport(const DisketteReport& r, const std::string& name, std::string_view format,
                       bool verbose, Printable printable) {
  std::string o = printable(name) + ": " + std::string(format) + " image, " +
                  std::to_string(r.cylinders) + " cylinders, " + std::to_string(r.heads) +
                  (r.heads == 1 ? " head" : " heads") +
                  (r.standard.empty() ? "" : ", all " + r.standard) + "\n";
  o += scanLegend() + "\n" + sectorMapHeader() + "\n";
  for (const TrackReport& t : r.tracks) o += sectorMapLine(t) + "\n";
  if (verbose)
    for (const TrackReport& t : r.tracks)
      if (t.formatted) o += "\n" + trackDetails(t);
  o += "\n" + scanTotalsText(r.totals);
  return o;
}

struct Result {
  bool done = false;
  Outcome outcome;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

Result scanOne(const Input& in, const Options& opt, Printable printable, ScanObjectJson objectJson) {
  Result r;
  std::string error = in.error;
  if (error.empty()) {
    try {
      const ImageScan s = scanImageFile(in.path);
      r.outcome.readable = true;
      r.outcome.damaged = s.report.damaged();
      r.outcome.format = std::string(s.format->name());
      r.outcome.standard = s.report.standard;
      r.out = opt.jsonl ? jsonLine(in, {}, objectJson(in.path, s.report, r.outcome.format))
                        : textReport(s.report, in.path, s.format->name(), opt.verbose, printable) +
                              "\n";
      return r;
    } catch (const ImageError& e) {
      error = (e.format().empty() ? "" : e.format() + " image: ") + e.problem();
    } catch (const std::bad_alloc&) {
      error = "out of memory";
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  r.err = "quorvik-image: " + printable(in.path + ": " + error) + "\n";
  if (opt.jsonl) r.out = jsonLine(in, error, {});
  return r;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed pipe: the run goes on, its output is lost
    s.remove_prefix(size_t(n));
  }
}

std::string duration(double seconds) {
  const long s = long(seconds + 0.5);
  char b[64];
  if (s >= 3600)
    std::snprintf(b, sizeof b, "%ld h %02ld min", s / 3600, s / 60 % 60);
  else if (s >= 60)
    std::snprintf(b, sizeof b, "%ld min %02ld s", s / 60, s % 60);
  else
    std::snprintf(b, sizeof b, "%ld s", s);
  return b;
}

struct Tally {
  int files = 0, clean = 0, damaged = 0, unreadable = 0, earlier = 0;
  std::map<std::string, std::pair<int, int>> formats;  // files, damaged
  std::map<std::string, int> layouts;

  void add(const Outcome& o) {
    ++files;
    if (!o.readable) {
      ++unreadable;
      return;
    }
    (o.damaged ? damaged : clean)++;
    auto& f = formats[o.format];
    ++f.first;
    f.second += o.damaged;
    ++layouts[o.standard.empty() ? "no standard layout" : o.standard];
  }
};

std::string summaryText(const Tally& t, int otherFiles, Printable printable) {
  std::string o = "summary: " + std::to_string(t.files) + (t.files == 1 ? " file: " : " files: ") +
                  std::to_string(t.clean) + " clean, " + std::to_string(t.damaged) +
                  " damaged, " + std::to_string(t.unreadable) + " unreadable\n";
  if (!t.formats.empty()) {
    o += "  by format:";
    bool first = true;
    for (const auto& [name, n] : t.formats) {
      o += (first ? " " : ", ") + printable(name) + " " + std::to_string(n.first);
      if (n.second) o += " (" + std::to_string(n.second) + " damaged)";
      first = false;
    }
    o += "\n  by layout:";
    first = true;
    for (const auto& [name, n] : t.layouts) {
      o += (first ? " " : ", ") + printable(name) + " " + std::to_string(n);
      first = false;
    }
    o += "\n";
  }
  if (t.earlier)
    o += "  " + std::to_string(t.earlier) + " of them from the earlier output, not scanned again\n";
  if (otherFiles)
    o += "  " + std::to_string(otherFiles) +
         (otherFiles == 1 ? " other file" : " other files") +
         " in the folders not scanned (not named as an image)\n";
  return o;
}

// The processors this process may run on (a CPU set given it by taskset
// or a container counts, not the machine's whole).
unsigned processorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return unsigned(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

int usageError(const std::string& message, Printable printable) {
  std::cerr << "quorvik-image: " << printable(message) << "\n" << kCollectionScanHelp;
  return kUsage;
}

}  // namespace

bool isCollectionScan(const std::vector<std::string>& args) {
  int positional = 0;
  std::string only;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == kEndOfOptions) {
      for (size_t j = i + 1; j < args.size(); ++j, ++positional) only = args[j];
      break;
    }
    if (a == "--jsonl" || a == "-j" || a == "--jobs" || a == "--resume" || a == "--shard" ||
        a.starts_with("--jobs=") || a.starts_with("--resume=") || a.starts_with("--shard=") ||
        (a.size() > 2 && a.starts_with("-j") && a[2] >= '0' && a[2] <= '9'))
      return true;
    if (takesValue(a)) {
      ++i;
      continue;
    }
    if (a.empty() || a[0] != '-') {
      ++positional;
      only = a;
    }
  }
  if (positional > 1) return true;
  // One folder: a KryoFlux set is one image, any other folder a collection.
  struct stat st {};
  return positional == 1 && ::stat(only.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         !KryoFluxImage::isSetPath(only);
}

int scanCollection(const std::vector<std::string>& args, Printable printable,
                   ScanObjectJson objectJson) {
  Options opt;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == kEndOfOptions) {
      opt.inputs.insert(opt.inputs.end(), args.begin() + long(i) + 1, args.end());
      break;
    }
    std::string a = args[i];
    std::string value;
    bool hasValue = false;
    if (const size_t eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      hasValue = true;
    } else if (a.size() > 2 && a.starts_with("-j") && a[1] != '-') {
      value = a.substr(2);
      a = "-j";
      hasValue = true;
    }
    if (a == "--help" || a == "-h") return std::cout << kCollectionScanHelp, kOk;
    if (takesValue(a) && !hasValue) {
      if (i + 1 >= args.size()) return usageError(a + " needs a value", printable);
      value = args[++i];
    }
    if (a == "--jsonl") {
      opt.jsonl = true;
    } else if (a == "-v" || a == "--verbose") {
      opt.verbose = true;
    } else if (a == "--json") {
      return usageError("--json prints the report of one FILE; for several, --jsonl", printable);
    } else if (a == "--track") {
      return usageError("--track takes one FILE", printable);
    } else if (a == "-j" || a == "--jobs") {
      const auto n = strictNumber(value, 1, 1024);
      if (!n) return usageError(a + " takes a number of jobs from 1 to 1024, not " + value, printable);
      opt.jobs = *n;
    } else if (a == "--resume") {
      if (value.empty()) return usageError("--resume needs a FILE", printable);
      opt.resume = value;
    } else if (a == "--shard") {
      const size_t slash = value.find('/');
      const auto n = slash == std::string::npos
                         ? std::nullopt
                         : strictNumber(std::string_view(value).substr(slash + 1), 1, 1u << 20);
      const auto k =
          n ? strictNumber(std::string_view(value).substr(0, slash), 1, *n) : std::nullopt;
      if (!k) return usageError("--shard takes K/N with K from 1 to N, as 2/8, not " + value, printable);
      opt.shard = *k;
      opt.shards = *n;
    } else if (looksLikeOption(a)) {
      return usageError("unknown option " + a, printable);
    } else {
      opt.inputs.push_back(args[i]);
    }
  }
  if (opt.inputs.empty()) return usageError("scan needs a FILE or FOLDER", printable);

  std::optional<Earlier> earlier;
  if (!opt.resume.empty()) {
    std::string why;
    earlier = readEarlier(opt.resume, why);
    if (!earlier) {
      std::cerr << "quorvik-image: " << printable(opt.resume) << ": cannot read: "
                << printable(why) << "\n";
      return kFailed;
    }
  }

  Walker walk;
  for (const std::string& in : opt.inputs) walk.argument(in);

  // This machine's share, then what the earlier output already holds.
  Tally tally;
  std::vector<Input> todo;
  std::set<std::string> counted;
  for (size_t i = 0; i < walk.inputs.size(); ++i) {
    if (i % opt.shards != opt.shard - 1) continue;
    Input& in = walk.inputs[i];
    if (earlier) {
      const std::string key = keyOf(in);
      if (auto it = earlier->byKey.find(key); it != earlier->byKey.end()) {
        if (counted.insert(key).second) {
          tally.add(it->second);
          ++tally.earlier;
        }
        continue;
      }
    }
    todo.push_back(std::move(in));
  }

  // Output appended to the earlier file itself: a line cut off when that
  // run was stopped goes, so that the file stays one object a line.
  struct stat outSt {}, resumeSt {};
  if (earlier && earlier->wholeLines < earlier->size && ::fstat(1, &outSt) == 0 &&
      S_ISREG(outSt.st_mode) && ::stat(opt.resume.c_str(), &resumeSt) == 0 &&
      outSt.st_dev == resumeSt.st_dev && outSt.st_ino == resumeSt.st_ino)
    if (::ftruncate(1, off_t(earlier->wholeLines)) != 0) {
      std::cerr << "quorvik-image: " << printable(opt.resume)
                << ": cannot remove its cut-off last line: " << std::strerror(errno) << "\n";
      return kFailed;
    }

  std::cout.flush();
  const unsigned jobs = std::max(
      1u, std::min<unsigned>(opt.jobs ? opt.jobs : processorCount(),
                             unsigned(std::max<size_t>(1, todo.size()))));
  // Reports go out in the order of the inputs; a worker runs at most this
  // far ahead of the one written last, which bounds the reports held. The
  // window is wide: a flux capture takes a hundred times a sector image,
  // and while one is scanned the others go on with the inputs behind it.
  // Reports held past kHeldBytes (a JSON line of a 1.44M diskette is a
  // megabyte) let only the input the writing waits for start.
  // Inputs start in their order while more are to come, and once the last
  // input is in the window the largest left goes first, so that no long
  // one is begun at the end while the other processors have nothing to do.
  const size_t window = size_t(jobs) * 32 + 16;
  constexpr size_t kHeldBytes = size_t(256) << 20;
  std::vector<Result> results(todo.size());
  std::mutex m;
  std::condition_variable ready, room;
  size_t written = 0;
  size_t held = 0;      // bytes of the reports done and not yet written
  size_t admitted = 0;  // inputs [0, admitted) have entered the window
  std::set<size_t> byOrder;
  std::set<std::pair<uint64_t, size_t>, std::greater<>> bySize;  // (size, ~index)
  auto admit = [&] {  // with m held
    for (; admitted < todo.size() && admitted < written + window; ++admitted) {
      byOrder.insert(admitted);
      bySize.insert({todo[admitted].size, ~admitted});
    }
  };
  admit();
  auto work = [&] {
    // One image per processor already: a format's own track threads would
    // ask for every processor once more for each image.
    const OneThreadPerImage oneThread;
    for (;;) {
      size_t i;
      {
        std::unique_lock lock(m);
        room.wait(lock, [&] {
          if (byOrder.empty()) return admitted == todo.size();
          return held < kHeldBytes || *byOrder.begin() == written;
        });
        if (byOrder.empty()) return;
        i = held >= kHeldBytes || admitted < todo.size() ? *byOrder.begin()
                                                          : ~bySize.begin()->second;
        byOrder.erase(i);
        bySize.erase({todo[i].size, ~i});
      }
      Result r = scanOne(todo[i], opt, printable, objectJson);
      {
        std::lock_guard lock(m);
        held += r.out.size() + r.err.size();
        results[i] = std::move(r);
        results[i].done = true;
      }
      ready.notify_one();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned k = 0; k < jobs; ++k) pool.emplace_back(work);

  const bool progress = ::isatty(2);
  bool progressShown = false;
  const auto start = std::chrono::steady_clock::now();
  auto lastDrawn = start;
  auto clearProgress = [&] {
    if (progressShown) writeAll(2, "\r\x1b[K");
    progressShown = false;
  };
  auto drawProgress = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (!progress || now - lastDrawn < std::chrono::milliseconds(200)) return;
    lastDrawn = now;
    const double secs = std::chrono::duration<double>(now - start).count();
    const double rate = secs > 0 ? double(written) / secs : 0;
    char b[160];
    std::snprintf(b, sizeof b, "\r\x1b[K%zu/%zu files, %.0f a second", written, todo.size(), rate);
    std::string line = b;
    if (rate > 0) line += ", " + duration(double(todo.size() - written) / rate) + " left";
    writeAll(2, line);
    progressShown = true;
  };
  while (written < todo.size()) {
    std::vector<Result> batch;
    {
      std::unique_lock lock(m);
      ready.wait_for(lock, std::chrono::milliseconds(200), [&] { return results[written].done; });
      while (written + batch.size() < todo.size() && results[written + batch.size()].done)
        batch.push_back(std::move(results[written + batch.size()]));
      // The slots written are emptied: a large collection keeps no reports.
      for (size_t k = 0; k < batch.size(); ++k) results[written + k] = Result{};
    }
    if (!batch.empty()) {
      clearProgress();
      for (const Result& r : batch) {
        if (!r.err.empty()) writeAll(2, r.err);
        writeAll(1, r.out);
        tally.add(r.outcome);
      }
      {
        std::lock_guard lock(m);
        written += batch.size();
        for (const Result& r : batch) held -= r.out.size() + r.err.size();
        admit();
      }
      room.notify_all();
    }
    drawProgress();
  }
  for (std::thread& t : pool) t.join();
  clearProgress();

  const std::string summary = summaryText(tally, walk.otherFiles, printable);
  if (!opt.jsonl)
    writeAll(1, summary);
  else if (progress)
    writeAll(2, summary);
  if (tally.unreadable) return kFailed;
  return tally.damaged ? kDamaged : kOk;
}

}  // namespace quorvik::tools
