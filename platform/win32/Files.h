// File services of the emulated Windows on POSIX: the temporary directory,
// file copy, attributes, existence and deletion. Paths use this platform's
// separator "/". Beside them, the few POSIX helpers that let a caller create
// and reopen a private file without ever following a link planted at its name.
#pragma once

#include <cstdint>
#include <string>

inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;

// Copies the temporary directory (TMPDIR, else /tmp) with a trailing "/" into
// buffer. Returns the length without the terminating NUL, or the size needed
// (NUL included) when bufferLength is too small; 0 on failure.
uint32_t GetTempPathA(uint32_t bufferLength, char* buffer);

// Copies existingName to newName. The copy is written to a fresh file beside
// newName and renamed over it, so newName is either the old file or the whole
// copy, never a torn one. With failIfExists, an existing newName is kept and
// the call fails. Uses the kernel's copy offload where there is one.
bool CopyFileA(const char* existingName, const char* newName, bool failIfExists);

// 0 or FILE_ATTRIBUTE_NORMAL make the file writable by its owner;
// FILE_ATTRIBUTE_READONLY takes every write permission away. Links are not
// followed.
bool SetFileAttributesA(const char* name, uint32_t attributes);

bool FileExists(const std::string& name);
bool DeleteFile(const std::string& name);

// Creates name exclusively (never an existing file, never through a link),
// readable and writable by its owner only. Returns the descriptor, or -1 with
// errno set.
int CreateFileExclusive(const std::string& name);
// Opens name for reading and writing without following a link at the name.
// -1 with errno set on failure.
int OpenFileNoFollow(const std::string& name);
// The file's identity (device and inode), for checking that a name still
// denotes the file created earlier. False when fd is not a regular file.
struct TFileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  bool operator==(const TFileIdentity&) const = default;
};
bool FileIdentity(int fd, TFileIdentity& id);

// Copies the whole content of sourceFd to destFd from offset 0 of both (dest
// is expected empty). Uses FICLONE, copy_file_range or sendfile, falling back
// to read/write with a bounded buffer. False on any error.
bool CopyFileData(int sourceFd, int destFd);
