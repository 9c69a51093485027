// The scan of an image file as the tools run it: the file read, its format
// found by content, and the diskette report (DisketteScan.h) made.
#pragma once

#include <filesystem>

#include "media/DisketteScan.h"
#include "media/ImageFormat.h"

namespace quorvik::media {

struct ImageScan {
  DisketteReport report;
  const ImageFormat* format = nullptr;
};

// Throws ImageError naming the file, as openImage does.
ImageScan scanImageFile(const std::filesystem::path& path);

}  // namespace quorvik::media
