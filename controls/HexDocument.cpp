#include "controls/HexDocument.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "controls/HexDocumentParts.h"
#include "platform/vcl/TApplication.h"
#include "platform/win32/TickCount.h"
#include "platform/win32/WorkFiles.h"

using HexDocumentParts::getLE64;
using HexDocumentParts::putLE;
using HexDocumentParts::putPatchHeader;
using HexDocumentParts::TProgressAside;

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

// MoveBytes shifts data through a buffer of this size, never the whole tail.
constexpr int64_t kMoveChunk = int64_t(1) << 20;

bool fits32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

std::string trimBlanks(std::string s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string tempDirectory() {
  char buf[261] = {};
  uint32_t n = GetTempPathA(260, buf);
  std::string dir = (n > 0 && n < 260) ? trimBlanks(buf) : std::string();
  if (dir.empty()) dir = "/tmp/";
  if (dir.back() != '/') dir += '/';
  return dir;
}

// The name with its last extension replaced (or ext appended when it has none).
std::string changeFileExt(const std::string& name, const std::string& ext) {
  auto slash = name.find_last_of('/');
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name + ext;
  return name.substr(0, dot) + ext;
}

}  // namespace

const char* EditKindName(int kind) { return kKindNames[std::clamp(kind, 0, 4)]; }

int64_t TJournalEntry::DataFieldLength() const {
  if (Kind == ekBytesRemoved) return Count;
  if (Kind == ekReplaceSelection) return Count2;
  return 1;
}

// --- the working file ---

THexDocument::THexDocument() {
  makeWorkFileName();
  view_.assign(size_t(kViewSize), 0);
}

THexDocument::~THexDocument() {
  if (stream_) {
    try {
      stream_->SetSize(0);
    } catch (const std::exception&) {
    }
  }
  stream_.reset();
  entries_.clear();
  CloseFile(journalFd_);
  // Delete the working file only while the name still is the file this
  // document created.
  UnregisterWorkFile(workFileName_);
  if (workReserved_ && NameIsFile(workFileName_, workId_)) DeleteFile(workFileName_);
  CloseFile(workHold_);
}

void THexDocument::holdWorkFile(int fd) {
  UnregisterWorkFile(workFileName_);
  CloseFile(workHold_);
  workHold_ = -1;
  workReserved_ = FileIdentity(fd, workId_);
  if (!workReserved_) return;
  workHold_ = DuplicateFile(fd);
  RegisterWorkFile(workFileName_, &workId_);
}

void THexDocument::makeWorkFileName() {
  std::string dir = tempDirectory();
  uint32_t tick = GetTickCount();
  for (int attempt = 0; attempt < 100000; ++attempt) {
    char name[16];
    std::snprintf(name, sizeof name, "%08X", tick);
    workFileName_ = dir + name + ".QWTK";
    // The name is reserved by creating the file at once, so two documents
    // never share one even within the same tick.
    int fd = CreateFileExclusive(workFileName_);
    if (fd >= 0) {
      holdWorkFile(fd);
      CloseFile(fd);
      return;
    }
    if (!LastErrorWasExisting()) return;  // the error shows when the file is first needed
    // A later tick, or the next value when the clock has not moved on.
    uint32_t next = GetTickCount();
    tick = next > tick ? next : tick + 1;
  }
}

// Opens the working file without following a link and checks that it still
// is the file this document created; creates it anew when it has gone.
int THexDocument::openWorkFd() {
  int fd = OpenFileNoFollow(workFileName_);
  if (fd >= 0) {
    TFileIdentity id;
    if (!FileIdentity(fd, id) || !workReserved_ || !(id == workId_)) {
      CloseFile(fd);
      throw Exception("Cannot open file \"" + workFileName_ +
                      "\": it was replaced by another file");
    }
    return fd;
  }
  if (!LastErrorWasMissing())
    throw Exception("Cannot open file \"" + workFileName_ + "\". " + LastErrorText());
  fd = CreateFileExclusive(workFileName_);
  if (fd < 0) throw Exception("Cannot create file \"" + workFileName_ + "\". " + LastErrorText());
  holdWorkFile(fd);
  return fd;
}

void THexDocument::OpenWorkFile() {
  int fd = openWorkFd();
  if (!TruncateFile(fd, 0)) {
    std::string e = LastErrorText();
    CloseFile(fd);
    throw Exception("Cannot create file \"" + workFileName_ + "\". " + e);
  }
  stream_ = std::make_unique<TFileStream>(fd, workFileName_);
  changed_.SetSize(0);
}

void THexDocument::CloseStream() {
  readOnlySource_.clear();
  if (!stream_) return;
  stream_->SetSize(0);
  stream_.reset();
}

uint8_t THexDocument::ReadByte(int64_t index) {
  uint8_t b = 0;
  stream_->SetPosition(index);
  stream_->ReadBuffer(&b, 1);
  return b;
}

void THexDocument::WriteByte(int64_t index, uint8_t value) {
  stream_->SetPosition(index);
  stream_->WriteBuffer(&value, 1);
}

void THexDocument::ReadBlock(uint8_t* dest, int64_t index, int64_t count) {
  stream_->SetPosition(index);
  stream_->ReadBuffer(dest, count);
}

void THexDocument::WriteBlock(const uint8_t* source, int64_t index, int64_t count) {
  stream_->SetPosition(index);
  stream_->WriteBuffer(source, count);
}

void THexDocument::progressStep(int64_t done, int64_t total) {
  if (EditProgress && !EditProgress(done, total)) throw TEditCancelled{};
}

namespace {
// A run of holes at least this long is moved as a hole, not as zeros.
constexpr int64_t kHoleRun = int64_t(1) << 16;
}  // namespace

void THexDocument::MoveBytes(int64_t from, int64_t to, int64_t count) {
  if (count <= 0 || from == to) return;
  std::vector<uint8_t> buf(size_t(std::min(count, kMoveChunk)));
  const int fd = stream_->Handle();
  // The zeros of a hole in the source: the destination range is released,
  // whole pages only, and its ragged ends written as zeros.
  auto zeroRange = [&](int64_t at, int64_t n) {
    const int64_t page = 4096;
    int64_t first = (at + page - 1) / page * page, last = (at + n) / page * page;
    std::vector<uint8_t> zeros;
    auto writeZeros = [&](int64_t p, int64_t k) {
      if (k <= 0) return;
      zeros.assign(size_t(k), 0);
      WriteBlock(zeros.data(), p, k);
    };
    if (last - first < page) {
      for (int64_t p = at; p < at + n; p += kMoveChunk)
        writeZeros(p, std::min(kMoveChunk, at + n - p));
      return;
    }
    writeZeros(at, first - at);
    ReleaseFileRange(fd, first, last - first);
    writeZeros(last, at + n - last);
  };
  // One step of the move: source bytes [off, off + n) of the range.
  auto step = [&](int64_t off, int64_t n) {
    int64_t data = NextDataOffset(fd, from + off);
    if (data < 0 || data >= from + off + n) data = from + off + n;
    int64_t hole = data - (from + off);
    if (hole >= kHoleRun && hole == n) {
      zeroRange(to + off, n);
      return;
    }
    ReadBlock(buf.data(), from + off, n);
    // Zeros the move itself wrote a step before (a shift by a few bytes
    // spills into the next source range) go on as holes, not as data.
    if (n >= kHoleRun && buf[0] == 0 &&
        std::memcmp(buf.data(), buf.data() + 1, size_t(n - 1)) == 0) {
      zeroRange(to + off, n);
      return;
    }
    WriteBlock(buf.data(), to + off, n);
  };
  // The size of the next step starting at source offset off: a run of holes
  // goes in one step, data a buffer at a time.
  auto stepLength = [&](int64_t off, int64_t limit) {
    int64_t data = NextDataOffset(fd, from + off);
    if (data < 0) data = from + count;
    int64_t hole = std::min(data - (from + off), limit);
    if (hole >= kHoleRun) return hole;
    return std::min<int64_t>(limit, int64_t(buf.size()));
  };
  int64_t moved = 0;
  try {
    if (to > from) {
      // Moving up: from the end, so no byte is overwritten before it is moved.
      for (int64_t left = count; left > 0;) {
        int64_t n = std::min<int64_t>(left, int64_t(buf.size()));
        // A hole run ending here moves as one step.
        int64_t dataEnd = PrecedingDataEnd(fd, from + left);
        if (from + left - std::max(dataEnd, from) >= kHoleRun)
          n = from + left - std::max(dataEnd, from);
        left -= n;
        step(left, n);
        moved += n;
        progressStep(moved, count);
      }
    } else {
      for (int64_t done = 0; done < count;) {
        int64_t n = stepLength(done, count - done);
        step(done, n);
        done += n;
        moved = done;
        progressStep(moved, count);
      }
    }
  } catch (const TEditCancelled&) {
    // Back as it was: the moved part returns to where it came from. That
    // source range is whole again, since every byte of it that was written
    // over had been moved before.
    TProgressAside aside(EditProgress);
    if (to > from)
      MoveBytes(to + count - moved, from + count - moved, moved);
    else
      MoveBytes(to, from, moved);
    throw;
  }
}

void THexDocument::InsertBlock(const uint8_t* buffer, int64_t count, int64_t position) {
  if (!stream_) OpenWorkFile();
  if (DataSize() == 0) {
    stream_->SetPosition(0);
    changed_.SetSize(0);
  }
  int64_t s = DataSize();
  stream_->SetSize(s + count);
  if (position < s) MoveBytes(position, position + count, s - position);
  WriteBlock(buffer, position, count);
  notify(dcSize);
}

void THexDocument::RemoveBlock(int64_t first, int64_t end) {
  int64_t size = DataSize();
  if (end < size) MoveBytes(end, first, size - end);
  stream_->SetSize(size - (end - first));
}

// --- files ---

bool THexDocument::CheckFileAccess(const std::string& name) {
  fileReadOnly_ = true;
  // Only regular files are documents; the open does not block on a FIFO.
  int fd = OpenRegularForReading(name);
  if (fd < 0) return false;
  CloseFile(fd);
  if (CanOpenForWriting(name)) fileReadOnly_ = false;
  return true;
}

bool THexDocument::LoadCopy(const std::string& name) {
  // The working file is opened without following a link and truncated in
  // place (its private mode stays).
  int work = openWorkFd();
  bool copied = false;
  int src = OpenRegularForReading(name);
  if (src >= 0) {
    copied = TruncateFile(work, 0) && CopyFileData(src, work);
    CloseFile(src);
  }
  if (!copied) {
    // A partial copy is not the file: report the failure, keep no document.
    // (Should the cut fail, the file is cut at its next use.)
    (void)TruncateFile(work, 0);
    CloseFile(work);
    fileReadOnly_ = true;
    return false;
  }
  stream_ = std::make_unique<TFileStream>(work, workFileName_);
  stream_->SetPosition(0);
  fileName_ = name;
  readOnlySource_ = fileReadOnly_ ? name : std::string();
  return true;
}

bool THexDocument::SaveToFile(const std::string& name, bool createBackup,
                              const std::string& backupExtension) {
  // A file the load found read-only, and one the user may not write, stay
  // as they are.
  if (name == fileName_ && name == readOnlySource_ && FileExists(name)) return false;
  if (FileExists(name) && !CanOpenForWriting(name)) return false;
  if (createBackup && modified_ && name == fileName_) {
    if (!CopyFileA(name.c_str(), changeFileExt(name, backupExtension).c_str(), false)) return false;
  }
  stream_.reset();
  bool ok = false;
  try {
    // Written beside the target and renamed over it: never a torn file.
    ok = SaveFileCopy(workFileName_, name);
  } catch (const std::exception&) {
    ok = false;
  }
  int fd = openWorkFd();
  stream_ = std::make_unique<TFileStream>(fd, workFileName_);
  if (ok) {
    changed_.SetSize(0);
    modified_ = false;
    fileReadOnly_ = false;
    fileName_ = name;
    readOnlySource_.clear();
    ClearUndo();
  }
  return ok;
}

// --- read window ---

void THexDocument::LoadView(int64_t p, int64_t rowBytes) {
  int64_t size = DataSize();
  int64_t need = std::min<int64_t>(p + rowBytes, size);
  // The window is good only for the bytes really read into it.
  if (viewOrigin_ != -1 && viewOrigin_ <= p && need <= viewOrigin_ + viewCount_) return;
  viewOrigin_ = std::max<int64_t>(0, p - kViewSize / 2);
  viewCount_ = 0;
  if (!stream_) return;
  stream_->SetPosition(viewOrigin_);
  viewCount_ = stream_->Read(view_.data(), kViewSize);
}

void THexDocument::PatchView(int64_t index, uint8_t value) {
  if (viewOrigin_ != -1 && viewOrigin_ <= index && index < viewOrigin_ + viewCount_)
    view_[size_t(index - viewOrigin_)] = value;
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

// --- undo and redo ---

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

std::string THexDocument::RedoDescription() const {
  return redo_.empty() ? "No Redo" : EditKindName(redo_.back().Kind);
}

void THexDocument::copyFromJournal(int64_t offset, int64_t position, int64_t count) {
  if (count <= 0) return;
  if (!CopyFileRange(journalFd_, offset, stream_->Handle(), position, count, false))
    throw Exception("Cannot read the edit journal's file. " + LastErrorText());
}

void THexDocument::resizeSpan(int64_t position, int64_t oldCount, int64_t newCount) {
  if (!stream_) OpenWorkFile();
  const int64_t size = DataSize(), tail = size - position - oldCount;
  if (newCount > oldCount) stream_->SetSize(size + newCount - oldCount);
  try {
    MoveBytes(position + oldCount, position + newCount, tail);
  } catch (...) {
    // A cancelled move was taken back: the document has its old size again.
    stream_->SetSize(size);
    throw;
  }
  if (newCount < oldCount) stream_->SetSize(size + newCount - oldCount);
}

void THexDocument::insertFromJournal(int64_t offset, int64_t position, int64_t count) {
  resizeSpan(position, 0, count);
  copyFromJournal(offset, position, count);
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
