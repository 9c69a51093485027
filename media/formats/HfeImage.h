// HFE images of the HxC floppy emulator (and Gotek drives): the bit cells of
// every track, as the emulator plays them to the controller.
//
// File: a 512-byte header ("HXCPICFE" for version 1, "HXCHFEV3" for version
// 3; track and side counts, track encoding, bit rate in kbit/s, RPM,
// floppy interface mode, the block of the track list), the track list (per
// cylinder: first 512-byte block and length in bytes of both sides
// together), then the tracks: 512-byte blocks whose first 256 bytes belong
// to side 0 and the next 256 to side 1. Cells are stored least significant
// bit first. The HFE bit rate counts two cells per bit, so an MFM track at
// 250 kbit/s and an FM track at 500 kbit/s (8-inch single density) both
// show 250.
//
// Version 3 puts opcodes in the stream (values as read most significant cell
// first): 0xF0 no operation, 0xF1 the index is here, 0xF2 n the bit rate
// becomes 36 MHz / 2n, 0xF3 n the next byte gives only its last 8 - n cells,
// 0xF4 a byte of weak (random) cells. 0xF4 is read as eight cells in a weak
// range; weak ranges and cells without flux (which a drive also reads as
// noise) are written as 0xF4, so a no-flux zone inside a track comes back
// from version 3 as a weak area, which the controller reads the same way.
//
// Reading keeps each track's cells, so that saving an unchanged track gives
// it back bit for bit. Writing uses version 1 when one bit rate serves every
// track and the two sides of each cylinder are the same whole number of
// bytes long; version 3 otherwise.
#pragma once

#include "media/ImageFormat.h"

namespace quorvik::media {

class HfeImage final : public ImageFormat {
 public:
  std::string_view name() const override { return "HFE"; }
  std::span<const std::string_view> extensions() const override;
  int probe(std::span<const uint8_t> bytes) const override;
  Diskette load(std::span<const uint8_t> bytes, ImageExtras& extras) const override;
  CanHold canHold(const Diskette& diskette) const override;
  std::vector<uint8_t> save(const Diskette& diskette, const ImageExtras& extras) const override;

  // Whether save() would write version 3 for this diskette.
  static bool needsVersion3(const Diskette& diskette);
  // Version 3 even when version 1 would do.
  std::vector<uint8_t> saveVersion3(const Diskette& diskette) const;

  static constexpr uint32_t kEmulatorClock = 36'000'000;  // Hz, for the 0xF2 divisor

 private:
  std::vector<uint8_t> write(const Diskette& diskette, bool version3) const;
};

}  // namespace quorvik::media
