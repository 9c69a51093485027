// Sector-level images (IMD, Teledisk) keep a track as a list of sectors: ID,
// data, deleted mark, data error. This unit lays such a list down as a track
// with the standard gaps, and reads a track back into such a list, saying what
// a sector-level image would lose when the track holds more than its sectors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/Track.h"
#include "media/TrackBuilder.h"

namespace quorvik::media {

struct SectorRecord {
  SectorId id;
  uint32_t size = 512;        // data length; 128 << id.n for sectors a controller wrote
  bool hasData = true;        // false: an ID with no data field
  bool deleted = false;       // data field behind an F8 (deleted) mark
  bool dataError = false;     // the data field's CRC does not match
  std::vector<uint8_t> data;  // `size` bytes when hasData
};

struct SectorTrack {
  uint16_t rateKbps = 250;
  Modulation modulation = Modulation::MFM;
  uint16_t rpm = 300;
  uint8_t gap3 = 0x54;
  std::vector<SectorRecord> sectors;  // physical order from the index
};

// The speed and gap 3 a sector list is laid down with when the image does not
// say: those of the standard layout it matches, else 300 RPM (360 for
// 300 kbit/s, the double-density diskette in a 1.2M drive, and for FM at
// 500 kbit/s, the 8-inch single-density diskette), and a gap 3 that fills the
// revolution evenly, at most the usual 0x54 (MFM) or 0x1B (FM).
struct TrackSpeedAndGap {
  uint16_t rpm;
  uint8_t gap3;
};
TrackSpeedAndGap defaultSpeedAndGap(uint16_t rateKbps, Modulation m,
                                    const std::vector<SectorRecord>& sectors);

// Lays the sectors down as FORMAT TRACK and WRITE DATA would: gap 4a, index
// mark, gap 1, then per sector ID, gap 2, data field, gap 3. A data error
// stores the inverted CRC. When the sectors do not fit one revolution at the
// nominal length the track is made as long as they need, so nothing is cut.
Track buildSectorTrack(const SectorTrack& st);

// Reads a track back into its sector list. Returns nullopt and sets `problem`
// (e.g. "sector 3 has an ID CRC error") when the track holds something a
// sector list cannot keep: an ID CRC error, an ID whose N does not match its
// data field, overlapping fields, bytes between fields that are not gap or
// sync, an unformatted zone, a weak area, or no address mark at all.
std::optional<std::vector<SectorRecord>> readSectorRecords(const Track& track,
                                                           std::string* problem);

}  // namespace quorvik::media
