// File services behind the hex editor's document: checked opens of the file a
// user loads, a private anonymous file for undo data, hole-keeping range
// copies, a save that keeps the target's mode, owner and links, and a registry
// of working files that are removed when the process is ended by a signal.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/Files.h"

// Opens name for reading without blocking (a FIFO cannot hang the caller) and
// only when it is a regular file; the descriptor then blocks as usual. -1 on
// failure.
int OpenRegularForReading(const std::string& name);
// True when name can be opened for writing (nothing is changed).
bool CanOpenForWriting(const std::string& name);

// Thin wrappers, so that callers need no system headers.
bool TruncateFile(int fd, int64_t size);
void CloseFile(int fd);
// A second descriptor of the same open file (close-on-exec); -1 on failure.
int DuplicateFile(int fd);
// True when name (not followed if a link) still is the regular file id.
bool NameIsFile(const std::string& name, const TFileIdentity& id);
// The text of the last system error.
std::string LastErrorText();
// True when the last system call failed because the name did not exist.
bool LastErrorWasMissing();
// True when the last system call failed because the name existed.
bool LastErrorWasExisting();

// Reads exactly count bytes at offset; false on an error or a short file.
bool ReadFileAt(int fd, void* dest, int64_t count, int64_t offset);
// count bytes written at offset (the file grows as needed); false on error.
bool WriteFileAt(int fd, const void* source, int64_t count, int64_t offset);

// The first offset at or after from that holds data (not a hole): from itself
// when the file system cannot tell, -1 when only holes follow.
int64_t NextDataOffset(int fd, int64_t from);
// The end of the data below before: the offset just past the last byte under
// it that is not in a hole, 0 when only holes lie below it, before itself
// when the file system cannot tell.
int64_t PrecedingDataEnd(int fd, int64_t before);

// A private file with no name in dir (gone when closed or when the process
// dies). -1 with errno set on failure.
int CreateAnonymousFile(const std::string& dir);
// Copies count bytes from in at inOffset to out at outOffset, both within the
// files' sizes. Holes of the source are not written: with destIsZero the
// destination range must already read as zeros (freshly grown), otherwise its
// space is released first so that the holes read as zeros. False on any error.
bool CopyFileRange(int in, int64_t inOffset, int out, int64_t outOffset, int64_t count,
                   bool destIsZero);
// Gives the disk space of a range back (the bytes read as zeros). Best effort.
void ReleaseFileRange(int fd, int64_t offset, int64_t count);

// Copies the whole of source over target. An existing target must be a
// regular file the caller may write; it keeps its mode, owner and group, a
// link at the name is followed to its file, and a file with several hard
// links is rewritten in place so that it stays one file. Otherwise the copy is
// written beside the target and renamed over it. A new target gets the mode
// the umask gives (0666 less the umask). False when refused or on any error;
// the target is then as it was.
bool SaveFileCopy(const std::string& source, const std::string& target);

// Working files removed by the handler of SIGTERM, SIGINT and SIGHUP before
// the process ends as the signal would have ended it. The first registration
// installs the handler. At most 64 names at a time; longer names than the
// system allows are not kept. With `id`, the name is removed only while it
// still is that file (the caller keeps it open, so that its inode cannot be
// another file's).
void RegisterWorkFile(const std::string& name, const TFileIdentity* id = nullptr);
void UnregisterWorkFile(const std::string& name);
