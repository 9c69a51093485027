// CRC-16-CCITT as the floppy controller computes it over ID and data fields:
// polynomial 0x1021, register preset to 0xFFFF, no final inversion, the
// result stored high byte first after the field.
#pragma once

#include <cstdint>
#include <span>

namespace quorvik::media {

namespace detail {

// The register after shifting eight zero bits through it, for every value of
// its high byte: lets a byte go in with one lookup instead of eight steps.
struct Crc16Table {
  uint16_t entry[256];
  constexpr Crc16Table() : entry() {
    for (int v = 0; v < 256; ++v) {
      uint16_t crc = uint16_t(v << 8);
      for (int i = 0; i < 8; ++i)
        crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
      entry[v] = crc;
    }
  }
};
inline constexpr Crc16Table kCrc16Table;

// entry[k][v]: what byte v contributes to the register when k more bytes
// follow it, so that eight bytes go in with eight independent lookups.
struct Crc16Slices {
  uint16_t entry[8][256];
  constexpr Crc16Slices() : entry() {
    for (int v = 0; v < 256; ++v) {
      entry[0][v] = kCrc16Table.entry[v];
      for (int k = 1; k < 8; ++k) {
        const uint16_t before = entry[k - 1][v];
        entry[k][v] = uint16_t((before << 8) ^ kCrc16Table.entry[before >> 8]);
      }
    }
  }
};
inline constexpr Crc16Slices kCrc16Slices;

}  // namespace detail

// The register after feeding one byte.
constexpr uint16_t crc16Update(uint16_t crc, uint8_t byte) {
  return uint16_t((crc << 8) ^ detail::kCrc16Table.entry[uint8_t((crc >> 8) ^ byte)]);
}

// The CRC of a run of bytes, continuing from `crc` (the preset by default).
constexpr uint16_t crc16Ccitt(std::span<const uint8_t> bytes, uint16_t crc = 0xFFFF) {
  const auto& t = detail::kCrc16Slices.entry;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    const uint8_t* b = bytes.data() + i;
    crc = uint16_t(t[7][uint8_t((crc >> 8) ^ b[0])] ^ t[6][uint8_t(crc ^ b[1])] ^ t[5][b[2]] ^
                   t[4][b[3]] ^ t[3][b[4]] ^ t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]]);
  }
  for (; i < bytes.size(); ++i) crc = crc16Update(crc, bytes[i]);
  return crc;
}

}  // namespace quorvik::media
