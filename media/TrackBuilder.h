// Lays down tracks as the controller's FORMAT TRACK writes them: the IBM
// System 34 layout in MFM, System 3740 in FM. Gap 4a, sync, index mark, gap 1,
// then per sector sync, ID mark, C H R N, CRC, gap 2, sync, data mark, data,
// CRC, gap 3; gap 4b up to the nominal length. Writing stops at the index that
// ends the revolution: what does not fit is cut there, so the start of the
// track is never overwritten.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "media/Track.h"

namespace quorvik::media {

struct SectorId {
  uint8_t c = 0, h = 0, r = 1, n = 2;
  bool operator==(const SectorId&) const = default;
};

// Gap and sync sizes of the two layouts.
struct LayoutGaps {
  uint32_t gap4a, sync, gap1, gap2;
  uint8_t gapByte;  // 0x4E in MFM, 0xFF in FM
};
LayoutGaps layoutGaps(Modulation m);

struct TrackFormat {
  uint16_t rateKbps = 500;
  Modulation modulation = Modulation::MFM;
  uint16_t rpm = 300;
  std::vector<SectorId> ids;  // the ID of every sector, in physical order
  uint8_t n = 2;              // data length of every sector: 128 << n (n above 8 counts as 8)
  uint8_t gap3 = 0x6C;
  uint8_t filler = 0xF6;
  uint32_t gap2 = 0;  // bytes of gap 2; 0: the layout's own (perpendicular drives use more)
  // Optional contents per sector, by position in `ids`; missing sectors and
  // bytes are the filler, extra bytes are ignored.
  std::vector<std::vector<uint8_t>> data;
};

Track buildTrack(const TrackFormat& format);

// Appends bytes to a track stream up to a limit, counting what was cut. The
// controller model can use it to write fields itself (WRITE DATA, FORMAT).
class TrackWriter {
 public:
  // Writes into `track` from `pos` on; nothing at or past `limit` is written.
  TrackWriter(Track& track, uint32_t pos, uint32_t limit);

  void put(uint8_t byte, uint8_t flags = 0, size_t count = 1);
  void put(std::span<const uint8_t> bytes);
  // Sync bytes, then the mark prefix and the mark byte; starts the CRC.
  void putMark(uint8_t mark, uint32_t syncBytes);
  // The CRC of everything since the last mark, high byte first.
  void putCrc();

  uint32_t pos() const { return pos_; }
  bool cut() const { return cut_; }  // something did not fit

 private:
  Track& track_;
  uint32_t pos_;
  uint32_t limit_;
  uint16_t crc_ = 0xFFFF;
  bool cut_ = false;
};

}  // namespace quorvik::media
