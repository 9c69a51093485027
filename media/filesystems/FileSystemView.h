// The files on a diskette, read-only: a FAT12/FAT16 file system (boot
// sector, both FATs, root directory, subdirectories, long names) or a CP/M
// directory where the layout definition names one. It reads the diskette
// model as a controller would find the sectors, so it works on every image
// format and on damaged diskettes: a sector that does not read good is
// noted, the second FAT stands in for a bad sector of the first, and what
// can still be read is read. It also says, for every sector, which file or
// structure it belongs to ("boot sector", "FAT 1", "GAME.EXE bytes
// 4096-4607", "free"). Hostile structures (chains that loop or leave the
// diskette, directories that hold themselves, sizes past the end) end in a
// problem noted, never a hang.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "media/layouts/LayoutDefinition.h"
#include "media/Track.h"

namespace quorvik::media {

// A diskette that holds no file system this view reads.
class FileSystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a logical sector of the file system lies.
struct SectorPlace {
  int c = 0, h = 0;     // the track
  uint8_t idHead = 0;   // H of its ID
  uint8_t r = 1;        // R of its ID
  uint32_t size = 512;  // its length
};

enum class SectorRead : uint8_t { Good, Bad, Missing };

// The logical sectors of a file system, read once from the diskette.
class SectorImage {
 public:
  SectorImage() = default;
  SectorImage(const Diskette& d, std::vector<SectorPlace> places);

  uint32_t count() const { return uint32_t(places_.size()); }
  SectorRead state(uint32_t i) const { return state_[i]; }
  bool good(uint32_t i) const { return i < count() && state_[i] == SectorRead::Good; }
  const SectorPlace& place(uint32_t i) const { return places_[i]; }
  // The bytes read (zeros for a sector that is not there).
  std::span<const uint8_t> bytes(uint32_t i) const;
  // The logical sector at track (c, h) with sector number r, if any.
  std::optional<uint32_t> find(int c, int h, uint8_t r) const;

 private:
  std::vector<SectorPlace> places_;
  std::vector<SectorRead> state_;
  std::vector<uint64_t> offset_;
  std::vector<uint8_t> data_;
};

struct FileEntry {
  std::string path;       // "GAMES/A long name.txt": long names where there are
  std::string shortName;  // the directory's own name: "ALONGF~1.TXT"; "0:NAME.EXT" in CP/M
  std::string shortPath;  // the path in short names: "GAMES/ALONGF~1.TXT"
  bool directory = false;
  uint64_t size = 0;              // bytes (a directory: those of its clusters)
  std::string modified;           // "1995-03-01 12:00:02", or empty
  std::string attributes;         // "RHSA" letters that are set
  std::vector<uint32_t> sectors;  // logical sectors holding it, in order
  std::vector<std::string> problems;
  uint32_t badSectors = 0;  // of `sectors`, those that did not read good
  bool allGood() const { return badSectors == 0 && problems.empty(); }
};

// A stretch of a file that did not read good.
struct BadStretch {
  uint64_t offset = 0;
  uint32_t length = 0;
  std::string sector;  // "cylinder 3 head 1 sector 7"
};

class FileSystemView {
 public:
  std::string kind;   // "FAT12", "FAT16", "CP/M"
  std::string label;  // volume label, or empty
  uint32_t sectorBytes = 512;
  SectorImage sectors;
  std::vector<FileEntry> entries;     // the tree, depth first, a directory before what it holds
  std::vector<std::string> problems;  // damaged structures and what was done about them

  // What logical sector i belongs to: "boot sector", "FAT 1", "root
  // directory", "directory GAMES", "GAMES/GAME.EXE bytes 4096-4607",
  // "free", ...
  std::string ownerOf(uint32_t logical) const;
  // The same for the sector with number r on track (c, h): "outside the
  // file system" when the file system has no such sector.
  std::string ownerOf(int c, int h, uint8_t r) const;
  // The entries whose data lies in logical sector i.
  std::vector<size_t> entriesIn(uint32_t logical) const;

  // By path, components matched without minding case against long or short
  // names; a leading "/" or "::/" is allowed.
  const FileEntry* find(std::string_view path) const;
  // The bytes of a file (size long); stretches that did not read good are
  // in `bad` (their bytes are what was read, zeros where nothing was).
  std::vector<uint8_t> read(const FileEntry& e, std::vector<BadStretch>* bad = nullptr) const;

  // Owners, per logical sector: a structure's name or an entry and the
  // position of the sector in it. Filled by the readers.
  struct Owner {
    int entry = -1;         // index into entries, or -1
    uint64_t position = 0;  // byte of the entry the sector starts at
    std::string structure;  // without an entry: what the sector is
  };
  std::vector<Owner> owners;

 private:
  const FileEntry* findExactly(std::string_view path) const;
};

// The file system of a diskette: CP/M when `layout` names a CP/M directory
// (it also gives the sector order), else FAT from the boot sector (its
// geometry, or the layout's when the boot sector does not read). Throws
// FileSystemError saying why when there is none it can read.
FileSystemView readFileSystem(const Diskette& d, const LayoutDefinition* layout = nullptr);

// "cylinder 3 head 1 sector 7"
std::string sectorName(const SectorPlace& p);

}  // namespace quorvik::media

namespace quorvik::media {

class LayoutCatalogue;
struct DisketteReport;
struct LayoutMatch;

// The file system of a scanned diskette: in `chosen` when given, else FAT
// (in the first layout the diskette matches), else CP/M in a matching
// layout that names a CP/M directory. Throws FileSystemError with the
// reason when none reads.
FileSystemView findFileSystem(const Diskette& d, const LayoutMatch& match,
                              const LayoutDefinition* chosen = nullptr);

// A damaged sector of the scan and what it belongs to.
struct DamagedSectorOwner {
  int cylinder = 0, head = 0;
  uint8_t r = 0;
  std::string state;  // "data-crc-error", ...
  std::string owner;  // "GAMES/GAME.EXE bytes 4096-4607", "FAT 1", "free", ...
};
std::vector<DamagedSectorOwner> ownersOfDamage(const DisketteReport& report,
                                               const FileSystemView& fs);

}  // namespace quorvik::media
