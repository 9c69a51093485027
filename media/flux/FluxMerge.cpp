/*
 * Builds one track from several decoded revolutions of it. A base track is kept in out_ with a
 * list of sectors and their places on it, and a sector whose from is kNone still lacks a good
 * read. take() fills such sectors from good copies; voteSectors() and combineSectors() then work
 * on what is left, so they belong after it. The marking methods flag doubtful bytes as weak. Edits
 * set patched_, after which IDs are scanned afresh instead of read from baseIds_. finish() moves
 * the track out, so report(), which still scans it, has to come first.
 */
#include "media/flux/FluxMerge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "chips/Fdc765.h"
#include "media/BitCells.h"
#include "media/Crc16.h"

namespace quorvik::media::fluxmerge {

using fdc765::kDataMark;
using fdc765::kDeletedDataMark;
using fdc765::kIdMark;
using fdc765::kMfmSync;

// Both CRCs must hold: good data behind a bad ID does not count, since nothing then vouches for
// which sector it is.
bool goodSector(const Track& t, const IdField& id) {
  return id.crcOk && id.data.found && dataCrcOk(t, id.data, id.length());
}

namespace {

// The shorter way round a circle of n bytes: with n = 100, positions 95 and 3 differ by 92 and so
// lie 8 apart. The inner min keeps the subtraction from wrapping below zero when d exceeds n.
uint32_t distance(uint32_t a, uint32_t b, uint32_t n) {
  const uint32_t d = a > b ? a - b : b - a;
  return std::min(d, n - std::min(d, n));
}

// Copies [from, from + count) of `src` over `dst` at `to`, both as circles.
void copySpan(const Track& src, uint32_t from, Track& dst, uint32_t to, uint32_t count) {
  // Each side wraps at its own length, as two revolutions seldom decode to the same number of
  // bytes. Neither track may be empty when count is above zero.
  const uint32_t ns = uint32_t(src.size()), nd = uint32_t(dst.size());
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t s = (from + k) % ns, d = (to + k) % nd;
    dst.bytes[d] = src.bytes[s];
    dst.flags[d] = src.flags[s];
  }
}

// Bytes from an ID's mark to the end of its data field's CRC.
uint32_t spanOf(const Track& t, const IdField& id) {
  // Without a data field only the ID itself counts: the mark, C, H, R, N and two CRC bytes.
  if (!id.data.found) return 7;
  const uint32_t n = uint32_t(t.size());
  // Adding n lets the field run over the track's end: with n = 6250, an ID at 6200 and data at 10,
  // the offset is 60, and 512 bytes with their CRC make a span of 574.
  return (id.data.dataPos + n - id.pos) % n + id.length() + 2;
}

// Position and CRC state are not compared, so callers that care about either test them separately.
bool sameId(const IdField& a, const IdField& b) {
  return a.c == b.c && a.h == b.h && a.r == b.r && a.n == b.n;
}

}  // namespace

// An ID that repeats within 64 bytes of a listed one is dropped as the same sector; the same ID
// farther away stays a sector of its own. A bad sector is listed too, with kNone, so that later
// steps can fill it.
Merge::Merge(Track base, std::vector<IdField> ids, uint32_t fromRevolution)
    : out_(std::move(base)), baseIds_(std::move(ids)), n_(uint32_t(out_.size())) {
  // In MFM three sync bytes precede a mark and have to travel with it; FM has none. Positions in
  // sectors_ point at the ID mark, so the start of a sector on the track is its pos less prefix_.
  prefix_ = out_.modulation == Modulation::MFM ? 3 : 0;
  for (const IdField& id : baseIds_)
    if (!find(id, id.pos))
      sectors_.push_back(
          {id, id.pos, goodSector(out_, id) ? fromRevolution : kNone, false, spanOf(out_, id)});
}

// The first good copy wins: a sector once filled is left alone, so the order in which revolutions
// are handed in decides which one supplies it.
void Merge::take(const DecodedRevolution& d, uint32_t revolution, bool retry) {
  if (!d.track.formatted() || &d.track == &out_) return;
  const Track& t = d.track;
  // Sectors good on both sides tie this revolution's positions to the base's, so drift between the
  // two does not add up over the whole track.
  const Anchors anchors = anchorsOf(d);
  for (const IdField& id : d.ids) {
    const uint32_t at = mapped(anchors, d, id.pos);
    Sector* s = find(id, at);
    const bool good = goodSector(t, id);
    if (!good || (s && s->from != kNone)) continue;
    // The whole sector, sync to data CRC, from this revolution.
    const uint32_t span = spanOf(t, id);
    // A copy that would cover half the track or more is not taken.
    if (span + prefix_ >= n_ / 2) continue;
    // Never over a sector already read good (a copy that does not fit).
    if (overlapsGood(s, (at + n_ - prefix_) % n_, span + prefix_)) {
      // The plain copy would damage a good neighbour, so the whole stretch between the good
      // neighbours is exchanged instead, which may change the track's length.
      if (splice(d, id, at, s, revolution, retry)) continue;
      // Known, and not on this base: unresolved.
      if (!s) sectors_.push_back({id, at, kNone, false, span});
      continue;
    }
    if (!s) {
      sectors_.push_back({id, at, kNone, false, span});
      // The pointer is taken only after push_back, which may move the vector's elements.
      s = &sectors_.back();
    }
    // A sector known on the base is written at its own place there, not at the mapped one, and the
    // sync bytes before the mark come along.
    copySpan(t, (id.pos + uint32_t(t.size()) - prefix_) % uint32_t(t.size()), out_,
             (s->pos + n_ - prefix_) % n_, span + prefix_);
    s->from = revolution;
    s->retry = retry;
    s->span = span;
    patched_ = true;
  }
}

// True only if each unresolved sector shows, in each revolution, a run of at least 8 weak bytes in
// its data or CRC. A revolution that lacks the data field makes it false, and so does having no
// unresolved sector at all.
bool Merge::onlyWeakFlux(const std::vector<DecodedRevolution>& all) const {
  constexpr uint32_t kRun = 8;
  bool any = false;
  for (const Sector& s : sectors_) {
    if (s.from != kNone) continue;
    any = true;
    for (const DecodedRevolution& d : all) {
      const uint32_t m = uint32_t(d.track.size());
      const IdField* k = nullptr;
      for (const IdField& id : d.ids)
        if (sameId(id, s.id) && id.data.found) k = &id;
      if (!k || m == 0) return false;
      uint32_t run = 0, longest = 0;
      for (uint32_t i = 0; i < k->length() + 2; ++i) {
        // A solid byte starts the count again, so scattered weak bytes do not add up to a run.
        run = (d.track.flags[(k->data.dataPos + i) % m] & kWeak) ? run + 1 : 0;
        longest = std::max(longest, run);
      }
      if (longest < kRun) return false;
    }
  }
  // A data field without an ID, or a hole in the numbering, is not explained by weak bytes and
  // also makes the answer false.
  return any && orphans().empty() && holes().empty();
}

// Rebuilds a bad data field byte by byte from the value most revolutions agree on, and keeps the
// result only if its CRC holds. Copies under an ID with a bad CRC may vote as well.
void Merge::voteSectors(const std::vector<const DecodedRevolution*>& all) {
  for (Sector& s : sectors_) {
    if (s.from != kNone) continue;
    const std::optional<IdField> here = resultId(s);
    if (!here) continue;
    const uint32_t len = here->length() + 2;
    std::vector<std::vector<uint8_t>> copies;
    for (const DecodedRevolution* d : all) {
      const uint32_t m = uint32_t(d->track.size());
      for (const IdField& k : d->ids)
        if (sameId(k, s.id) && k.data.found) {
          std::vector<uint8_t> c(len);
          for (uint32_t i = 0; i < len; ++i) c[i] = d->track.bytes[(k.data.dataPos + i) % m];
          copies.push_back(std::move(c));
          // One vote for each revolution, even if it holds the same ID twice.
          break;
        }
    }
    // Two copies cannot outvote each other: where they differ, the first would simply win.
    if (copies.size() < 3) continue;
    std::vector<uint8_t> voted(len);
    for (uint32_t i = 0; i < len; ++i) {
      std::array<uint32_t, 256> count{};
      // The first copy's byte leads until another has strictly more votes: for A, B, B the first B
      // only draws level and the second takes the lead.
      uint8_t best = copies[0][i];
      for (const auto& c : copies)
        if (++count[c[i]] > count[best]) best = c[i];
      voted[i] = best;
    }
    // The CRC is checked on the track itself, so the vote is written there first. The saved bytes
    // and flags undo it if the check fails.
    const SavedData saved = saveData(*here);
    writeData(*here, voted);
    if (dataCrcOk(out_, here->data, here->length()))
      takeCombined(s, *here);
    else
      restoreData(*here, saved);
  }
}

// Where copies differ in a few places, each place may be right in a different copy. This tries the
// mixtures against the CRC, and two copies are enough. A 16-bit CRC lets about one wrong guess in
// 65536 through, hence the limit on guesses and the demand for a single passing one.
void Merge::combineSectors(const std::vector<const DecodedRevolution*>& all) {
  for (Sector& s : sectors_) {
    if (s.from != kNone) continue;
    const std::optional<IdField> here = resultId(s);
    if (!here) continue;
    const uint32_t len = here->length() + 2;
    // The distinct copies, each from a good ID, without weak or blank bytes.
    std::vector<std::vector<uint8_t>> copies;
    for (const DecodedRevolution* d : all) {
      const uint32_t m = uint32_t(d->track.size());
      for (const IdField& k : d->ids) {
        if (!sameId(k, s.id) || !k.crcOk || !k.data.found || m == 0) continue;
        std::vector<uint8_t> c(len);
        bool clean = true;
        for (uint32_t i = 0; i < len && clean; ++i) {
          const uint32_t at = (k.data.dataPos + i) % m;
          c[i] = d->track.bytes[at];
          clean = !(d->track.flags[at] & (kWeak | kNoFlux));
        }
        if (clean && std::find(copies.begin(), copies.end(), c) == copies.end())
          copies.push_back(std::move(c));
        // Only the first usable ID of a revolution is looked at, even if its copy was turned down.
        break;
      }
    }
    if (copies.size() < 2) continue;
    // The stretches where the copies differ, and each one's variants.
    struct Stretch {
      uint32_t from, to;
      std::vector<size_t> variants;  // copies giving distinct bytes here
    };
    std::vector<Stretch> stretches;
    for (uint32_t i = 0; i < len; ++i) {
      bool differ = false;
      for (size_t c = 1; c < copies.size() && !differ; ++c) differ = copies[c][i] != copies[0][i];
      if (!differ) continue;
      // `to` is one past the last differing byte. Differences with at most kJoin equal bytes
      // between them form one stretch, which keeps the number of combinations down.
      if (!stretches.empty() && i <= stretches.back().to + kJoin)
        stretches.back().to = i + 1;
      else
        stretches.push_back({i, i + 1, {}});
      // Stops comparing once there are too many; the test after the loop then skips this sector.
      if (stretches.size() > kMaxStretches) break;
    }
    if (stretches.size() > kMaxStretches) continue;
    uint64_t combinations = 1;
    for (Stretch& st : stretches) {
      for (size_t c = 0; c < copies.size(); ++c) {
        bool seen = false;
        for (size_t v : st.variants)
          seen |= std::equal(copies[c].begin() + st.from, copies[c].begin() + st.to,
                             copies[v].begin() + st.from);
        // A copy is listed only if its bytes in this stretch differ from those of the copies
        // already listed, so no mixture is tried twice.
        if (!seen) st.variants.push_back(c);
      }
      combinations *= st.variants.size();
    }
    // The copies themselves are among the combinations and known bad.
    if (combinations > kMaxGuesses + copies.size()) continue;
    const SavedData saved = saveData(*here);
    // Outside the stretches all copies agree, so the first serves as the frame, and each round
    // overwrites every stretch in it.
    std::vector<uint8_t> guess = copies[0], found;
    uint32_t passing = 0;
    // A second passing guess ends the search, as the CRC then cannot tell which is right.
    for (uint64_t k = 0; k < combinations && passing < 2; ++k) {
      // k is read as a number with one digit for each stretch, in base of its variant count. With
      // 2 and 3 variants there are 6 combinations, and k = 5 gives 5 % 2 = 1, then 2 % 3 = 2.
      uint64_t rest = k;
      for (const Stretch& st : stretches) {
        const size_t v = st.variants[rest % st.variants.size()];
        rest /= st.variants.size();
        std::copy(copies[v].begin() + st.from, copies[v].begin() + st.to, guess.begin() + st.from);
      }
      if (std::find(copies.begin(), copies.end(), guess) != copies.end()) continue;
      writeData(*here, guess);
      if (dataCrcOk(out_, here->data, here->length())) {
        ++passing;
        found = guess;
      }
    }
    if (passing == 1) {
      // The track may by now hold a later guess that failed, so the passing one is written again.
      writeData(*here, found);
      takeCombined(s, *here);
    } else {
      restoreData(*here, saved);
    }
  }
}

// Finds the sector on the track as it now stands, because earlier edits may have moved its data
// field. Empty if its ID no longer reads good with a data field within 64 bytes of the expected
// place; such a sector cannot be voted on or combined.
std::optional<IdField> Merge::resultId(const Sector& s) const {
  std::optional<IdField> here;
  for (const IdField& id : scanTrack(out_))
    if (sameId(id, s.id) && id.crcOk && id.data.found && distance(id.pos, s.pos, n_) < 64)
      here = id;
  return here;
}

// Covers the data and its two CRC bytes, but not the data mark.
Merge::SavedData Merge::saveData(const IdField& id) const {
  const uint32_t len = id.length() + 2;
  SavedData saved{std::vector<uint8_t>(len), std::vector<uint8_t>(len)};
  for (uint32_t i = 0; i < len; ++i) {
    const uint32_t at = (id.data.dataPos + i) % n_;
    saved.bytes[i] = out_.bytes[at], saved.flags[i] = out_.flags[at];
  }
  return saved;
}

// Clears the flags as well, so the bytes written no longer count as weak. Callers that may back
// out need saveData() first.
void Merge::writeData(const IdField& id, const std::vector<uint8_t>& bytes) {
  for (uint32_t i = 0; i < bytes.size(); ++i) {
    const uint32_t at = (id.data.dataPos + i) % n_;
    out_.bytes[at] = bytes[i], out_.flags[at] = 0;
  }
}

void Merge::restoreData(const IdField& id, const SavedData& saved) {
  for (uint32_t i = 0; i < saved.bytes.size(); ++i) {
    const uint32_t at = (id.data.dataPos + i) % n_;
    out_.bytes[at] = saved.bytes[i], out_.flags[at] = saved.flags[i];
  }
}

void Merge::takeCombined(Sector& s, const IdField& id) {
  // Revolution 0 here only means "no longer kNone". report() tests combined before from, so the
  // sector is not credited to that revolution.
  s.from = 0, s.retry = true, s.combined = true, s.span = spanOf(out_, id);
  patched_ = true;
}

// For a data field that stays bad, flags as weak the bytes another revolution read differently.
// The bytes themselves stay as they are.
void Merge::markDisagreements(const std::vector<const DecodedRevolution*>& all) {
  // baseIds_ holds positions on the untouched base, so it serves only until the first edit.
  const std::vector<IdField> ids = patched_ ? scanTrack(out_) : baseIds_;
  for (const IdField& id : ids) {
    if (!id.data.found || goodSector(out_, id)) continue;
    for (const DecodedRevolution* d : all) {
      if (&d->track == &out_ || !d->track.formatted()) continue;
      const Anchors anchors = anchorsOf(*d);
      for (const IdField& other : d->ids) {
        const uint32_t at = mapped(anchors, *d, other.pos);
        // The size code is not compared here; the comparison runs over the length given by the ID
        // on the result.
        if (other.r != id.r || other.c != id.c || other.h != id.h || !other.data.found ||
            distance(at, id.pos, n_) > 64)
          continue;
        markDifferences(d->track, other, id);
        break;
      }
    }
  }
}

// Counts distinct IDs with a good CRC, whether or not their data was read. C = 1, H = 0, R = 5, N
// = 2 packs to 0x01000502, so sorting brings duplicates together for unique().
size_t Merge::known() const {
  std::vector<uint32_t> keys;
  for (const Sector& s : sectors_)
    if (s.id.crcOk)
      keys.push_back(uint32_t(s.id.c) << 24 | uint32_t(s.id.h) << 16 | uint32_t(s.id.r) << 8 |
                     s.id.n);
  std::sort(keys.begin(), keys.end());
  return size_t(std::unique(keys.begin(), keys.end()) - keys.begin());
}

size_t Merge::unresolved() const {
  return size_t(std::count_if(sectors_.begin(), sectors_.end(),
                              [](const Sector& s) { return s.from == kNone; })) +
         orphans().size() + holes().size();
}

bool Merge::complete() const {
  // The cheap test comes first, since orphans() may have to scan the whole track.
  if (std::any_of(sectors_.begin(), sectors_.end(),
                  [](const Sector& s) { return s.from == kNone; }))
    return false;
  return orphans().empty() && holes().empty();
}

// Finds places where a sector seems to be missing altogether: neighbours numbered, say, 3 and 5,
// unusually far apart, with no 4 known anywhere. The gap across the track's start is not looked
// at.
std::vector<std::pair<uint32_t, uint32_t>> Merge::holes() const {
  std::vector<const Sector*> order;
  for (const Sector& s : sectors_) order.push_back(&s);
  std::sort(order.begin(), order.end(),
            [](const Sector* a, const Sector* b) { return a->pos < b->pos; });
  std::vector<uint32_t> steps;
  for (size_t i = 1; i < order.size(); ++i) steps.push_back(order[i]->pos - order[i - 1]->pos);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  // At least three sectors are needed before a usual distance can be told from an unusual one.
  if (steps.size() < 2) return out;
  std::vector<uint32_t> sorted = steps;
  // The median is not pulled up by the few wide gaps being looked for.
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const uint32_t typical = sorted[sorted.size() / 2];
  for (size_t i = 1; i < order.size(); ++i) {
    const Sector &a = *order[i - 1], &b = *order[i];
    if (a.id.c != b.id.c || a.id.h != b.id.h || uint32_t(b.id.r) != uint32_t(a.id.r) + 2) continue;
    // The gap must be at least one and a half times the usual step: with 600 as typical, 900
    // passes and 899 does not.
    if (steps[i - 1] * 2 < typical * 3) continue;
    const bool named = std::any_of(sectors_.begin(), sectors_.end(), [&](const Sector& s) {
      return s.id.c == a.id.c && s.id.h == a.id.h && s.id.r == a.id.r + 1;
    });
    if (!named) out.push_back({a.pos + a.span, b.pos - prefix_});
  }
  return out;
}

// Replaces a gap holding weak bytes, between two good sectors, by the same gap from a revolution
// that read it without any. The first revolution that fits is used.
void Merge::settleNoise(const std::vector<const DecodedRevolution*>& others) {
  std::vector<const Sector*> order;
  for (const Sector& s : sectors_) order.push_back(&s);
  std::sort(order.begin(), order.end(),
            [](const Sector* a, const Sector* b) { return a->pos < b->pos; });
  for (size_t i = 0; i < order.size() && order.size() >= 2; ++i) {
    // The last sector is paired with the first, so the gap over the track's start is covered too.
    const Sector &a = *order[i], &b = *order[(i + 1) % order.size()];
    if (a.from == kNone || b.from == kNone) continue;
    // Worked out afresh for each pair, since an earlier replacement may have changed both n_ and
    // the positions. The pointers in order stay valid because no sector is added here.
    const uint32_t from = (a.pos + a.span) % n_;
    const uint32_t len = (b.pos + n_ - prefix_ - from) % n_;
    if (!anyFlag(out_, from, len, kWeak)) continue;
    for (const DecodedRevolution* d : others) {
      const uint32_t m = uint32_t(d->track.size());
      const IdField* ad = goodId(*d, a.id);
      const IdField* bd = goodId(*d, b.id);
      if (!ad || !bd || m == 0) continue;
      const uint32_t dfrom = (ad->pos + spanOf(d->track, *ad)) % m;
      const uint32_t dlen = (bd->pos + m - prefix_ - dfrom) % m;
      // A sync, ID or data mark in the gap would bring a stray field into the result, so such a
      // gap is passed over.
      if (anyFlag(d->track, dfrom, dlen, kWeak | kNoFlux) || holdsFieldMark(d->track, dfrom, dlen))
        continue;
      if (replaceStretch(from, len, d->track, dfrom, dlen)) break;
    }
  }
}

// Handles a gap that lies straight in both tracks or wraps in both. In the mixed case it returns
// false and changes nothing, and the caller tries the next revolution.
bool Merge::replaceStretch(uint32_t from, uint32_t len, const Track& t, uint32_t dfrom,
                           uint32_t dlen) {
  const uint32_t m = uint32_t(t.size());
  auto put = [&](uint32_t at, uint32_t count, uint32_t dat, uint32_t dcount) {
    std::vector<uint8_t> b, f;
    for (uint32_t k = 0; k < dcount; ++k)
      b.push_back(t.bytes[(dat + k) % m]), f.push_back(t.flags[(dat + k) % m]);
    out_.bytes.erase(out_.bytes.begin() + at, out_.bytes.begin() + at + count);
    out_.bytes.insert(out_.bytes.begin() + at, b.begin(), b.end());
    out_.flags.erase(out_.flags.begin() + at, out_.flags.begin() + at + count);
    out_.flags.insert(out_.flags.begin() + at, f.begin(), f.end());
    // The two gaps may differ in length, so sectors behind this one move by the difference: 53
    // bytes in place of 50 shift them by 3.
    const int64_t delta = int64_t(dcount) - int64_t(count);
    for (Sector& k : sectors_)
      if (k.pos >= at + count) k.pos = uint32_t(int64_t(k.pos) + delta);
    n_ = uint32_t(out_.size());
  };
  if (from + len <= n_ && dfrom + dlen <= m) {
    put(from, len, dfrom, dlen);
  } else if (from + len > n_ && dfrom + dlen > m) {
    // The part past the track's start is overwritten in place and must match in length, as sectors
    // follow it. The tail may differ, having nothing behind it. With n_ = 6250, from = 6200 and
    // len = 80, the head is 30 bytes and the tail 50.
    const uint32_t head = from + len - n_, dhead = dfrom + dlen - m;
    if (head != dhead) return false;
    for (uint32_t k = 0; k < head; ++k) out_.bytes[k] = t.bytes[k], out_.flags[k] = t.flags[k];
    put(from, n_ - from, dfrom, m - dfrom);
  } else {
    return false;
  }
  patched_ = true;
  return true;
}

bool Merge::anyFlag(const Track& t, uint32_t from, uint32_t len, uint8_t mask) {
  const uint32_t m = uint32_t(t.size());
  for (uint32_t k = 0; k < len; ++k)
    if (t.flags[(from + k) % m] & mask) return true;
  return false;
}

bool Merge::holdsFieldMark(const Track& t, uint32_t from, uint32_t len) {
  const uint32_t m = uint32_t(t.size());
  for (uint32_t k = 0; k < len; ++k) {
    const uint32_t i = (from + k) % m;
    // Ordinary data may hold the same values as a mark; only bytes decoded as marks count.
    if (!(t.flags[i] & kMark)) continue;
    const uint8_t v = t.bytes[i];
    if (v == kMfmSync || v == kIdMark || v == kDataMark || v == kDeletedDataMark) return true;
  }
  return false;
}

// The pointer leads into d.ids and is good only as long as that revolution stays unchanged.
const IdField* Merge::goodId(const DecodedRevolution& d, const IdField& id) {
  for (const IdField& k : d.ids)
    if (sameId(k, id) && goodSector(d.track, k)) return &k;
  return nullptr;
}

// Looks for fields that other revolutions saw but the result has no trace of, and flags their
// places as weak. The count goes to lost_, which report() adds to the missing sectors.
void Merge::markLost(const std::vector<const DecodedRevolution*>& all) {
  // The shortest data field a mark can begin: mark, 128 bytes, CRC.
  const uint32_t dataSpan = prefix_ + 1 + 128 + 2;
  struct Stretch {
    uint32_t start, len;
  };
  const std::vector<IdField> ids = patched_ ? scanTrack(out_) : baseIds_;
  std::vector<Stretch> fields;
  // An ID without its data field holds the place where that field would
  // lie (a read's data field there is this sector's, already damaged).
  const uint32_t window =
      out_.modulation == Modulation::MFM ? kDataMarkWindowMfm : kDataMarkWindowFm;
  for (const IdField& id : ids) {
    // Without a data field the reserve covers the ID, the window in which a data mark may follow,
    // the mark, at most 1024 data bytes and the CRC.
    const uint32_t len =
        id.data.found ? spanOf(out_, id) : 7 + window + 1 + std::min(id.length(), 1024u) + 2;
    fields.push_back({(id.pos + n_ - prefix_) % n_, len + prefix_});
  }
  for (uint32_t o : orphanDataMarks(out_, ids))
    fields.push_back({(o + n_ - prefix_) % n_, dataSpan});
  // The places of sectors the numbers leave out are markHoles' to mark.
  for (const auto& [from, to] : holes())
    if (from < to) fields.push_back({from % n_, to - from});
  auto free = [&](const Stretch& w) {
    for (const Stretch& f : fields) {
      // Two stretches on a circle overlap if either starts inside the other. With n_ = 6000, a
      // stretch of 20 from 5990 and a field at 5 give a = 15, which is below 20, so the place is
      // taken.
      const uint32_t a = (f.start + n_ - w.start) % n_, b = (w.start + n_ - f.start) % n_;
      if (a < w.len || b < f.len) return false;
    }
    return true;
  };
  std::vector<Stretch> lost;
  auto note = [&](uint32_t at, uint32_t len) {
    const Stretch w{(at + n_ - prefix_) % n_, len};
    if (len >= n_ / 2 || !free(w)) return;
    // Entered as taken at once, so that the next revolution showing the same field does not count
    // it again.
    fields.push_back(w);
    lost.push_back(w);
  };
  for (const DecodedRevolution* d : all) {
    const Anchors anchors = anchorsOf(*d);
    // Without a sector good in both there is nothing to place this revolution's fields by, and
    // nearest() needs at least one anchor.
    if (!d->track.formatted() || anchors.empty()) continue;
    // Fields the result already has are passed in too; free() turns them down because their place
    // is taken.
    for (const IdField& id : d->ids) note(nearest(anchors, id.pos), spanOf(d->track, id) + prefix_);
    for (uint32_t o : d->orphans) note(nearest(anchors, o), dataSpan);
  }
  for (const Stretch& w : lost)
    for (uint32_t k = 0; k < w.len; ++k) out_.flags[(w.start + k) % n_] |= kWeak;
  if (!lost.empty()) patched_ = true;
  lost_ = uint32_t(lost.size());
}

uint32_t Merge::markHoles() {
  const auto h = holes();
  // Eight bytes at either end stay unflagged, clear of the neighbouring sectors: a hole from 1000
  // to 1600 is flagged from 1008 to 1591. A shorter hole may get no flag but is still counted.
  for (const auto& [from, to] : h)
    for (uint32_t i = from + 8; i + 8 < to && i < n_; ++i) out_.flags[i] |= kWeak, patched_ = true;
  return uint32_t(h.size());
}

std::vector<uint32_t> Merge::orphans() const {
  return orphanDataMarks(out_, patched_ ? scanTrack(out_) : baseIds_);
}

// The sector counters are added to what r already holds, while sectorsMissing is set outright.
// markLost() has to run before this for lost_ to be included.
void Merge::report(FluxTrackReport& r) const {
  for (const Sector& s : sectors_) {
    if (s.from == kNone) {
      ++r.sectorsBad;
      continue;
    }
    if (s.combined) {
      ++r.sectorsCombined;
      continue;
    }
    if (s.from < r.sectorsFrom.size()) ++r.sectorsFrom[s.from];
    r.sectorsFromRetries += s.retry;
  }
  r.sectorsMissing = uint32_t(orphans().size() + holes().size()) + lost_;
}

Track Merge::finish() {
  // The cells describe the track before the edits and would contradict the changed bytes or flags.
  if (patched_) out_.cells.reset();
  return std::move(out_);
}

// The pointer leads into sectors_ and must not be used after a sector has been added.
Merge::Sector* Merge::find(const IdField& id, uint32_t pos) {
  for (Sector& s : sectors_)
    if (sameId(s.id, id) && distance(s.pos, pos, n_) < 64) return &s;
  return nullptr;
}

// Pairs the position of an ID in this revolution with that of the same sector on the result. Only
// sectors already good there serve, and an ID without a match gives no anchor.
Merge::Anchors Merge::anchorsOf(const DecodedRevolution& d) const {
  Anchors out;
  for (const IdField& b : d.ids) {
    if (!b.crcOk) continue;
    for (const Sector& s : sectors_)
      if (sameId(s.id, b) && s.from != kNone) {
        out.push_back({b.pos, s.pos});
        break;
      }
  }
  return out;
}

// Measures from the closest anchor at or before pos, going round the circle. With m = 6250, n_ =
// 6240 and an anchor at 6200 lying at 6180 on the base, position 20 is 70 ahead and maps to 6250 %
// 6240 = 10.
uint32_t Merge::mapped(const Anchors& anchors, const DecodedRevolution& d, uint32_t pos) const {
  if (anchors.empty()) return pos % n_;
  const uint32_t m = uint32_t(d.track.size());
  const Anchor* best = &anchors[0];
  uint32_t bestAhead = ~0u;
  for (const Anchor& a : anchors) {
    const uint32_t ahead = (pos + m - a.pos) % m;
    if (ahead < bestAhead) bestAhead = ahead, best = &a;
  }
  return (best->base + bestAhead) % n_;
}

// Unlike mapped(), looks both ways but not across the track's start: an anchor at 1000 lying at
// 990 on the base puts position 700 at 690.
uint32_t Merge::nearest(const Anchors& anchors, uint32_t pos) const {
  int64_t best = 0;
  uint32_t bestDistance = ~0u;
  for (const Anchor& a : anchors) {
    const uint32_t d = a.pos > pos ? a.pos - pos : pos - a.pos;
    if (d >= bestDistance) continue;
    bestDistance = d;
    best = int64_t(a.base) + (a.pos > pos ? -int64_t(d) : int64_t(d));
  }
  // The result may be negative; adding n_ before the second remainder brings -10 on a track of
  // 6250 to 6240.
  return uint32_t(((best % int64_t(n_)) + int64_t(n_)) % int64_t(n_));
}

// Exchanges all that lies between the nearest good sectors before and after `at` for what this
// revolution has between the same two. Fails without touching the track if either neighbour is
// absent or not good there, so nothing is spliced across the track's start.
bool Merge::splice(const DecodedRevolution& d, const IdField& id, uint32_t at, Sector* s,
                   uint32_t revolution, bool retry) {
  const Sector *p = nullptr, *q = nullptr;
  for (const Sector& k : sectors_) {
    if (k.from == kNone) continue;
    if (k.pos < at && (!p || k.pos > p->pos)) p = &k;
    if (k.pos > at && (!q || k.pos < q->pos)) q = &k;
  }
  if (!p || !q) return false;
  const IdField *pd = nullptr, *qd = nullptr;
  for (const IdField& k : d.ids) {
    if (!goodSector(d.track, k)) continue;
    if (sameId(k, p->id) && k.pos < id.pos) pd = &k;
    if (sameId(k, q->id) && k.pos > id.pos && !qd) qd = &k;
  }
  if (!pd || !qd) return false;
  // Both stretches run from the end of the earlier sector to the sync of the later one, so the two
  // good sectors themselves stay untouched.
  const uint32_t from0 = p->pos + p->span, to0 = q->pos - prefix_;
  const uint32_t from1 = pd->pos + spanOf(d.track, *pd), to1 = qd->pos - prefix_;
  if (from0 > to0 || from1 > to1 || to0 > n_ || to1 > d.track.size()) return false;
  const auto b = d.track.bytes.begin(), f = d.track.flags.begin();
  out_.bytes.erase(out_.bytes.begin() + from0, out_.bytes.begin() + to0);
  out_.bytes.insert(out_.bytes.begin() + from0, b + from1, b + to1);
  out_.flags.erase(out_.flags.begin() + from0, out_.flags.begin() + to0);
  out_.flags.insert(out_.flags.begin() + from0, f + from1, f + to1);
  const int64_t delta = int64_t(to1 - from1) - int64_t(to0 - from0);
  for (Sector& k : sectors_)
    if (k.pos >= to0) k.pos = uint32_t(int64_t(k.pos) + delta);
  n_ = uint32_t(out_.size());
  // The sector keeps its offset within the stretch: with from0 = 1000 and from1 = 1010, an ID at
  // 1030 lands at 1020.
  const uint32_t pos = from0 + (id.pos - from1);
  if (s) {
    s->pos = pos, s->from = revolution, s->retry = retry, s->span = spanOf(d.track, id);
  } else {
    sectors_.push_back({id, pos, revolution, retry, spanOf(d.track, id)});
  }
  patched_ = true;
  return true;
}

// Sync bytes count as part of a sector here. self is the sector about to be replaced, whose own
// place may be overwritten; it may be null for one not yet listed.
bool Merge::overlapsGood(const Sector* self, uint32_t from, uint32_t count) const {
  for (const Sector& s : sectors_) {
    if (&s == self || s.from == kNone) continue;
    const uint32_t start = (s.pos + n_ - prefix_) % n_;
    const uint32_t len = s.span + prefix_;
    const uint32_t a = (start + n_ - from) % n_, b = (from + n_ - start) % n_;
    if (a < count || b < len) return true;
  }
  return false;
}

void Merge::markDifferences(const Track& t, const IdField& other, const IdField& id) {
  const uint32_t len = id.length() + 2;
  for (uint32_t k = 0; k < len; ++k) {
    const uint32_t a = (id.data.dataPos + k) % n_;
    const uint32_t b = (other.data.dataPos + k) % uint32_t(t.size());
    // A byte already weak is passed over, so patched_ is set, and the cells later dropped, only
    // when a flag really changes.
    if (t.bytes[b] != out_.bytes[a] && !(out_.flags[a] & kWeak)) {
      out_.flags[a] |= kWeak;
      patched_ = true;
    }
  }
}

}  // namespace quorvik::media::fluxmerge
