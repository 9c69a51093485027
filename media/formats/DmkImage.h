// DMK images (TRS-80, CP/M machines, MSX): a 16-byte header (write protect,
// tracks, track length, flags single-sided / single density / ignore
// density), then every track as `track length` bytes: 64 pointers to its ID
// address marks (bit 15 set for a double-density ID), then the track's bytes
// from the index. Where the header does not say single density (or ignore
// density), FM tracks store every byte twice so that all tracks have MFM's
// byte rate.
//
// DMK keeps the bytes of a track but not which of them are marks: reading
// finds them again from the ID pointers (the sync before each ID, the data
// mark after it, the index mark before the first), and writing refuses a
// track whose marks that would not give back. DMK keeps no data rate either:
// it follows from the track length.
#pragma once

#include "media/ImageFormat.h"

namespace quorvik::media {

class DmkImage final : public ImageFormat {
 public:
  std::string_view name() const override { return "DMK"; }
  std::span<const std::string_view> extensions() const override;
  int probe(std::span<const uint8_t> bytes) const override;
  Diskette load(std::span<const uint8_t> bytes, ImageExtras& extras) const override;
  CanHold canHold(const Diskette& diskette) const override;
  std::vector<uint8_t> save(const Diskette& diskette, const ImageExtras& extras) const override;

  static bool writeProtected(const ImageExtras& extras);
};

}  // namespace quorvik::media
