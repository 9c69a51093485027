// Sector-level images (IMD, Teledisk) keep a track as a list of sectors: ID,
// data, deleted mark, data error. This unit lays such a list down as a track
// with the standard gaps, and reads a track back into such a list, saying what
// a sector-level image would lose when the track holds more than its sectors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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
  bool idError = false;       // the ID field's CRC does not match
  // Per data byte, nonzero where the byte lies in a weak area (reads differ
  // every time); empty when none does.
  std::vector<uint8_t> weak;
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
// 300 kbit/s, the double-density diskette in a 1.2M drive, for FM at
// 500 kbit/s, the 8-inch single-density diskette, and for the 2HD layouts of
// 8 sectors of 1024 bytes and 26 of 256 at 500 kbit/s), and a gap 3 that fills the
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

// What a sector list may keep besides plain sectors. Formats that store a
// status per sector (Extended DSK, D88) keep ID CRC errors (`idError`) and
// data fields whose length is not the one their ID announces (`size` other
// than 128 << N, with the CRC good over `size` bytes).
// Extended DSK also keeps weak data bytes (`weak`, several copies in the
// file); a weak area anywhere else no sector list can keep.
struct SectorListRules {
  bool idErrors = false;
  bool sizeMismatch = false;
  bool weakData = false;
};

// The length buildSectorTrack() gives the track of `st`: its nominal length,
// or what the sectors need when that is more.
uint32_t sectorTrackLength(const SectorTrack& st);

// Whether the track of `st` reads back as the same sectors whatever their
// data bytes: every sector with no data field (and not marked deleted), or
// with data of the length its ID announces, a good CRC and no weak bytes
// (marks are found by their flagged sync bytes, which data never have).
// sectorsReadBackDiffer() then finds nothing, and a scan needs no surface
// (ImageScan.h).
bool readsBackAsGiven(const SectorTrack& st);

// Reads a track back into its sector list. Returns nullopt and sets `problem`
// (e.g. "sector 3 has an ID CRC error") when the track holds something a
// sector list cannot keep: an ID CRC error, an ID whose N does not match its
// data field (unless `rules` allow them), overlapping fields, bytes between
// fields that are not gap or sync, an unformatted zone, a weak area (but in
// data where `rules` allow it), or no address mark at all.
std::optional<std::vector<SectorRecord>> readSectorRecords(const Track& track,
                                                           std::string* problem,
                                                           SectorListRules rules = {});

}  // namespace quorvik::media

namespace quorvik::media {

// A sector as images with a status per sector store it (Extended DSK, D88):
// the ID, the bytes kept for its data field and the conditions the reading
// controller reported. Turned into the surface that gives the same reading:
// stored bytes of the length the ID announces are the field; fewer or more
// bytes with a data error make a field of that length, with a good CRC when
// the length is a sector size 128 << k (a size code that does not match its
// field, so reading at 128 << N fails the CRC); fewer bytes without an error
// are filled up with `filler`, more are cut to the ID's length.
struct StoredSector {
  SectorId id;
  std::span<const uint8_t> data;
  bool noData = false;
  bool idError = false;
  bool dataError = false;
  bool deleted = false;
};
SectorRecord sectorFromStored(const StoredSector& s, uint8_t filler);

// Whether `track`, laid down from `sectors`, reads back (with `rules`) as
// the same sectors: the same IDs, field lengths and conditions. A data
// field whose bytes happen to hold their own CRC at a shorter length reads
// back as that shorter field; a reader refuses such a file rather than let
// the next save change it. Empty when they agree, else what differs.
std::string sectorsReadBackDiffer(const Track& track, const std::vector<SectorRecord>& sectors,
                                  SectorListRules rules);

}  // namespace quorvik::media
