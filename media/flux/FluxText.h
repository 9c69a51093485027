// The flux statistics as people and scripts read them, for `quorvik-image
// scan --flux`: a table of the tracks (speed of each revolution, the peaks
// of the interval histogram with their spread, the quality figure, where the
// flux is irregular), one track's lines in more detail, and the JSON object
// docs/scan.md describes.
#pragma once

#include <string>

#include "media/flux/FluxStatistics.h"

namespace quorvik::media {

// The header line and the table of every track, then the diskette's figure.
std::string fluxTableText(const FluxStatistics& s);
// One track: its revolutions one by one, with their peaks and places.
std::string fluxTrackText(const FluxTrackStats& t);
// Why a track of a diskette in `format` has no flux statistics, as a
// phrase ("no flux: raw images hold sectors, not flux"): a sector image
// holds none; on a flux or bit-cell image the track was written since its
// flux was read (`diskHasFlux`: other tracks still have theirs), or the
// whole diskette was made or written here.
std::string noFluxReason(std::string_view format, bool diskHasFlux);
// The scan's line for a diskette without any flux statistics.
std::string noFluxText(std::string_view format);

// The "flux" member of the scan's JSON: an object, or null for a diskette
// without flux statistics (a sector image). `all` false lists only track (cylinder, head).
std::string fluxJson(const FluxStatistics* s, bool all = true, int cylinder = 0, int head = 0);

}  // namespace quorvik::media
