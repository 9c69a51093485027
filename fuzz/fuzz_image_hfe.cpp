// Fuzz target: the HFE reader on any bytes. A file it accepts must also go
// through canHold, and when held, save and load again to the same file.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/FuzzImage.h"
#include "media/formats/HfeImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quorvik::media::HfeImage format;
  quorvik::media::fuzzRoundTrip(format, std::span(data, size));
  return 0;
}
