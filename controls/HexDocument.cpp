#include "controls/HexDocument.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/vcl/TApplication.h"
#include "platform/win32/TickCount.h"
#include "platform/win32/WorkFiles.h"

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

void putLE(std::vector<uint8_t>& out, int64_t v, int bytes) {
  uint64_t u = uint64_t(v);
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(u >> (8 * i)));
}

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

void THexDocument::MoveBytes(int64_t from, int64_t to, int64_t count) {
  if (count <= 0 || from == to) return;
  std::vector<uint8_t> buf(size_t(std::min(count, kMoveChunk)));
  if (to > from) {
    // Moving up: from the end, so no byte is overwritten before it is moved.
    for (int64_t left = count; left > 0;) {
      int64_t n = std::min<int64_t>(left, int64_t(buf.size()));
      left -= n;
      ReadBlock(buf.data(), from + left, n);
      WriteBlock(buf.data(), to + left, n);
    }
  } else {
    for (int64_t done = 0; done < count;) {
      int64_t n = std::min<int64_t>(count - done, int64_t(buf.size()));
      ReadBlock(buf.data(), from + done, n);
      WriteBlock(buf.data(), to + done, n);
      done += n;
    }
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
  bool ok = TruncateFile(journalFd_, at + count) &&
            CopyFileRange(stream_->Handle(), position, journalFd_, at, count, true);
  if (!ok) {
    std::string e = LastErrorText();
    (void)TruncateFile(journalFd_, at);
    throw Exception("Cannot keep the removed bytes in the edit journal. " + e);
  }
  journalEnd_ = at + count;
  return at;
}

void THexDocument::readJournal(uint8_t* dest, int64_t offset, int64_t count) {
  if (!ReadFileAt(journalFd_, dest, count, offset))
    throw Exception("Cannot read the edit journal's file. " + LastErrorText());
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
  } else if (e.Kind == ekBytesRemoved || e.Kind == ekReplaceSelection) {
    int64_t n = e.Kind == ekBytesRemoved ? count : count2;
    if (n > 0) {
      e.DataOffset = keepInJournal(position, n);
      e.DataLength = n;
    }
    e.Marks = marksFrom(position, e.Kind == ekBytesRemoved ? INT64_MAX : position + n);
  } else if (e.Kind == ekInsertBuffer) {
    e.Marks = marksFrom(position, INT64_MAX);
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
    if (e.DataLength > 0) readJournal(out.data() + data, e.DataOffset, e.DataLength);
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

void THexDocument::insertFromJournal(int64_t offset, int64_t position, int64_t count) {
  if (!stream_) OpenWorkFile();
  int64_t s = DataSize();
  stream_->SetSize(s + count);
  if (position < s) MoveBytes(position, position + count, s - position);
  copyFromJournal(offset, position, count);
}

bool THexDocument::Undo(const TEditorSnapshot& now, TEditorSnapshot& restore) {
  if (entries_.empty()) return false;
  TJournalEntry& e = entries_.back();
  TRedoEntry r;
  r.Kind = e.Kind;
  r.Before = e.Before;
  r.After = now;
  r.Position = e.Position;
  r.Count = e.Count;
  r.Count2 = e.Count2;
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
        RemoveBlock(e.Position, e.Position + n);
      } catch (...) {
        releaseJournalRange(r.DataOffset, r.DataLength);
        throw;
      }
      if (changed_.Size() > e.Position) changed_.SetSize(e.Position);
      break;
    }
    case ekReplaceSelection: {
      int64_t n = e.DataLength;
      if (n > 0) {
        r.DataOffset = keepInJournal(e.Position, n);
        r.DataLength = n;
      }
      copyFromJournal(e.DataOffset, e.Position, n);
      for (int64_t i = changed_.NextSetBit(e.Position); i >= 0 && i < e.Position + n;
           i = changed_.NextSetBit(i + 1))
        changed_.SetBits(i, false);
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

bool THexDocument::Redo(TEditorSnapshot& restore) {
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
          RemoveBlock(r.Position, r.Position + r.Count);
        }
        break;
      case ekInsertBuffer:
      case ekAppendBuffer:
        if (RecordEdit(r.Kind, r.Position, r.Count, r.Count2, r.Before)) {
          if (changed_.Size() > r.Position) changed_.SetSize(r.Position);
          insertFromJournal(r.DataOffset, r.Position, r.DataLength);
        }
        break;
      case ekReplaceSelection:
        if (RecordEdit(ekReplaceSelection, r.Position, r.Count, r.Count2, r.Before)) {
          copyFromJournal(r.DataOffset, r.Position, r.DataLength);
          for (int64_t i = r.Position; i < r.Position + r.DataLength; ++i)
            changed_.SetBits(i, true);
        }
        break;
    }
  } catch (...) {
    redo_.push_back(r);
    throw;
  }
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

// --- search ---

namespace {

// The first match in hay[0 .. n) of a pattern whose first fixed byte is at
// index lead, scanning forward; -1 when none starts below limit.
int64_t matchForward(const uint8_t* hay, int64_t n, int64_t limit, const THexPattern& p, int lead) {
  const int64_t m = int64_t(p.size());
  if (lead < 0) return limit > 0 && n >= m ? 0 : -1;  // only wildcards
  const uint8_t first = uint8_t(p[size_t(lead)]);
  int64_t i = lead;
  const int64_t lastStart = std::min(limit - 1, n - m);
  while (i - lead <= lastStart) {
    const void* f = std::memchr(hay + i, first, size_t(lastStart + lead - i + 1));
    if (!f) return -1;
    int64_t start = (static_cast<const uint8_t*>(f) - hay) - lead;
    bool ok = true;
    for (int64_t k = 0; k < m && ok; ++k) ok = p[size_t(k)] < 0 || hay[start + k] == p[size_t(k)];
    if (ok) return start;
    i = start + lead + 1;
  }
  return -1;
}

// The last match in hay[0 .. n) starting at or after floor, scanning backward.
int64_t matchBackward(const uint8_t* hay, int64_t n, int64_t floor, const THexPattern& p,
                      int lead) {
  const int64_t m = int64_t(p.size());
  if (n < m) return -1;
  if (lead < 0) return n - m >= floor ? n - m : -1;
  const uint8_t first = uint8_t(p[size_t(lead)]);
  int64_t hi = n - m + lead;  // highest index the lead byte may have
  const int64_t lo = floor + lead;
  while (hi >= lo) {
    const void* f = ::memrchr(hay + lo, first, size_t(hi - lo + 1));
    if (!f) return -1;
    int64_t start = (static_cast<const uint8_t*>(f) - hay) - lead;
    bool ok = true;
    for (int64_t k = 0; k < m && ok; ++k) ok = p[size_t(k)] < 0 || hay[start + k] == p[size_t(k)];
    if (ok) return start;
    hi = start + lead - 1;
  }
  return -1;
}

constexpr int64_t kSearchBlock = int64_t(4) << 20;

}  // namespace

int64_t THexDocument::Find(const THexPattern& pattern, int64_t from, bool forward,
                           const TSearchProgress& progress) {
  const int64_t size = DataSize();
  const int64_t m = int64_t(pattern.size());
  if (m == 0 || m > size || !stream_) return -1;
  int lead = -1;
  for (int k = 0; k < int(m); ++k)
    if (pattern[size_t(k)] >= 0) {
      lead = k;
      break;
    }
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
