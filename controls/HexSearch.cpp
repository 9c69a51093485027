// THexDocument's search and replace all: patterns matched block by block
// over the working file (holes skipped), and every match replaced as one
// journalled edit, in place or with the document moved behind it.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "controls/HexDocument.h"
#include "controls/HexDocumentParts.h"
#include "platform/win32/WorkFiles.h"

using HexDocumentParts::putPatchHeader;
using HexDocumentParts::TProgressAside;

// --- search ---

namespace {

// The first index in [from, to) whose byte matches pattern element p, or -1.
int64_t leadForward(const uint8_t* hay, int64_t from, int64_t to, int p) {
  if (from >= to) return -1;
  if (p < 256) {
    const void* f = std::memchr(hay + from, p, size_t(to - from));
    return f ? static_cast<const uint8_t*>(f) - hay : -1;
  }
  const uint8_t a = uint8_t(p), b = uint8_t(p >> 8);
  for (int64_t i = from; i < to; ++i)
    if (hay[i] == a || hay[i] == b) return i;
  return -1;
}

// The last index in [from, to) whose byte matches p, or -1.
int64_t leadBackward(const uint8_t* hay, int64_t from, int64_t to, int p) {
  if (from >= to) return -1;
  if (p < 256) {
    const void* f = ::memrchr(hay + from, p, size_t(to - from));
    return f ? static_cast<const uint8_t*>(f) - hay : -1;
  }
  const uint8_t a = uint8_t(p), b = uint8_t(p >> 8);
  for (int64_t i = to - 1; i >= from; --i)
    if (hay[i] == a || hay[i] == b) return i;
  return -1;
}

bool matchesAt(const uint8_t* hay, int64_t start, const THexPattern& p) {
  for (size_t k = 0; k < p.size(); ++k)
    if (!PatternMatches(p[k], hay[start + int64_t(k)])) return false;
  return true;
}

// The first match in hay[0 .. n) of a pattern whose first element that is
// not a wildcard is at index lead, scanning forward; -1 when none starts
// below limit.
int64_t matchForward(const uint8_t* hay, int64_t n, int64_t limit, const THexPattern& p, int lead) {
  const int64_t m = int64_t(p.size());
  if (lead < 0) return limit > 0 && n >= m ? 0 : -1;  // only wildcards
  const int first = p[size_t(lead)];
  int64_t i = lead;
  const int64_t lastStart = std::min(limit - 1, n - m);
  while (i - lead <= lastStart) {
    int64_t f = leadForward(hay, i, lastStart + lead + 1, first);
    if (f < 0) return -1;
    int64_t start = f - lead;
    if (matchesAt(hay, start, p)) return start;
    i = f + 1;
  }
  return -1;
}

// The last match in hay[0 .. n) starting at or after floor, scanning backward.
int64_t matchBackward(const uint8_t* hay, int64_t n, int64_t floor, const THexPattern& p,
                      int lead) {
  const int64_t m = int64_t(p.size());
  if (n < m) return -1;
  if (lead < 0) return n - m >= floor ? n - m : -1;
  const int first = p[size_t(lead)];
  int64_t hi = n - m + lead;  // highest index the lead byte may have
  const int64_t lo = floor + lead;
  while (hi >= lo) {
    int64_t f = leadBackward(hay, lo, hi + 1, first);
    if (f < 0) return -1;
    int64_t start = f - lead;
    if (matchesAt(hay, start, p)) return start;
    hi = f - 1;
  }
  return -1;
}

int leadOf(const THexPattern& p) {
  // An exact byte leads best (memchr); else a byte of either case.
  for (size_t k = 0; k < p.size(); ++k)
    if (p[k] >= 0 && p[k] < 256) return int(k);
  for (size_t k = 0; k < p.size(); ++k)
    if (p[k] >= 0) return int(k);
  return -1;
}

constexpr int64_t kSearchBlock = int64_t(4) << 20;

}  // namespace

int64_t THexDocument::Find(const THexPattern& pattern, int64_t from, bool forward,
                           const TSearchProgress& progress) {
  const int64_t size = DataSize();
  const int64_t m = int64_t(pattern.size());
  if (m == 0 || m > size || !stream_) return -1;
  const int lead = leadOf(pattern);
  // Blocks overlap by the pattern's length less one, so no match is missed
  // at a boundary.
  std::vector<uint8_t> buf(size_t(kSearchBlock + m));
  const int64_t total = forward ? size - std::max<int64_t>(from, 0) : std::min(from, size - m) + 1;
  int64_t done = 0;
  // Holes read as zeros: a pattern with a fixed byte other than zero can only
  // match where data is, so the search skips them in either direction.
  bool skipHoles = false;
  for (int v : pattern) skipHoles = skipHoles || v > 0;
  if (forward) {
    for (int64_t start = std::max<int64_t>(from, 0); start <= size - m; start += kSearchBlock) {
      if (skipHoles) {
        int64_t data = NextDataOffset(stream_->Handle(), start);
        if (data < 0) data = size;  // only holes up to the end
        if (data - (m - 1) > start) {
          done += data - (m - 1) - start;
          start = data - (m - 1);
          if (start > size - m) break;
        }
      }
      int64_t want = std::min<int64_t>(kSearchBlock + m - 1, size - start);
      stream_->SetPosition(start);
      stream_->ReadBuffer(buf.data(), want);
      int64_t hit = matchForward(buf.data(), want, kSearchBlock, pattern, lead);
      if (hit >= 0) return start + hit;
      done += std::min<int64_t>(kSearchBlock, want);
      if (progress && !progress(done, total)) return -1;
    }
  } else {
    // Match starts from -> 0, a block of starts at a time.
    for (int64_t hiStart = std::min(from, size - m); hiStart >= 0; hiStart -= kSearchBlock) {
      if (skipHoles) {
        // A match's fixed byte lies below the end of the data before it.
        const int64_t dataEnd = PrecedingDataEnd(stream_->Handle(), hiStart + m);
        if (dataEnd - 1 < hiStart) {
          done += hiStart - (dataEnd - 1);
          hiStart = dataEnd - 1;
          if (hiStart < 0) break;
        }
      }
      int64_t loStart = std::max<int64_t>(0, hiStart - kSearchBlock + 1);
      int64_t want = hiStart - loStart + m;
      stream_->SetPosition(loStart);
      stream_->ReadBuffer(buf.data(), want);
      int64_t hit = matchBackward(buf.data(), want, 0, pattern, lead);
      if (hit >= 0) return loStart + hit;
      done += hiStart - loStart + 1;
      if (progress && !progress(done, total)) return -1;
    }
  }
  return -1;
}

// --- replace all ---

int64_t THexDocument::countMatches(const THexPattern& p, int64_t a, int64_t b) {
  const int64_t m = int64_t(p.size());
  const int lead = leadOf(p);
  std::vector<uint8_t> buf(size_t(kSearchBlock + m));
  int64_t count = 0, next = a;
  for (int64_t start = a; start <= b - m; start += kSearchBlock) {
    int64_t want = std::min<int64_t>(kSearchBlock + m - 1, b - start);
    ReadBlock(buf.data(), start, want);
    for (int64_t i = std::max<int64_t>(next - start, 0); i < kSearchBlock;) {
      int64_t hit = matchForward(buf.data() + i, want - i, kSearchBlock - i, p, lead);
      if (hit < 0) break;
      ++count;
      next = start + i + hit + m;
      i = next - start;
    }
    progressStep(start + want - a, b - a);
  }
  return count;
}

int64_t THexDocument::replaceAllInPlace(const THexPattern& p, const std::vector<uint8_t>& with,
                                        int64_t a, int64_t b) {
  const int64_t m = int64_t(p.size());
  const int lead = leadOf(p);
  std::vector<uint8_t> buf(size_t(kSearchBlock + m));
  std::vector<int64_t> hits;
  std::vector<uint8_t> records;
  int64_t count = 0, next = a;
  TJournalEntry& e = entries_.back();
  for (int64_t start = a; start <= b - m; start += kSearchBlock) {
    int64_t want = std::min<int64_t>(kSearchBlock + m - 1, b - start);
    ReadBlock(buf.data(), start, want);
    hits.clear();
    for (int64_t i = std::max<int64_t>(next - start, 0); i < kSearchBlock;) {
      int64_t hit = matchForward(buf.data() + i, want - i, kSearchBlock - i, p, lead);
      if (hit < 0) break;
      hits.push_back(i + hit);
      next = start + i + hit + m;
      i = i + hit + m;
    }
    progressStep(start + want - a, b - a);
    if (hits.empty()) continue;
    // Few matches in the block: each is kept and written alone; many: the
    // block's run from the first to the last as one.
    const int64_t lo = hits.front(), hi = hits.back() + m;
    const bool oneRun = int64_t(hits.size()) * (16 + m) >= hi - lo + 16;
    records.clear();
    if (oneRun) {
      putPatchHeader(records, start + lo, hi - lo);
      records.insert(records.end(), buf.begin() + lo, buf.begin() + hi);
    } else {
      for (int64_t at : hits) {
        putPatchHeader(records, start + at, m);
        records.insert(records.end(), buf.begin() + at, buf.begin() + at + m);
      }
    }
    // The old bytes are in the journal before the document changes.
    appendJournal(records.data(), int64_t(records.size()));
    e.DataLength += int64_t(records.size());
    for (int64_t at : hits) {
      std::memcpy(buf.data() + at, with.data(), size_t(m));
      for (int64_t k = 0; k < m; ++k) changed_.SetBits(start + at + k, true);
      if (!oneRun) WriteBlock(with.data(), start + at, m);
    }
    if (oneRun) WriteBlock(buf.data() + lo, start + lo, hi - lo);
    count += int64_t(hits.size());
  }
  return count;
}

void THexDocument::replaceAllResized(const THexPattern& p, const std::vector<uint8_t>& with,
                                     int64_t a, int64_t b, int64_t journalOffset) {
  // The old span is read from its copy in the journal and the new one
  // written from a on: the two never get in each other's way.
  const int64_t m = int64_t(p.size());
  const int64_t w = int64_t(with.size());
  const int lead = leadOf(p);
  std::vector<uint8_t> buf(size_t(kSearchBlock + m));
  std::vector<uint8_t> out;
  out.reserve(size_t(kSearchBlock + w));
  int64_t outAt = a, next = a;
  auto flush = [&] {
    if (!out.empty()) WriteBlock(out.data(), outAt, int64_t(out.size()));
    outAt += int64_t(out.size());
    out.clear();
  };
  for (int64_t start = a; start < b; start += kSearchBlock) {
    int64_t want = std::min<int64_t>(kSearchBlock + m - 1, b - start);
    readJournal(buf.data(), journalOffset + (start - a), want);
    const int64_t blockEnd = std::min<int64_t>(kSearchBlock, b - start);
    int64_t i = std::max<int64_t>(next - start, 0);
    while (i < blockEnd) {
      int64_t hit =
          want - i >= m ? matchForward(buf.data() + i, want - i, blockEnd - i, p, lead) : -1;
      int64_t upto = hit < 0 ? blockEnd : i + hit;
      out.insert(out.end(), buf.begin() + i, buf.begin() + upto);
      if (hit < 0) {
        i = blockEnd;
        break;
      }
      int64_t at = outAt + int64_t(out.size());
      out.insert(out.end(), with.begin(), with.end());
      for (int64_t k = 0; k < w; ++k) changed_.SetBits(at + k, true);
      i = upto + m;
    }
    next = start + i;
    if (int64_t(out.size()) >= kSearchBlock) flush();
    progressStep(start + want - a, b - a);
  }
  flush();
}

int64_t THexDocument::ReplaceAll(const THexPattern& pattern, const std::vector<uint8_t>& with,
                                 const TEditorSnapshot& before) {
  const int64_t size = DataSize();
  const int64_t m = int64_t(pattern.size());
  if (m == 0 || size < m || !stream_) return 0;
  bool cancelled = false;
  TSearchProgress progress = [&](int64_t done, int64_t total) {
    bool go = !EditProgress || EditProgress(done, total);
    cancelled = cancelled || !go;
    return go;
  };
  // The span from the first match to the end of the last.
  const int64_t a = Find(pattern, 0, true, progress);
  if (cancelled) throw TEditCancelled{};
  if (a < 0) return 0;
  const int64_t last = Find(pattern, size - m, false, progress);
  if (cancelled) throw TEditCancelled{};
  const int64_t b = last + m;
  const bool same = int64_t(with.size()) == m;
  const int64_t count = same ? 0 : countMatches(pattern, a, b);
  const int64_t delta = same ? 0 : count * (int64_t(with.size()) - m);
  const int64_t tail = size - b;
  patchesNext_ = same;
  bool accepted = false;
  try {
    accepted = RecordEdit(ekReplaceSelection, a, b - a + delta, b - a, before);
  } catch (...) {
    patchesNext_ = false;
    throw;
  }
  patchesNext_ = false;
  if (!accepted) return 0;
  const TJournalEntry& e = entries_.back();
  const int64_t kept = e.DataOffset;
  int64_t replaced = count;
  bool tailMoved = false;
  try {
    if (same) {
      replaced = replaceAllInPlace(pattern, with, a, b);
    } else {
      if (changed_.Size() > a) changed_.SetSize(a);
      if (delta > 0) stream_->SetSize(size + delta);
      MoveBytes(b, b + delta, tail);
      tailMoved = true;
      if (delta < 0) stream_->SetSize(size + delta);
      replaceAllResized(pattern, with, a, b, kept);
    }
  } catch (const TEditCancelled&) {
    // Back to the document as it was: the tail to its place, the span from
    // the journal, the changed marks as they were.
    TProgressAside aside(EditProgress);
    if (tailMoved) {
      if (delta < 0) stream_->SetSize(size);
      MoveBytes(b + delta, b, tail);
    }
    stream_->SetSize(size);
    if (same) {
      // The patches made so far are taken back; their inverses are not kept.
      applyPatches(kept, entries_.back().DataLength, false);
      journalEnd_ = kept + entries_.back().DataLength;
      (void)TruncateFile(journalFd_, journalEnd_);
    } else {
      copyFromJournal(kept, a, b - a);
    }
    for (int64_t i = changed_.NextSetBit(a); i >= 0 && i < (same ? b : INT64_MAX);
         i = changed_.NextSetBit(i + 1))
      changed_.SetBits(i, false);
    for (int64_t i : entries_.back().Marks) changed_.SetBits(i, true);
    DropLastEntry();
    viewOrigin_ = -1;
    notify(dcSize);
    throw;
  }
  viewOrigin_ = -1;
  notify(dcSize);
  return replaced;
}
