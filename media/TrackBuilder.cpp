#include "media/TrackBuilder.h"

#include <algorithm>

#include "chips/Fdc765.h"
#include "media/Crc16.h"
#include "media/TrackScan.h"

namespace quorvik::media {

using fdc765::kIndexMark;
using fdc765::kIdMark;
using fdc765::kDataMark;
using fdc765::kMfmSync;
using fdc765::kMfmIndexSync;

LayoutGaps layoutGaps(Modulation m) {
  if (m == Modulation::MFM) return {80, 12, 50, 22, 0x4E};
  return {40, 6, 26, 11, 0xFF};
}

TrackWriter::TrackWriter(Track& track, uint32_t pos, uint32_t limit)
    : track_(track), pos_(pos), limit_(limit) {
  track_.touch();
  if (track_.bytes.size() < limit_) {
    track_.bytes.resize(limit_, 0);
    track_.flags.resize(limit_, 0);
  }
}

void TrackWriter::put(uint8_t byte, uint8_t flags, size_t count) {
  for (size_t i = 0; i < count; ++i) crc_ = crc16Update(crc_, byte);
  const size_t fits = pos_ < limit_ ? std::min<size_t>(count, limit_ - pos_) : 0;
  if (fits < count) cut_ = true;
  std::fill_n(track_.bytes.begin() + pos_, fits, byte);
  std::fill_n(track_.flags.begin() + pos_, fits, flags);
  pos_ += uint32_t(fits);
}

void TrackWriter::put(std::span<const uint8_t> bytes) {
  crc_ = crc16Ccitt(bytes, crc_);
  const size_t fits = pos_ < limit_ ? std::min<size_t>(bytes.size(), limit_ - pos_) : 0;
  if (fits < bytes.size()) cut_ = true;
  std::copy_n(bytes.begin(), fits, track_.bytes.begin() + pos_);
  std::fill_n(track_.flags.begin() + pos_, fits, uint8_t(0));
  pos_ += uint32_t(fits);
}

void TrackWriter::putMark(uint8_t mark, uint32_t syncBytes) {
  put(0x00, 0, syncBytes);
  if (track_.modulation == Modulation::MFM) {
    uint8_t sync = mark == kIndexMark ? kMfmIndexSync : kMfmSync;
    put(sync, kMark, 3);
    put(mark);
  } else {
    put(mark, kMark);
  }
  crc_ = markPrefixCrc(track_.modulation, mark);
}

void TrackWriter::putCrc() {
  uint16_t crc = crc_;
  put(uint8_t(crc >> 8));
  put(uint8_t(crc));
}

Track buildTrack(const TrackFormat& f) {
  Track t = Track::unformatted(f.rateKbps, f.modulation, f.rpm);
  const uint32_t length = Track::nominalLength(f.rateKbps, f.modulation, f.rpm);
  const LayoutGaps g = layoutGaps(f.modulation);
  const uint32_t dataLength = 128u << (f.n > 8 ? 8 : f.n);
  TrackWriter w(t, 0, length);
  w.put(g.gapByte, 0, g.gap4a);
  w.putMark(kIndexMark, g.sync);
  w.put(g.gapByte, 0, g.gap1);
  for (size_t s = 0; s < f.ids.size() && !w.cut(); ++s) {
    const SectorId& id = f.ids[s];
    w.putMark(kIdMark, g.sync);
    const uint8_t chrn[] = {id.c, id.h, id.r, id.n};
    w.put(chrn);
    w.putCrc();
    w.put(g.gapByte, 0, f.gap2 ? f.gap2 : g.gap2);
    w.putMark(kDataMark, g.sync);
    std::span<const uint8_t> data;
    if (s < f.data.size()) data = f.data[s];
    if (data.size() > dataLength) data = data.first(dataLength);
    w.put(data);
    w.put(f.filler, 0, dataLength - data.size());
    w.putCrc();
    w.put(g.gapByte, 0, f.gap3);
  }
  // Gap 4b: up to the index.
  if (w.pos() < length) w.put(g.gapByte, 0, length - w.pos());
  return t;
}

}  // namespace quorvik::media
