// Fuzz target: any bytes through the MFI reader, and what it loads back
// through the writer. Our own output must load again and save to the same
// bytes, so a writer that reuses what it packed for an unchanged track
// cannot hand back anything stale or different.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/FuzzImage.h"
#include "media/formats/MfiImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quorvik::media::MfiImage format;
  const std::span<const uint8_t> bytes(data, size);
  quorvik::media::fuzzImageFormat(format, bytes);
  quorvik::media::fuzzRoundTrip(format, bytes);
  return 0;
}
