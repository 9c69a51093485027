// The merge of a track's reads, sector by sector: the reads of one track
// (its revolutions and the retries' readings of them) laid onto one base,
// each sector taken from a read that holds it good, then the vote and the
// bounded combination for what no read holds good, and the marks of what
// is still missing or irregular. Internal to the flux decoder.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "media/Track.h"
#include "media/TrackScan.h"
#include "media/flux/FluxDecoder.h"

namespace quorvik::media::fluxmerge {

struct DecodedRevolution {
  Track track;
  std::vector<IdField> ids;
  std::vector<uint32_t> orphans;  // data marks no ID leads to
  uint32_t score = 0;
  bool complete = false;  // every ID and data field good, none missing, no weak byte
};

// Whether the ID and its data field both read with good CRCs.
bool goodSector(const Track& t, const IdField& id);

class Merge {
 public:
  Merge(Track base, std::vector<IdField> ids, uint32_t fromRevolution);

  // Takes from `d` every sector it holds good that the merge lacks.
  void take(const DecodedRevolution& d, uint32_t revolution, bool retry);

  // Sectors no revolution read well: where the revolutions disagree byte for
  // byte, the flux is weak.
  // Whether every sector still wanting lies over a stretch of irregular
  // flux (a weak area) in every revolution: another loop reads the same
  // flux, and would not make it regular, so the retries are spared.
  bool onlyWeakFlux(const std::vector<DecodedRevolution>& all) const;

  // A sector no copy reads good: byte by byte the value most copies agree
  // on, taken only when its CRC then holds (three copies at least, so that
  // a vote decides every byte).
  void voteSectors(const std::vector<const DecodedRevolution*>& all);

  // A sector every copy reads with a bad CRC, where the copies differ: noise
  // moves single transitions, so each copy's errors lie where it differs
  // from the others, and elsewhere they agree on the right bytes. The
  // differing stretches (differences up to kJoin bytes apart are one
  // stretch) are taken each from one of the copies, in every combination
  // up to kMaxGuesses, and each guess is checked by the data CRC. A guess
  // is kept only when it is the one combination of all those tried whose
  // CRC holds; two that hold leave the sector damaged.
  //
  // The bound: at most kMaxGuesses (16) CRC-checked guesses a sector. A
  // wrong guess differs from the right bytes in whole stretches; one stretch
  // of up to 16 bits is always caught by CRC-CCITT, and otherwise a wrong
  // guess passes with a chance of 2^-16, so a false good sector has a chance
  // of at most 16 * 2^-16 (about 2.4e-4) for each sector guessed at, and
  // only when the right combination is not among the guesses (when it is,
  // a second passing guess leaves the sector damaged).
  static constexpr uint32_t kMaxGuesses = 16;
  static constexpr uint32_t kJoin = 2;
  static constexpr uint32_t kMaxStretches = 6;

  void combineSectors(const std::vector<const DecodedRevolution*>& all);

  void markDisagreements(const std::vector<const DecodedRevolution*>& all);

  // The sectors the merge knows of by a good ID (each once, wherever it was
  // placed), their data read good or not.
  size_t known() const;

  // Sectors without a good copy, and data fields without their ID.
  size_t unresolved() const;

  bool complete() const;

  // Where a sector no revolution gave an ID for must lie: between two
  // sectors whose numbers leave one out (R and R + 2 of the same cylinder
  // and head) and which lie far enough apart to have held it. The stretch
  // between their fields, in the base.
  std::vector<std::pair<uint32_t, uint32_t>> holes() const;

  // Irregular flux in a gap between two good sectors, where another
  // revolution reads the same gap (between the same two sectors) regular and
  // without a mark, is noise of one read, not a weak area: that
  // revolution's gap replaces it. Irregular in every revolution, it stays.
  void settleNoise(const std::vector<const DecodedRevolution*>& others);

  // Puts `dlen` bytes of `t` from `dfrom` in place of [from, from + len) of
  // the base, which grows or shrinks; sectors after it move along. A stretch
  // over the index must begin at the same place in both.
  bool replaceStretch(uint32_t from, uint32_t len, const Track& t, uint32_t dfrom, uint32_t dlen);

  static bool anyFlag(const Track& t, uint32_t from, uint32_t len, uint8_t mask);

  // Whether a stretch holds the sync of an ID or data field (the index
  // mark's may lie in a gap).
  static bool holdsFieldMark(const Track& t, uint32_t from, uint32_t len);

  static const IdField* goodId(const DecodedRevolution& d, const IdField& id);

  // A sector some read shows (its ID, read good or not, or a data field
  // without its ID) where the result holds no field at all: the base lacks
  // it and no read gave it good, so that the track would read as one
  // sector fewer. Its place becomes irregular flux, which the scan reports
  // as a weak area there. A place that overlaps a field of the result is
  // that field (the sector is there, good or damaged), wherever the read
  // maps it.
  void markLost(const std::vector<const DecodedRevolution*>& all);

  // What stays missing is irregular flux where it should lie: the scan
  // reports the track damaged.
  uint32_t markHoles();
  std::vector<uint32_t> orphans() const;

  void report(FluxTrackReport& r) const;

  Track finish();

 private:
  static constexpr uint32_t kNone = ~0u;
  struct Sector {
    IdField id;
    uint32_t pos;   // in the base
    uint32_t from;  // revolution of the good copy, or kNone
    bool retry;
    uint32_t span = 0;      // ID mark to the end of the data CRC
    bool combined = false;  // put together from several reads (vote, combination)
  };

  Sector* find(const IdField& id, uint32_t pos);

  // The result's own good ID of `s` with its data field, where `s` lies.
  std::optional<IdField> resultId(const Sector& s) const;
  // A data field of the result with its CRC (bytes and flags), to try other
  // bytes in and put back.
  struct SavedData {
    std::vector<uint8_t> bytes, flags;
  };
  SavedData saveData(const IdField& id) const;
  void writeData(const IdField& id, const std::vector<uint8_t>& bytes);  // flags cleared
  void restoreData(const IdField& id, const SavedData& saved);
  // `s` read good from bytes put together from several reads.
  void takeCombined(Sector& s, const IdField& id);

  // Where another revolution's bytes lie in the base: counted on from the
  // nearest good ID before them that both hold (wherever the revolution's
  // index fell, and whatever its length).
  struct Anchor {
    uint32_t pos;   // in the revolution
    uint32_t base;  // in the base
  };
  using Anchors = std::vector<Anchor>;

  Anchors anchorsOf(const DecodedRevolution& d) const;

  uint32_t mapped(const Anchors& anchors, const DecodedRevolution& d, uint32_t pos) const;

  // Where a place of another revolution lies in the base, counted from the
  // nearest anchor before or after it in the same revolution: never over
  // the revolution's index, since a read the loop lost cells in is shorter
  // than the base, and a place before its first ID counted on from its last
  // would land in the gap around the index.
  uint32_t nearest(const Anchors& anchors, uint32_t pos) const;

  // Where the loop lost lock over part of the base (a burst), the base
  // holds fewer bytes between two good sectors than the sector needs: the
  // stretch between the same two sectors in `d` replaces it whole.
  bool splice(const DecodedRevolution& d, const IdField& id, uint32_t at, Sector* s,
              uint32_t revolution, bool retry);

  // Whether [from, from + count) of the base holds part of a good sector
  // other than `self`.
  bool overlapsGood(const Sector* self, uint32_t from, uint32_t count) const;

  void markDifferences(const Track& t, const IdField& other, const IdField& id);

  Track out_;
  std::vector<IdField> baseIds_;
  uint32_t n_;
  uint32_t prefix_ = 0;
  std::vector<Sector> sectors_;
  bool patched_ = false;
  uint32_t lost_ = 0;  // sectors markLost found no field for
};

}  // namespace quorvik::media::fluxmerge
