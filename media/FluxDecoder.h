// Turning flux captures (SCP, KryoFlux) into tracks: a phase-locked loop that
// finds the bit cells in the transition times of each revolution, whatever
// the data rate (250, 300, 500 or 1000 kbit/s), modulation (FM, MFM) and the
// drive's speed (300 or 360 RPM), keeping lock through drive-like timing
// noise and a slow speed wobble; then one track from all revolutions: the
// best copy of every sector, and weak areas where the revolutions disagree or
// the flux is irregular.
//
// It does not model copy-protection schemes beyond that (no fuzzy-bit
// timing, no long-track heuristics of particular publishers): what the
// controller would read from each revolution is what the track holds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "media/Track.h"

namespace quorvik::media {

// One revolution as captured: the time from the index (or the previous
// transition) to each transition, in sample ticks, and the time from index
// to index.
struct FluxRevolution {
  std::span<const uint32_t> intervals;
  uint64_t indexTicks = 0;
};

// What decoding found on one track, for `quorvik-image info`.
struct FluxTrackReport {
  int cylinder = 0;
  int head = 0;
  int revolutions = 0;
  int decoded = 0;  // revolutions decoded: the rest are not needed once one reads perfectly
  double rpm = 0;   // measured from the index times
  bool formatted = false;
  uint16_t rateKbps = 0;  // as written (the track's own rate and speed)
  Modulation modulation = Modulation::MFM;
  uint16_t writtenRpm = 0;
  uint32_t weakBytes = 0;
  // Per revolution: the sectors whose good copy was taken from it.
  std::vector<uint32_t> sectorsFrom;
  uint32_t sectorsBad = 0;  // sectors without a good copy in any revolution
};

struct FluxReport {
  int revolutions = 0;  // most revolutions of any track
  double tickNs = 0;    // sample period of the capture
  std::vector<FluxTrackReport> tracks;
};

// Decodes the revolutions of one track (at least one), sampled every
// `tickNs` nanoseconds. `preferredRpm` breaks ties the flux cannot (0: from
// the measured speed). Never throws on odd flux: what cannot be read becomes
// an unformatted track or weak bytes.
Track decodeFluxTrack(std::span<const FluxRevolution> revolutions, double tickNs,
                      FluxTrackReport& report);

// The cells one revolution gives at a cell width of `cellTicks`, found by
// the loop. Exposed for tests and the writers' round trips.
Track::Cells fluxToCells(const FluxRevolution& revolution, double cellTicks, Modulation m);

// Cells as ideal flux: the interval to each transition in ticks of
// `tickNs`, one revolution of `count` cells spread over `revolutionNs`.
// Cells in weak ranges become irregular flux (intervals no FM or MFM
// writes), drawn from `seed` so that every revolution differs.
std::vector<uint32_t> cellsToFlux(const Track::Cells& cells, double revolutionNs, double tickNs,
                                  uint64_t seed, uint64_t& indexTicks);

}  // namespace quorvik::media
