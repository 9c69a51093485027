// Fuzz target: any bytes through the MFI reader, and what it loads back
// through the writer. Our own output must load again and save to the same
// bytes, so a writer that reuses what it packed for an unchanged track
// cannot hand back anything stale or different.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/FuzzImage.h"
#include "media/MfiImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvik::media;
  static const MfiImage format;
  const std::span<const uint8_t> bytes(data, size);
  fuzzImageFormat(format, bytes);
  ImageExtras extras;
  Diskette d;
  try {
    d = format.load(bytes, extras);
  } catch (const FormatError&) {
    return 0;
  }
  if (!format.canHold(d)) return 0;
  const std::vector<uint8_t> file = format.save(d, extras);
  if (format.save(d, extras) != file) std::abort();  // a second save of the same diskette
  ImageExtras again;
  const Diskette back = format.load(file, again);
  if (format.save(back, again) != file) std::abort();
  return 0;
}
