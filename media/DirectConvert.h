// Conversions between raw sector images and IMD or Extended DSK that go
// straight from sector to sector, without laying every track down and
// scanning it back. They take only diskettes whose every track is a clean
// standard track (sectors 1..n of 512 bytes in order, normal data, nothing
// else), where the result is known to be the very file the track-model path
// writes; for anything else they give nothing and the caller converts the
// long way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/ImageFormat.h"

namespace quorvik::media {

// A raw image's bytes as an IMD file starting with ImdImage::headerFor(imdExtras).
std::optional<std::vector<uint8_t>> rawToImdDirectly(std::span<const uint8_t> raw,
                                                     const ImageExtras& imdExtras);
// An IMD file's bytes as a raw image (no header or footer).
std::optional<std::vector<uint8_t>> imdToRawDirectly(std::span<const uint8_t> imd);

// A raw image's bytes as an Extended DSK whose disk information block
// EdskImage::save would make from `edskExtras`.
std::optional<std::vector<uint8_t>> rawToEdskDirectly(std::span<const uint8_t> raw,
                                                      const ImageExtras& edskExtras);
// An Extended DSK file's bytes as a raw image (no header or footer). A file
// whose tracks are clean standard tracks but for their gap 3 gives the raw
// image the track-model path writes of it from the sectors alone, and sets
// `*gapsDiffer`; without `gapsDiffer` it gives nothing.
std::optional<std::vector<uint8_t>> edskToRawDirectly(std::span<const uint8_t> edsk,
                                                      bool* gapsDiffer = nullptr);

// The file `to` would hold of an image loaded as `from` from `bytes`, when a
// direct conversion above applies; `extras` are those the save would get.
// `*gapsDiffer` tells a raw image made from the sectors of tracks whose gaps
// are not the standard ones (see edskToRawDirectly); without `gapsDiffer`
// such a diskette gives nothing.
std::optional<std::vector<uint8_t>> convertDirectly(const ImageFormat& from,
                                                    std::span<const uint8_t> bytes,
                                                    const ImageFormat& to,
                                                    const ImageExtras& extras,
                                                    bool* gapsDiffer = nullptr);

}  // namespace quorvik::media
