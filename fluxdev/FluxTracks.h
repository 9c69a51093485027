// Between the device's flux and our tracks: a capture decoded by media/'s
// flux decoder, a track laid down as flux by the writers' own encoding (its
// bit cells, spread over one revolution), and captures kept as they were read
// in an SCP file.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "fluxdev/FluxStream.h"
#include "media/flux/FluxDecoder.h"
#include "media/Track.h"

namespace quorvik::fluxdev {

// The track a capture holds (its whole revolutions); unformatted when it has
// none.
media::Track trackFromCapture(const FluxCapture& capture, media::FluxTrackReport& report);

// One revolution of the track as flux at the sample rate, spread over
// `revolutionNs` (0: the track's own speed). Empty for an unformatted track.
std::vector<uint32_t> trackToFlux(const media::Track& track, uint32_t sampleHz,
                                  double revolutionNs, uint64_t seed, uint64_t& indexTicks);

// Whether every sector `want` holds (a good ID) reads back from `got` with
// the same data and the same data CRC verdict: the check after a write.
bool sameSectors(const media::Track& want, const media::Track& got);

// Revolutions by (cylinder, head), as read at `sampleHz`, in an SCP file
// (25 ns ticks, at most five revolutions a track).
using TrackRevolutions = std::map<std::pair<int, int>, std::vector<FluxCapture::Revolution>>;
std::vector<uint8_t> scpFromRevolutions(const TrackRevolutions& tracks, uint32_t sampleHz,
                                        int cylinders, int heads);

}  // namespace quorvik::fluxdev
