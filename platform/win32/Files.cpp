#include "platform/win32/Files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string d = (t && *t) ? t : "/tmp";
  if (d.back() != '/') d += '/';
  return d;
}

std::string dirOf(const std::string& name) {
  auto p = name.find_last_of('/');
  if (p == std::string::npos) return "./";
  return name.substr(0, p + 1);
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// A fresh, exclusively created file in dir; its name goes to out.
int createSibling(const std::string& dir, const std::string& base, std::string& out) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", unsigned(rd()));
    out = dir + "." + base + suffix;
    int fd = CreateFileExclusive(out);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

uint32_t GetTempPathA(uint32_t bufferLength, char* buffer) {
  std::string d = tempDir();
  if (d.size() + 1 > bufferLength || !buffer) return uint32_t(d.size() + 1);
  std::memcpy(buffer, d.c_str(), d.size() + 1);
  return uint32_t(d.size());
}

namespace {

// The ways of copying one file's data into another, fastest first. Each says
// whether it copied everything; those that can fail half way leave the
// offsets where the next way picks up.

// A clone shares the blocks (instant on file systems that can).
bool cloneFile(int in, int out) { return ::ioctl(out, FICLONE, in) == 0; }

enum class Extents { Copied, Failed, Unknown };

// Holes stay holes: only the data extents are copied, then the size is set.
// Unknown where the file system cannot tell data from holes.
Extents copyDataExtents(int in, int out, off_t size) {
  off_t data = ::lseek(in, 0, SEEK_DATA);
  if (data < 0 && errno != ENXIO) return Extents::Unknown;
  bool ok = true;
  while (ok && data >= 0 && data < size) {
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) break;
    off_t inOff = data, outOff = data;
    while (ok && inOff < hole) {
      ssize_t n = ::copy_file_range(in, &inOff, out, &outOff, size_t(hole - inOff), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
    }
    if (!ok) break;
    data = ::lseek(in, hole, SEEK_DATA);
  }
  if (ok) return ::ftruncate(out, size) == 0 ? Extents::Copied : Extents::Failed;
  // The plain ways start again from the beginning.
  return ::ftruncate(out, 0) == 0 ? Extents::Unknown : Extents::Failed;
}

// The kernel copies, from the start; false with both offsets at 0 where it
// cannot between these two files. `failed` tells a real error apart.
bool copyInKernel(int in, int out, off_t size, off_t& inOff, off_t& outOff, bool& failed) {
  inOff = outOff = 0;
  while (inOff < size) {
    ssize_t n = ::copy_file_range(in, &inOff, out, &outOff, size_t(size - inOff), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (inOff == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                         errno == EOPNOTSUPP || errno == EBADF))
        return false;
      failed = true;
      return false;
    }
    if (n == 0) break;  // the file got shorter meanwhile; copy what there is
  }
  return true;
}

// sendfile from the start; the offset reached (0 where it cannot be used).
bool sendWholeFile(int in, int out, off_t size, off_t& off) {
  off = 0;
  while (off < size) {
    ssize_t n = ::sendfile(out, in, &off, size_t(size - off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return off == 0;  // no sendfile between these two: the plain copy goes on
    }
    if (n == 0) break;
  }
  return true;
}

// Reads and writes from the current offsets to the source's end, picking up
// anything written to it since the faster ways ran.
bool copyByReading(int in, int out) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!writeAll(out, buf.data(), size_t(n))) return false;
  }
}

}  // namespace

bool CopyFileData(int in, int out) {
  if (cloneFile(in, out)) return true;
  struct stat st {};
  if (::fstat(in, &st) != 0) return false;
  switch (copyDataExtents(in, out, st.st_size)) {
    case Extents::Copied:
      return true;
    case Extents::Failed:
      return false;
    case Extents::Unknown:
      break;
  }
  off_t inOff = 0, outOff = 0;
  bool failed = false;
  if (copyInKernel(in, out, st.st_size, inOff, outOff, failed)) {
    if (::lseek(out, outOff, SEEK_SET) < 0 || ::lseek(in, inOff, SEEK_SET) < 0) return false;
  } else {
    if (failed) return false;
    off_t off = 0;
    if (!sendWholeFile(in, out, st.st_size, off)) return false;
    if (::lseek(out, off, SEEK_SET) < 0 || ::lseek(in, off, SEEK_SET) < 0) return false;
  }
  return copyByReading(in, out);
}

bool CopyFileA(const char* existingName, const char* newName, bool failIfExists) {
  if (!existingName || !newName) return false;
  int in = ::open(existingName, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
  std::string target = newName;
  struct stat tst {};
  if (::lstat(newName, &tst) == 0) {
    if (failIfExists || S_ISDIR(tst.st_mode)) {
      ::close(in);
      return false;
    }
    if (tst.st_dev == st.st_dev && tst.st_ino == st.st_ino) {
      ::close(in);
      return true;  // copying a file onto itself leaves it as it is
    }
  }
  auto slash = target.find_last_of('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp;
  int out = createSibling(dirOf(target), base, tmp);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = CopyFileData(in, out);
  // The copy keeps the source's permission bits, as the system's copy keeps
  // the read-only attribute.
  if (ok) ok = ::fchmod(out, st.st_mode & 07777) == 0;
  if (ok) ok = ::fsync(out) == 0;
  ok = (::close(out) == 0) && ok;
  ::close(in);
  if (ok) {
    if (failIfExists) {
      // link() refuses an existing name, so a file created meanwhile survives.
      ok = ::link(tmp.c_str(), newName) == 0;
      ::unlink(tmp.c_str());
      return ok;
    }
    ok = ::rename(tmp.c_str(), newName) == 0;
  }
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

bool SetFileAttributesA(const char* name, uint32_t attributes) {
  if (!name) return false;
  int fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok) {
    mode_t m = st.st_mode & 07777;
    if (attributes & FILE_ATTRIBUTE_READONLY)
      m &= ~mode_t(0222);
    else
      m |= S_IWUSR;
    ok = ::fchmod(fd, m) == 0;
  }
  ::close(fd);
  return ok;
}

bool FileExists(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DeleteFile(const std::string& name) { return ::unlink(name.c_str()) == 0; }

int CreateFileExclusive(const std::string& name) {
  return ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int OpenFileNoFollow(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool FileIdentity(int fd, TFileIdentity& id) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  id.Device = uint64_t(st.st_dev);
  id.Inode = uint64_t(st.st_ino);
  return true;
}
