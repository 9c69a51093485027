// Pictures of the diskette map: the map (and the flux pane of one track
// under it) painted into an image by the very widgets the window shows, so
// that `quorvik-image map` and the window's "Save picture..." give the same
// pixels for the same size. Needs a Qt application (the offscreen platform
// does); never a display.
#pragma once

#include <QImage>
#include <optional>
#include <string>
#include <utility>

#include "media/Track.h"

namespace quorvik::panel {

class DisketteMapView;
class FluxPane;

// The map, with `pane` (when given) below it, each at its own size.
QImage composeMapPicture(const DisketteMapView& map, const FluxPane* pane);

struct MapPictureOptions {
  int width = 0, height = 0;  // 0: the map's own size (and the pane's height below it)
  bool flux = false;          // the flux pane of `track` below the map
  // The track in the pane, outlined on the map; none: the first with the
  // lowest quality figure, or 0.0.
  std::optional<std::pair<int, int>> track;
  bool quality = false;  // the map coloured by flux quality
};

// The picture of `diskette` (its format's name, `format`, for the pane's
// words when it has no flux) as the window would show it.
QImage renderMapPicture(const media::Diskette& diskette, const std::string& format,
                        const MapPictureOptions& options);

// The size a picture has when none is asked for.
std::pair<int, int> defaultMapPictureSize(bool flux);

// What the pane says for a track without flux statistics on a diskette of
// `format`: a sector image holds no flux; on a flux image the track was
// written since (or never captured).
std::string noFluxCaption(const std::string& format, bool diskHasFlux);

// The track a picture shows when none is asked for: the first with the
// lowest quality figure, else 0.0.
std::pair<int, int> worstFluxTrack(const media::Diskette& diskette);

// Encodes a picture as PNG and writes it atomically; throws media::ImageError.
void writePng(const QImage& image, const std::string& path);

}  // namespace quorvik::panel
