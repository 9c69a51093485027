// Teledisk (TD0) images, read only. A 12-byte header ("TD", or "td" when the
// rest of the file is compressed with LZHUF; version, data rate, drive type,
// stepping with a flag for the comment block, sides, a CRC with the
// polynomial 0xA097), an optional comment block (its own CRC, length, date
// and text), then per track a header (sector count, cylinder, head, CRC;
// 0xFF ends the image) and per sector a header (C H R N, flags, CRC) and,
// unless the flags say the sector has no data, a data block: length,
// encoding (0 raw, 1 a repeated 2-byte pattern, 2 runs of literal bytes and
// repeated patterns) and the encoded bytes.
//
// Sector flags: 0x01 a duplicate, 0x02 a data CRC error, 0x04 a deleted data
// mark, 0x10 not stored (unallocated under DOS: read as zeros), 0x20 an ID
// without data, 0x40 data without an ID (kept out: a sector list has no
// place for it). Tracks are laid down with the standard gaps, as for IMD.
// The pre-2.0 compression (LZW) is refused with a message saying so.
#pragma once

#include "media/ImageFormat.h"

namespace quorvik::media {

class Td0Image final : public ImageFormat {
 public:
  std::string_view name() const override { return "TD0"; }
  std::span<const std::string_view> extensions() const override;
  bool canSave() const override { return false; }
  int probe(std::span<const uint8_t> bytes) const override;
  // The comment text, if any, goes to extras.header.
  Diskette load(std::span<const uint8_t> bytes, ImageExtras& extras) const override;
  bool loadSectorLists(std::span<const uint8_t> bytes, ImageExtras& extras, const LayTrack& lay,
                       Diskette& out) const override;
  CanHold canHold(const Diskette& diskette) const override;
  std::vector<uint8_t> save(const Diskette& diskette, const ImageExtras& extras) const override;

  // The CRC of Teledisk headers: polynomial 0xA097, preset 0, no inversion.
  static uint16_t crc(std::span<const uint8_t> bytes, uint16_t crc = 0);
 private:
  Diskette loadLaid(std::span<const uint8_t> bytes, ImageExtras& extras, const LayTrack& lay) const;
};

}  // namespace quorvik::media
