// A scan of a whole diskette: for each track, every sector as it passes the
// head from the index (its ID, where its marks lie in bytes and microseconds,
// the state of its CRCs and data field), the gaps found between the fields,
// the interleave and skew, and whether the track is one of the standard PC
// layouts. A pure function of the diskette: the command-line report, its JSON
// form and the diskette map window all draw from this one struct.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/Track.h"

namespace quorvik::media {

enum class DataMark : uint8_t { Normal, Deleted, None };

// What a sector amounts to, one word for it: the most serious of its
// findings, in this order (the map colours by it).
enum class SectorState : uint8_t {
  Good,
  IdCrcError,    // the ID field's CRC does not match
  NoData,        // no data mark followed the ID
  Weak,          // the ID or data field lies over a weak area
  DataCrcError,  // the data field's CRC does not match its ID's length
  WrongPlace,    // the ID names another cylinder or head than where it lies
  Deleted,       // a deleted data mark, data intact
};
const char* sectorStateName(SectorState s);  // "good", "id-crc-error", ...

// A byte range of a track whose flux does not read back the same twice.
// In a scan, neighbouring irregular bytes (less than kWeakJoinBytes apart)
// make one region, which names the sectors whose fields it touches.
struct WeakArea {
  uint32_t offset = 0;  // from the index
  uint32_t length = 0;
  std::vector<uint8_t> sectors;  // R of each sector touched, in track order
};
constexpr uint32_t kWeakJoinBytes = 16;

struct SectorReport {
  uint8_t c = 0, h = 0, r = 0, n = 0;
  // Offsets count bytes from the index to the first byte of the address mark
  // (the first A1 in MFM, the mark byte itself in FM); times are the same
  // place in microseconds after the index pulse at the track's speed.
  uint32_t idOffset = 0;
  double idMicros = 0;
  bool idCrcOk = false;
  DataMark mark = DataMark::None;
  uint32_t dataOffset = 0;  // meaningful when mark != None
  double dataMicros = 0;
  bool dataCrcOk = false;
  uint32_t size = 0;        // the length the ID announces, 128 << N
  // The length the data field really has: `size` when its CRC fits there,
  // another length 128 << k when the CRC fits that one instead (an ID whose N
  // does not match its field), the bytes up to the index when the field was
  // cut there, else `size`.
  uint32_t dataLength = 0;
  bool cutAtIndex = false;  // the field runs past the end of the track
  // Gap bytes (sync not counted) between the ID's CRC and the data mark's
  // sync, and between the data field's CRC and the next ID's sync; absent
  // where there is no such neighbour (gap 3 of the last sector is gap 4b).
  std::optional<uint32_t> gap2;
  std::optional<uint32_t> gap3;
  bool weak = false;        // overlaps a weak area
  bool wrongPlace = false;  // C or H differ from the track's cylinder and head
  SectorState state = SectorState::Good;
  // Where the sector's fields end on the track (after the data CRC, or after
  // the ID CRC when there is no data field): what the map draws.
  uint32_t endOffset = 0;
};

struct TrackReport {
  int cylinder = 0, head = 0;
  bool formatted = false;
  uint16_t rateKbps = 0;
  Modulation modulation = Modulation::MFM;
  uint16_t rpm = 0;
  uint32_t length = 0;         // bytes in one revolution of the stream
  uint32_t nominalLength = 0;  // what rate, modulation and speed give
  // Bytes the layout takes: up to the end of the last field, and after it
  // the gap 3 the other sectors have (a format writes one there too).
  uint32_t used = 0;
  double revolutionMicros = 0;
  std::optional<uint32_t> indexMarkOffset;  // first byte of the index mark
  // Gap 4a before the index mark, gap 1 after it, gap 4b from `used` to the
  // end of the stream.
  std::optional<uint32_t> gap4a, gap1, gap4b;
  std::vector<SectorReport> sectors;  // in the order they pass the head
  // Weak regions that touch an ID field, a data field, or the place of a
  // missing sector: damage.
  std::vector<WeakArea> weak;
  // Short irregular stretches outside every field (gaps, the area before
  // the first mark): reported apart, not damage.
  std::vector<WeakArea> gapNoise;
  // Data marks no ID field leads to (offset of the mark): each a sector
  // whose ID is missing from the track. Damage.
  std::vector<uint32_t> missingIds;
  // Zones of a formatted track with no flux at all (written over only in
  // part, or never): they read as nothing and hold no mark.
  std::vector<WeakArea> noFlux;
  // Logical order: the interleave when every next sector number lies the
  // same number of slots on (1 for 1:1); the slot of the lowest sector
  // number; the skew against the track read before this one (the other head
  // of the same cylinder, else the previous cylinder), in slots, when both
  // hold the same number of sectors.
  std::optional<int> interleave;
  std::optional<int> firstSectorSlot;
  std::optional<int> skew;
  // The standard layouts the track matches exactly ("1.44M"; "360K/720K"
  // when several share the track and the diskette is none of them as a
  // whole), empty when none: its rate and speed, IDs C H R 1..n N 2 in
  // order, every mark where the standard gaps put it.
  std::string standard;
  // A CRC error, a missing data field or ID, or a weak area (gap noise is not).
  bool damaged() const;

  // Bytes to microseconds after the index.
  double micros(uint32_t offset) const;
};

struct ScanTotals {
  int tracks = 0;
  int formattedTracks = 0;
  int standardTracks = 0;
  int damagedTracks = 0;
  int sectors = 0;
  int good = 0, idCrcErrors = 0, noData = 0, weak = 0, dataCrcErrors = 0, wrongPlace = 0,
      deleted = 0;
  int weakAreas = 0;
  int gapNoise = 0;    // gap-noise areas, apart from the weak areas
  int missingIds = 0;  // data fields without their ID
  uint64_t goodDataBytes = 0;  // the data of sectors whose CRCs are right
};

struct DisketteReport {
  int cylinders = 0, heads = 0;
  std::vector<TrackReport> tracks;  // cylinder by cylinder, head by head
  ScanTotals totals;
  // The standard layout of the whole diskette ("720K"): its cylinders and
  // heads, and every track of it. Empty when it is none.
  std::string standard;
  bool damaged() const { return totals.damagedTracks > 0; }
  const TrackReport* find(int c, int h) const;
};

// The weak areas of a track, in offset order.
std::vector<WeakArea> weakAreasOf(const Track& track);
// Its zones without flux (bytes flagged kNoFlux), in offset order.
std::vector<WeakArea> noFluxAreasOf(const Track& track);

// Scans one track; `previous` is the report of the track read before it, for
// the skew (may be null).
TrackReport scanTrackReport(const Track& track, int c, int h, const TrackReport* previous = nullptr);
DisketteReport scanDiskette(const Diskette& diskette);

// The parts of a scan that follow from the reports alone, for a report made
// without the track's surface (ImageScan.h): a track's logical order, skew
// and standard layout once its sectors are in; a diskette's totals and
// standard layout once its tracks are.
void finishTrackReport(TrackReport& track, const TrackReport* previous);
void totalUp(DisketteReport& report);

}  // namespace quorvik::media
