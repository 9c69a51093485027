// Fuzz target: any bytes through the raw image reader, and what it loads
// back through the writer.
// Its scan without the surface must agree with the surface's.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/FuzzImage.h"
#include "media/formats/RawImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quorvik::media::RawImage format;
  quorvik::media::fuzzImageFormat(format, std::span(data, size));
  quorvik::media::fuzzScanWithoutSurface(format, std::span(data, size));
  return 0;
}
