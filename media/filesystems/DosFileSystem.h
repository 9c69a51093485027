// A FAT12 file system as DOS FORMAT lays it out on a standard diskette:
// boot sector with its parameter block and 0x55AA signature, two FATs
// starting with the media byte, a root directory holding the volume label;
// files added to it; and the default diskette the program starts with.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "media/layouts/StandardLayout.h"

namespace quorvik::media {

// The raw image (layout.imageBytes long) of a freshly formatted DOS
// diskette. The label (up to 11 characters, DOS file-name characters) is
// upper-cased; an empty one gives no label entry. Throws std::invalid_argument
// for a label DOS would refuse.
std::vector<uint8_t> dosFileSystem(const StandardLayout& layout, std::string_view label);

// Adds a file to the root directory of an image laid out by dosFileSystem
// (or any FAT12 diskette whose boot sector describes it): `name` is a DOS 8.3
// name ("README.TXT"), the file takes the first free clusters in a row, both
// FATs get its chain. Throws std::invalid_argument for a bad name, a full
// root directory or a diskette without room.
void addDosFile(std::vector<uint8_t>& image, std::string_view name, std::span<const uint8_t> contents);

// The default diskette in `dir`: created on the first call as a formatted
// 1.44 MB DOS diskette labelled QUORVIK with a few small files (so that the
// root directory and the data area show something to study), then left as it
// is. Returns its path. Throws ImageError when the folder or file cannot be
// made.
std::filesystem::path ensureDefaultDiskette(const std::filesystem::path& dir);
// What ensureDefaultDiskette writes: the raw image of the default diskette.
std::vector<uint8_t> defaultDisketteImage();

}  // namespace quorvik::media
