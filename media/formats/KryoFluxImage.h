// KryoFlux stream files: one file per track (trackCC.H.raw: cylinder CC,
// head H), each the flux of a few revolutions as the device sampled them.
//
// A stream is bytes: 0x00-0x07 with the next byte a 2-byte flux value
// (high bits first), 0x08-0x0A no-ops of 1 to 3 bytes, 0x0B adds 65536 to
// the next value, 0x0C with the next two bytes a 3-byte value, 0x0D an
// out-of-band block (type, 16-bit little-endian size, payload: 1 stream
// info, 2 index with the stream position, sample counter and index counter,
// 3 stream end, 4 KFInfo text such as "sck=24027428.57, ick=3003428.57",
// 0x0D end of file), 0x0E-0xFF a 1-byte value. Stream positions count the
// bytes outside out-of-band blocks. Values are in sample clock ticks (sck,
// 24.027 MHz unless KFInfo says otherwise).
//
// The set of a diskette is found from any one of its files or from its
// folder. A stream cannot be written back; saving goes to MFI.
#pragma once

#include <filesystem>

#include "media/ImageFormat.h"

namespace quorvik::media {

class KryoFluxImage final : public ImageFormat {
 public:
  std::string_view name() const override { return "KryoFlux"; }
  std::span<const std::string_view> extensions() const override;
  bool canSave() const override { return false; }
  int probe(std::span<const uint8_t> bytes) const override;
  // One stream alone: a diskette of one track, cylinder 0 head 0.
  Diskette load(std::span<const uint8_t> bytes, ImageExtras& extras) const override;
  CanHold canHold(const Diskette&) const override {
    return CanHold::no("KryoFlux stream files cannot be written");
  }
  std::vector<uint8_t> save(const Diskette&, const ImageExtras&) const override { return {}; }

  // Whether `path` names a stream of a set (trackCC.H.raw) or a folder
  // holding one.
  static bool isSetPath(const std::filesystem::path& path);
  // The stream that stands for the set `path` names (a folder of streams or
  // one of them): the first stream of the folder, or the stream itself when
  // it reads as one. Throws ImageError for a folder without streams.
  std::optional<std::filesystem::path> setMember(const std::filesystem::path& path) const override;
  // The whole set `path` belongs to. Throws ImageError naming the file and
  // the problem (a stream missing from the set, a damaged stream).
  Diskette loadSet(const std::filesystem::path& path, ImageExtras& extras) const override;

  static constexpr double kSampleClock = 18432000.0 * 73 / 14 / 4;  // Hz
  static constexpr double kIndexClock = kSampleClock / 8;
};

}  // namespace quorvik::media
