/*
 * Builds FAT12 diskette images in memory and puts files into them. Formatting works out the FAT
 * size from the layout, then writes the boot sector, both FATs and the optional label entry into
 * one byte vector. Adding a file reads the geometry back from that boot sector, so the vector is
 * the only state the two steps share and formatting has to come first. The default diskette is
 * made by formatting once and adding three files in a fixed order. It is written to disk only when
 * its path does not exist yet.
 */
#include "media/filesystems/DosFileSystem.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>

#include "media/ImageFile.h"
#include "media/LittleEndian.h"

namespace quorvik::media {

namespace {

// What differs between the standard formats. The media byte goes into both the boot sector and the
// first byte of each FAT, so the two agree.
struct DosParameters {
  uint8_t media;
  uint8_t sectorsPerCluster;
  uint16_t rootEntries;
};

// Chosen by layout name; a name not listed here gets the values of the last line.
DosParameters parametersFor(const StandardLayout& l) {
  if (l.name == "160K") return {0xFE, 1, 64};
  if (l.name == "180K") return {0xFC, 1, 64};
  if (l.name == "320K") return {0xFF, 2, 112};
  if (l.name == "360K") return {0xFD, 2, 112};
  if (l.name == "720K") return {0xF9, 2, 112};
  if (l.name == "1.2M") return {0xF9, 1, 224};
  if (l.name == "1.68M") return {0xF0, 4, 16};  // DMF: large clusters, a one-sector root
  if (l.name == "2.88M") return {0xF0, 2, 240};
  return {0xF0, 1, 224};  // 1.44M, 1.72M
}

// Gives the label in upper case but not yet padded. The test for control characters comes before
// strchr, which would otherwise find a zero byte at the end of its own list. A blank is allowed
// here, unlike in entryName.
std::string dosLabel(std::string_view label) {
  if (label.size() > 11) throw std::invalid_argument("a volume label has at most 11 characters");
  std::string out;
  for (char ch : label) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", c))
      throw std::invalid_argument(std::string("a volume label cannot hold the character '") + ch +
                                  "'");
    out += char(std::toupper(c));
  }
  return out;
}

}  // namespace

std::vector<uint8_t> dosFileSystem(const StandardLayout& l, std::string_view label) {
  const std::string name = dosLabel(label);
  const DosParameters p = parametersFor(l);
  const uint32_t sectorBytes = StandardLayout::kSectorBytes;
  const uint32_t total = l.imageBytes / sectorBytes;
  // Rounded up to whole sectors: 224 entries take 7168 bytes, so 14 sectors, and 16 entries take
  // exactly one.
  const uint32_t rootSectors = (uint32_t(p.rootEntries) * 32 + sectorBytes - 1) / sectorBytes;
  // The smallest FAT that maps every cluster left after it, at 1.5 bytes an entry.
  uint32_t fatSectors = 1;
  // A larger FAT leaves fewer clusters to map, so the size is searched upward. For 1.44M, 8
  // sectors leave 2849 clusters needing 4277 bytes against 4096 available; 9 leave 2847, needing
  // 4274 against 4608, and the loop stops. Two more entries are counted because cluster numbers
  // start at 2.
  for (;; ++fatSectors) {
    uint32_t clusters = (total - 1 - 2 * fatSectors - rootSectors) / p.sectorsPerCluster;
    if ((clusters + 2) * 3 / 2 + 1 <= fatSectors * sectorBytes) break;
  }

  std::vector<uint8_t> img(l.imageBytes, 0xF6);  // FORMAT's filler in the data area
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  // Hours from bit 11, minutes from bit 5, then seconds halved: 13:45:30 becomes 26624 + 1440 + 15
  // = 28079. An odd second is lost.
  const uint16_t dosTime = uint16_t(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  // DOS counts years from 1980 and tm_year from 1900, hence the 80. An earlier clock is held at
  // year 0 instead of going negative. Months count from 1 here and from 0 in tm.
  const uint16_t dosDate =
      uint16_t(std::max(0, tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);

  // Boot sector.
  std::fill(img.begin(), img.begin() + sectorBytes, 0);
  const uint8_t jump[] = {0xEB, 0x3C, 0x90};
  std::memcpy(&img[0], jump, 3);
  std::memcpy(&img[3], "MSDOS5.0", 8);
  setLe16(img, 11, uint16_t(sectorBytes));
  img[13] = p.sectorsPerCluster;
  setLe16(img, 14, 1);  // reserved sectors: the boot sector
  img[16] = 2;          // FATs
  setLe16(img, 17, p.rootEntries);
  setLe16(img, 19, uint16_t(total));
  img[21] = p.media;
  setLe16(img, 22, uint16_t(fatSectors));
  setLe16(img, 24, uint16_t(l.sectors));
  setLe16(img, 26, uint16_t(l.heads));
  setLe32(img, 28, 0);                                  // hidden sectors
  setLe32(img, 32, 0);                                  // large sector count: unused
  img[36] = 0x00;                                       // drive number
  img[38] = 0x29;                                       // extended boot signature
  // Stored low byte first, this puts the time at offset 39 and the date at 41, where addDosFile
  // reads them to stamp its files.
  setLe32(img, 39, uint32_t(dosDate) << 16 | dosTime);  // serial number
  // The boot sector's label field is filled even without a label; only the root directory entry is
  // left out then.
  std::string bpbLabel = name.empty() ? "NO NAME" : name;
  bpbLabel.resize(11, ' ');
  std::memcpy(&img[43], bpbLabel.data(), 11);
  std::memcpy(&img[54], "FAT12   ", 8);
  // Not a system diskette: the boot code asks the BIOS for the next boot device.
  const uint8_t code[] = {0xCD, 0x18, 0xEB, 0xFE};
  // Offset 62 is the first byte after the file system name (54 + 8). The jump at the start of the
  // sector has to lead here.
  std::memcpy(&img[62], code, sizeof code);
  img[510] = 0x55;
  img[511] = 0xAA;

  // FATs and root directory.
  const size_t fat0 = sectorBytes;
  const size_t root = fat0 + size_t(2) * fatSectors * sectorBytes;
  // The filler has to go: 0xF6 bytes would read as allocated clusters in the FATs and as used
  // entries in the root directory.
  std::fill(img.begin() + fat0, img.begin() + root + size_t(rootSectors) * sectorBytes, 0);
  for (int f = 0; f < 2; ++f) {
    size_t at = fat0 + size_t(f) * fatSectors * sectorBytes;
    // These three bytes are FAT entries 0 and 1, which stand for no cluster. With media byte F0
    // they read as 0xFF0 and 0xFFF.
    img[at] = p.media;
    img[at + 1] = 0xFF;
    img[at + 2] = 0xFF;
  }
  if (!name.empty()) {
    std::string entry = name;
    entry.resize(11, ' ');
    std::memcpy(&img[root], entry.data(), 11);
    img[root + 11] = 0x08;  // volume label
    setLe16(img, root + 22, dosTime);
    setLe16(img, root + 24, dosDate);
  }
  return img;
}

namespace {

// "README.TXT" as the directory entry's 11 bytes, "README  TXT".
std::string entryName(std::string_view name) {
  const auto dot = name.find('.');
  const std::string_view base = name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot + 1);
  // The split is at the first dot, so a second one ends up in the extension and is refused:
  // "A.B.C" fails, while "README." passes with a blank extension.
  if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string_view::npos)
    throw std::invalid_argument("not a DOS 8.3 file name: " + std::string(name));
  std::string out(11, ' ');
  // One pass over base and extension together: for README.TXT, i = 6 is the T of the extension and
  // goes to out[8].
  for (size_t i = 0; i < base.size() + ext.size(); ++i) {
    const unsigned char c =
        static_cast<unsigned char>(i < base.size() ? base[i] : ext[i - base.size()]);
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"*+,./:;<=>?[\\]|", c))
      throw std::invalid_argument("not a DOS 8.3 file name: " + std::string(name));
    out[i < base.size() ? i : 8 + (i - base.size())] = char(std::toupper(c));
  }
  return out;
}

// Two entries share three bytes. Cluster 4 starts at byte 6 and takes the low 12 bits of the pair
// read there; cluster 5 starts at byte 7 and takes the high 12.
uint16_t fat12Entry(const std::vector<uint8_t>& img, size_t fat, uint32_t cluster) {
  const size_t at = fat + cluster * 3 / 2;
  const uint16_t v = uint16_t(img[at] | img[at + 1] << 8);
  return cluster & 1 ? uint16_t(v >> 4) : uint16_t(v & 0x0FFF);
}

// The inverse of fat12Entry. The middle byte is shared with the neighbouring entry, so its other
// half is kept. Writing 0xABC for cluster 5 sets the high half of byte 7 to C and byte 8 to AB.
void setFat12Entry(std::vector<uint8_t>& img, size_t fat, uint32_t cluster, uint16_t value) {
  const size_t at = fat + cluster * 3 / 2;
  if (cluster & 1) {
    img[at] = uint8_t((img[at] & 0x0F) | (value << 4));
    img[at + 1] = uint8_t(value >> 4);
  } else {
    img[at] = uint8_t(value);
    img[at + 1] = uint8_t((img[at + 1] & 0xF0) | ((value >> 8) & 0x0F));
  }
}

}  // namespace

// The checks that can refuse the file come before the first write, so a refused file leaves the
// image as it was.
void addDosFile(std::vector<uint8_t>& img, std::string_view name, std::span<const uint8_t> contents) {
  const std::string entry = entryName(name);
  if (img.size() < 512) throw std::invalid_argument("not a DOS diskette");
  const uint32_t bps = le16(img, 11), spc = img[13], reserved = le16(img, 14);
  const uint32_t fats = img[16], rootEntries = le16(img, 17), total = le16(img, 19);
  const uint32_t fatSectors = le16(img, 22);
  // Zero sizes would make the divisions below fail, and the sector count must not reach past the
  // image.
  if (bps == 0 || spc == 0 || fats == 0 || uint64_t(total) * bps > img.size())
    throw std::invalid_argument("not a DOS diskette");
  const size_t fat0 = size_t(reserved) * bps;
  const size_t root = fat0 + size_t(fats) * fatSectors * bps;
  const size_t data = root + (size_t(rootEntries) * 32 + bps - 1) / bps * bps;
  const uint32_t clusterBytes = bps * spc;
  const uint32_t clusters = uint32_t((size_t(total) * bps - data) / clusterBytes);
  // An empty file needs no cluster; the search, the chain and the copy are then skipped.
  const uint32_t needed = uint32_t((contents.size() + clusterBytes - 1) / clusterBytes);

  // The first slot that is unused (0x00) or deleted (0xE5) is taken.
  size_t slot = root;
  for (; slot < root + size_t(rootEntries) * 32; slot += 32)
    if (img[slot] == 0x00 || img[slot] == 0xE5) break;
  if (slot == root + size_t(rootEntries) * 32)
    throw std::invalid_argument("the root directory is full");
  // The first free clusters, one after the other.
  uint32_t first = 2;
  // `first` is where the current free run begins and c + 1 - first its length. To place 2 clusters
  // when only cluster 2 is taken, `first` moves to 3 and the search stops at c = 4.
  for (uint32_t c = 2; c < clusters + 2 && needed; ++c) {
    if (fat12Entry(img, fat0, c) != 0) {
      first = c + 1;
      continue;
    }
    if (c + 1 - first == needed) break;
  }
  // Catches a run that is still too short at the end. With clusters 2 to 11 and only 11 free, a
  // need of 2 gives 11 + 2 > 12.
  if (needed && first + needed > clusters + 2)
    throw std::invalid_argument("no room on the diskette for " + std::string(name));
  // Three clusters from 2 are chained 2 to 3, 3 to 4, and 4 to the end mark 0xFFF, alike in every
  // FAT.
  for (uint32_t i = 0; i < needed; ++i)
    for (uint32_t f = 0; f < fats; ++f)
      setFat12Entry(img, fat0 + size_t(f) * fatSectors * bps, first + i,
                    i + 1 == needed ? 0x0FFF : uint16_t(first + i + 1));
  if (needed) {
    // The data area begins with cluster 2, hence the subtraction.
    const size_t at = data + size_t(first - 2) * clusterBytes;
    std::copy(contents.begin(), contents.end(), img.begin() + long(at));
    // The rest of the last cluster as DOS leaves it: zeros.
    std::fill(img.begin() + long(at + contents.size()), img.begin() + long(at + size_t(needed) * clusterBytes), 0);
  }
  std::memcpy(&img[slot], entry.data(), 11);
  img[slot + 11] = 0x20;  // archive
  std::fill(img.begin() + long(slot + 12), img.begin() + long(slot + 32), 0);
  // The time and date of the label entry, or of the boot sector's serial.
  setLe16(img, slot + 22, le16(img, 39));
  setLe16(img, slot + 24, le16(img, 41));
  setLe16(img, slot + 26, uint16_t(needed ? first : 0));
  setLe32(img, slot + 28, uint32_t(contents.size()));
}

namespace {

// What the default diskette holds besides its label.
const char kDefaultReadme[] =
    "This is Quorvik's default diskette: a 1.44 MB DOS diskette kept in your\r\n"
    "data folder, made the first time the program started. Change it as you\r\n"
    "like; delete the file and the next start makes a fresh one.\r\n"
    "\r\n"
    "Where things lie (cylinder, head, sector):\r\n"
    "  0, 0, 1       the boot sector, ending in 55 AA\r\n"
    "  0, 0, 2-10    the first FAT\r\n"
    "  0, 0, 11-18   and 0, 1, 1: the second FAT\r\n"
    "  0, 1, 2-15    the root directory: the label QUORVIK, then the files\r\n"
    "  0, 1, 16 on   the files' data, this one first\r\n";

const char kDefaultHello[] = "Hello from the diskette in drive A:.\r\n";

}  // namespace

// The text of README.TXT gives the sector positions of the 1.44M layout and says its own data
// comes first. Another layout or another order of files would make it untrue.
std::vector<uint8_t> defaultDisketteImage() {
  std::vector<uint8_t> img = dosFileSystem(*findLayoutByName("1.44M"), "QUORVIK");
  auto text = [](const char* s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s), std::strlen(s));
  };
  addDosFile(img, "README.TXT", text(kDefaultReadme));
  addDosFile(img, "HELLO.TXT", text(kDefaultHello));
  // Four sectors counting up, to see a file run over sector boundaries.
  std::vector<uint8_t> counting(2048);
  // The value wraps at 256, so each 512-byte sector holds 0 to 255 twice.
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = uint8_t(i);
  addDosFile(img, "COUNT.BIN", counting);
  return img;
}

// A file already there is returned as it is, its contents not looked at, so the user's changes
// survive.
std::filesystem::path ensureDefaultDiskette(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "default.img";
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return path;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw ImageError(path, "", "cannot create its folder: " + ec.message());
  try {
    createFileAtomically(path, defaultDisketteImage(), "raw");
  } catch (const ImageError& e) {
    // Another instance made it first: that one is the default diskette.
    if (!std::filesystem::exists(path, ec)) throw;
  }
  return path;
}

}  // namespace quorvik::media
