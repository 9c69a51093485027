// The scan of an image file as the tools run it: the file read, its format
// found by content, and the diskette report (DisketteScan.h) made.
#pragma once

#include <filesystem>
#include <optional>
#include <span>

#include "media/scan/DisketteScan.h"
#include "media/ImageFormat.h"

namespace quorvik::media {

struct ImageScan {
  DisketteReport report;
  const ImageFormat* format = nullptr;
};

// Throws ImageError naming the file, as openImage does.
ImageScan scanImageFile(const std::filesystem::path& path);

// The report of `bytes` in format `f` without laying down the tracks'
// surface, where that gives the same report as scanDiskette(f.load(...)):
// a raw image from its layout, a sector-list format (IMD, Teledisk,
// Extended DSK, D88) from its lists. Nothing when it cannot (another
// format, a track whose report needs the surface). Throws FormatError where
// load() would.
std::optional<DisketteReport> scanWithoutSurface(const ImageFormat& f,
                                                 std::span<const uint8_t> bytes);

}  // namespace quorvik::media
