// The loop's own options beyond its gains, for the decoder's retries (a
// name of its own, so that a call with braces never has two to choose from).
#pragma once

#include "media/flux/FluxDecoder.h"

namespace quorvik::media {

struct FluxLoopOptions {
  FluxLoopGains gains;
  // Mends a run MFM never writes (one cell too short or too long) by moving
  // whichever of its two transitions lay nearest the middle between two
  // cells: the likeliest reading of a transition noise moved over it.
  bool mendRuns = false;
};

Track::Cells fluxToCellsWith(const FluxRevolution& revolution, double cellTicks, Modulation m,
                             const FluxLoopOptions& options);

}  // namespace quorvik::media
