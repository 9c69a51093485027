// An empty FAT12 file system as DOS FORMAT lays it out on a standard
// diskette: boot sector with its parameter block and 0x55AA signature, two
// FATs starting with the media byte, a root directory holding the volume
// label, and the default diskette the program starts with.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "media/StandardLayout.h"

namespace quorvik::media {

// The raw image (layout.imageBytes long) of a freshly formatted DOS
// diskette. The label (up to 11 characters, DOS file-name characters) is
// upper-cased; an empty one gives no label entry. Throws std::invalid_argument
// for a label DOS would refuse.
std::vector<uint8_t> dosFileSystem(const StandardLayout& layout, std::string_view label);

// The default diskette in `dir`: created on the first call as a formatted,
// empty 1.44 MB DOS diskette, then left as it is. Returns its path. Throws
// ImageError when the folder or file cannot be made.
std::filesystem::path ensureDefaultDiskette(const std::filesystem::path& dir);

}  // namespace quorvik::media
