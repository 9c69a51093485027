// Fuzz target: the KryoFlux stream reader on any bytes, as one track's
// stream. A stream it accepts is scanned (KryoFlux is read only).
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/FuzzImage.h"
#include "media/formats/KryoFluxImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quorvik::media::KryoFluxImage format;
  quorvik::media::fuzzImageFormat(format, std::span(data, size));
  return 0;
}
