// CRC-16-CCITT as the floppy controller computes it over ID and data fields:
// polynomial 0x1021, register preset to 0xFFFF, no final inversion, the
// result stored high byte first after the field.
#pragma once

#include <cstdint>
#include <span>

namespace quorvik::media {

// The register after feeding one byte.
constexpr uint16_t crc16Update(uint16_t crc, uint8_t byte) {
  crc ^= uint16_t(byte) << 8;
  for (int i = 0; i < 8; ++i)
    crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  return crc;
}

// The CRC of a run of bytes, continuing from `crc` (the preset by default).
constexpr uint16_t crc16Ccitt(std::span<const uint8_t> bytes, uint16_t crc = 0xFFFF) {
  for (uint8_t b : bytes) crc = crc16Update(crc, b);
  return crc;
}

}  // namespace quorvik::media
