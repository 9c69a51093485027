// The diskette scan as people and scripts read it: a sector map of the whole
// diskette (one line per track, one letter per sector, with its legend), the
// detail lines of one track, and the JSON form whose fields docs/scan.md
// describes. The command-line tool prints these and the diskette map window
// shows the same detail lines for the track clicked.
#pragma once

#include <string>
#include <string_view>

#include "media/scan/DisketteScan.h"

namespace quorvik::media {

// A track's rate as a reader means it: MFM tracks by their rate ("500 kbit/s
// MFM"); FM tracks by their data rate, half the controller's setting, with
// the setting beside it ("125 kbit/s FM (250 kbit/s setting)").
std::string rateLabel(uint16_t rateKbps, Modulation m);


// Version of the JSON form: raised when a field changes meaning or goes
// away; new fields may appear without it.
constexpr int kScanJsonVersion = 1;

// A string as JSON text: quotes, backslashes and control characters
// escaped; bytes that are not UTF-8 become U+FFFD so the output stays valid.
std::string jsonString(std::string_view s);

// The letter a sector has in the sector map.
char sectorStateLetter(SectorState s);

// "+ good  C data CRC error  ..." on one line.
std::string scanLegend();

// The header line of the sector map, and one line per track.
std::string sectorMapHeader();
std::string sectorMapLine(const TrackReport& t);

// The track's own lines: speed, length, gaps, logical order, then a table of
// its sectors in the order they pass the head.
std::string trackDetails(const TrackReport& t);

// The totals, a few lines.
std::string scanTotalsText(const ScanTotals& totals);

// The whole report as JSON. `image` and `format` name the file and its
// format; `onlyTrack` limits the tracks listed to one (totals stay those of
// the whole diskette).
struct JsonTrackFilter {
  bool all = true;
  int cylinder = 0, head = 0;
};
std::string scanJson(const DisketteReport& r, const std::string& image, const std::string& format,
                     JsonTrackFilter only = {});

}  // namespace quorvik::media
