// THexDocument's edit journal: the gate every edit passes, the entries with
// the bytes they take away kept in the journal's own file, patch records,
// and the journal serialised for its viewer.
#include <algorithm>
#include <climits>

#include "controls/HexDocument.h"
#include "controls/HexDocumentParts.h"
#include "platform/vcl/TApplication.h"
#include "platform/win32/WorkFiles.h"

using HexDocumentParts::getLE64;
using HexDocumentParts::putLE;
using HexDocumentParts::putPatchHeader;
using HexDocumentParts::tempDirectory;

// The serialised journal (JournalBytes). Entries lie back to back, oldest
// first. An entry whose numbers all fit in 32 bits is
//   0 kind, 1 changed mark before (kind 0), 2 modified before,
//   3 caret byte (4), 7 caret on the low digit, 8 caret in the character pane,
//   9 SelFirst (4), 13 SelLast (4), 17 SelAnchor (4), 21 Position (4),
//   25 Count (4), 29 Count2 (4), 33 data (n), 33 + n entry length n + 37 (4),
// integers little-endian. A document beyond 2 GB can need wider numbers: such
// an entry has bit 7 set in its kind byte and 8-byte fields:
//   0 kind | 0x80, 1, 2 as above, 3 caret (8), 11 low digit, 12 pane,
//   13 SelFirst (8), 21 SelLast (8), 29 SelAnchor (8), 37 Position (8),
//   45 Count (8), 53 Count2 (8), 61 data (n), 61 + n entry length n + 69 (8).
// The data are the old byte (kind 0), the removed bytes (kind 1), the replaced
// bytes (kind 3), or a single zero byte (kinds 2 and 4).

namespace {

const char* const kKindNames[5] = {"Byte changed", "Byte(s) removed", "Insert Buffer",
                                   "Replace selection", "Append buffer"};

bool fits32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

const char* EditKindName(int kind) { return kKindNames[std::clamp(kind, 0, 4)]; }

int64_t TJournalEntry::DataFieldLength() const {
  if (Kind == ekBytesRemoved) return Count;
  if (Kind == ekReplaceSelection) return Count2;
  return 1;
}

// --- journal ---

bool THexDocument::RecordEdit(int kind, int64_t position, int64_t count, int64_t count2,
                              const TEditorSnapshot& before) {
  bool accepted = DataSize() > 0 || kind == ekInsertBuffer || kind == ekAppendBuffer;
  if (accepted) {
    // A new edit takes the place of what was undone.
    if (!redoing_) clearRedo();
    lastCanUndo_ = canUndo_;
    lastModified_ = modified_;
    lastDescription_ = undoDescription_;
    appendEntry(kind, position, count, count2, before);
    canUndo_ = true;
    modified_ = true;
  }
  notify(dcEditRecorded);
  return accepted;
}

std::vector<int64_t> THexDocument::marksFrom(int64_t first, int64_t end) const {
  std::vector<int64_t> marks;
  for (int64_t i = changed_.NextSetBit(first); i >= 0 && i < end; i = changed_.NextSetBit(i + 1))
    marks.push_back(i);
  return marks;
}

int64_t THexDocument::keepInJournal(int64_t position, int64_t count) {
  if (journalFd_ < 0) {
    journalFd_ = CreateAnonymousFile(tempDirectory());
    if (journalFd_ < 0)
      throw Exception("Cannot create the edit journal's file. " + LastErrorText());
  }
  int64_t at = journalEnd_;
  // Grown first, so that holes of the document stay holes here.
  if (!TruncateFile(journalFd_, at + count)) {
    std::string e = LastErrorText();
    (void)TruncateFile(journalFd_, at);
    throw Exception("Cannot keep the removed bytes in the edit journal. " + e);
  }
  // A long copy goes in pieces, so that it can show how far it got.
  const int64_t piece = EditProgress ? int64_t(64) << 20 : count;
  try {
    for (int64_t done = 0; done < count;) {
      int64_t n = std::min(piece, count - done);
      if (!CopyFileRange(stream_->Handle(), position + done, journalFd_, at + done, n, true))
        throw Exception("Cannot keep the removed bytes in the edit journal. " + LastErrorText());
      done += n;
      if (done < count) progressStep(done, count);
    }
  } catch (...) {
    (void)TruncateFile(journalFd_, at);
    throw;
  }
  journalEnd_ = at + count;
  return at;
}

void THexDocument::readJournal(uint8_t* dest, int64_t offset, int64_t count) {
  if (!ReadFileAt(journalFd_, dest, count, offset))
    throw Exception("Cannot read the edit journal's file. " + LastErrorText());
}

int64_t THexDocument::appendJournal(const uint8_t* bytes, int64_t count) {
  if (journalFd_ < 0) {
    journalFd_ = CreateAnonymousFile(tempDirectory());
    if (journalFd_ < 0)
      throw Exception("Cannot create the edit journal's file. " + LastErrorText());
  }
  const int64_t at = journalEnd_;
  if (count > 0 && !WriteFileAt(journalFd_, bytes, count, at)) {
    std::string e = LastErrorText();
    (void)TruncateFile(journalFd_, at);
    throw Exception("Cannot keep the replaced bytes in the edit journal. " + e);
  }
  journalEnd_ = at + count;
  return at;
}

std::pair<int64_t, int64_t> THexDocument::applyPatches(int64_t offset, int64_t length, bool mark) {
  const int64_t start = journalEnd_;
  std::vector<uint8_t> inverse, bytes;
  int64_t written = 0;
  auto flush = [&] {
    appendJournal(inverse.data(), int64_t(inverse.size()));
    written += int64_t(inverse.size());
    inverse.clear();
  };
  for (int64_t at = offset; at < offset + length;) {
    uint8_t header[16];
    readJournal(header, at, 16);
    const int64_t pos = getLE64(header), n = getLE64(header + 8);
    bytes.resize(size_t(n));
    readJournal(bytes.data(), at + 16, n);
    putPatchHeader(inverse, pos, n);
    size_t old = inverse.size();
    inverse.resize(old + size_t(n));
    ReadBlock(inverse.data() + old, pos, n);
    WriteBlock(bytes.data(), pos, n);
    if (mark)
      for (int64_t k = 0; k < n; ++k) changed_.SetBits(pos + k, true);
    at += 16 + n;
    if (inverse.size() >= size_t(4) << 20) flush();
  }
  flush();
  return {start, written};
}

void THexDocument::appendEntry(int kind, int64_t position, int64_t count, int64_t count2,
                               const TEditorSnapshot& before) {
  TJournalEntry e;
  e.Kind = TEditKind(std::clamp(kind, 0, 4));
  e.WasModified = modified_;
  e.Before = before;
  e.Position = position;
  e.Count = count;
  e.Count2 = count2;
  // All values are taken before the edit is made.
  if (e.Kind == ekByteChanged) {
    e.WasChanged = IsChanged(position);
    e.OldByte = ReadByte(position);
  } else if (e.Kind == ekReplaceSelection && patchesNext_) {
    // The edit writes its patches to the journal itself, as it goes.
    e.Patches = true;
    e.DataOffset = journalEnd_;
    e.Marks = marksFrom(position, position + count2);
  } else if (e.Kind == ekBytesRemoved || e.Kind == ekReplaceSelection) {
    int64_t n = e.Kind == ekBytesRemoved ? count : count2;
    if (n > 0) {
      e.DataOffset = keepInJournal(position, n);
      e.DataLength = n;
    }
    // A replacement of another length moves the marks after it: all of them
    // from position on are cut, as for an insertion.
    bool resized = e.Kind == ekReplaceSelection && count != count2;
    e.Marks = marksFrom(position, e.Kind == ekBytesRemoved || resized ? INT64_MAX : position + n);
  } else if (e.Kind == ekInsertBuffer) {
    e.Marks = marksFrom(position, INT64_MAX);
    // The bytes a document was started with are where undo stops.
    e.Start = entries_.empty() && DataSize() == 0 && !redoing_;
  }
  if (e.Kind == ekByteChanged && e.Before.LowDigit && !e.Before.CharPane && !entries_.empty()) {
    const TJournalEntry& prev = entries_.back();
    e.JoinsPrevious = prev.Kind == ekByteChanged && prev.Position == position &&
                      !prev.Before.LowDigit && !prev.Before.CharPane;
  }
  // Counted only once the entry's bytes were kept, so a failure leaves the
  // journal as it was.
  undoDescription_ = kKindNames[e.Kind];
  if (int(entries_.size()) >= kMaxUndo) removeOldestEntry();
  entries_.push_back(std::move(e));
  if (kind >= 1) viewOrigin_ = -1;
}

void THexDocument::removeOldestEntry() {
  const TJournalEntry& e = entries_.front();
  if (e.DataLength > 0) ReleaseFileRange(journalFd_, e.DataOffset, e.DataLength);
  entries_.pop_front();
}

void THexDocument::DropLastEntry() {
  if (entries_.empty()) return;
  const TJournalEntry& e = entries_.back();
  if (e.DataLength > 0 && e.DataOffset + e.DataLength == journalEnd_) {
    journalEnd_ = e.DataOffset;
    (void)TruncateFile(journalFd_, journalEnd_);
  }
  entries_.pop_back();
  canUndo_ = lastCanUndo_;
  modified_ = lastModified_;
  undoDescription_ = lastDescription_;
}

void THexDocument::TakeBackRemoval() {
  if (entries_.empty() || entries_.back().Kind != ekBytesRemoved) return;
  const TJournalEntry& e = entries_.back();
  copyFromJournal(e.DataOffset, e.Position, e.DataLength);
  for (int64_t m : e.Marks) changed_.SetBits(m, true);
  DropLastEntry();
  viewOrigin_ = -1;
}

void THexDocument::ClearUndo() {
  canUndo_ = false;
  undoDescription_ = "No Undo";
  entries_.clear();
  redo_.clear();
  if (journalFd_ >= 0) (void)TruncateFile(journalFd_, 0);
  journalEnd_ = 0;
  notify(dcJournalCleared);
}

std::vector<uint8_t> THexDocument::JournalBytes() {
  std::vector<uint8_t> out;
  for (const TJournalEntry& e : entries_) {
    const TEditorSnapshot& s = e.Before;
    int64_t n = e.DataFieldLength();
    bool narrow = fits32(s.Caret) && fits32(s.SelFirst) && fits32(s.SelLast) &&
                  fits32(s.SelAnchor) && fits32(e.Position) && fits32(e.Count) &&
                  fits32(e.Count2) && fits32(n + 37);
    int w = narrow ? 4 : 8;
    size_t start = out.size();
    out.push_back(uint8_t(e.Kind | (narrow ? 0 : 0x80)));
    out.push_back(e.Kind == ekByteChanged && e.WasChanged ? 1 : 0);
    out.push_back(e.WasModified ? 1 : 0);
    putLE(out, s.Caret, w);
    out.push_back(!s.CharPane && s.LowDigit ? 1 : 0);
    out.push_back(s.CharPane ? 1 : 0);
    for (int64_t v : {s.SelFirst, s.SelLast, s.SelAnchor, e.Position, e.Count, e.Count2})
      putLE(out, v, w);
    size_t data = out.size();
    out.resize(data + size_t(n), 0);
    if (e.Kind == ekByteChanged) out[data] = e.OldByte;
    if (e.Patches) {
      // The span as it was: the document's bytes there with the old bytes
      // of the patches put back over them.
      if (n > 0) ReadBlock(out.data() + data, e.Position, std::min(n, DataSize() - e.Position));
      for (int64_t at = e.DataOffset; at < e.DataOffset + e.DataLength;) {
        uint8_t header[16];
        readJournal(header, at, 16);
        const int64_t pos = getLE64(header), k = getLE64(header + 8);
        readJournal(out.data() + data + (pos - e.Position), at + 16, k);
        at += 16 + k;
      }
    } else if (e.DataLength > 0) {
      readJournal(out.data() + data, e.DataOffset, e.DataLength);
    }
    putLE(out, int64_t(out.size() - start) + w, w);
  }
  return out;
}

void THexDocument::releaseJournalRange(int64_t offset, int64_t count) {
  if (count <= 0 || journalFd_ < 0) return;
  if (offset + count == journalEnd_) {
    journalEnd_ = offset;
    (void)TruncateFile(journalFd_, journalEnd_);
  } else {
    ReleaseFileRange(journalFd_, offset, count);
  }
}

void THexDocument::clearRedo() {
  for (auto& r : redo_) releaseJournalRange(r.DataOffset, r.DataLength);
  redo_.clear();
}

void THexDocument::copyFromJournal(int64_t offset, int64_t position, int64_t count) {
  if (count <= 0) return;
  if (!CopyFileRange(journalFd_, offset, stream_->Handle(), position, count, false))
    throw Exception("Cannot read the edit journal's file. " + LastErrorText());
}

void THexDocument::insertFromJournal(int64_t offset, int64_t position, int64_t count) {
  resizeSpan(position, 0, count);
  copyFromJournal(offset, position, count);
}
