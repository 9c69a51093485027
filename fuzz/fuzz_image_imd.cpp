// Fuzz target: the IMD reader on any bytes. A file it accepts must also go
// through canHold, and when held, save and load again to the same sectors.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/ImdImage.h"
#include "media/TrackScan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvik::media;
  const ImdImage imd;
  ImageExtras extras;
  Diskette d;
  try {
    d = imd.load(std::span<const uint8_t>(data, size), extras);
  } catch (const FormatError&) {
    return 0;
  }
  if (!imd.canHold(d)) return 0;
  const std::vector<uint8_t> file = imd.save(d, extras);
  ImageExtras again;
  const Diskette back = imd.load(file, again);  // our own output must load
  if (imd.save(back, again) != file) std::abort();
  return 0;
}
