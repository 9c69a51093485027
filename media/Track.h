// The diskette model: one track is a circular stream of decoded bytes as they
// pass under the head from the index hole, each byte with flags telling whether
// it was written as a mark (a missing clock) or lies in a zone with no flux.
// A diskette is a grid of such tracks. Sector lists are never stored: they are
// found by scanning the stream (TrackScan.h), exactly as a controller finds them.
#pragma once

#include <atomic>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace quorvik::media {

enum class Modulation : uint8_t { FM = 0, MFM = 1 };

struct FluxTrackStats;  // FluxStatistics.h

// Per-byte flags of a track stream. A controller reading a no-flux or weak
// byte gets noise (SurfaceNoise.h): a different value on every read, never a
// mark, and a CRC error in the field it lies in.
enum TrackByteFlags : uint8_t {
  kMark = 0x01,    // MFM A1/C2 with a missing clock, or an FM byte with a mark clock pattern
  kNoFlux = 0x02,  // an unformatted zone: no flux at all, finds no mark
  kWeak = 0x04,    // flux too irregular to read the same way twice (a weak area)
};

// Cells [begin, end) of a track.
// A revision no track has had yet, in this process; never 0.
inline uint64_t newTrackRevision() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

struct CellRange {
  uint32_t begin = 0;
  uint32_t end = 0;
  bool operator==(const CellRange&) const = default;
};

struct Track {
  uint16_t rateKbps = 500;  // data rate the track was written at: 250, 300, 500 or 1000
  Modulation modulation = Modulation::MFM;
  uint16_t rpm = 300;
  std::vector<uint8_t> bytes;  // decoded bytes from the index; empty: unformatted track
  std::vector<uint8_t> flags;  // same length as bytes, TrackByteFlags

  // Bit cells as loaded from a flux or bit-cell image, kept while the track is
  // unchanged so that saving gives them back bit for bit. Cleared by any write.
  struct Cells {
    std::vector<uint8_t> bits;  // bit cells, most significant bit first
    uint32_t count = 0;         // number of cells
    // Weak areas, in order and apart: the cells there are unreliable (what
    // `bits` holds there is one reading, or nothing). Formats that can say
    // so keep them; decoding flags the bytes they cover kWeak.
    std::vector<CellRange> weak;
  };
  std::optional<Cells> cells;

  // What the flux this track was read from looked like (histograms, speeds,
  // irregular flux), for a track loaded from a flux or bit-cell image; null
  // for any other, and dropped with the cells by any write.
  std::shared_ptr<const FluxTrackStats> flux;

  // More readings of bytes that lie in weak areas, as an image that stores
  // every read of a weak sector keeps them (Extended DSK): each gives bytes
  // [pos, pos + bytes.size()) as one more read returned them, `bytes` above
  // holding the first read. Kept while the track is unchanged so that saving
  // gives every stored copy back; null for any other track, dropped by any
  // write.
  struct Reading {
    uint32_t pos = 0;
    std::vector<uint8_t> bytes;
  };
  std::shared_ptr<const std::vector<Reading>> readings;

  // Which contents these are: every new track gets a revision of its own, a
  // copy keeps it (same contents), and touch() or writable access through
  // the diskette gives a new one. Two tracks with the same revision hold the
  // same bytes, flags and cells, so a save compares revisions, not contents.
  uint64_t revision = newTrackRevision();

  bool formatted() const { return !bytes.empty(); }
  bool hasWeakAreas() const {
    return std::any_of(flags.begin(), flags.end(), [](uint8_t f) { return f & kWeak; });
  }
  size_t size() const { return bytes.size(); }

  // Bytes one revolution holds at this track's rate, modulation and speed:
  // 12,500 for MFM at 500 kbit/s and 300 RPM, half that in FM. A track may be
  // a few percent longer or shorter (drives turn a little fast or slow when
  // they write); the controller spreads whatever it holds over one turn.
  static uint32_t nominalLength(uint16_t rateKbps, Modulation m, uint16_t rpm) {
    // bits per revolution = rate * 60 / rpm; MFM 16 cells per byte at 2 cells/bit => 8 data bits per byte.
    uint64_t bitsPerRev = uint64_t(rateKbps) * 1000u * 60u / rpm;
    uint64_t bytes = bitsPerRev / 8u;
    return uint32_t(m == Modulation::FM ? bytes / 2u : bytes);
  }
  uint32_t nominalLength() const { return nominalLength(rateKbps, modulation, rpm); }

  // An unformatted track, as a blank diskette has.
  static Track unformatted(uint16_t rateKbps, Modulation m, uint16_t rpm) {
    Track t;
    t.rateKbps = rateKbps;
    t.modulation = m;
    t.rpm = rpm;
    return t;
  }

  // Drops the original cells and moves the revision on: called before every
  // change of bytes or flags.
  void touch() {
    cells.reset();
    flux.reset();
    readings.reset();
    revision = newTrackRevision();
  }
};

// A diskette: tracks by cylinder and head. Tracks past the end read as
// unformatted and are created on the first write (a drive can step to
// cylinder 82 of an 80-cylinder image).
class Diskette {
 public:
  Diskette() = default;
  Diskette(int cylinders, int heads) : cylinders_(cylinders), heads_(heads) {
    tracks_.resize(size_t(cylinders) * heads);
  }

  int cylinders() const { return cylinders_; }
  int heads() const { return heads_; }

  bool has(int c, int h) const { return c >= 0 && h >= 0 && c < cylinders_ && h < heads_; }
  const Track* find(int c, int h) const { return has(c, h) ? &tracks_[size_t(c) * heads_ + h] : nullptr; }
  // Writable access counts as a change: the track gets a new revision, so a
  // save made after it looks at the track again. Whoever keeps the pointer
  // and writes through it after a save calls touch() again.
  Track* find(int c, int h) {
    if (!has(c, h)) return nullptr;
    Track& t = tracks_[size_t(c) * heads_ + h];
    t.revision = newTrackRevision();
    return &t;
  }

  // The track at (c, h), growing the grid when needed. New tracks are
  // unformatted with the given defaults. A new revision, as find() gives.
  Track& at(int c, int h) {
    if (c >= cylinders_ || h >= heads_) grow(std::max(c + 1, cylinders_), std::max(h + 1, heads_));
    Track& t = tracks_[size_t(c) * heads_ + h];
    t.revision = newTrackRevision();
    return t;
  }

  void grow(int cylinders, int heads) {
    // More cylinders of the same heads only lengthen the grid: the vector
    // grows by its own factor, so that a loader adding a cylinder at a
    // time does not move every track each time.
    static_assert(std::is_nothrow_move_constructible_v<Track>);
    if (heads == heads_ && cylinders >= cylinders_) {
      tracks_.resize(size_t(cylinders) * heads);
      cylinders_ = cylinders;
      return;
    }
    std::vector<Track> t(size_t(cylinders) * heads);
    for (int c = 0; c < cylinders_; ++c)
      for (int h = 0; h < heads_; ++h) t[size_t(c) * heads + h] = std::move(tracks_[size_t(c) * heads_ + h]);
    tracks_ = std::move(t);
    cylinders_ = cylinders;
    heads_ = heads;
  }

  // Incremented on every change through the controller; lets the drive know
  // the image file needs saving.
  uint64_t generation = 0;

 private:
  int cylinders_ = 0;
  int heads_ = 0;
  std::vector<Track> tracks_;
};

}  // namespace quorvik::media
