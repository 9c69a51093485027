/*
 * Compares the size a format needs with the file's real size and throws a FormatError worded for
 * the user when the file is smaller. An exact fit passes, so callers may read up to the checked
 * size afterwards.
 */
#include "media/formats/HeaderBounds.h"

#include "media/ImageFormat.h"

namespace quorvik::media {

void requireHeader(std::span<const uint8_t> file, size_t headerBytes, std::string_view article,
                   std::string_view name) {
  if (file.size() < headerBytes)
    throw FormatError("the file has " + std::to_string(file.size()) + " bytes, less than " +
                      std::string(article) + " " + std::to_string(headerBytes) + "-byte " +
                      std::string(name));
}

void requireClaimedBytes(std::span<const uint8_t> file, uint64_t claimedBytes,
                         const std::string& claim) {
  if (claimedBytes > file.size())
    throw FormatError("the header gives " + claim + " but the file has only " +
                      std::to_string(file.size()));
}

}  // namespace quorvik::media
