// The standard PC diskette layouts a raw sector image can stand for: 512-byte
// sectors numbered from 1, MFM, the standard gaps. The image size tells the
// layout; the layout tells how to rebuild every track from the sector data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "media/Track.h"
#include "media/TrackBuilder.h"

namespace quorvik::media {

struct StandardLayout {
  std::string_view name;  // "1.44M"
  uint32_t imageBytes;
  int cylinders;
  int heads;
  int sectors;
  uint16_t rateKbps;
  uint16_t rpm;
  uint8_t gap3;

  static constexpr uint32_t kSectorBytes = 512;
  uint32_t trackBytes() const { return uint32_t(sectors) * kSectorBytes; }

  // The format of track (c, h): IDs C=c, H=h, R=1..sectors, N=2.
  TrackFormat trackFormat(int c, int h, uint8_t filler = 0xF6) const;
  // Track (c, h) holding `data` (trackBytes() long, or shorter: the rest is filler).
  Track buildTrack(int c, int h, std::span<const uint8_t> data, uint8_t filler = 0xF6) const;
  // A whole diskette from a raw image's sector data (imageBytes long).
  Diskette buildDiskette(std::span<const uint8_t> image, uint8_t filler = 0xF6) const;
};

// Every layout, smallest first.
std::span<const StandardLayout> standardLayouts();
const StandardLayout* findLayoutBySize(uint64_t bytes);
// By name, as "1.44M", "1.44", "1440K" or "1440".
const StandardLayout* findLayoutByName(std::string_view name);

}  // namespace quorvik::media
