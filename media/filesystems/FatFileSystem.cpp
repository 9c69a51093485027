// FAT12 and FAT16 as DOS lays them out on a diskette: the boot sector's
// parameter block gives the geometry (sectors numbered from 1 on each
// track, head by head, cylinder by cylinder), then the reserved sectors,
// the FATs, the root directory and the clusters.
#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include "media/filesystems/FileSystemParts.h"
#include "media/LittleEndian.h"
#include "media/TrackScan.h"

namespace quorvik::media::fsparts {

namespace {

// The boot sector's geometry. findBpb also fills this by position for a standard layout, so the
// order of the fields matters.
struct Bpb {
  uint32_t bytesPerSector = 512;
  uint32_t sectorsPerCluster = 1;
  uint32_t reserved = 1;
  uint32_t fats = 2;
  uint32_t rootEntries = 224;
  uint32_t totalSectors = 0;
  uint32_t fatSectors = 0;
  uint32_t sectorsPerTrack = 18;
  uint32_t heads = 2;
};

// v & (v - 1) clears the lowest set bit, which leaves nothing of a power of two: 512 & 511 is 0.
// Zero is ruled out separately.
bool powerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

// Why the bytes hold no parameter block DOS would take, or empty.
std::string bpbProblem(std::span<const uint8_t> b, Bpb& p) {
  // The last field read is the four bytes at offset 32, so 36 bytes are needed. `p` is filled
  // before it is checked and may hold refused values; findBpb then tries another sector, replaces
  // it with a standard one or throws.
  if (b.size() < 36) return "the boot sector is too short for a parameter block";
  p.bytesPerSector = le16(b, 11);
  p.sectorsPerCluster = b[13];
  p.reserved = le16(b, 14);
  p.fats = b[16];
  p.rootEntries = le16(b, 17);
  // The 16-bit count is 0 when the total is kept in the 32-bit field instead.
  p.totalSectors = le16(b, 19) ? le16(b, 19) : le32(b, 32);
  p.fatSectors = le16(b, 22);
  p.sectorsPerTrack = le16(b, 24);
  p.heads = le16(b, 26);
  // These limits also protect the arithmetic later on: sector size, cluster size, sectors per
  // track and heads all serve as divisors.
  if (!powerOfTwo(p.bytesPerSector) || p.bytesPerSector < 128 || p.bytesPerSector > 8192)
    return "bytes per sector " + std::to_string(p.bytesPerSector);
  if (!powerOfTwo(p.sectorsPerCluster) || p.sectorsPerCluster > 128)
    return "sectors per cluster " + std::to_string(p.sectorsPerCluster);
  if (p.reserved == 0) return "no reserved sector";
  if (p.fats == 0 || p.fats > 4) return std::to_string(p.fats) + " FATs";
  if (p.fatSectors == 0) return "FATs of 0 sectors";
  if (p.sectorsPerTrack == 0 || p.sectorsPerTrack > 255)
    return "sectors per track " + std::to_string(p.sectorsPerTrack);
  if (p.heads == 0 || p.heads > 2) return std::to_string(p.heads) + " heads";
  if (p.totalSectors == 0) return "a total of 0 sectors";
  return {};
}

// DOS's parameters for the standard sizes, for a diskette whose boot
// sector does not read: (media byte, sectors per cluster, root entries).
struct StandardBpb {
  const char* layout;
  uint32_t spc, root;
};
// Matched against the layout's name. The numbers are the same as those parametersFor in
// DosFileSystem.cpp formats with, so a change to one belongs in both.
constexpr StandardBpb kStandard[] = {
    {"ibm.160", 1, 64},   {"ibm.180", 1, 64},   {"ibm.320", 2, 112},  {"ibm.360", 2, 112},
    {"ibm.720", 2, 112},  {"ibm.1200", 1, 224}, {"ibm.1440", 1, 224}, {"ibm.1680", 4, 16},
    {"ibm.1720", 1, 224}, {"ibm.2880", 2, 240}};

// Unpacks what DosFileSystem.cpp packs: time 28079 gives 13:45:30. A date of 0 means none was
// recorded and gives an empty text. Other values are printed as they are, so a damaged entry can
// show month 0 or 15.
std::string dosDate(uint16_t date, uint16_t time) {
  if (date == 0) return {};
  char s[32];
  std::snprintf(s, sizeof s, "%04d-%02d-%02d %02d:%02d:%02d", 1980 + (date >> 9), (date >> 5) & 15,
                date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2);
  return s;
}

// Reads one diskette into a FileSystemView. The steps of run share the geometry, the FAT bytes and
// a table of which entry holds which cluster, each step building on what earlier ones left in the
// members.
class FatReader {
 public:
  FatReader(const Diskette& d, const LayoutDefinition* layout) : d_(d), layout_(layout) {}

  // The order is fixed: lay needs the parameter block, readFats needs the sector image and the
  // cluster count, the directory walk needs the FAT, and markFree needs the claims that walk made.
  // The result is moved out, so a reader serves for one run.
  FileSystemView run() {
    findBpb();
    lay();
    readFats();
    walkRoot();
    markFree();
    return std::move(v_);
  }

 private:
  // The boot sector: sector 1 of track 0.0, of whatever size its ID gives.
  void findBpb() {
    const Track* t = d_.find(0, 0);
    std::string why = "track 0.0 is unformatted";
    if (t && t->formatted()) {
      why = "no sector 1 on track 0.0";
      // More than one sector on the track may carry ID 1. Each is tried until one holds an
      // acceptable parameter block, and `why` keeps the reason the last one failed.
      for (const IdField& id : scanTrack(*t)) {
        if (!id.crcOk || id.r != 1 || id.c != 0 || !id.data.found) continue;
        const std::vector<uint8_t> b = readTrackBytes(*t, id.data.dataPos, id.length());
        if (!dataCrcOk(*t, id.data, id.length())) {
          why = "the boot sector (cylinder 0 head 0 sector 1) did not read good";
          continue;
        }
        const std::string p = bpbProblem(b, bpb_);
        if (p.empty()) {
          // A block that contradicts the size in the sector's own ID is not used, as all later
          // positions are computed from it.
          if (bpb_.bytesPerSector != id.length())
            why = "the boot sector gives sectors of " + std::to_string(bpb_.bytesPerSector) +
                  " bytes where they have " + std::to_string(id.length());
          else
            return;
        } else {
          why = "the boot sector holds no FAT parameter block (" + p + ")";
        }
      }
    }
    // Without a boot sector DOS would read, a standard size still tells the
    // layout DOS gives it.
    if (layout_)
      for (const StandardBpb& s : kStandard)
        if (layout_->name == s.layout) {
          const TrackLayout& tl = *layout_->track(0, 0);
          // The FAT size starts as 0 here and is found by the loop below. The sector count takes
          // every track to have as many sectors as track 0.0.
          bpb_ = Bpb{512,
                     s.spc,
                     1,
                     2,
                     s.root,
                     uint32_t(layout_->cylinders * layout_->heads * tl.sectors),
                     0,
                     uint32_t(tl.sectors),
                     uint32_t(layout_->heads)};
          // The smallest FAT that maps the clusters after it, as DOS sizes it.
          const uint32_t rootSectors = (s.root * 32 + 511) / 512;
          // The same search as in dosFileSystem. For 360K, one sector leaves 355 clusters needing
          // 536 bytes against 512, so the answer is 2.
          for (bpb_.fatSectors = 1;; ++bpb_.fatSectors) {
            const uint32_t clusters =
                (bpb_.totalSectors - 1 - 2 * bpb_.fatSectors - rootSectors) / s.spc;
            if ((clusters + 2) * 3 / 2 + 1 <= bpb_.fatSectors * 512) break;
          }
          // Only where FAT 1 begins as DOS writes it: the media byte, then FF FF.
          const Track* t1 = d_.find(0, 0);
          // With one reserved sector, FAT 1 begins in sector 2. Requiring its opening bytes keeps
          // a diskette of the right size but with other contents from being read as FAT.
          bool fatStart = false;
          if (t1 && t1->formatted())
            for (const IdField& id : scanTrack(*t1))
              if (id.crcOk && id.r == 2 && id.c == 0 && id.data.found &&
                  dataCrcOk(*t1, id.data, id.length())) {
                const std::vector<uint8_t> b = readTrackBytes(*t1, id.data.dataPos, 3);
                fatStart = b[0] >= 0xF0 && b[1] == 0xFF && b[2] == 0xFF;
              }
          if (!fatStart)
            throw FileSystemError("no FAT file system: " + why + ", and FAT 1 does not begin as DOS writes it");
          v_.problems.push_back(why + ": read as the standard " + layout_->name +
                                " layout DOS gives it");
          return;
        }
    throw FileSystemError("no FAT file system: " + why);
  }

  void lay() {
    const uint32_t perCylinder = bpb_.sectorsPerTrack * bpb_.heads;
    // A count past the diskette is clipped there: nothing is read that the
    // diskette does not have room for.
    // Nor more than the tracks' bytes can hold, whatever sizes it gives.
    uint64_t trackBytes = 0;
    // Adds up the raw track lengths as an upper limit on the data, so that a huge sector count in
    // the boot sector cannot lead to a huge allocation below.
    for (int c = 0; c < d_.cylinders(); ++c)
      for (int h = 0; h < d_.heads(); ++h) trackBytes += d_.find(c, h)->size();
    const uint64_t room = std::min<uint64_t>(uint64_t(std::max(d_.cylinders(), 1)) * perCylinder,
                                             trackBytes / bpb_.bytesPerSector);
    uint32_t total = bpb_.totalSectors;
    if (total > room) {
      v_.problems.push_back("the boot sector gives " + std::to_string(total) +
                            " sectors, the diskette has room for " + std::to_string(room));
      total = uint32_t(room);
    }
    // Turns a logical sector into its place. With 18 sectors a track and 2 heads, sector 33 is
    // cylinder 33 / 36 = 0, head 33 / 18 % 2 = 1 and sector 33 % 18 + 1 = 16.
    std::vector<SectorPlace> places(total);
    for (uint32_t l = 0; l < total; ++l) {
      SectorPlace& p = places[l];
      p.c = int(l / perCylinder);
      p.h = int(l / bpb_.sectorsPerTrack % bpb_.heads);
      p.idHead = uint8_t(p.h);
      p.r = uint8_t(l % bpb_.sectorsPerTrack + 1);
      p.size = bpb_.bytesPerSector;
    }
    v_.sectors = SectorImage(d_, std::move(places));
    v_.sectorBytes = bpb_.bytesPerSector;
    v_.owners.assign(total, {});
    rootSectors_ = (bpb_.rootEntries * 32 + bpb_.bytesPerSector - 1) / bpb_.bytesPerSector;
    rootStart_ = bpb_.reserved + bpb_.fats * bpb_.fatSectors;
    dataStart_ = rootStart_ + rootSectors_;
    // Guarantees at least one sector of data area, so the subtraction below cannot wrap.
    if (dataStart_ >= total)
      throw FileSystemError("no FAT file system: its FATs and root directory take more than its " +
                            std::to_string(total) + " sectors");
    clusters_ = (total - dataStart_) / bpb_.sectorsPerCluster;
    if (clusters_ >= 65525)
      throw FileSystemError("no FAT12 or FAT16 file system: " + std::to_string(clusters_) +
                            " clusters");
    // The cluster count alone decides the type: 4084 clusters are FAT12, 4085 are FAT16. Entry
    // width, end marks and bad marks all follow from this flag.
    fat16_ = clusters_ >= 4085;
    v_.kind = fat16_ ? "FAT16" : "FAT12";
    clusterBytes_ = bpb_.sectorsPerCluster * bpb_.bytesPerSector;
    own(0, "boot sector");
    for (uint32_t s = 1; s < bpb_.reserved; ++s) own(s, "reserved sectors");
    for (uint32_t f = 0; f < bpb_.fats; ++f)
      for (uint32_t s = 0; s < bpb_.fatSectors; ++s)
        own(bpb_.reserved + f * bpb_.fatSectors + s, "FAT " + std::to_string(f + 1));
    for (uint32_t s = 0; s < rootSectors_; ++s) own(rootStart_ + s, "root directory");
    // Sectors too few to make a whole cluster belong to none.
    for (uint32_t s = dataStart_ + clusters_ * bpb_.sectorsPerCluster; s < total; ++s)
      own(s, "after the last cluster");
  }

  // Names a sector's role. Numbers past the end are ignored, so callers need not check damaged
  // geometry.
  void own(uint32_t s, const std::string& what) {
    if (s < v_.owners.size()) v_.owners[s].structure = what;
  }

  // FAT 1, its bad sectors taken from another copy that reads.
  void readFats() {
    const uint32_t bps = bpb_.bytesPerSector;
    // Starting from zeros is what makes a FAT sector without a good copy read as free clusters.
    fat_.assign(size_t(bpb_.fatSectors) * bps, 0);
    for (uint32_t s = 0; s < bpb_.fatSectors; ++s) {
      bool done = false;
      // The choice is made sector by sector, so the assembled FAT can mix copies: sector 1 from
      // FAT 1 and sector 2 from FAT 2.
      for (uint32_t f = 0; f < bpb_.fats && !done; ++f) {
        const uint32_t at = bpb_.reserved + f * bpb_.fatSectors + s;
        if (!v_.sectors.good(at)) {
          if (at < v_.sectors.count())
            v_.problems.push_back("FAT " + std::to_string(f + 1) + " sector " +
                                  std::to_string(s + 1) + " (" + sectorName(v_.sectors.place(at)) +
                                  ") did not read good" +
                                  (f + 1 < bpb_.fats ? ": the next FAT's copy is used" : ""));
          continue;
        }
        const auto b = v_.sectors.bytes(at);
        std::copy(b.begin(), b.end(), fat_.begin() + long(size_t(s) * bps));
        done = true;
      }
      if (!done)
        v_.problems.push_back("no copy of FAT sector " + std::to_string(s + 1) +
                              " reads good: the clusters it maps are taken as free");
    }
    // Entries 0 and 1 come on top of the clusters. For 2847 clusters in FAT12 that is (2849 * 3 +
    // 1) / 2 = 4274 bytes.
    const uint64_t needed =
        fat16_ ? uint64_t(clusters_ + 2) * 2 : (uint64_t(clusters_ + 2) * 3 + 1) / 2;
    if (needed > fat_.size()) {
      v_.problems.push_back("the FAT maps " +
                            std::to_string(fat16_ ? fat_.size() / 2 : fat_.size() * 2 / 3) +
                            " clusters of the " + std::to_string(clusters_ + 2) + " there are");
      // Padded so that entry can read both bytes of the last cluster's entry. Clusters the FAT
      // does not reach count as free.
      fat_.resize(size_t(needed), 0);
    }
    // Indexed by cluster number directly; elements 0 and 1 stand for no cluster and stay -1.
    claimed_.assign(clusters_ + 2, -1);
  }

  // For FAT12, entry n starts at byte n * 3 / 2 and shares a byte with its neighbour: an odd n
  // takes the high 12 bits, an even one the low 12. Callers keep n at or below maxCluster.
  uint32_t entry(uint32_t n) const {
    if (fat16_) return le16(fat_, size_t(n) * 2);
    const uint32_t v = le16(fat_, size_t(n) * 3 / 2);
    return n & 1 ? v >> 4 : v & 0xFFF;
  }
  // A range, not one value: FF8 to FFF all end a FAT12 chain.
  bool endMark(uint32_t v) const { return v >= (fat16_ ? 0xFFF8u : 0xFF8u); }
  bool badMark(uint32_t v) const { return v == (fat16_ ? 0xFFF7u : 0xFF7u); }
  // Clusters are numbered from 2, so the highest is one more than their count.
  uint32_t maxCluster() const { return clusters_ + 1; }

  // The clusters of a chain from `first`, stopping at its end or at the
  // first thing wrong with it (noted in `problems`).
  std::vector<uint32_t> chain(uint32_t first, int owner, std::vector<std::string>& problems) {
    std::vector<uint32_t> out;
    // Clusters of this chain carry this walk's stamp: no clearing per chain.
    if (stamp_.size() != clusters_ + 2) stamp_.assign(clusters_ + 2, 0);
    // Raised before use, so the first walk is number 1 and the 0 in fresh stamps means not
    // visited.
    ++walk_;
    uint32_t c = first;
    while (true) {
      // Comes first because c indexes the stamps, the claims and the FAT below.
      if (c < 2 || c > maxCluster()) {
        problems.push_back("cluster " + std::to_string(c) + " is outside the file system (2-" +
                           std::to_string(maxCluster()) + ")");
        break;
      }
      // The claim test cannot find a loop, since clusters of this chain already carry this same
      // owner.
      if (stamp_[c] == walk_) {
        problems.push_back("its cluster chain loops back to cluster " + std::to_string(c));
        break;
      }
      stamp_[c] = walk_;
      // A chain that joins another's is not followed along it: each cluster
      // is walked once, however the entries are cross-linked.
      if (claimed_[c] >= 0 && claimed_[c] != owner) {
        problems.push_back("cluster " + std::to_string(c) + " also belongs to " +
                           v_.entries[size_t(claimed_[c])].path);
        break;
      }
      claimed_[c] = owner;
      // Added before the next link is judged, so a broken chain still returns the clusters up to
      // the break.
      out.push_back(c);
      const uint32_t next = entry(c);
      if (endMark(next)) break;
      if (next == 0) {
        problems.push_back("its cluster chain runs into free cluster " + std::to_string(c));
        break;
      }
      if (badMark(next)) {
        problems.push_back("its cluster chain runs into a cluster marked bad after " +
                           std::to_string(c));
        break;
      }
      c = next;
    }
    return out;
  }

  // Hands the chain's sectors to the entry in file order and marks them as its own. Bad sectors
  // count throughout a directory, but for a file only where they begin before its end, so its size
  // must be set beforehand.
  void takeSectors(size_t index, const std::vector<uint32_t>& clusters) {
    FileEntry& e = v_.entries[index];
    uint64_t position = 0;
    for (uint32_t c : clusters)
      for (uint32_t k = 0; k < bpb_.sectorsPerCluster; ++k) {
        // With the data area at sector 33 and one sector a cluster, cluster 5 lies at 33 + (5 - 2)
        // = 36.
        const uint32_t s = dataStart_ + (c - 2) * bpb_.sectorsPerCluster + k;
        if (s >= v_.sectors.count()) continue;
        e.sectors.push_back(s);
        if (!v_.sectors.good(s) && (e.directory || position < e.size)) ++e.badSectors;
        v_.owners[s].entry = int(index);
        v_.owners[s].position = position;
        position += bpb_.bytesPerSector;
      }
  }

  void walkRoot() {
    std::vector<uint8_t> bytes;
    bool rootBad = false;
    for (uint32_t s = 0; s < rootSectors_; ++s) {
      const uint32_t at = rootStart_ + s;
      if (!v_.sectors.good(at)) {
        rootBad = true;
        if (at < v_.sectors.count())
          v_.problems.push_back("root directory sector " + std::to_string(s + 1) + " (" +
                                sectorName(v_.sectors.place(at)) + ") did not read good");
      }
      const auto b = v_.sectors.bytes(at);
      bytes.insert(bytes.end(), b.begin(), b.end());
    }
    (void)rootBad;
    // Brings the bytes to the length the boot sector states. Zeros are used because an entry
    // starting with 0x00 ends the listing.
    bytes.resize(size_t(bpb_.rootEntries) * 32, 0);
    std::set<uint32_t> above;
    directory(bytes, "", "", 0, true, above);
  }

  // The entries of a directory's bytes; subdirectories are read in turn.
  void directory(const std::vector<uint8_t>& bytes, const std::string& path,
                 const std::string& shortPath, int depth, bool root, std::set<uint32_t>& above) {
    std::vector<uint16_t> lfn;  // the long name being gathered
    int lfnNext = 0;            // the sequence number the next part must have
    uint8_t lfnSum = 0;
    for (size_t at = 0; at + 32 <= bytes.size(); at += 32) {
      const std::span<const uint8_t> e(bytes.data() + at, 32);
      if (e[0] == 0x00) break;
      if (e[0] == 0xE5) {
        // A deleted entry breaks the run of long-name parts, so what was gathered is not given to
        // the next file.
        lfnNext = 0;
        continue;
      }
      const uint8_t attr = e[11];
      // Tested before the volume label, because 0x0F includes the label bit 0x08.
      if ((attr & 0x3F) == 0x0F) {
        const int ord = e[0] & 0x3F;
        // The part with the highest number is stored first and carries 0x40. It sets the length:
        // number 2 makes room for 26 units and the parts must then come as 2, 1.
        if (e[0] & 0x40) {
          lfn.assign(size_t(ord) * 13, 0xFFFF);
          lfnNext = ord;
          lfnSum = e[13];
        }
        // A part out of sequence or with another checksum drops the long name; the file still
        // appears under its short one.
        if (ord == 0 || ord != lfnNext || e[13] != lfnSum || size_t(ord) * 13 > lfn.size()) {
          lfnNext = 0;
          continue;
        }
        static constexpr int kAt[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        // Parts arrive last first, so each is placed by its number: part 1 fills units 0 to 12,
        // part 2 units 13 to 25.
        for (int k = 0; k < 13; ++k)
          lfn[size_t(ord - 1) * 13 + size_t(k)] = le16(e, size_t(kAt[k]));
        --lfnNext;
        if (lfnNext == 0) lfnNext = -1;  // complete: the short entry comes next
        continue;
      }
      std::string longName;
      if (lfnNext == -1) {
        uint8_t sum = 0;
        // Rotates the sum right by one bit and adds the next byte of the short name. If the result
        // differs from the one in the parts, the long name was left by some other entry and is
        // ignored.
        for (int k = 0; k < 11; ++k) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + e[size_t(k)]);
        if (sum == lfnSum) {
          std::vector<uint16_t> units;
          for (uint16_t u : lfn) {
            // The name ends at a zero unit; one that fills its last part exactly has none and ends
            // with the buffer.
            if (u == 0x0000) break;
            units.push_back(u);
          }
          longName = utf16ToUtf8(units);
        }
      }
      lfnNext = 0;
      if (attr & 0x08) {
        // Only the first label in the root directory counts. Label entries elsewhere are skipped
        // and do not become files.
        if (root && v_.label.empty()) {
          std::string l = nameText(e.subspan(0, 11));
          while (!l.empty() && l.back() == ' ') l.pop_back();
          v_.label = l;
        }
        continue;
      }
      // The short name, 0x05 standing for a first byte E5; lower case where
      // the entry says its base or extension is.
      std::array<uint8_t, 11> raw{};
      std::copy(e.begin(), e.begin() + 11, raw.begin());
      if (raw[0] == 0x05) raw[0] = 0xE5;
      // Trims the padding from one part of the short name, lowering only A to Z so that other
      // characters stay intact.
      auto part = [&](size_t from, size_t n, bool lower) {
        std::string s = nameText(std::span<const uint8_t>(raw.data() + from, n));
        while (!s.empty() && s.back() == ' ') s.pop_back();
        if (lower)
          for (char& ch : s)
            if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
        return s;
      };
      const std::string base = part(0, 8, false), ext = part(8, 3, false);
      // These lead to the directory itself and its parent, so they are neither listed nor
      // followed.
      if (base == "." || base == "..") continue;
      const std::string shortName = pathComponent(ext.empty() ? base : base + "." + ext);
      if (longName.empty()) {
        // Without a long name, the flags in byte 12 still tell the case: 0x08 lowers the base and
        // 0x10 the extension.
        const std::string b = part(0, 8, e[12] & 0x08), x = part(8, 3, e[12] & 0x10);
        longName = x.empty() ? b : b + "." + x;
      }
      longName = pathComponent(longName);
      if (v_.entries.size() >= kMaxEntries) {
        v_.problems.push_back("more than " + std::to_string(kMaxEntries) +
                              " entries: the rest are not read");
        return;
      }
      FileEntry f;
      f.path = path.empty() ? longName : path + "/" + longName;
      f.shortName = shortName;
      f.shortPath = shortPath.empty() ? shortName : shortPath + "/" + shortName;
      f.directory = attr & 0x10;
      // A directory's size field is not used; subdirectory sets the size from its chain.
      f.size = f.directory ? 0 : le32(e, 28);
      f.modified = dosDate(le16(e, 24), le16(e, 22));
      if (attr & 0x01) f.attributes += 'R';
      if (attr & 0x02) f.attributes += 'H';
      if (attr & 0x04) f.attributes += 'S';
      if (attr & 0x20) f.attributes += 'A';
      const uint32_t first = le16(e, 26);
      // An index is passed on, not a reference: reading a subdirectory appends to v_.entries,
      // which can move its elements.
      const size_t index = v_.entries.size();
      v_.entries.push_back(std::move(f));
      if (!v_.entries[index].directory) {
        file(index, first);
        continue;
      }
      subdirectory(index, first, depth, above);
    }
  }

  // Settles an empty file and one without a cluster before any chain is followed. For the rest,
  // the chain is compared with the size and the whole of it is recorded, even where it is too
  // long.
  void file(size_t index, uint32_t first) {
    FileEntry& f = v_.entries[index];
    const uint64_t room = uint64_t(clusters_) * clusterBytes_;
    if (f.size > room)
      f.problems.push_back("its size of " + std::to_string(f.size) + " bytes is more than the " +
                           std::to_string(room) + " the file system holds");
    if (f.size == 0) {
      if (first != 0)
        f.problems.push_back("it is empty but names cluster " + std::to_string(first));
      return;
    }
    if (first == 0) {
      f.problems.push_back("it has " + std::to_string(f.size) + " bytes but no cluster");
      return;
    }
    std::vector<std::string> problems;
    const std::vector<uint32_t> clusters = chain(first, int(index), problems);
    FileEntry& g = v_.entries[index];
    g.problems.insert(g.problems.end(), problems.begin(), problems.end());
    // Rounded up: with 1024-byte clusters, 2048 bytes need 2 and 2049 need 3.
    const uint64_t needed = (g.size + clusterBytes_ - 1) / clusterBytes_;
    if (clusters.size() < needed)
      g.problems.push_back("its " + std::to_string(g.size) + " bytes need " +
                           std::to_string(needed) + " clusters, its chain has " +
                           std::to_string(clusters.size()));
    else if (clusters.size() > needed)
      g.problems.push_back("its chain has " + std::to_string(clusters.size()) + " clusters, its " +
                           std::to_string(g.size) + " bytes need " + std::to_string(needed));
    takeSectors(index, clusters);
  }

  // Lists a directory's contents after checking that reading it will end: a start cluster already
  // read is refused, and so is nesting past the limit.
  void subdirectory(size_t index, uint32_t first, int depth, std::set<uint32_t>& above) {
    if (first == 0) {
      v_.entries[index].problems.push_back("it points to the root directory");
      return;
    }
    // `above` holds the directories now being read and dirsRead_ those of the whole run, so two
    // entries naming one directory do not list it twice.
    if (above.count(first) || dirsRead_.count(first)) {
      v_.entries[index].problems.push_back("it points to a directory already read (cluster " +
                                           std::to_string(first) + "): itself or one it lies in");
      return;
    }
    if (depth + 1 >= kMaxDepth) {
      v_.entries[index].problems.push_back("directories nest deeper than " +
                                           std::to_string(kMaxDepth) + ": not read further");
      return;
    }
    dirsRead_.insert(first);
    std::vector<std::string> problems;
    const std::vector<uint32_t> clusters = chain(first, int(index), problems);
    FileEntry& d = v_.entries[index];
    d.problems.insert(d.problems.end(), problems.begin(), problems.end());
    // Whole clusters, as the directory's entry gives no length to go by.
    d.size = uint64_t(clusters.size()) * clusterBytes_;
    takeSectors(index, clusters);
    std::vector<uint8_t> bytes;
    for (uint32_t s : v_.entries[index].sectors) {
      const auto b = v_.sectors.bytes(s);
      bytes.insert(bytes.end(), b.begin(), b.end());
    }
    if (v_.entries[index].badSectors)
      v_.problems.push_back("directory " + v_.entries[index].path + ": " +
                            std::to_string(v_.entries[index].badSectors) +
                            " of its sectors did not read good");
    // Copied, since directory appends to v_.entries and references into it would no longer hold.
    const std::string path = v_.entries[index].path, shortPath = v_.entries[index].shortPath;
    above.insert(first);
    directory(bytes, path, shortPath, depth + 1, false, above);
    // Taken out once the directory is done, so that the set again holds just the path down to the
    // caller.
    above.erase(first);
  }

  // Clusters no entry holds: free, marked bad, or lost (allocated to none).
  void markFree() {
    // Runs after the walk because it goes by the claims made there: a cluster without a claim but
    // with a nonzero FAT entry is marked bad or lost. Clusters whose FAT sector had no good copy
    // read as 0 and come out as free.
    for (uint32_t c = 2; c <= maxCluster(); ++c) {
      if (claimed_[c] >= 0) continue;
      const uint32_t v = entry(c);
      const char* what = v == 0       ? "free"
                         : badMark(v) ? "a cluster marked bad in the FAT"
                                      : "a lost cluster (allocated, in no file)";
      for (uint32_t k = 0; k < bpb_.sectorsPerCluster; ++k)
        own(dataStart_ + (c - 2) * bpb_.sectorsPerCluster + k, what);
    }
  }

  const Diskette& d_;
  const LayoutDefinition* layout_;
  FileSystemView v_;
  Bpb bpb_;
  uint32_t rootSectors_ = 0, rootStart_ = 0, dataStart_ = 0, clusters_ = 0, clusterBytes_ = 512;
  bool fat16_ = false;
  std::vector<uint8_t> fat_;
  std::vector<int> claimed_;  // per cluster: the entry holding it, or -1
  std::set<uint32_t> dirsRead_;
  std::vector<uint32_t> stamp_;
  uint32_t walk_ = 0;
};

}  // namespace

// `layout` may be null. The fallback to a standard size is then left out, and a diskette without a
// usable boot sector throws FileSystemError.
FileSystemView readFat(const Diskette& d, const LayoutDefinition* layout) {
  return FatReader(d, layout).run();
}

}  // namespace quorvik::media::fsparts
