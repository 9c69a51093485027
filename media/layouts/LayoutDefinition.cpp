/*
 * Turns definition text into layouts, and layouts into tracks and back. The Parser goes line by
 * line through three modes, outer, disk and track; the end of a track block resolves its gaps,
 * rate and length, and the end of a disk copies the slot table into the LayoutDefinition. The
 * building and reading methods use those resolved values without checking them again.
 * buildDiskette and sectorsOf must keep the same image order: cylinder, then head, then logical
 * sector, whatever the interleave.
 */
#include "media/layouts/LayoutDefinition.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <map>

#include "chips/Fdc765.h"
#include "media/ImageFormat.h"
#include "media/TrackScan.h"

namespace quorvik::media {

using fdc765::kIndexMark;
using fdc765::kIdMark;
using fdc765::kDataMark;

// A line of 0 or less means the fault concerns the file as a whole, and the text then names no
// line. The base class is initialised first, so `file` is still intact there before it is moved
// into file_.
LayoutError::LayoutError(std::string file, int line, const std::string& message)
    : std::runtime_error(line > 0 ? file + ", line " + std::to_string(line) + ": " + message
                                  : file + ": " + message),
      file_(std::move(file)),
      line_(line),
      message_(message) {}

// The last code of a short list applies to the remaining sectors: with codes 3 and 2, sector 0
// gets 3 and sectors 1 onwards get 2. An empty list gives 2, which is 512 bytes.
uint8_t TrackLayout::sizeCode(int logical) const {
  if (sizeCodes.empty()) return 2;
  return sizeCodes[std::min<size_t>(size_t(std::max(logical, 0)), sizeCodes.size() - 1)];
}

// Counts bytes in the image, not on the track: with img_bps set, each sector takes that many
// whatever its size on the diskette.
uint64_t TrackLayout::imageBytes() const {
  uint64_t n = 0;
  for (int i = 0; i < sectors; ++i) n += imageSectorBytes ? *imageSectorBytes : sectorBytes(i);
  return n;
}

std::vector<int> TrackLayout::slotOrder(int c, int h) const {
  // Each logical sector goes `interleave` slots on from the one before,
  // to the next free slot when that one is taken; the first lies
  // cskew slots on per cylinder and hskew per head.
  std::vector<int> map(size_t(sectors), -1);
  // Returns before the modulo below, which would divide by zero.
  if (sectors == 0) return map;
  // map goes from physical slot to logical sector. Eight sectors at interleave 2 take slots 0, 2,
  // 4 and 6, then wrap to slot 0, find it taken and go on from slot 1, giving the order 0 4 1 5 2
  // 6 3 7. With 9 sectors and a cskew of 3, cylinder 2 starts at slot 6.
  int pos = int((int64_t(c) * cskew + int64_t(h) * hskew) % sectors);
  for (int i = 0; i < sectors; ++i) {
    while (map[size_t(pos)] != -1) pos = (pos + 1) % sectors;
    map[size_t(pos)] = i;
    pos = (pos + interleave) % sectors;
  }
  return map;
}

// Null means either outside the geometry or unformatted; callers treat both alike. trackKind has
// one entry per track, in cylinder-then-head order, and a negative entry marks an unformatted
// track.
const TrackLayout* LayoutDefinition::track(int c, int h) const {
  if (c < 0 || h < 0 || c >= cylinders || h >= heads) return nullptr;
  const int k = trackKind[size_t(c) * size_t(heads) + size_t(h)];
  return k < 0 ? nullptr : &kinds[size_t(k)];
}

std::vector<SectorId> LayoutDefinition::ids(int c, int h) const {
  std::vector<SectorId> out;
  const TrackLayout* t = track(c, h);
  if (!t) return out;
  // IDs come out in physical order, but number and size follow the logical sector, so interleave
  // moves a sector without renumbering it.
  for (int logical : t->slotOrder(c, h))
    out.push_back({uint8_t(c), t->headByte ? *t->headByte : uint8_t(h),
                   uint8_t(t->firstId + logical), t->sizeCode(logical)});
  return out;
}

uint64_t LayoutDefinition::trackImageOffset(int c, int h) const {
  uint64_t at = 0;
  for (int cc = 0; cc < cylinders; ++cc)
    for (int hh = 0; hh < heads; ++hh) {
      // A track outside the geometry is never met, so the sum then covers the whole diskette.
      // imageBytes relies on this by asking for the cylinder after the last. Unformatted tracks
      // take no room in the image.
      if (cc == c && hh == h) return at;
      if (const TrackLayout* t = track(cc, hh)) at += t->imageBytes();
    }
  return at;
}

uint64_t LayoutDefinition::imageBytes() const { return trackImageOffset(cylinders, 0); }

uint32_t LayoutDefinition::formattedTracks() const {
  return uint32_t(std::count_if(trackKind.begin(), trackKind.end(), [](int k) { return k >= 0; }));
}

// Gives for example "80 x 2, 18 x 512 MFM 500 kbit/s 300 RPM". Each track kind appears once, in
// the order the tracks first use it, and ".." after the size says that the last sector differs in
// size from the first.
std::string LayoutDefinition::summary() const {
  std::string s = std::to_string(cylinders) + " x " + std::to_string(heads);
  std::vector<int> seen;
  for (int k : trackKind) {
    if (k < 0 || std::find(seen.begin(), seen.end(), k) != seen.end()) continue;
    seen.push_back(k);
    const TrackLayout& t = kinds[size_t(k)];
    s += seen.size() == 1 ? ", " : " + ";
    s += std::to_string(t.sectors) + " x " + std::to_string(t.sectorBytes(0));
    if (t.sectors > 1 && t.sectorBytes(t.sectors - 1) != t.sectorBytes(0)) s += "..";
    s += t.modulation == Modulation::MFM ? " MFM " : " FM ";
    // rateKbps holds twice the data rate for FM, as finishTrack stores it, so it is halved for
    // display.
    const unsigned data = t.modulation == Modulation::FM ? t.rateKbps / 2u : t.rateKbps;
    s += std::to_string(data) + " kbit/s " + std::to_string(t.rpm) + " RPM";
  }
  if (seen.empty()) s += ", unformatted";
  return s;
}

// Lays the track down in physical order while taking each sector's bytes from its logical place in
// `data`. Data may be short or empty: what is lacking is written as the filler byte, so an empty
// span gives a freshly formatted track.
Track LayoutDefinition::buildTrack(int c, int h, std::span<const uint8_t> data) const {
  const TrackLayout* t = track(c, h);
  if (!t) return Track::unformatted(500, Modulation::MFM, 300);
  Track track = Track::unformatted(t->rateKbps, t->modulation, t->rpm);
  const LayoutGaps g = layoutGaps(t->modulation);
  // Written over t->length, not the nominal length, because finishTrack lets a track run slightly
  // long.
  TrackWriter w(track, 0, t->length);
  w.put(t->gapByte, 0, t->gap4a);
  if (t->indexMark) {
    w.putMark(kIndexMark, g.sync);
    w.put(t->gapByte, 0, t->gap1);
  }
  // Where each logical sector's data starts in `data`.
  std::vector<uint64_t> start(size_t(t->sectors) + 1, 0);
  // With img_bps = 512 and 256-byte sectors the starts are 0, 512 and 1024: the second half of
  // each image slot is passed over and never reaches the track.
  for (int i = 0; i < t->sectors; ++i)
    start[size_t(i) + 1] =
        start[size_t(i)] + (t->imageSectorBytes ? *t->imageSectorBytes : t->sectorBytes(i));
  const std::vector<SectorId> idList = ids(c, h);
  const std::vector<int> slots = t->slotOrder(c, h);
  // idList and slots come from the same slotOrder, so index s means the same physical sector in
  // both.
  for (size_t s = 0; s < idList.size() && !w.cut(); ++s) {
    const SectorId& id = idList[s];
    w.putMark(kIdMark, g.sync);
    const uint8_t chrn[] = {id.c, id.h, id.r, id.n};
    w.put(chrn);
    w.putCrc();
    w.put(t->gapByte, 0, t->gap2);
    w.putMark(kDataMark, g.sync);
    const int logical = slots[s];
    const uint32_t size = t->sectorBytes(logical);
    std::span<const uint8_t> part;
    const uint64_t from = start[size_t(logical)];
    // Tested before subtracting, since data.size() - from would wrap for a sector that lies wholly
    // past the end.
    if (from < data.size())
      part = data.subspan(size_t(from), size_t(std::min<uint64_t>(size, data.size() - from)));
    w.put(part);
    w.put(filler, 0, size - part.size());
    w.putCrc();
    w.put(t->gapByte, 0, t->gap3);
  }
  // Gap 3 also follows the last sector; what is left up to the index is filled with the same gap
  // byte. The test keeps the subtraction from wrapping.
  if (w.pos() < t->length) w.put(t->gapByte, 0, t->length - w.pos());
  return track;
}

// A short image is accepted: tracks past its end get an empty span and so hold filler alone.
Diskette LayoutDefinition::buildDiskette(std::span<const uint8_t> image) const {
  Diskette d(cylinders, heads);
  uint64_t at = 0;
  for (int c = 0; c < cylinders; ++c)
    for (int h = 0; h < heads; ++h) {
      const TrackLayout* t = track(c, h);
      if (!t) {
        // Unformatted, at the density of the first track that is formatted.
        const TrackLayout& any = kinds.empty() ? TrackLayout{} : kinds.front();
        d.at(c, h) = Track::unformatted(any.rateKbps ? any.rateKbps : 250, any.modulation, any.rpm);
        continue;
      }
      std::span<const uint8_t> part;
      if (at < image.size())
        part = image.subspan(size_t(at),
                             size_t(std::min<uint64_t>(t->imageBytes(), image.size() - at)));
      d.at(c, h) = buildTrack(c, h, part);
      // Moves on only for formatted tracks, in step with trackImageOffset.
      at += t->imageBytes();
    }
  return d;
}

// The reverse of buildDiskette: collects sectors in logical order, or returns nothing with the
// reason in `why`. It succeeds only if every sector of the layout is present with a good CRC, so
// the result is a complete image.
std::optional<std::vector<uint8_t>> LayoutDefinition::sectorsOf(const Diskette& d,
                                                                std::string* why) const {
  auto fail = [&](const std::string& s) -> std::optional<std::vector<uint8_t>> {
    if (why) *why = s;
    return std::nullopt;
  };
  std::vector<uint8_t> out;
  out.reserve(size_t(imageBytes()));
  // Covers the larger of both geometries, so extra tracks are noticed: under an 80-cylinder
  // layout, a diskette with sectors on cylinder 81 is refused, not cut short.
  for (int c = 0; c < std::max(cylinders, d.cylinders()); ++c)
    for (int h = 0; h < std::max(heads, d.heads()); ++h) {
      const Track* track = d.find(c, h);
      const TrackLayout* t = this->track(c, h);
      if (!t) {
        // A formatted track on which no ID is found carries nothing the image would lose, so it
        // passes.
        if (track && track->formatted() && !scanTrack(*track).empty())
          return fail(trackName(c, h) + ": formatted, where a " + name + " diskette has no track");
        continue;
      }
      if (!track || !track->formatted()) return fail(trackName(c, h) + ": unformatted");
      const std::vector<IdField> found = scanTrack(*track);
      const uint8_t headByte = t->headByte ? *t->headByte : uint8_t(h);
      for (int i = 0; i < t->sectors; ++i) {
        const uint8_t r = uint8_t(t->firstId + i);
        const uint32_t size = t->sectorBytes(i);
        // The same ID may occur more than once on a track. The first copy with a good data CRC
        // wins; otherwise the last match stays here, which lets the code below tell a bad sector
        // from a missing one.
        const IdField* hit = nullptr;
        for (const IdField& id : found)
          if (id.crcOk && id.c == c && id.h == headByte && id.r == r && id.length() == size &&
              id.data.found) {
            hit = &id;
            if (dataCrcOk(*track, id.data, size)) break;
          }
        const std::string sector = trackName(c, h) + ": sector " + std::to_string(r) + " ";
        if (!hit) return fail(sector + "of " + std::to_string(size) + " bytes is not there");
        if (!dataCrcOk(*track, hit->data, size)) return fail(sector + "has a data CRC error");
        const std::vector<uint8_t> bytes = readTrackBytes(*track, hit->data.dataPos, size);
        out.insert(out.end(), bytes.begin(), bytes.end());
        // Zeros bring the sector up to its slot in the image, keeping the next one at the offset
        // buildTrack expects.
        if (t->imageSectorBytes && *t->imageSectorBytes > size)
          out.insert(out.end(), *t->imageSectorBytes - size, 0);
      }
    }
  return out;
}

// ---- the definition file ----

namespace {

// Names and keys of a definition file are ASCII: lower case whatever the
// locale.
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& ch : o)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return o;
}

// White space of a definition file: the ASCII blanks, whatever the locale.
bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && blank(s[a])) ++a;
  while (b > a && blank(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

// Whether the line's first word is `w` (the line trimmed already).
bool firstWordIs(std::string_view l, std::string_view w) {
  // The character after the word must be blank or absent, so "tracksize" is not taken for
  // "tracks".
  return l.starts_with(w) && (l.size() == w.size() || blank(l[w.size()]));
}

// A whole number, decimal or 0x hex, every character used, within [lo, hi].
std::optional<long> number(std::string_view v, long lo, long hi) {
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    // std::from_chars does not accept a 0x prefix, so it is removed here. A bare "0x" is too short
    // for this branch and fails as a decimal.
    base = 16;
    v.remove_prefix(2);
  }
  long n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, base);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < lo || n > hi)
    return std::nullopt;
  return n;
}

// The gaps of the IBM formats when a definition leaves them out; gap 3 by
// sector size, as much of it as fits.
struct DefaultGaps {
  // `sync` and `markBytes` are counted for each address mark when the track's length is worked
  // out.
  uint32_t gap1, gap2, gap4a, sync, markBytes;
  // Indexed by sector size code, 0 for 128 bytes.
  uint32_t gap3[8];
};
constexpr uint32_t kMaxTrackBytes = 100000;
constexpr DefaultGaps kMfmGaps{50, 22, 80, 12, 4, {32, 54, 84, 116, 255, 255, 255, 255}};
constexpr DefaultGaps kFmGaps{26, 11, 40, 6, 1, {27, 42, 58, 138, 255, 255, 255, 255}};

// A track block while it is being read. The optionals keep "not given" apart from a given 0, so
// finishTrack knows which defaults to apply, and it can do so only once the whole block has been
// seen.
struct PendingTrack {
  TrackLayout t;
  bool supported = true;
  std::string kind;
  std::optional<long> gap1, gap2, gap3, gap4a, gapByte, rate;
  std::vector<std::pair<int, int>> cover;  // (cylinder, head)
};

// Reads one file and is then spent: run moves its results out. Each import gets a Parser of its
// own, one level deeper, that shares only the reader.
class Parser {
 public:
  Parser(const std::string& file, LayoutFileReader reader, int depth)
      : file_(file), reader_(reader), depth_(depth) {}

  std::vector<LayoutDefinition> run(std::string_view text, const std::string& prefix) {
    prefix_ = prefix;
    int lineNo = 0;
    size_t at = 0;
    while (at <= text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string_view::npos) nl = text.size();
      std::string_view raw = text.substr(at, nl - at);
      at = nl + 1;
      ++lineNo;
      line_ = lineNo;
      // A comment starts at the first # wherever it stands, inside quotes too, so an imported
      // file's name cannot contain one.
      const size_t hash = raw.find('#');
      const std::string l = trim(hash == std::string_view::npos ? raw : raw.substr(0, hash));
      if (!l.empty()) take(l);
      if (nl == text.size()) break;
    }
    // Here no later "disk" line follows to close the open definition, so the whole file is refused
    // and not just that definition.
    if (mode_ != Mode::Outer) fail(start_, "the definition of " + disk_.name + " has no \"end\"");
    return std::move(out_);
  }

 private:
  enum class Mode { Outer, Disk, Track };

  [[noreturn]] void fail(int line, const std::string& message) const {
    throw LayoutError(file_, line, message);
  }
  [[noreturn]] void fail(const std::string& message) const { fail(line_, message); }

  // A quoted word keeps its quotes, which is how outer recognises a file name. An unclosed quote
  // gives no words at all, so callers must allow for an empty list.
  static std::vector<std::string> words(const std::string& l) {
    std::vector<std::string> w;
    size_t i = 0;
    while (i < l.size()) {
      while (i < l.size() && blank(l[i])) ++i;
      if (i >= l.size()) break;
      size_t j = i;
      if (l[i] == '"') {
        j = l.find('"', i + 1);
        if (j == std::string::npos) return {};
        ++j;
      } else {
        while (j < l.size() && !blank(l[j])) ++j;
      }
      w.push_back(l.substr(i, j - i));
      i = j;
    }
    return w;
  }

  // "key = value", with or without spaces around "=".
  std::pair<std::string, std::string> keyValue(const std::string& l) const {
    const size_t eq = l.find('=');
    if (eq == std::string::npos) fail("\"" + l + "\" is not KEY = VALUE");
    std::string k = trim(std::string_view(l).substr(0, eq));
    std::string v = trim(std::string_view(l).substr(eq + 1));
    if (k.empty() || v.empty() || k.find_first_of(" \t") != std::string::npos ||
        v.find_first_of(" \t") != std::string::npos)
      fail("\"" + l + "\" is not KEY = VALUE");
    return {lower(k), v};
  }

  // Every numeric setting passes through here, so the ranges given by the callers are what later
  // arithmetic depends on; rpm, for one, is never 0.
  long num(const std::string& key, const std::string& v, long lo, long hi) const {
    const auto n = number(v, lo, hi);
    if (!n)
      fail(key + " takes a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
           ", not \"" + v + "\"");
    return *n;
  }

  static bool validName(const std::string& n) {
    return !n.empty() && std::all_of(n.begin(), n.end(), [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-' ||
             ch == ',';
    });
  }

  void take(const std::string& l) {
    if (mode_ != Mode::Outer && firstWordIs(l, "disk")) {
      // A new definition where the last one has not ended: that one lacks
      // its "end" and is refused; this one starts afresh.
      const std::vector<std::string> w = words(l);
      // Other lines that begin with "disk" fall through and are handled as part of the open
      // definition.
      if (w.size() == 2) {
        if (disk_.refused.empty())
          disk_.refused =
              LayoutError(file_, start_, "the definition of " + disk_.name + " has no \"end\"")
                  .what();
        // Feeding a made-up "end" to skip at depth 0 files the unfinished definition and returns
        // to the outer mode, so the line goes on to open the new one.
        skipping_ = true;
        skipDepth_ = 0;
        skip("end");
      }
    }
    if (skipping_) return skip(l);
    if (mode_ == Mode::Outer) return outer(l);
    // A fault inside a definition refuses that definition alone, as the
    // peer's tools do (they read only the definition asked for): the others
    // of the file stay usable, and this one names its fault when asked for.
    try {
      if (mode_ == Mode::Disk)
        disk(l);
      else
        trackLine(l);
    } catch (const LayoutError& e) {
      // Only the first fault is kept; later ones may just follow from it.
      if (disk_.refused.empty()) disk_.refused = e.what();
      // Inside a track block, or on the line that opened one.
      const std::vector<std::string> w = words(l);
      // Depth 1 means that the next "end" closes the track block and not the disk. It is worked
      // out before mode_ is reset, and the "tracks" line needs its own test because disk changes
      // the mode only after the list has been accepted.
      skipDepth_ = mode_ == Mode::Track || (!w.empty() && w[0] == "tracks") ? 1 : 0;
      skipping_ = true;
      mode_ = Mode::Disk;
      // The "end" that failed has to be counted too. After a bad track block it brings the depth
      // from 1 to 0 and skipping goes on; after a bad disk it finishes the definition.
      if (l == "end") skip(l);  // the fault was at the end of a block
    }
  }

  // The rest of a refused definition, up to its "end".
  void skip(const std::string& l) {
    if (firstWordIs(l, "tracks")) {
      ++skipDepth_;
    } else if (l == "end") {
      if (skipDepth_ > 0) {
        --skipDepth_;
        return;
      }
      skipping_ = false;
      // A refused definition keeps its name, place and reason but no geometry, so it can be found
      // and explained but describes no tracks.
      disk_.cylinders = disk_.heads = 0;
      disk_.kinds.clear();
      disk_.trackKind.clear();
      out_.push_back(std::move(disk_));
      mode_ = Mode::Outer;
    }
  }

  void outer(const std::string& l) {
    const std::vector<std::string> w = words(l);
    if (w.size() == 2 && w[0] == "disk") {
      const std::string name = prefix_ + lower(w[1]);
      if (!validName(w[1])) fail("\"" + w[1] + "\" is no name for a definition");
      // Within one file, imports included, a repeated name is a fault; between separately added
      // files the catalogue lets the later one win.
      for (const auto& d : out_)
        if (d.name == name)
          fail(name + " is defined twice (first at line " + std::to_string(d.line) + ")");
      disk_ = LayoutDefinition{};
      disk_.name = name;
      disk_.file = file_;
      disk_.line = start_ = line_;
      cyls_.reset();
      heads_.reset();
      tracks_.clear();
      mode_ = Mode::Disk;
      return;
    }
    if (!w.empty() && w[0] == "import" && (w.size() == 2 || w.size() == 3) && w.back().size() > 2 &&
        w.back().front() == '"' && w.back().back() == '"') {
      const std::string sub = w.back().substr(1, w.back().size() - 2);
      // Prefixes add up through nested imports: "a." here and "b." in the imported file turn "disk
      // x" into a.b.x.
      const std::string prefix = prefix_ + (w.size() == 3 ? lower(w[1]) : "");
      if (!reader_) fail("cannot import \"" + sub + "\" here");
      // The depth limit is what ends an import cycle; visited files are not tracked.
      if (depth_ >= 8) fail("imports nest too deep (an import of itself?)");
      // Relative to the importing file's folder, not the working directory. An absolute name
      // replaces the folder altogether.
      const std::string path =
          (std::filesystem::path(file_).parent_path() / std::filesystem::path(sub)).string();
      const std::optional<std::string> text = reader_(path);
      if (!text) fail("cannot read the imported file \"" + sub + "\"");
      Parser p(path, reader_, depth_ + 1);
      for (LayoutDefinition& d : p.run(*text, prefix)) {
        for (const auto& e : out_)
          if (e.name == d.name) fail(d.name + " is defined twice (also in " + d.file + ")");
        out_.push_back(std::move(d));
      }
      return;
    }
    fail("expected \"disk NAME\" or \"import [PREFIX] \\\"FILE\\\"\", not \"" + l + "\"");
  }

  void disk(const std::string& l) {
    if (l == "end") return endDisk();
    if (firstWordIs(l, "tracks")) {
      const std::vector<std::string> w = words(l);
      if (w.size() != 3) fail("expected \"tracks LIST KIND\", as \"tracks * ibm.mfm\"");
      if (!cyls_ || !heads_) fail("cyls and heads come before the first \"tracks\"");
      // Cleared before trackList runs, because that adds the covered tracks to it.
      pending_ = PendingTrack{};
      pending_.t.line = line_;
      pending_.kind = lower(w[2]);
      if (pending_.kind == "ibm.mfm") {
        pending_.t.modulation = Modulation::MFM;
      } else if (pending_.kind == "ibm.fm") {
        pending_.t.modulation = Modulation::FM;
      } else {
        // No exception is thrown here, so the block is still read to its "end" and the rest of the
        // definition is still checked.
        pending_.supported = false;
        if (disk_.refused.empty())
          disk_.refused = file_ + ", line " + std::to_string(line_) + ": the track kind " + w[2] +
                          " is not one Quorvik lays down (only ibm.fm and ibm.mfm)";
      }
      // Once the table has been sized, cyls and heads are fixed: each index into it is cylinder x
      // heads + head, which a later change would upset.
      if (tracks_.empty()) tracks_.assign(size_t(*cyls_) * size_t(*heads_), Slot{});
      trackList(w[1]);
      mode_ = Mode::Track;
      return;
    }
    const auto [k, v] = keyValue(l);
    const std::string_view key = k;
    if (key == "cyls") {
      if (!tracks_.empty()) fail("cyls comes before the first \"tracks\"");
      cyls_ = int(num(k, v, 1, 255));
    } else if (key == "heads") {
      if (!tracks_.empty()) fail("heads comes before the first \"tracks\"");
      heads_ = int(num(k, v, 1, 2));
    } else if (key == "filesystem") {
      const std::string f = lower(v);
      if (f == "fat")
        disk_.fileSystem = FileSystemKind::Fat;
      else if (f == "cpm")
        disk_.fileSystem = FileSystemKind::Cpm;
      else if (f == "none")
        disk_.fileSystem = FileSystemKind::Unknown;
      else
        fail("filesystem is fat, cpm or none, not \"" + v + "\"");
    } else if (key == "cpm.block") {
      const long b = num(k, v, 1024, 16384);
      // A power of two has a single bit set: 1024 & 1023 is 0, while 1536 & 1535 leaves 1024.
      if (b & (b - 1)) fail("cpm.block is a power of two from 1024 to 16384, not " + v);
      disk_.cpm.blockBytes = uint32_t(b);
    } else if (key == "cpm.dirents") {
      disk_.cpm.dirEntries = uint32_t(num(k, v, 1, 8192));
    } else if (key == "cpm.reserved") {
      disk_.cpm.reservedTracks = uint32_t(num(k, v, 0, 510));
    } else if (key == "filler") {
      disk_.filler = uint8_t(num(k, v, 0, 255));
    } else {
      fail("unknown setting \"" + k + "\" of a disk (cyls, heads, tracks, filesystem, ...)");
    }
  }

  // Adds the tracks a list names to pending_.cover. "0-39.1" gives head 1 of cylinders 0 to 39,
  // and "5" gives cylinder 5 on all heads. An empty item, as after a trailing comma, is refused
  // because number rejects an empty string.
  void trackList(const std::string& list) {
    size_t at = 0;
    while (at <= list.size()) {
      size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      const std::string item = list.substr(at, comma - at);
      at = comma + 1;
      if (item == "*") {
        // A marker for "*", resolved in endTrack, since what it covers depends on which tracks
        // have been set by then.
        pending_.cover.push_back({-1, -1});
      } else {
        // CYL[-CYL][.HEAD]
        std::string cyl = item, head;
        if (const size_t dot = item.find('.'); dot != std::string::npos) {
          cyl = item.substr(0, dot);
          head = item.substr(dot + 1);
        }
        std::string from = cyl, to = cyl;
        if (const size_t dash = cyl.find('-'); dash != std::string::npos) {
          from = cyl.substr(0, dash);
          to = cyl.substr(dash + 1);
        }
        const auto a = number(from, 0, 254), b = number(to, 0, 254);
        // -1 stands for no head given, meaning all of them.
        const auto hd = head.empty() ? std::optional<long>(-1) : number(head, 0, 1);
        if (!a || !b || !hd || from.find("0x") == 0 || to.find("0x") == 0)
          fail("\"" + item + "\" is not a track range (CYLINDER[-CYLINDER][.HEAD])");
        if (*a > *b || *b >= *cyls_)
          fail("cylinders " + item + " are not within the " + std::to_string(*cyls_) +
               " cylinders");
        if (*hd >= *heads_)
          fail("head " + head + " is not one of the " + std::to_string(*heads_) + " heads");
        for (long c = *a; c <= *b; ++c)
          for (int h = 0; h < *heads_; ++h)
            if (*hd < 0 || *hd == h) pending_.cover.push_back({int(c), h});
      }
      if (comma == list.size()) break;
    }
  }

  void trackLine(const std::string& l) {
    if (l == "end") return endTrack();
    // The lines of such a block are not even checked for KEY = VALUE; only its "end" matters.
    if (!pending_.supported) return;  // keys of a kind we do not lay down
    const auto [k, v] = keyValue(l);
    const std::string_view key = k;
    TrackLayout& t = pending_.t;
    if (key == "secs") {
      t.sectors = int(num(k, v, 0, 256));
    } else if (key == "bps") {
      // A second bps line replaces the first. "1024*2,512" gives the codes 3, 3, 2, and sizeCode
      // then applies the final 2 to any further sectors.
      t.sizeCodes.clear();
      size_t at = 0;
      while (at <= v.size()) {
        size_t comma = v.find(',', at);
        if (comma == std::string::npos) comma = v.size();
        std::string item = v.substr(at, comma - at);
        at = comma + 1;
        long repeat = 1;
        if (const size_t star = item.find('*'); star != std::string::npos) {
          repeat = num(k, item.substr(star + 1), 1, 256);
          item = item.substr(0, star);
        }
        const long size = num(k, item, 128, 8192);
        // Finds the smallest n with 128 x 2^n not below the size. 1000 stops at 3, which is 1024,
        // and the mismatch refuses it.
        uint8_t n = 0;
        while ((128L << n) < size) ++n;
        if ((128L << n) != size) fail("bps takes 128, 256, 512 ... 8192, not " + item);
        // A track has at most 256 sectors, so further codes would go unused; stopping here keeps a
        // long list of repeats small.
        for (long i = 0; i < repeat && t.sizeCodes.size() <= 256; ++i) t.sizeCodes.push_back(n);
        if (comma == v.size()) break;
      }
    } else if (key == "interleave") {
      t.interleave = int(num(k, v, 1, 255));
    } else if (key == "id") {
      t.firstId = int(num(k, v, 0, 255));
    } else if (key == "cskew") {
      t.cskew = int(num(k, v, 0, 255));
    } else if (key == "hskew") {
      t.hskew = int(num(k, v, 0, 255));
    } else if (key == "h") {
      if (lower(v) != "auto")
        t.headByte = uint8_t(num(k, v, 0, 255));
      else
        t.headByte.reset();
    } else if (key == "gap1" || key == "gap2" || key == "gap3" || key == "gap4a" ||
               key == "gapbyte") {
      std::optional<long>& g = key == "gap1"    ? pending_.gap1
                               : key == "gap2"  ? pending_.gap2
                               : key == "gap3"  ? pending_.gap3
                               : key == "gap4a" ? pending_.gap4a
                                              : pending_.gapByte;
      // "auto" clears the value, so it also undoes a number given earlier in the block.
      g = lower(v) == "auto" ? std::nullopt : std::optional<long>(num(k, v, 0, 255));
    } else if (key == "iam") {
      const std::string b = lower(v);
      if (b != "yes" && b != "no") fail("iam is yes or no, not \"" + v + "\"");
      t.indexMark = b == "yes";
    } else if (key == "rate") {
      pending_.rate = num(k, v, 1, 2000);
    } else if (key == "rpm") {
      t.rpm = uint16_t(num(k, v, 1, 2000));
    } else if (key == "img_bps") {
      t.imageSectorBytes = uint32_t(num(k, v, 128, 8192));
    } else {
      fail("unknown setting \"" + k + "\" of an IBM track (secs, bps, gap3, rate, rpm, id, ...)");
    }
  }

  // Resolves the block and enters it in the slot table. finishTrack may throw, so it runs before
  // kinds or the table are touched.
  void endTrack() {
    PendingTrack& p = pending_;
    const int line = p.t.line;
    int kind = -1;
    if (p.supported) {
      finishTrack(p);
      disk_.kinds.push_back(p.t);
      kind = int(disk_.kinds.size()) - 1;
    }
    // Named tracks overwrite whatever was set, while "*" fills only slots still unset. "tracks 0
    // ibm.fm" and "tracks * ibm.mfm" therefore give an FM cylinder 0 in either order. A block of
    // an unsupported kind sets its slots with kind -1.
    for (auto [c, h] : p.cover) {
      if (c < 0) {
        for (size_t i = 0; i < tracks_.size(); ++i)
          if (!tracks_[i].set) tracks_[i] = {true, kind, line};
      } else {
        tracks_[size_t(c) * size_t(*heads_) + size_t(h)] = {true, kind, line};
      }
    }
    mode_ = Mode::Disk;
  }

  // Settles the values the block left open. The order matters: gap 1, 2 and 4a come first because
  // the choice of rate needs their sizes, the rate gives the nominal length, and gap 3 shares out
  // what is left of that. Faults name the line that opened the block.
  void finishTrack(PendingTrack& p) {
    TrackLayout& t = p.t;
    const int line = t.line;
    if (t.sectors > 0 && t.sizeCodes.empty()) fail(line, "the track has sectors but no bps");
    // Sector numbers are one byte in the ID field: 256 sectors fit only when id is 0.
    if (t.firstId + t.sectors - 1 > 255)
      fail(line, "sector numbers from " + std::to_string(t.firstId) + " for " +
                     std::to_string(t.sectors) + " sectors go past 255");
    if (!t.indexMark && p.gap1) fail(line, "gap1 is given but iam = no");
    if (t.imageSectorBytes && *t.imageSectorBytes < t.sectorBytes(0))
      fail(line, "img_bps is smaller than the sectors");
    const bool mfm = t.modulation == Modulation::MFM;
    const DefaultGaps& g = mfm ? kMfmGaps : kFmGaps;
    t.gapByte = uint8_t(p.gapByte ? *p.gapByte : (mfm ? 0x4E : 0xFF));
    t.gap1 = uint32_t(p.gap1 ? *p.gap1 : g.gap1);
    t.gap2 = uint32_t(p.gap2 ? *p.gap2 : g.gap2);
    t.gap4a = uint32_t(p.gap4a ? *p.gap4a : g.gap4a);
    // Bytes the fields take without gap 3.
    auto used = [&] {
      uint64_t n = t.gap4a + (t.indexMark ? g.sync + g.markBytes + t.gap1 : 0);
      // Per sector: sync and mark for both the ID and the data field, 4 ID bytes, 2 CRC bytes, gap
      // 2, the data and 2 more CRC bytes. In MFM with the default gap 2, a 512-byte sector takes
      // 32 + 4 + 2 + 22 + 512 + 2 = 574.
      for (int i = 0; i < t.sectors; ++i)
        n += 2 * (g.sync + g.markBytes) + 4 + 2 + t.gap2 + t.sectorBytes(i) + 2;
      return n;
    };
    // The data rate: the one given, else the lowest of the usual ones the
    // track fits at (a few percent over allowed).
    uint32_t dataRate = 0;
    if (p.rate) {
      dataRate = uint32_t(*p.rate);
    } else {
      static constexpr uint32_t kMfmRates[] = {250, 500, 1000}, kFmRates[] = {125, 250};
      // Nine such sectors with an index mark and default gaps take 146 + 9 x 574 = 5312 bytes,
      // which fits the 6250 of 250 kbit/s at 300 RPM. Eighteen take 10478 and move on to 500. If
      // none fits, the highest rate stays and the length check below decides.
      for (uint32_t r :
           mfm ? std::span<const uint32_t>(kMfmRates) : std::span<const uint32_t>(kFmRates)) {
        dataRate = r;
        const uint64_t room = uint64_t(r) * 1000 * 60 / t.rpm / 8;
        if (used() * 100 < room * 103) break;
      }
      // Extra-density MFM takes a longer gap 2 unless one is given.
      if (mfm && dataRate >= 1000 && !p.gap2) t.gap2 = 41;
    }
    // FM is stored at twice its data rate; summary halves it again.
    const uint32_t rate = mfm ? dataRate : dataRate * 2;
    // Only FM can get here, as the setting itself stops at 2000.
    if (rate > 2000) fail(line, "rate " + std::to_string(dataRate) + " is too high for FM");
    t.rateKbps = uint16_t(rate);
    const uint32_t nominal = Track::nominalLength(t.rateKbps, t.modulation, t.rpm);
    // Far beyond any diskette (2 Mbit/s at 150 RPM): a definition cannot make
    // a command take gigabytes.
    if (nominal > kMaxTrackBytes)
      fail(line, "rate " + std::to_string(dataRate) + " at " + std::to_string(t.rpm) +
                     " RPM gives " + std::to_string(nominal) +
                     " bytes a revolution, more than the " + std::to_string(kMaxTrackBytes) +
                     " a track holds");
    if (p.gap3) {
      t.gap3 = uint32_t(*p.gap3);
    } else if (t.sectors > 0) {
      // used() is evaluated afresh, so a gap 2 changed above is included. With 12500 bytes a
      // revolution, 18 sectors leave 2022, or 112 each, and the table's 84 applies; 21 sectors
      // leave 300, so gap 3 shrinks to 14.
      const uint64_t space = nominal > used() ? nominal - used() : 0;
      t.gap3 = uint32_t(
          std::min<uint64_t>(space / uint64_t(t.sectors), g.gap3[std::min<int>(t.sizeCode(0), 7)]));
    }
    const uint64_t total = used() + uint64_t(t.sectors) * t.gap3;
    // Up to 5 percent too long is accepted: 13125 bytes where a revolution holds 12500.
    if (total * 100 > uint64_t(nominal) * 105)
      fail(line, "the sectors take " + std::to_string(total) +
                     " bytes where one revolution holds " + std::to_string(nominal));
    // An overlong track keeps its full length, so buildTrack has room for every sector and its
    // gaps; a shorter one is filled up to the nominal length.
    t.length = uint32_t(std::max<uint64_t>(nominal, total));
  }

  void endDisk() {
    if (!cyls_ || !heads_) fail(start_, "the definition of " + disk_.name + " lacks cyls or heads");
    // A disk without any track block still gets a full table, all unset, so trackKind matches the
    // geometry that track() indexes.
    if (tracks_.empty()) tracks_.assign(size_t(*cyls_) * size_t(*heads_), Slot{});
    disk_.cylinders = *cyls_;
    disk_.heads = *heads_;
    disk_.trackKind.assign(tracks_.size(), -1);
    for (size_t i = 0; i < tracks_.size(); ++i)
      disk_.trackKind[i] = tracks_[i].set ? tracks_[i].kind : -1;
    // Refused, not thrown, so the definition stays listed with its reason. An earlier reason, such
    // as an unsupported track kind, is kept.
    if (disk_.kinds.empty() && disk_.refused.empty())
      disk_.refused = file_ + ", line " + std::to_string(start_) + ": " + disk_.name +
                      " has no formatted track";
    out_.push_back(std::move(disk_));
    mode_ = Mode::Outer;
  }

  // One track of the disk being read. A set slot with kind -1 belongs to a block that cannot be
  // laid down; `set` still keeps a later "*" from claiming it.
  struct Slot {
    bool set = false;
    int kind = -1;
    int line = 0;
  };

  std::string file_;
  LayoutFileReader reader_;
  int depth_;
  std::string prefix_;
  Mode mode_ = Mode::Outer;
  // While this is set, lines go to skip and mode_ stays at Disk, so a file that ends in the middle
  // still fails for its missing "end".
  bool skipping_ = false;
  // Track blocks still open inside the definition being skipped.
  int skipDepth_ = 0;
  // line_ is the line being read and start_ the "disk" line of the current definition, for faults
  // that concern it as a whole.
  int line_ = 0, start_ = 0;
  LayoutDefinition disk_;
  std::optional<int> cyls_, heads_;
  PendingTrack pending_;
  std::vector<Slot> tracks_;
  std::vector<LayoutDefinition> out_;
};

}  // namespace

std::vector<LayoutDefinition> parseLayoutDefinitions(std::string_view text, const std::string& file,
                                                     LayoutFileReader readFile) {
  // Depth 0 and an empty prefix mark the top-level file; `file` also gives the folder that
  // relative imports start from.
  Parser p(file, readFile, 0);
  return p.run(text, "");
}

}  // namespace quorvik::media
