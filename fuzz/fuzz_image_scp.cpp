// Fuzz target: the SCP reader on any bytes. A file it accepts is scanned
// track by track and, when SCP can hold it, saved again as ideal flux.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/FuzzImage.h"
#include "media/formats/ScpImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quorvik::media::ScpImage format;
  quorvik::media::fuzzImageFormat(format, std::span(data, size));
  return 0;
}
