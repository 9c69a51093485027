// Fuzz target: any bytes through the Teledisk reader (compressed or not).
// The format is read only, so what loads is scanned but never saved.
// Its scan without the surface must agree with the surface's.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/FuzzImage.h"
#include "media/formats/Td0Image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quorvik::media::Td0Image format;
  quorvik::media::fuzzImageFormat(format, std::span(data, size));
  quorvik::media::fuzzScanWithoutSurface(format, std::span(data, size));
  return 0;
}
