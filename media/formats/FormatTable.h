// The table of the image formats this build knows: for probing a file's
// contents, for finding a format by its name or a file's extension, and the
// one format that keeps everything a diskette can hold. Each format is one
// class implementing ImageFormat and one line in FormatTable.cpp; nothing
// else in the file layer names a format.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

namespace quorvik::media {

class ImageFormat;

// Every format, in the order a tie in probing goes.
std::span<const ImageFormat* const> imageFormats();
const ImageFormat* findFormatByName(std::string_view name);
const ImageFormat* findFormatByExtension(const std::filesystem::path& path);
// Where a diskette goes when its own file's format cannot hold it, and what
// a new image whose name gives no writable format is written in.
const ImageFormat& losslessFormat();

}  // namespace quorvik::media
