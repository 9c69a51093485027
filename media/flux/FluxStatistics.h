// What a flux capture looks like, track by track and revolution by
// revolution, as flux tools show it: the histogram of the intervals between
// transitions, the peaks in it and how wide they are, the length of each
// revolution (the drive's speed), and where along the track the flux is
// irregular. Computed from the flux itself while an image loads (SCP,
// KryoFlux, MFI, the bit cells of HFE), in one pass over each revolution,
// and carried with the track (Track::flux), so that the scan, the diskette
// map and its pictures find them in the diskette.
//
// The windows are those of the decoder's cell window at the track's rate
// and modulation, scaled to the measured revolution: for MFM intervals of 2,
// 3 and 4 cells, each +-half a cell; for FM 1 and 2 cells of twice the
// width (2 and 4 MFM-sized half-cells). An interval is irregular when it
// lies in no window and is not a stretch without flux (48 cells or more).
//
// The quality figure of a revolution is the share (0-100) of its intervals
// that lie in the inner half of a window: within a quarter of a window's
// width from its centre. A clean capture scores close to 100; jitter,
// smeared peaks from a worn diskette or a dirty head, a drifting speed and
// irregular flux all lower it. A track's figure is the mean of its
// revolutions'.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "media/Track.h"

namespace quorvik::media {

struct FluxRevolution;

// One peak of a histogram: the mean of the intervals around it and their
// standard deviation, in microseconds.
struct FluxPeak {
  double micros = 0;
  double spreadMicros = 0;
  uint32_t count = 0;
};

// A decoder window: intervals in [from, to) read as `cells` cells.
struct FluxWindow {
  double fromMicros = 0;
  double centreMicros = 0;
  double toMicros = 0;
  int cells = 0;  // in MFM-sized half-bit cells: 2, 3, 4 (MFM) or 2, 4 (FM)
};

// A stretch of a revolution with irregular flux, in microseconds from the index.
struct FluxPlace {
  double fromMicros = 0;
  double toMicros = 0;
  uint32_t irregular = 0;  // irregular intervals in it
};

// Histograms count intervals in buckets this wide, from 0.
constexpr double kFluxBucketNs = 25;
constexpr size_t kFluxBuckets = 2048;  // up to 51.2 microseconds; longer ones count in the last
// The strip divides each revolution into this many equal slices from the index.
constexpr size_t kFluxSlices = 1024;

struct FluxHistogram {
  uint32_t first = 0;            // bucket of counts[0]
  std::vector<uint32_t> counts;  // trimmed to the buckets between the first and last used
  uint32_t at(size_t bucket) const {
    return bucket >= first && bucket - first < counts.size() ? counts[bucket - first] : 0;
  }
  uint64_t total() const;
};

struct FluxRevolutionStats {
  double micros = 0;  // index to index
  double rpm = 0;
  uint32_t intervals = 0;
  uint32_t irregular = 0;
  uint32_t inner = 0;  // in the inner half of a window
  double quality = -1;  // 0-100; negative without windows
  FluxHistogram histogram;
  std::vector<FluxPeak> peaks;
  std::vector<FluxPlace> places;
  // Per slice of the revolution: the transitions in it and how many of
  // them end an irregular interval.
  std::vector<uint16_t> slicesFlux;
  std::vector<uint16_t> slicesIrregular;
};

struct FluxTrackStats {
  int cylinder = 0;
  int head = 0;
  // Where the flux came from ("SCP", "MFI"...), for captions.
  const char* source = "";
  // One revolution scaled to exactly one turn (MFI, HFE): its speed is the
  // nominal one, not measured.
  bool nominalSpeed = false;
  // The rate the track was decoded at; 0 when none was found (no windows).
  uint16_t rateKbps = 0;
  Modulation modulation = Modulation::MFM;
  uint16_t writtenRpm = 0;
  std::vector<FluxWindow> windows;  // at the mean revolution's length
  std::vector<FluxRevolutionStats> revolutions;
  FluxHistogram histogram;      // all revolutions together
  std::vector<FluxPeak> peaks;  // of that histogram
  double quality = -1;          // mean of the revolutions'; negative without windows
  double meanRpm() const;
};

// The statistics the tracks of a diskette carry, in track order.
struct FluxStatistics {
  std::vector<std::shared_ptr<const FluxTrackStats>> tracks;
  bool empty() const { return tracks.empty(); }
  const FluxTrackStats* find(int cylinder, int head) const;
  double quality() const;  // mean over tracks with windows; negative when none
  const char* source() const;
  bool nominalSpeed() const;
};
FluxStatistics fluxStatisticsOf(const Diskette& diskette);

// The rate, modulation and written speed the decoder found for a track
// (rateKbps 0: none).
struct FluxRate {
  uint16_t rateKbps = 0;
  Modulation modulation = Modulation::MFM;
  uint16_t writtenRpm = 300;
};

// The windows of `rate` for revolutions of `revolutionMicros`.
std::vector<FluxWindow> fluxWindows(const FluxRate& rate, double revolutionMicros);

// Statistics of one track's revolutions sampled every `tickNs`.
FluxTrackStats fluxTrackStatistics(std::span<const FluxRevolution> revolutions, double tickNs,
                                   const FluxRate& rate, int cylinder, int head);
// The same, ready to hang on a track.
std::shared_ptr<const FluxTrackStats> fluxTrackStatistics(
    std::span<const FluxRevolution> revolutions, double tickNs, const FluxRate& rate, int cylinder,
    int head, const char* source, bool nominalSpeed = false);

// From a track's bit cells (HFE, or any track that keeps them): each cell
// one revolution's share at the track's speed. Empty stats (no
// revolutions) when the track keeps no cells.
FluxTrackStats fluxTrackStatisticsFromCells(const Track& track, int cylinder, int head);

// Gives every track of `diskette` that keeps cells its statistics from them.
void addCellStatistics(Diskette& diskette, const char* source);

}  // namespace quorvik::media
