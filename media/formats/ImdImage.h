// ImageDisk (IMD 1.18) images: an ASCII header line and comment ended by
// 0x1A, then one record per track: mode (FM or MFM at 500, 300 or 250
// kbit/s), cylinder, head with flags for the optional cylinder and head maps,
// sector count, size code (0xFF: a table of 16-bit sizes follows the maps),
// the sector-number map and one data record per sector (types 0 to 8:
// unavailable, normal or one repeated byte, each plain, deleted, with a data
// error, or both).
//
// IMD keeps sectors, not tracks: reading lays every track down with the
// standard gaps; writing refuses a diskette whose tracks hold more than their
// sectors (see canHold). The header line and comment are kept in
// ImageExtras::header and written back unchanged.
#pragma once

#include "media/ImageFormat.h"

namespace quorvik::media {

class ImdImage final : public ImageFormat {
 public:
  std::string_view name() const override { return "IMD"; }
  std::span<const std::string_view> extensions() const override;
  int probe(std::span<const uint8_t> bytes) const override;
  Diskette load(std::span<const uint8_t> bytes, ImageExtras& extras) const override;
  bool loadSectorLists(std::span<const uint8_t> bytes, ImageExtras& extras, const LayTrack& lay,
                       Diskette& out) const override;
  CanHold canHold(const Diskette& diskette) const override;
  std::vector<uint8_t> save(const Diskette& diskette, const ImageExtras& extras) const override;
  // Reads each track's sectors once for the check and the writing.
  Encoded encode(const Diskette& diskette, const ImageExtras& extras, SaveMemo& memo) const override;

  // The comment of an IMD header (the text after the first line), for
  // quorvik-image info.
  static std::string comment(const ImageExtras& extras);
  // What a saved image starts with, up to and with the 0x1A ending the
  // comment: the kept header, or a new one dated now.
  static std::vector<uint8_t> headerFor(const ImageExtras& extras);
 private:
  // keepData false: the sector lists go without their data.
  Diskette loadLaid(std::span<const uint8_t> bytes, ImageExtras& extras, const LayTrack& lay,
                    bool keepData) const;
};

}  // namespace quorvik::media
