// D88 images (NEC PC-88/PC-98, FM-7, X1 and FM Towns): a 0x2B0-byte header
// (name, write protect, media type, disk size, and 164 track offsets,
// cylinder * 2 + head), then per track its sectors, each a 16-byte header
// (C, H, R, N, sectors in the track, density, deleted mark, the controller's
// status, data size) and the data.
//
// D88 keeps sectors, not tracks: reading lays every track down with the
// standard gaps; the status turns into the condition the controller reports
// (ID or data CRC error, missing data mark), and a data size other than
// 128 << N into a field of that length. The header's name, reserved bytes
// and write-protect flag are kept in ImageExtras::header and written back.
#pragma once

#include <string>

#include "media/ImageFormat.h"

namespace quorvik::media {

class D88Image final : public ImageFormat {
 public:
  std::string_view name() const override { return "D88"; }
  std::span<const std::string_view> extensions() const override;
  int probe(std::span<const uint8_t> bytes) const override;
  Diskette load(std::span<const uint8_t> bytes, ImageExtras& extras) const override;
  bool loadSectorLists(std::span<const uint8_t> bytes, ImageExtras& extras, const LayTrack& lay,
                       Diskette& out) const override;
  CanHold canHold(const Diskette& diskette) const override;
  std::vector<uint8_t> save(const Diskette& diskette, const ImageExtras& extras) const override;

  // What the kept header says, for quorvik-image info.
  static std::string diskName(const ImageExtras& extras);
  static bool writeProtected(const ImageExtras& extras);
  static std::string mediaType(const ImageExtras& extras);
 private:
  // `lay` null: every track built, as load() does.
  Diskette loadLaid(std::span<const uint8_t> bytes, ImageExtras& extras, const LayTrack* lay) const;
};

}  // namespace quorvik::media
