// The bodies shared by the image fuzz targets: load arbitrary bytes, and when
// they load, scan every track and save the result again; or go round through
// the writer and back. Only FormatError may come out of a reader.
#pragma once

#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "media/scan/DisketteScan.h"
#include "media/ImageFormat.h"
#include "media/scan/ImageScan.h"
#include "media/scan/ScanText.h"
#include "media/TrackScan.h"

namespace quorvik::media {

// The diskette the bytes hold, or nothing when the reader refuses them.
inline std::optional<Diskette> loadOrRefuse(const ImageFormat& format, std::span<const uint8_t> bytes,
                                            ImageExtras& extras) {
  try {
    return format.load(bytes, extras);
  } catch (const FormatError&) {
    return std::nullopt;
  }
}

inline void fuzzImageFormat(const ImageFormat& format, std::span<const uint8_t> bytes) {
  (void)format.probe(bytes);
  ImageExtras extras;
  const std::optional<Diskette> loaded = loadOrRefuse(format, bytes, extras);
  if (!loaded) return;
  const Diskette& d = *loaded;
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) {
      const Track& t = *d.find(c, h);
      for (const IdField& id : scanTrack(t))
        if (id.data.found) (void)dataCrcOk(t, id.data, id.length());
    }
  if (format.canHold(d)) (void)format.save(d, extras);
}

// What a writable format loads and holds must save the same bytes twice
// (a writer that reuses what it packed before cannot hand back anything
// stale), load again from its own output, and save that to the same bytes.
// Aborts, so the fuzzer reports it, when any of this fails.
inline void fuzzRoundTrip(const ImageFormat& format, std::span<const uint8_t> bytes) {
  ImageExtras extras;
  const std::optional<Diskette> loaded = loadOrRefuse(format, bytes, extras);
  if (!loaded || !format.canHold(*loaded)) return;
  const Diskette& d = *loaded;
  const std::vector<uint8_t> file = format.save(d, extras);
  if (format.save(d, extras) != file) std::abort();
  ImageExtras again;
  const Diskette back = format.load(file, again);  // our own output must load
  if (format.save(back, again) != file) std::abort();
}

// The scan without the surface (ImageScan.h) may refuse only what the
// reader refuses and, where it gives a report, must give the one the loaded
// diskette's surface gives. Aborts when not.
inline void fuzzScanWithoutSurface(const ImageFormat& format, std::span<const uint8_t> bytes) {
  std::optional<DisketteReport> fast;
  bool refused = false;
  try {
    fast = scanWithoutSurface(format, bytes);
  } catch (const FormatError&) {
    refused = true;
  }
  ImageExtras extras;
  const std::optional<Diskette> loaded = loadOrRefuse(format, bytes, extras);
  if (refused && loaded) std::abort();
  if (fast && (!loaded || scanJson(*fast, "", "") != scanJson(scanDiskette(*loaded), "", "")))
    std::abort();
}

}  // namespace quorvik::media
