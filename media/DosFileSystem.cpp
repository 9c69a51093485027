#include "media/DosFileSystem.h"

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

struct DosParameters {
  uint8_t media;
  uint8_t sectorsPerCluster;
  uint16_t rootEntries;
};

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
  const uint32_t rootSectors = (uint32_t(p.rootEntries) * 32 + sectorBytes - 1) / sectorBytes;
  // The smallest FAT that maps every cluster left after it, at 1.5 bytes an entry.
  uint32_t fatSectors = 1;
  for (;; ++fatSectors) {
    uint32_t clusters = (total - 1 - 2 * fatSectors - rootSectors) / p.sectorsPerCluster;
    if ((clusters + 2) * 3 / 2 + 1 <= fatSectors * sectorBytes) break;
  }

  std::vector<uint8_t> img(l.imageBytes, 0xF6);  // FORMAT's filler in the data area
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  const uint16_t dosTime = uint16_t(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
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
  setLe32(img, 39, uint32_t(dosDate) << 16 | dosTime);  // serial number
  std::string bpbLabel = name.empty() ? "NO NAME" : name;
  bpbLabel.resize(11, ' ');
  std::memcpy(&img[43], bpbLabel.data(), 11);
  std::memcpy(&img[54], "FAT12   ", 8);
  // Not a system diskette: the boot code asks the BIOS for the next boot device.
  const uint8_t code[] = {0xCD, 0x18, 0xEB, 0xFE};
  std::memcpy(&img[62], code, sizeof code);
  img[510] = 0x55;
  img[511] = 0xAA;

  // FATs and root directory.
  const size_t fat0 = sectorBytes;
  const size_t root = fat0 + size_t(2) * fatSectors * sectorBytes;
  std::fill(img.begin() + fat0, img.begin() + root + size_t(rootSectors) * sectorBytes, 0);
  for (int f = 0; f < 2; ++f) {
    size_t at = fat0 + size_t(f) * fatSectors * sectorBytes;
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

std::filesystem::path ensureDefaultDiskette(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "default.img";
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return path;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw ImageError(path, "", "cannot create its folder: " + ec.message());
  try {
    createFileAtomically(path, dosFileSystem(*findLayoutByName("1.44M"), ""), "raw");
  } catch (const ImageError& e) {
    // Another instance made it first: that one is the default diskette.
    if (!std::filesystem::exists(path, ec)) throw;
  }
  return path;
}

}  // namespace quorvik::media
