// Fuzz target: the D88 reader on any bytes. A file it accepts must also go
// through canHold, and when held, save and load again to the same file.
// Its scan without the surface must agree with the surface's.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/FuzzImage.h"
#include "media/formats/D88Image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quorvik::media::D88Image format;
  quorvik::media::fuzzRoundTrip(format, std::span(data, size));
  quorvik::media::fuzzScanWithoutSurface(format, std::span(data, size));
  return 0;
}
