// Bounds checks of the fixed headers that D88, DMK and Extended DSK files
// open with: a file too short to hold its header, and a header that claims
// more bytes than the file has. Each raises a FormatError saying so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvik::media {

// Throws "the file has N bytes, less than the 16-byte header" when file is
// shorter than headerBytes; article and name say what the header is called
// ("its", "disk information block").
void requireHeader(std::span<const uint8_t> file, size_t headerBytes,
                   std::string_view article = "the", std::string_view name = "header");

// Throws "the header gives CLAIM but the file has only N" when the header's
// claim needs more than the file's N bytes.
void requireClaimedBytes(std::span<const uint8_t> file, uint64_t claimedBytes,
                         const std::string& claim);

}  // namespace quorvik::media
