// The body shared by the image fuzz targets: load arbitrary bytes, and when
// they load, scan every track and save the result again. Only FormatError
// may come out of a reader.
#pragma once

#include <span>

#include "media/ImageFormat.h"
#include "media/TrackScan.h"

namespace quorvik::media {

inline void fuzzImageFormat(const ImageFormat& format, std::span<const uint8_t> bytes) {
  (void)format.probe(bytes);
  ImageExtras extras;
  Diskette d;
  try {
    d = format.load(bytes, extras);
  } catch (const FormatError&) {
    return;
  }
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) {
      const Track& t = *d.find(c, h);
      for (const IdField& id : scanTrack(t))
        if (id.data.found) (void)dataCrcOk(t, id.data, id.length());
    }
  if (format.canHold(d)) (void)format.save(d, extras);
}

}  // namespace quorvik::media
