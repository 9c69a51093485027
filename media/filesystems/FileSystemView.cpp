/*
 * Gathers a file system's logical sectors from a diskette into one buffer, then answers from it
 * who owns a sector, which entry a path names and what bytes a file holds. The FAT and CP/M
 * readers are called from here and hand back a FileSystemView, whose lookups no longer touch the
 * diskette. Logical sector numbers tie it together: they index the sector image, the owner table
 * and each entry's sector list. The last functions choose a reader for a scanned diskette by trial
 * and name the owner of damaged sectors in a scan report.
 */
#include "media/filesystems/FileSystemView.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "media/filesystems/FileSystemParts.h"
#include "media/TrackScan.h"

namespace quorvik::media {

std::string sectorName(const SectorPlace& p) {
  return "cylinder " + std::to_string(p.c) + " head " + std::to_string(p.h) + " sector " +
         std::to_string(p.r);
}

SectorImage::SectorImage(const Diskette& d, std::vector<SectorPlace> places)
    : places_(std::move(places)) {
  // Every sector starts as Missing with zero bytes, so the early exits below need no clean-up: a
  // track that is absent or unformatted, or an ID that is not found, simply leaves it so.
  state_.assign(places_.size(), SectorRead::Missing);
  offset_.resize(places_.size() + 1);
  // Running sums, because sectors may differ in size: sizes 512 and 1024 give offsets 0, 512 and
  // 1536, the last being the length of the whole buffer.
  for (size_t i = 0; i < places_.size(); ++i) offset_[i + 1] = offset_[i] + places_[i].size;
  data_.assign(size_t(offset_.back()), 0);
  // Each track scanned once, its sectors taken from the IDs found.
  std::map<std::pair<int, int>, std::vector<size_t>> byTrack;
  for (size_t i = 0; i < places_.size(); ++i) byTrack[{places_[i].c, places_[i].h}].push_back(i);
  for (const auto& [track, wanted] : byTrack) {
    const Track* t = d.find(track.first, track.second);
    if (!t || !t->formatted()) continue;
    const std::vector<IdField> ids = scanTrack(*t);
    for (size_t i : wanted) {
      const SectorPlace& p = places_[i];
      const IdField* best = nullptr;
      bool bestGood = false;
      for (const IdField& id : ids) {
        // The track was looked up by p.h, but the ID is compared with p.idHead, since the head
        // written in an ID may differ from the side it lies on. The cylinder is cut to a byte to
        // match the ID field.
        if (!id.crcOk || id.r != p.r || id.h != p.idHead || id.c != uint8_t(p.c) ||
            !id.data.found || id.length() != p.size)
          continue;
        const bool ok = !id.data.deleted && dataCrcOk(*t, id.data, p.size);
        // The first matching ID is kept as a fallback and replaced only by one that reads good, so
        // a bad copy still yields its bytes. Data under a deleted mark does not count as good even
        // if its CRC is right.
        if (!best || (ok && !bestGood)) best = &id, bestGood = ok;
        if (ok) break;
      }
      if (!best) continue;
      const std::vector<uint8_t> bytes = readTrackBytes(*t, best->data.dataPos, p.size);
      std::copy(bytes.begin(), bytes.end(), data_.begin() + long(offset_[i]));
      state_[i] = bestGood ? SectorRead::Good : SectorRead::Bad;
    }
  }
}

// The span points into this image's own buffer, so it must not outlive the image. An index out of
// range gives an empty span.
std::span<const uint8_t> SectorImage::bytes(uint32_t i) const {
  if (i >= count()) return {};
  return std::span<const uint8_t>(data_).subspan(size_t(offset_[i]), places_[i].size);
}

// h is the side of the track, not the head in the ID; if several places match, the lowest logical
// number wins.
std::optional<uint32_t> SectorImage::find(int c, int h, uint8_t r) const {
  for (uint32_t i = 0; i < count(); ++i)
    if (places_[i].c == c && places_[i].h == h && places_[i].r == r) return i;
  return std::nullopt;
}

std::string FileSystemView::ownerOf(uint32_t logical) const {
  if (logical >= owners.size()) return "outside the file system";
  const Owner& o = owners[logical];
  // A default Owner, with no entry and no structure name, is what reads as free.
  if (o.entry < 0) return o.structure.empty() ? "free" : o.structure;
  const FileEntry& e = entries[size_t(o.entry)];
  if (e.directory) return "directory " + e.path;
  const uint32_t size = sectors.place(logical).size;
  // A file's last sectors can lie wholly beyond its size, and have no byte range to show.
  if (o.position >= e.size) return e.path + " (past its end)";
  // The range is inclusive and stops at the file's end: position 4096 in a file of 4300 bytes with
  // 512-byte sectors gives 4096-4299.
  const uint64_t last = std::min<uint64_t>(o.position + size, e.size) - 1;
  return e.path + " bytes " + std::to_string(o.position) + "-" + std::to_string(last);
}

std::string FileSystemView::ownerOf(int c, int h, uint8_t r) const {
  const auto i = sectors.find(c, h, r);
  return i ? ownerOf(*i) : "outside the file system";
}

// Searches the entries' own sector lists rather than the owner table, which holds one owner per
// sector, so a sector claimed by several files yields them all.
std::vector<size_t> FileSystemView::entriesIn(uint32_t logical) const {
  std::vector<size_t> out;
  for (size_t k = 0; k < entries.size(); ++k)
    if (std::find(entries[k].sectors.begin(), entries[k].sectors.end(), logical) !=
        entries[k].sectors.end())
      out.push_back(k);
  return out;
}

namespace {
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters: toupper on a negative char is undefined, and UTF-8 names contain
           // bytes above 0x7F.
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= p.size()) {
    size_t slash = p.find_first_of("/\\", at);
    if (slash == std::string_view::npos) slash = p.size();
    // Empty pieces are dropped, so leading, doubled and trailing separators make no difference:
    // "/A//B/" gives A and B.
    if (slash > at) out.push_back(p.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}
}  // namespace

const FileEntry* FileSystemView::find(std::string_view path) const {
  // mtools' "::" before a path, unless an entry (a damaged one: no DOS
  // name holds a colon) is named so.
  if (path.rfind("::", 0) == 0) {
    if (const FileEntry* e = findExactly(path)) return e;
    path.remove_prefix(2);
  }
  return findExactly(path);
}

const FileEntry* FileSystemView::findExactly(std::string_view path) const {
  const std::vector<std::string_view> want = components(path);
  // The root has no entry of its own, so a path without components finds nothing.
  if (want.empty()) return nullptr;
  for (const FileEntry& e : entries) {
    const std::vector<std::string_view> full = components(e.path), brief = components(e.shortPath);
    if (full.size() != want.size() || brief.size() != want.size()) continue;
    bool ok = true;
    for (size_t i = 0; ok && i < want.size(); ++i) {
      // CP/M files of user 0 go with or without their "0:".
      std::string_view b = brief[i];
      // "NAME.EXT" thus matches "0:NAME.EXT", but a file under another user number still needs its
      // prefix.
      if (b.rfind("0:", 0) == 0 && want[i].find(':') == std::string_view::npos) b.remove_prefix(2);
      // Each component is tested by itself, so one path may mix long and short names.
      ok = sameName(full[i], want[i]) || sameName(b, want[i]);
    }
    if (ok) return &e;
  }
  return nullptr;
}

std::vector<uint8_t> FileSystemView::read(const FileEntry& e, std::vector<BadStretch>* bad) const {
  std::vector<uint8_t> out;
  // The size comes from the directory and may be absurd; capping it by what the image can hold
  // avoids a huge allocation.
  out.reserve(size_t(std::min<uint64_t>(e.size, uint64_t(sectors.count()) * sectorBytes)));
  for (uint32_t s : e.sectors) {
    if (out.size() >= e.size) break;
    const std::span<const uint8_t> b = sectors.bytes(s);
    // The last sector is cut at the file size: 700 bytes in 512-byte sectors take 512, then 188.
    // If the sectors run out first, the result is shorter than e.size.
    const size_t take = size_t(std::min<uint64_t>(b.size(), e.size - out.size()));
    // Must come before the insert, while out.size() is still the file offset at which this sector
    // starts.
    if (bad && !sectors.good(s))
      bad->push_back(
          {out.size(), uint32_t(take),
           sectorName(sectors.place(s)) +
               (sectors.state(s) == SectorRead::Missing ? " (not found)" : " (CRC error)")});
    out.insert(out.end(), b.begin(), b.begin() + long(take));
  }
  return out;
}

namespace fsparts {

std::string nameText(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    if (b == 0) break;
    if (b < 0x80) {
      out += char(b);
    } else {
      // Code points 0x80 to 0xFF take two bytes in UTF-8: 0xE9 becomes C3 A9.
      out += char(0xC0 | (b >> 6));
      out += char(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::string pathComponent(std::string name) {
  for (char& ch : name)
    if (ch == '/' || ch == '\\') ch = '_';
  return name.empty() ? "_" : name;
}

std::string utf16ToUtf8(const std::vector<uint16_t>& u) {
  std::string out;
  auto put = [&](uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i < u.size(); ++i) {
    const uint32_t w = u[i];
    if (w >= 0xD800 && w < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // low half is then skipped so that it is not taken for an unpaired one.
      put(0x10000 + ((w - 0xD800) << 10) + (u[i + 1] - 0xDC00));
      ++i;
    } else if (w >= 0xD800 && w < 0xE000) {
      put(0xFFFD);
    } else {
      put(w);
    }
  }
  return out;
}

}  // namespace fsparts

FileSystemView readFileSystem(const Diskette& d, const LayoutDefinition* layout) {
  if (layout && layout->fileSystem == FileSystemKind::Cpm) return fsparts::readCpm(d, *layout);
  return fsparts::readFat(d, layout);
}

}  // namespace quorvik::media

#include "media/scan/DisketteScan.h"
#include "media/layouts/LayoutMatch.h"

namespace quorvik::media {

FileSystemView findFileSystem(const Diskette& d, const LayoutMatch& match,
                              const LayoutDefinition* chosen) {
  // A chosen layout is final: if it fails, the error goes to the caller and nothing else is tried.
  if (chosen) return readFileSystem(d, chosen);
  // A boot sector DOS would take first; then a CP/M directory in a layout
  // the diskette is in; then, for a standard size whose boot sector does
  // not read, the layout DOS gives it.
  std::string why;
  try {
    return fsparts::readFat(d, nullptr);
  } catch (const FileSystemError& e) {
    // Kept for the final throw, so that the caller learns why the boot sector was refused rather
    // than why a later guess failed.
    why = e.what();
  }
  for (const LayoutDefinition* l : match.exact)
    if (l->fileSystem == FileSystemKind::Cpm) {
      try {
        // Strict, because the layout is only inferred from the track format, which a diskette
        // without CP/M may share.
        return fsparts::readCpm(d, *l, true);
      } catch (const FileSystemError&) {
      }
    }
  // A second pass, so that all matching CP/M layouts are tried before any FAT layout, whatever
  // their order in match.exact.
  for (const LayoutDefinition* l : match.exact)
    if (l->fileSystem == FileSystemKind::Fat) {
      try {
        return fsparts::readFat(d, l);
      } catch (const FileSystemError&) {
      }
    }
  throw FileSystemError(why);
}

std::vector<DamagedSectorOwner> ownersOfDamage(const DisketteReport& report,
                                               const FileSystemView& fs) {
  std::vector<DamagedSectorOwner> out;
  for (const TrackReport& t : report.tracks)
    for (const SectorReport& s : t.sectors) {
      const bool damaged = s.state == SectorState::IdCrcError || s.state == SectorState::NoData ||
                           s.state == SectorState::Weak || s.state == SectorState::DataCrcError;
      if (!damaged) continue;
      // The owner is looked up by track and sector number, so a damaged sector the file system
      // does not use is still listed, as outside it.
      out.push_back(
          {t.cylinder, t.head, s.r, sectorStateName(s.state), fs.ownerOf(t.cylinder, t.head, s.r)});
    }
  return out;
}

}  // namespace quorvik::media
