// Finding sectors on a track the way the controller does: by walking the
// decoded stream for address marks. Nothing about sectors is stored with a
// track; every user (the controller, the image writers, quorvik-image info)
// scans.
//
// Marks: in MFM three flagged A1 bytes followed by FE (ID), FB (data) or F8
// (deleted data), and three flagged C2 bytes followed by FC (index). In FM a
// single flagged byte FE, FB, F8 or FC. Bytes flagged kNoFlux never form a mark.
// CRCs cover the mark bytes (A1 A1 A1 in MFM) and the field, and are stored
// high byte first right after it.
//
// The stream is a circle: reads past the last byte continue at the first, as
// the diskette keeps turning.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/Track.h"

namespace quorvik::media {

// Bytes the controller looks ahead after the end of an ID field for the data
// mark before giving up (reporting MA/MD): past a standard gap 2 and sync with
// a few bytes to spare.
constexpr uint32_t kDataMarkWindowMfm = 43;
constexpr uint32_t kDataMarkWindowFm = 30;

struct DataField {
  bool found = false;    // a data mark followed the ID within the window
  bool deleted = false;  // F8 instead of FB
  uint32_t markPos = 0;  // index of the FB/F8 byte
  uint32_t dataPos = 0;  // index of the first data byte (markPos + 1, wrapping)
};

struct IdField {
  uint32_t pos = 0;  // index of the FE byte
  uint8_t c = 0, h = 0, r = 0, n = 0;
  bool crcOk = false;
  DataField data;
  // Sector length the ID announces: 128 << N (N above 8 counts as 8, the
  // most a track can hold anyway).
  uint32_t length() const { return 128u << (n > 8 ? 8 : n); }
};

// Every ID field of the track in stream order, each with the data field that
// follows it. An unformatted track gives none.
std::vector<IdField> scanTrack(const Track& track);

// The data marks (FB or F8 bytes) that no ID field of `ids` (from scanTrack)
// leads to: fields whose ID was lost (noise over it, or the index falling
// inside it), each a sector missing from the track. In stream order.
std::vector<uint32_t> orphanDataMarks(const Track& track, const std::vector<IdField>& ids);

// Position of the index mark's FC byte, when the track has one.
std::optional<uint32_t> findIndexMark(const Track& track);

// `count` bytes from `pos` (wrapping).
std::vector<uint8_t> readTrackBytes(const Track& track, uint32_t pos, uint32_t count);

// The CRC the controller computes over a data field of `length` bytes (mark
// prefix included), the CRC stored after those bytes, and whether they agree.
// A field or CRC with a weak or no-flux byte in it never agrees (the
// controller reads noise there), and neither does an ID.
uint16_t computeDataCrc(const Track& track, const DataField& data, uint32_t length);
uint16_t storedDataCrc(const Track& track, const DataField& data, uint32_t length);
bool dataCrcOk(const Track& track, const DataField& data, uint32_t length);
// Whether the field or its CRC holds a weak or no-flux byte.
bool dataNoisy(const Track& track, const DataField& data, uint32_t length);
// Which lengths 128 << k (k = 0..8) the data field's CRC fits, as bit k of the
// result: tells a field whose ID announces the wrong size. One pass.
uint16_t dataCrcFitsLengths(const Track& track, const DataField& data);

// The CRC preset after the mark prefix of a field whose mark byte is `mark`:
// A1 A1 A1 mark in MFM, mark alone in FM.
uint16_t markPrefixCrc(Modulation m, uint8_t mark);

// A byte as two upper-case hex digits, the way messages name ID fields ("N=03").
inline std::string hex2(unsigned v) {
  const char* d = "0123456789ABCDEF";
  return std::string{d[(v >> 4) & 15], d[v & 15]};
}

}  // namespace quorvik::media
