// MFI, the MAME floppy image: per track the flux transitions of one
// revolution, zlib-compressed. It is the lossless format here: any rate,
// modulation, sector layout and unformatted zone survive it.
//
// File: a 16-byte signature ("MESSFLOPPYIMAGE" version 1, "MAMEFLOPPYIMAGE"
// version 2), cylinder count, head count, form factor and variant (32-bit
// little-endian each), then per cylinder and head: offset, compressed size,
// uncompressed size and write splice of the track's data. Track data are
// 32-bit entries: a type in the top 4 bits and a duration in the low 28, in
// units of 1/200,000,000 of a revolution. Version 2 types: flux transition,
// start of a no-flux zone, start of a damaged zone, end of a zone; each entry
// lies its duration after the previous one. Version 1 entries are zones of one
// magnetic orientation (A, B) or no flux/damage, lasting their duration; flux
// changes where the orientation changes.
//
// Reading puts each track through the flux decoder every flux source goes
// through (decodeFluxPlaces): the rate, speed and modulation from the
// interval histogram, confirmed by the marks, and the cells from its loop
// at the nominal width, in one pass. A track may run up to 5% past the
// revolution (other tools keep a long track's cells at their own width).
// Damaged zones are the weak areas, and the only ones. Writing uses the track's own cells when it
// still has them, squeezed or stretched into one revolution, and writes
// weak areas as damaged zones.
#pragma once

#include "media/ImageFormat.h"

namespace quorvik::media {

class MfiImage final : public ImageFormat {
 public:
  // Tracks are loaded and packed on up to `threads` threads side by side;
  // 0 takes one per processor.
  explicit MfiImage(unsigned threads = 0) : threads_(threads) {}

  std::string_view name() const override { return "MFI"; }
  std::span<const std::string_view> extensions() const override;
  int probe(std::span<const uint8_t> bytes) const override;
  Diskette load(std::span<const uint8_t> bytes, ImageExtras& extras) const override;
  CanHold canHold(const Diskette& diskette) const override;
  std::vector<uint8_t> save(const Diskette& diskette, const ImageExtras& extras) const override;
  Encoded encode(const Diskette& diskette, const ImageExtras& extras,
                 SaveMemo& memo) const override;

  // Version 1 output, for tools that want the older form.
  std::vector<uint8_t> saveVersion1(const Diskette& diskette) const;

  static constexpr uint32_t kRevolution = 200'000'000;

 private:
  unsigned threads_;
};

}  // namespace quorvik::media
