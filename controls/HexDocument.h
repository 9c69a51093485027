// THexDocument: the hex editor's document without a widget. The bytes live in
// a private working file (never whole in memory), read for painting through a
// 64 KB window; beside them the map of bytes changed by typing, the modified
// state, and the edit journal that records every edit before it is made and
// can undo and redo it. THexEditor is its view and controller.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/vcl/TBits.h"
#include "platform/vcl/TStream.h"
#include "platform/win32/Files.h"

// Kinds of journal entries, with the descriptions of EditKindName.
enum TEditKind {
  ekByteChanged = 0,
  ekBytesRemoved = 1,
  ekInsertBuffer = 2,
  ekReplaceSelection = 3,
  ekAppendBuffer = 4
};
const char* EditKindName(int kind);

// The caret and selection as the editor shows them: taken when an edit is
// recorded, given back by undo and redo.
struct TEditorSnapshot {
  int64_t Caret = 0;      // the caret's byte
  bool LowDigit = false;  // hex pane: on the low digit
  bool CharPane = false;
  int64_t SelFirst = -1, SelLast = -1, SelAnchor = -1;
  bool operator==(const TEditorSnapshot&) const = default;
};

// What the document tells its editor.
enum TDocumentChange {
  dcSize,            // the size changed: lay the grid out again
  dcEditRecorded,    // an edit passed the journal's gate (accepted or refused)
  dcJournalCleared,  // the journal was emptied
};

// One journal entry. The removed or replaced bytes of kinds 1 and 3 are kept
// in the journal's own file, not in memory.
struct TJournalEntry {
  TEditKind Kind = ekByteChanged;
  bool WasChanged = false;   // kind 0: the byte was marked changed before
  bool WasModified = false;  // the document's modified flag before
  TEditorSnapshot Before;
  int64_t Position = 0, Count = 0, Count2 = 0;
  uint8_t OldByte = 0;         // kind 0: the byte's value before
  int64_t DataOffset = 0;      // kinds 1 and 3: where the old bytes are in the journal file
  int64_t DataLength = 0;      // and how many
  std::vector<int64_t> Marks;  // changed marks the edit takes away (for undo)
  // The insertion that started the document (a read, a new sector): undo
  // stops before it.
  bool Start = false;
  // The low digit typed right after the high digit of the same byte: one
  // undo step with the entry before it.
  bool JoinsPrevious = false;
  // A replace all of the same length keeps, instead of the whole span, the
  // patches it made: records of position (8 bytes), length (8) and the old
  // bytes, back to back at DataOffset.
  bool Patches = false;
  // Bytes of the data field in the serialised entry.
  int64_t DataFieldLength() const;
};

// An edit that was undone, kept so that it can be made again.
struct TRedoEntry {
  TEditKind Kind = ekByteChanged;
  TEditorSnapshot Before, After;
  int64_t Position = 0, Count = 0, Count2 = 0;
  uint8_t NewByte = 0;     // kind 0: the value the edit wrote
  int64_t DataOffset = 0;  // kinds 2 to 4: the bytes the edit wrote, in the journal file
  int64_t DataLength = 0;
  bool JoinsPrevious = false;  // redone together with the entry before it
  bool Patches = false;        // DataOffset holds patch records of the new bytes
};

// A search pattern: byte values, -1 for a byte that matches any value, or
// PatternEither(a, b) for a byte that is a or b (a letter in either case).
using THexPattern = std::vector<int>;
inline constexpr int kPatternEither = 0x10000;
inline int PatternEither(uint8_t a, uint8_t b) {
  return a == b ? int(a) : kPatternEither | int(a) << 8 | int(b);
}
inline bool PatternMatches(int p, uint8_t v) {
  if (p < 0) return true;
  if (p < 256) return v == p;
  return v == (p & 0xFF) || v == ((p >> 8) & 0xFF);
}
// Thrown out of a long edit whose progress window was cancelled; the
// document is left as it was.
struct TEditCancelled {};
// Told during a long search how far it got; false cancels it.
using TSearchProgress = std::function<bool(int64_t done, int64_t total)>;

class THexDocument {
 public:
  static constexpr int kMaxUndo = 100;
  static constexpr int64_t kViewSize = 65536;

  // Forms and reserves the working file's name (no content yet).
  THexDocument();
  // Empties and removes the working file.
  ~THexDocument();
  THexDocument(const THexDocument&) = delete;
  THexDocument& operator=(const THexDocument&) = delete;

  std::function<void(TDocumentChange)> OnChange;

  // --- the working file ---
  const std::string& WorkFileName() const { return workFileName_; }
  bool HasStream() const { return bool(stream_); }
  int64_t DataSize() { return stream_ ? stream_->Size() : 0; }
  // Cuts the working file to 0 and closes it: the document is empty.
  void CloseStream();
  // The working file, empty, as the document stream; the changed map emptied.
  void OpenWorkFile();
  uint8_t ReadByte(int64_t index);
  void WriteByte(int64_t index, uint8_t value);
  void ReadBlock(uint8_t* dest, int64_t index, int64_t count);
  void WriteBlock(const uint8_t* source, int64_t index, int64_t count);
  // Moves count bytes within the document through a bounded buffer; runs
  // of holes stay holes. Progress (when set) may cancel a long move: the
  // bytes are then moved back and TEditCancelled is thrown.
  void MoveBytes(int64_t from, int64_t to, int64_t count);
  // Told how far a long edit got (moves, journal copies, replace all); false
  // cancels it. Unset: edits run to their end.
  TSearchProgress EditProgress;
  // Inserts count bytes at position, then tells dcSize.
  void InsertBlock(const uint8_t* buffer, int64_t count, int64_t position);
  // Removes bytes first .. end - 1 (the size is not laid out again).
  void RemoveBlock(int64_t first, int64_t end);

  // --- files ---
  const std::string& FileName() const { return fileName_; }
  void SetFileName(const std::string& n) { fileName_ = n; }
  bool Modified() const { return modified_; }
  void SetModified(bool m) { modified_ = m; }
  bool FileReadOnly() const { return fileReadOnly_; }
  void SetFileReadOnly(bool r) { fileReadOnly_ = r; }
  // FileReadOnly := True; false when name is no regular file that can be
  // opened for reading; FileReadOnly := False when it can be written too.
  bool CheckFileAccess(const std::string& name);
  // The load's copy: name's content into the working file, which becomes the
  // document stream, and FileName := name. False (no stream) when the copy
  // fails. Errors opening the working file raise.
  bool LoadCopy(const std::string& name);
  // The save: backup when asked for, then the working file copied over name
  // keeping an existing file's mode and owner. A file the user may not write,
  // and the file a load found read-only, are refused. On success the changed
  // map, Modified and the journal are cleared, FileReadOnly := False and
  // FileName := name.
  bool SaveToFile(const std::string& name, bool createBackup, const std::string& backupExtension);

  // --- the changed-byte map ---
  TBits& Changed() { return changed_; }
  bool IsChanged(int64_t index) const { return index >= 0 && changed_.Bits(index); }

  // --- the read window ---
  // Makes the window hold the row of rowBytes bytes starting at p.
  void LoadView(int64_t p, int64_t rowBytes);
  void PatchView(int64_t index, uint8_t value);
  void InvalidateView() { viewOrigin_ = -1; }
  int64_t ViewOrigin() const { return viewOrigin_; }
  int64_t ViewCount() const { return viewCount_; }
  const uint8_t* ViewBuffer() const { return view_.data(); }

  // --- the journal ---
  // The gate every edit passes before it is made: refused (false) on an empty
  // document unless it inserts or appends; an accepted edit is recorded with
  // the caret and selection of before and marks the document modified. A
  // recorded edit clears what could be redone.
  bool RecordEdit(int kind, int64_t position, int64_t count, int64_t count2,
                  const TEditorSnapshot& before);
  void ClearUndo();
  bool CanUndo() const { return canUndo_; }
  // An entry undo may take back: not the start of the document.
  bool CanUndoEdit() const { return !entries_.empty() && !entries_.back().Start; }
  int UndoCount() const { return int(entries_.size()); }
  const std::string& UndoDescription() const { return undoDescription_; }
  const std::deque<TJournalEntry>& Entries() const { return entries_; }
  // The journal serialised entry after entry, oldest first (see HexJournal.cpp
  // for the layout); empty when there is none.
  std::vector<uint8_t> JournalBytes();
  // Takes back the last entry when the edit it recorded could not be made.
  void DropLastEntry();
  // A removal whose move was cancelled (and moved back): the removed bytes
  // and their changed marks come back from its entry, which is dropped.
  void TakeBackRemoval();
  // The journal's file (its data bytes), -1 until first needed.
  int JournalFile() const { return journalFd_; }

  // --- undo and redo ---
  // Reverts the last entry: bytes, changed marks and the modified flag as
  // they were before it; restore receives the caret and selection of then.
  // now is the caret and selection before the undo, given back by a redo.
  // False when there is nothing to undo. A long undo or redo that
  // EditProgress cancels leaves document and journal as they were and
  // throws TEditCancelled.
  bool Undo(const TEditorSnapshot& now, TEditorSnapshot& restore);
  // Makes the last undone edit again (recorded in the journal as before).
  bool Redo(TEditorSnapshot& restore);
  bool CanRedo() const { return !redo_.empty(); }
  int RedoCount() const { return int(redo_.size()); }
  // The description of the edit a redo would make ("No Redo" when none).
  std::string RedoDescription() const;
  // Overwrites count bytes at position with source as one edit of kind 3
  // ("Replace selection") and marks them changed. False when refused.
  bool ReplaceBytes(int64_t position, const uint8_t* source, int64_t count,
                    const TEditorSnapshot& before);
  // Replaces count bytes at position by `with` (of any length) as one edit
  // of kind 3; the bytes written are marked changed. False when refused.
  bool ReplaceRange(int64_t position, int64_t count, const std::vector<uint8_t>& with,
                    const TEditorSnapshot& before);
  // Replaces every match of pattern, left to right and without overlaps, by
  // `with`, as one edit of kind 3 over the span from the first match to the
  // end of the last; the replaced bytes are marked changed. Returns how many
  // were replaced (0: none, no entry). EditProgress may cancel it: the
  // document is then as before and TEditCancelled is thrown.
  int64_t ReplaceAll(const THexPattern& pattern, const std::vector<uint8_t>& with,
                     const TEditorSnapshot& before);

  // --- search ---
  // The first match of pattern starting at or after from (forward) or at or
  // before from (backward), or -1. The working file is read in blocks of a
  // few megabytes; progress is called after each block.
  int64_t Find(const THexPattern& pattern, int64_t from, bool forward,
               const TSearchProgress& progress = {});

 private:
  void makeWorkFileName();
  int openWorkFd();
  void notify(TDocumentChange c) {
    if (OnChange) OnChange(c);
  }
  void appendEntry(int kind, int64_t position, int64_t count, int64_t count2,
                   const TEditorSnapshot& before);
  void removeOldestEntry();
  int64_t keepInJournal(int64_t position, int64_t count);
  void readJournal(uint8_t* dest, int64_t offset, int64_t count);
  std::vector<int64_t> marksFrom(int64_t first, int64_t end) const;
  void clearRedo();
  void releaseJournalRange(int64_t offset, int64_t count);
  // count bytes of the journal file at offset written into the document at
  // position (within its size).
  void copyFromJournal(int64_t offset, int64_t position, int64_t count);
  // Opens a gap of count bytes at position and fills it from the journal.
  void insertFromJournal(int64_t offset, int64_t position, int64_t count);
  // The span of oldCount bytes at position made newCount long, the bytes
  // behind it moved (the span's bytes are left for the caller). A cancelled
  // move leaves the document's size and the bytes behind the span as they
  // were, and throws TEditCancelled.
  void resizeSpan(int64_t position, int64_t oldCount, int64_t newCount);
  bool undoOne(const TEditorSnapshot& now, TEditorSnapshot& restore);
  bool redoOne(TEditorSnapshot& restore);
  // Replace all's passes over the span [a, b): in place (same length), or
  // from the span's copy in the journal into the document (another length).
  int64_t replaceAllInPlace(const THexPattern& p, const std::vector<uint8_t>& with, int64_t a,
                            int64_t b);
  // Appends bytes to the journal's file; their offset there.
  int64_t appendJournal(const uint8_t* bytes, int64_t count);
  // Writes the patch records kept at offset into the document, keeping what
  // they overwrite as patch records of their own (returned: offset, length);
  // the patched bytes are marked changed when mark is set.
  std::pair<int64_t, int64_t> applyPatches(int64_t offset, int64_t length, bool mark);
  int64_t countMatches(const THexPattern& p, int64_t a, int64_t b);
  void replaceAllResized(const THexPattern& p, const std::vector<uint8_t>& with, int64_t a,
                         int64_t b, int64_t journalOffset);
  void progressStep(int64_t done, int64_t total);

  std::unique_ptr<TFileStream> stream_;
  std::string workFileName_;
  TFileIdentity workId_;
  bool workReserved_ = false;
  // The working file stays open for as long as it is this document's, so
  // that its inode cannot be reused for another program's file under the
  // same name and taken for this document's own.
  int workHold_ = -1;
  // Makes fd (the freshly created working file) this document's own.
  void holdWorkFile(int fd);
  std::string fileName_ = "Untitled";
  std::vector<uint8_t> view_;
  int64_t viewOrigin_ = -1;
  int64_t viewCount_ = 0;  // bytes of view_ read from the file
  TBits changed_;
  bool modified_ = false;
  bool fileReadOnly_ = true;
  std::string readOnlySource_;  // the file a load found read-only

  std::deque<TJournalEntry> entries_;
  std::vector<TRedoEntry> redo_;
  bool redoing_ = false;
  bool canUndo_ = false;
  std::string undoDescription_ = "No Undo";
  int journalFd_ = -1;
  int64_t journalEnd_ = 0;    // bytes of the journal file in use
  bool patchesNext_ = false;  // the next kind-3 entry keeps patches, not its span
  // Journal state before the last entry, for DropLastEntry.
  bool lastCanUndo_ = false, lastModified_ = false;
  std::string lastDescription_;
};
