// Fuzz target: any bytes as a layout definition file. It is refused only
// with a LayoutError naming the file and line; every definition it yields
// either says why it is refused or lays down its first tracks, each of them
// holding the sectors its definition gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/layouts/LayoutDefinition.h"
#include "media/TrackScan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvik::media;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<LayoutDefinition> defs;
  try {
    defs = parseLayoutDefinitions(text, "fuzz.cfg");
  } catch (const LayoutError& e) {
    if (e.file() != "fuzz.cfg") std::abort();
    return 0;
  }
  for (const LayoutDefinition& d : defs) {
    if (!d.refused.empty()) continue;
    if (d.trackKind.size() != size_t(d.cylinders) * size_t(d.heads)) std::abort();
    (void)d.imageBytes();
    (void)d.summary();
    for (int c = 0; c < d.cylinders && c < 2; ++c)
      for (int h = 0; h < d.heads; ++h) {
        const Track t = d.buildTrack(c, h, {});
        if (d.track(c, h) && scanTrack(t).size() != d.ids(c, h).size()) std::abort();
      }
  }
  return 0;
}
