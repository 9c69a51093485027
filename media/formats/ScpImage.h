// SCP, the SuperCard Pro flux image (also written by the Greaseweazle tools):
// per track up to a few revolutions of raw flux, each from the index.
//
// File: a 16-byte header ("SCP", version, disk type, revolutions, first and
// last track, flags: bit 0 index-cued, bit 1 96 TPI, bit 2 360 RPM, bit 5 a
// footer follows; cell width in bits (0 = 16), heads (0 both, 1 side 0
// only, 2 side 1 only), capture resolution (25 ns x (n + 1)), and a 32-bit
// checksum: the sum of every byte after the header), then 168 track offsets
// (0: no track; entry 2 x cylinder + head). A track: "TRK", its number, and
// per revolution the index time in ticks, the flux count and the offset of
// its flux from the track's start; the flux are big-endian 16-bit intervals
// in ticks, 0 adding 65536 to the next one. Extension footers are ignored.
//
// Reading decodes each track with FluxDecoder. Writing lays down ideal flux
// from the tracks' cells at 25 ns, two revolutions a track, weak areas as
// irregular flux that differs from revolution to revolution. A diskette read
// from a flux capture is never saved over it: the captured flux would be
// replaced by ideal flux, so such a save goes to MFI.
#pragma once

#include "media/ImageFormat.h"

namespace quorvik::media {

class ScpImage final : public ImageFormat {
 public:
  std::string_view name() const override { return "SCP"; }
  std::span<const std::string_view> extensions() const override;
  int probe(std::span<const uint8_t> bytes) const override;
  Diskette load(std::span<const uint8_t> bytes, ImageExtras& extras) const override;
  CanHold canHold(const Diskette& diskette) const override;
  std::vector<uint8_t> save(const Diskette& diskette, const ImageExtras& extras) const override;
  Encoded encode(const Diskette& diskette, const ImageExtras& extras,
                 SaveMemo& memo) const override;

  // `revolutions` of ideal flux per track (1 to 5).
  std::vector<uint8_t> saveRevolutions(const Diskette& diskette, int revolutions) const;

  static constexpr int kMaxRevolutions = 64;
  static constexpr size_t kTrackEntries = 168;
};

}  // namespace quorvik::media
