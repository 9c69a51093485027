/*
 * Turns a raw sector image into tracks by way of a constant table of diskette geometries.
 * buildDiskette cuts the image into track-sized pieces, buildTrack cuts each piece into sectors
 * over the IDs and gap from trackFormat, and media::buildTrack makes the track. Lookups return
 * pointers into the table, so callers never free them.
 */
#include "media/layouts/StandardLayout.h"

#include <array>
#include <cctype>
#include <string>

namespace quorvik::media {

namespace {

// Each size equals cylinders * heads * sectors * 512, as 80 * 2 * 18 * 512 = 1474560, and no two
// rows share one, so a size picks a single row.
constexpr std::array<StandardLayout, 10> kLayouts{{
    {"160K", 163840, 40, 1, 8, 250, 300, 0x50},
    {"180K", 184320, 40, 1, 9, 250, 300, 0x50},
    {"320K", 327680, 40, 2, 8, 250, 300, 0x50},
    {"360K", 368640, 40, 2, 9, 250, 300, 0x50},
    {"720K", 737280, 80, 2, 9, 250, 300, 0x50},
    {"1.2M", 1228800, 80, 2, 15, 500, 360, 0x54},
    {"1.44M", 1474560, 80, 2, 18, 500, 300, 0x6C},
    {"1.68M", 1720320, 80, 2, 21, 500, 300, 0x0C},
    {"1.72M", 1763328, 82, 2, 21, 500, 300, 0x0C},
    {"2.88M", 2949120, 80, 2, 36, 1000, 300, 0x54},
}};

}  // namespace

TrackFormat StandardLayout::trackFormat(int c, int h, uint8_t filler) const {
  TrackFormat f;
  f.rateKbps = rateKbps;
  f.modulation = Modulation::MFM;
  f.rpm = rpm;
  f.n = 2;
  f.gap3 = gap3;
  f.filler = filler;
  for (int s = 1; s <= sectors; ++s) f.ids.push_back({uint8_t(c), uint8_t(h), uint8_t(s), 2});
  return f;
}

Track StandardLayout::buildTrack(int c, int h, std::span<const uint8_t> data,
                                 uint8_t filler) const {
  TrackFormat f = trackFormat(c, h, filler);
  for (int s = 0; s < sectors; ++s) {
    size_t from = size_t(s) * kSectorBytes;
    // Short data leaves f.data with fewer entries than f.ids; the last entry may be under 512
    // bytes.
    if (from >= data.size()) break;
    auto part = data.subspan(from, std::min<size_t>(kSectorBytes, data.size() - from));
    f.data.emplace_back(part.begin(), part.end());
  }
  // Qualified because the member of the same name hides the free function.
  return media::buildTrack(f);
}

Diskette StandardLayout::buildDiskette(std::span<const uint8_t> image, uint8_t filler) const {
  Diskette d(cylinders, heads);
  for (int c = 0; c < cylinders; ++c)
    for (int h = 0; h < heads; ++h) {
      // Head varies fastest: on 1.44M, track (1, 0) starts at (1 * 2 + 0) * 9216 = 18432.
      size_t from = (size_t(c) * heads + h) * trackBytes();
      std::span<const uint8_t> part;
      if (from < image.size())
        part = image.subspan(from, std::min<size_t>(trackBytes(), image.size() - from));
      d.at(c, h) = buildTrack(c, h, part, filler);
    }
  return d;
}

std::span<const StandardLayout> standardLayouts() { return kLayouts; }

const StandardLayout* findLayoutBySize(uint64_t bytes) {
  for (const auto& l : kLayouts)
    if (l.imageBytes == bytes) return &l;
  return nullptr;
}

const StandardLayout* findLayoutByName(std::string_view name) {
  std::string n;
  // toupper is undefined for negative char values, hence the cast.
  for (char ch : name) n += char(std::toupper(static_cast<unsigned char>(ch)));
  for (const auto& l : kLayouts) {
    std::string full(l.name);  // "1.44M"
    std::string bare = full.substr(0, full.size() - 1);
    // Whole KiB, so 1.72M answers to 1722, not 1720.
    std::string kib = std::to_string(l.imageBytes / 1024);
    if (n == full || n == bare || n == kib || n == kib + "K" || n == full + "B" || n == kib + "KB")
      return &l;
  }
  return nullptr;
}

}  // namespace quorvik::media
