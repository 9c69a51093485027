// THexDocument's working file and the files it is loaded from and saved to:
// the private working file's name reserved and held, its bytes read and
// written, the load's copy and the save, and the read window for painting.
// Moves within the working file are in HexMoves.cpp, the journal in
// HexJournal.cpp, undo, redo and replacements in HexUndo.cpp, search and
// replace all in HexSearch.cpp.
#include "controls/HexDocument.h"

#include <algorithm>
#include <cstdio>

#include "controls/HexDocumentParts.h"
#include "platform/vcl/TApplication.h"
#include "platform/win32/TickCount.h"
#include "platform/win32/WorkFiles.h"

using HexDocumentParts::tempDirectory;

namespace {

std::string trimBlanks(std::string s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The name with its last extension replaced (or ext appended when it has none).
std::string changeFileExt(const std::string& name, const std::string& ext) {
  auto slash = name.find_last_of('/');
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name + ext;
  return name.substr(0, dot) + ext;
}

}  // namespace

std::string HexDocumentParts::tempDirectory() {
  char buf[261] = {};
  uint32_t n = GetTempPathA(260, buf);
  std::string dir = (n > 0 && n < 260) ? trimBlanks(buf) : std::string();
  if (dir.empty()) dir = "/tmp/";
  if (dir.back() != '/') dir += '/';
  return dir;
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
