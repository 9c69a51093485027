// Fuzz target: any bytes through the MFI reader, and what it loads back
// through the writer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media/FuzzImage.h"
#include "media/MfiImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quorvik::media::MfiImage format;
  quorvik::media::fuzzImageFormat(format, std::span(data, size));
  return 0;
}
