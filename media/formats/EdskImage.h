// Amstrad CPC / Spectrum +3 DSK images: the Extended DSK ("EXTENDED CPC DSK
// File") and the plain one ("MV - CPCEMU"). A 256-byte disk information block
// (tracks, sides, a size per track), then per track a 256-byte track
// information block (data rate, encoding, gap 3, filler, and per sector C, H,
// R, N, the 765's ST1 and ST2, and the length of the data kept) followed by
// the sectors' data.
//
// DSK keeps sectors, not tracks: reading lays every track down with the
// standard gaps and the file's gap 3; ST1/ST2 turn into the condition that
// makes the controller report them again (ID or data CRC error, missing data
// mark, deleted mark), and a kept length other than 128 << N into a field of
// that length. Writing always gives an Extended DSK.
#pragma once

#include "media/ImageFormat.h"

namespace quorvik::media {

class EdskImage final : public ImageFormat {
 public:
  std::string_view name() const override { return "EDSK"; }
  std::span<const std::string_view> extensions() const override;
  int probe(std::span<const uint8_t> bytes) const override;
  Diskette load(std::span<const uint8_t> bytes, ImageExtras& extras) const override;
  bool loadSectorLists(std::span<const uint8_t> bytes, ImageExtras& extras, const LayTrack& lay,
                       Diskette& out) const override;
  CanHold canHold(const Diskette& diskette) const override;
  std::vector<uint8_t> save(const Diskette& diskette, const ImageExtras& extras) const override;

  // The creator named in a kept disk information block, for quorvik-image info.
  static std::string creator(const ImageExtras& extras);
 private:
  // `lay` null: every track built, as load() does.
  Diskette loadLaid(std::span<const uint8_t> bytes, ImageExtras& extras, const LayTrack* lay) const;
};

}  // namespace quorvik::media
