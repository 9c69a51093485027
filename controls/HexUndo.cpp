// THexDocument's undo and redo, entry by entry, and the replacements made
// as one journalled edit.
#include <algorithm>

#include "controls/HexDocument.h"
#include "controls/HexDocumentParts.h"

using HexDocumentParts::TProgressAside;

// --- undo and redo ---

std::string THexDocument::RedoDescription() const {
  return redo_.empty() ? "No Redo" : EditKindName(redo_.back().Kind);
}

bool THexDocument::Undo(const TEditorSnapshot& now, TEditorSnapshot& restore) {
  if (!CanUndoEdit()) return false;
  // A byte's two typed digits go back together.
  bool joined = false;
  do {
    joined = entries_.back().JoinsPrevious;
    if (!undoOne(now, restore)) break;
  } while (joined && CanUndoEdit());
  return true;
}

bool THexDocument::Redo(TEditorSnapshot& restore) {
  if (redo_.empty()) return false;
  do {
    if (!redoOne(restore)) break;
  } while (!redo_.empty() && redo_.back().JoinsPrevious);
  return true;
}

bool THexDocument::undoOne(const TEditorSnapshot& now, TEditorSnapshot& restore) {
  if (entries_.empty()) return false;
  TJournalEntry& e = entries_.back();
  TRedoEntry r;
  r.Kind = e.Kind;
  r.Before = e.Before;
  r.After = now;
  r.Position = e.Position;
  r.Count = e.Count;
  r.Count2 = e.Count2;
  r.JoinsPrevious = e.JoinsPrevious;
  switch (e.Kind) {
    case ekByteChanged:
      r.NewByte = ReadByte(e.Position);
      WriteByte(e.Position, e.OldByte);
      changed_.SetBits(e.Position, e.WasChanged);
      break;
    case ekBytesRemoved:
      insertFromJournal(e.DataOffset, e.Position, e.DataLength);
      if (changed_.Size() > e.Position) changed_.SetSize(e.Position);
      break;
    case ekInsertBuffer:
    case ekAppendBuffer: {
      int64_t n = std::min(e.Count, DataSize() - e.Position);
      if (n > 0) {
        r.DataOffset = keepInJournal(e.Position, n);
        r.DataLength = n;
      }
      try {
        resizeSpan(e.Position, n, 0);
      } catch (...) {
        // What the cancelled move wrote over comes back from the copy.
        if (n > 0) copyFromJournal(r.DataOffset, e.Position, n);
        releaseJournalRange(r.DataOffset, r.DataLength);
        throw;
      }
      if (changed_.Size() > e.Position) changed_.SetSize(e.Position);
      break;
    }
    case ekReplaceSelection: {
      if (e.Patches) {
        auto [at, length] = applyPatches(e.DataOffset, e.DataLength, false);
        r.DataOffset = at;
        r.DataLength = length;
        r.Patches = true;
        for (int64_t i = changed_.NextSetBit(e.Position); i >= 0 && i < e.Position + e.Count2;
             i = changed_.NextSetBit(i + 1))
          changed_.SetBits(i, false);
        break;
      }
      // The bytes the edit wrote (Count of them) are kept for a redo, then
      // the old ones (Count2) put back.
      int64_t written = std::min(e.Count, DataSize() - e.Position);
      if (written > 0) {
        r.DataOffset = keepInJournal(e.Position, written);
        r.DataLength = written;
      }
      try {
        if (e.Count == e.Count2) {
          copyFromJournal(e.DataOffset, e.Position, e.DataLength);
          for (int64_t i = changed_.NextSetBit(e.Position); i >= 0 && i < e.Position + e.DataLength;
               i = changed_.NextSetBit(i + 1))
            changed_.SetBits(i, false);
        } else {
          try {
            resizeSpan(e.Position, written, e.DataLength);
          } catch (...) {
            if (written > 0) copyFromJournal(r.DataOffset, e.Position, written);
            throw;
          }
          copyFromJournal(e.DataOffset, e.Position, e.DataLength);
          if (changed_.Size() > e.Position) changed_.SetSize(e.Position);
        }
      } catch (...) {
        releaseJournalRange(r.DataOffset, r.DataLength);
        throw;
      }
      break;
    }
  }
  for (int64_t m : e.Marks) changed_.SetBits(m, true);
  restore = e.Before;
  modified_ = e.WasModified;
  releaseJournalRange(e.DataOffset, e.DataLength);
  entries_.pop_back();
  canUndo_ = !entries_.empty();
  undoDescription_ = entries_.empty() ? "No Undo" : EditKindName(entries_.back().Kind);
  redo_.push_back(r);
  viewOrigin_ = -1;
  notify(dcSize);
  notify(dcEditRecorded);
  return true;
}

bool THexDocument::redoOne(TEditorSnapshot& restore) {
  if (redo_.empty()) return false;
  TRedoEntry r = redo_.back();
  redo_.pop_back();
  struct Guard {
    bool& flag;
    explicit Guard(bool& f) : flag(f) { flag = true; }
    ~Guard() { flag = false; }
  } guard(redoing_);
  try {
    switch (r.Kind) {
      case ekByteChanged:
        if (RecordEdit(ekByteChanged, r.Position, 1, 0, r.Before)) {
          WriteByte(r.Position, r.NewByte);
          changed_.SetBits(r.Position, true);
        }
        break;
      case ekBytesRemoved:
        if (RecordEdit(ekBytesRemoved, r.Position, r.Count, 0, r.Before)) {
          if (changed_.Size() > r.Position) changed_.SetSize(r.Position);
          try {
            RemoveBlock(r.Position, r.Position + r.Count);
          } catch (const TEditCancelled&) {
            TakeBackRemoval();
            throw;
          }
        }
        break;
      case ekInsertBuffer:
      case ekAppendBuffer:
        if (RecordEdit(r.Kind, r.Position, r.Count, r.Count2, r.Before)) {
          if (changed_.Size() > r.Position) changed_.SetSize(r.Position);
          try {
            resizeSpan(r.Position, 0, r.DataLength);
          } catch (const TEditCancelled&) {
            for (int64_t m : entries_.back().Marks) changed_.SetBits(m, true);
            DropLastEntry();
            throw;
          }
          copyFromJournal(r.DataOffset, r.Position, r.DataLength);
        }
        break;
      case ekReplaceSelection:
        if (r.Patches) {
          patchesNext_ = true;
          bool ok = false;
          try {
            ok = RecordEdit(ekReplaceSelection, r.Position, r.Count, r.Count2, r.Before);
          } catch (...) {
            patchesNext_ = false;
            throw;
          }
          patchesNext_ = false;
          if (ok) {
            auto [at, length] = applyPatches(r.DataOffset, r.DataLength, true);
            entries_.back().DataOffset = at;
            entries_.back().DataLength = length;
          }
          break;
        }
        if (RecordEdit(ekReplaceSelection, r.Position, r.Count, r.Count2, r.Before)) {
          if (r.Count == r.Count2) {
            copyFromJournal(r.DataOffset, r.Position, r.DataLength);
          } else {
            if (changed_.Size() > r.Position) changed_.SetSize(r.Position);
            try {
              resizeSpan(r.Position, r.Count2, r.DataLength);
            } catch (const TEditCancelled&) {
              const TJournalEntry& e = entries_.back();
              copyFromJournal(e.DataOffset, r.Position, e.DataLength);
              for (int64_t m : e.Marks) changed_.SetBits(m, true);
              DropLastEntry();
              throw;
            }
            copyFromJournal(r.DataOffset, r.Position, r.DataLength);
          }
          for (int64_t i = r.Position; i < r.Position + r.DataLength; ++i)
            changed_.SetBits(i, true);
        }
        break;
    }
  } catch (...) {
    redo_.push_back(r);
    throw;
  }
  if (!entries_.empty()) entries_.back().JoinsPrevious = r.JoinsPrevious;
  releaseJournalRange(r.DataOffset, r.DataLength);
  restore = r.After;
  viewOrigin_ = -1;
  notify(dcSize);
  return true;
}

bool THexDocument::ReplaceBytes(int64_t position, const uint8_t* source, int64_t count,
                                const TEditorSnapshot& before) {
  if (count <= 0 || position < 0 || position + count > DataSize()) return false;
  if (!RecordEdit(ekReplaceSelection, position, count, count, before)) return false;
  try {
    WriteBlock(source, position, count);
  } catch (...) {
    DropLastEntry();
    throw;
  }
  for (int64_t i = position; i < position + count; ++i) changed_.SetBits(i, true);
  viewOrigin_ = -1;
  return true;
}

bool THexDocument::ReplaceRange(int64_t position, int64_t count, const std::vector<uint8_t>& with,
                                const TEditorSnapshot& before) {
  const int64_t n = int64_t(with.size());
  if (count <= 0 || position < 0 || position + count > DataSize()) return false;
  if (n == count) return ReplaceBytes(position, with.data(), n, before);
  if (!RecordEdit(ekReplaceSelection, position, n, count, before)) return false;
  if (changed_.Size() > position) changed_.SetSize(position);
  const int64_t oldSize = DataSize();
  const int64_t tail = oldSize - position - count;
  try {
    if (n > count) stream_->SetSize(oldSize + n - count);
    MoveBytes(position + count, position + n, tail);
  } catch (...) {
    // The move was taken back; what it wrote over of the old bytes comes
    // back from the journal.
    TProgressAside aside(EditProgress);
    stream_->SetSize(oldSize);
    const TJournalEntry& e = entries_.back();
    copyFromJournal(e.DataOffset, position, e.DataLength);
    for (int64_t m : e.Marks) changed_.SetBits(m, true);
    DropLastEntry();
    viewOrigin_ = -1;
    notify(dcSize);
    throw;
  }
  if (n < count) stream_->SetSize(oldSize + n - count);
  try {
    if (n > 0) WriteBlock(with.data(), position, n);
  } catch (...) {
    DropLastEntry();
    viewOrigin_ = -1;
    notify(dcSize);
    throw;
  }
  for (int64_t i = position; i < position + n; ++i) changed_.SetBits(i, true);
  viewOrigin_ = -1;
  notify(dcSize);
  return true;
}
