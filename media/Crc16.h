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

}  // namespace detail

// The register after feeding one byte.
constexpr uint16_t crc16Update(uint16_t crc, uint8_t byte) {
  return uint16_t((crc << 8) ^ detail::kCrc16Table.entry[uint8_t((crc >> 8) ^ byte)]);
}

// The CRC of a run of bytes, continuing from `crc` (the preset by default).
constexpr uint16_t crc16Ccitt(std::span<const uint8_t> bytes, uint16_t crc = 0xFFFF) {
  for (uint8_t b : bytes) crc = crc16Update(crc, b);
  return crc;
}

}  // namespace quorvik::media
