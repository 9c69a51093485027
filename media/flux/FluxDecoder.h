// Turning flux captures (SCP, KryoFlux, or tick intervals and index times
// from a live reader) into tracks: one phase-locked loop, which finds the bit
// cells in the transition times of each revolution, whatever the data rate
// (250, 300, 500 or 1000 kbit/s), modulation (FM, MFM) and the drive's speed
// (300 or 360 RPM), keeping lock through drive-like timing noise, a slow
// speed wobble and pattern-dependent peak shift, and locking again on the
// sync field before each address mark after a burst. Then one track from all
// revolutions, sector by sector: every sector's good copy from whichever
// revolution holds it; when none does (or an ID is missing from every
// revolution), the revolutions are decoded again with other loop bandwidths
// and clock windows before the sector is left damaged. Weak areas stay where
// good-CRC revolutions disagree or the flux is irregular in every try.
//
// The stages (FluxDecoder.cpp): the drive's speed from the index times; the
// rate, speed and modulation from the peaks of the interval histogram,
// confirmed by the address marks one revolution gives; the loop over each
// revolution (FluxLoop.cpp); the merge of revolutions; the retries.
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

// A stretch of a revolution without flux, or with flux too damaged to read
// (a weak area), in the ticks of the revolution's transitions.
struct FluxZone {
  uint32_t start = 0;
  uint32_t end = 0;
  bool damaged = false;
};

// One revolution as captured: the time from the index (or the previous
// transition) to each transition, in sample ticks, and the time from index
// to index.
struct FluxRevolution {
  std::span<const uint32_t> intervals;
  uint64_t indexTicks = 0;
};

// The loop's bandwidth: the share of each transition's timing error that
// moves the phase, and (divided by the cells of the interval) the cell width.
struct FluxLoopGains {
  double phase = 0.08;
  double frequency = 0.002;
};

// The clock a track was read with, for drawing "the decoder's windows" over
// an interval histogram: an interval of k cells (k from minRun to maxRun) is
// read as k when it lies in [(k - 0.5) * cellNs, (k + 0.5) * cellNs), at the
// nominal cell; the loop may move the cell within [minCellNs, maxCellNs].
struct FluxClock {
  double cellNs = 0;  // at the drive's measured speed
  double minCellNs = 0, maxCellNs = 0;
  uint32_t minRun = 2, maxRun = 4;  // MFM 2..4, FM 1..2
  FluxLoopGains gains;              // of the try that gave the track
  int attempts = 0;                 // tries (1: the first sufficed)
  // The peaks of the interval histogram (ns, shortest first) that chose it.
  std::vector<double> peaksNs;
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
  // Sectors only a retry (other bandwidth or window) read good.
  uint32_t sectorsFromRetries = 0;
  // Sectors no single read gave good, put together from several (a vote
  // of three copies or more, or the stretches where two copies differ),
  // each checked by its CRC.
  uint32_t sectorsCombined = 0;
  // Data fields whose ID no revolution gave: sectors missing from the track.
  uint32_t sectorsMissing = 0;
  FluxClock clock;
};

struct FluxReport {
  int revolutions = 0;  // most revolutions of any track
  double tickNs = 0;    // sample period of the capture
  std::vector<FluxTrackReport> tracks;
  // What the reader noticed about the capture as a whole ("streams missing
  // from the set ...").
  std::vector<std::string> notes;
};

// Decodes the revolutions of one track (at least one), sampled every
// `tickNs` nanoseconds (a reader sampling at f Hz passes 1e9 / f). Where the
// flux cannot tell two speeds apart, the written speed is taken to be the
// measured one. Never throws on odd flux: what cannot be read becomes an
// unformatted track, weak bytes or damaged sectors, never a sector that
// reads good with the wrong data.
Track decodeFluxTrack(std::span<const FluxRevolution> revolutions, double tickNs,
                      FluxTrackReport& report);

// One revolution as the places of its transitions, in ticks from the index,
// as an image that keeps one exact revolution per track holds them (MFI).
// The cells are read at the width the nominal revolution gives, so that a
// track written long or short keeps its length in cells.
struct FluxPlaces {
  std::span<const uint32_t> transitions;  // ascending
  std::span<const FluxZone> zones;        // in order; no transition lies in one
  uint64_t revolutionTicks = 0;           // one revolution at the nominal speed
  uint64_t endTicks = 0;                  // where the track ends: the revolution or later
  double tickNs = 0;
  uint16_t rpm = 300;  // the nominal speed, first where two speeds give the same cells
};

// Decodes such a revolution with the same clock choice and loop as a
// capture's, in one pass when the flux is clean. Its damaged zones are its
// only weak areas: runs no FM or MFM writes are cells to keep (a track of
// another encoding), not irregular flux. Too little flux to be any rate
// gives an unformatted track, and no rate in the report.
Track decodeFluxPlaces(const FluxPlaces& places, FluxTrackReport& report);

// The cells one revolution gives at a cell width of `cellTicks`, found by
// the loop. Exposed for tests and the writers' round trips.
Track::Cells fluxToCells(const FluxRevolution& revolution, double cellTicks, Modulation m);
Track::Cells fluxToCells(const FluxRevolution& revolution, double cellTicks, Modulation m,
                         const FluxLoopGains& gains);

// Cells as ideal flux: the interval to each transition in ticks of
// `tickNs`, one revolution of `count` cells spread over `revolutionNs`.
// Cells in weak ranges become irregular flux (intervals no FM or MFM
// writes), drawn from `seed` so that every revolution differs.
std::vector<uint32_t> cellsToFlux(const Track::Cells& cells, double revolutionNs, double tickNs,
                                  uint64_t seed, uint64_t& indexTicks);

}  // namespace quorvik::media
