// Fuzz target: the HFE reader on any bytes. A file it accepts must also go
// through canHold, and when held, save and load again to the same file.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/HfeImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvik::media;
  const HfeImage hfe;
  ImageExtras extras;
  Diskette d;
  try {
    d = hfe.load(std::span<const uint8_t>(data, size), extras);
  } catch (const FormatError&) {
    return 0;
  }
  if (!hfe.canHold(d)) return 0;
  const std::vector<uint8_t> file = hfe.save(d, extras);
  ImageExtras again;
  const Diskette back = hfe.load(file, again);  // our own output must load
  if (hfe.save(back, again) != file) std::abort();
  return 0;
}
