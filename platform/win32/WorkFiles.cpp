#include "platform/win32/WorkFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

namespace {

bool writeAll(int fd, const uint8_t* p, size_t n, int64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, off_t(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
    offset += w;
  }
  return true;
}

// Copies [offset, offset + count) without looking at holes.
bool copyPlain(int in, int64_t inOff, int out, int64_t outOff, int64_t count) {
  while (count > 0) {
    off_t i = off_t(inOff), o = off_t(outOff);
    ssize_t n = ::copy_file_range(in, &i, out, &o, size_t(std::min<int64_t>(count, 1 << 30)), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // not offered here (or a short source): plain copy below
    inOff += n;
    outOff += n;
    count -= n;
  }
  if (count == 0) return true;
  std::vector<uint8_t> buf(size_t(std::min<int64_t>(count, 1 << 20)));
  while (count > 0) {
    ssize_t n = ::pread(in, buf.data(), size_t(std::min<int64_t>(count, int64_t(buf.size()))),
                        off_t(inOff));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!writeAll(out, buf.data(), size_t(n), outOff)) return false;
    inOff += n;
    outOff += n;
    count -= n;
  }
  return true;
}

std::string dirOf(const std::string& name) {
  auto p = name.find_last_of('/');
  if (p == std::string::npos) return "./";
  return name.substr(0, p + 1);
}

// A fresh file beside a target, with a short name so that it fits wherever the
// target's name fits.
int createSibling(const std::string& dir, mode_t mode, std::string& out) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".qsave-%08x.tmp", unsigned(rd()));
    out = dir + suffix;
    int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool copyWhole(int in, int out) {
  struct stat st {};
  if (::fstat(in, &st) != 0) return false;
  // A clone shares the blocks (instant on file systems that can).
  if (::ioctl(out, FICLONE, in) == 0) return true;
  return ::ftruncate(out, 0) == 0 && ::ftruncate(out, st.st_size) == 0 &&
         CopyFileRange(in, 0, out, 0, st.st_size, true);
}

// --- the clean-up registry ---

constexpr int kSlots = 64;
struct Slot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 holds a name
  char path[PATH_MAX];
  bool identified = false;  // the file the name must still be to be removed
  dev_t device = 0;
  ino_t inode = 0;
};
Slot g_slots[kSlots];
std::once_flag g_installed;
struct sigaction g_previous[3];
constexpr int kSignals[3] = {SIGTERM, SIGINT, SIGHUP};

void onTerminate(int sig) {
  int saved = errno;
  for (auto& s : g_slots) {
    if (s.state.load(std::memory_order_acquire) != 2) continue;
    // Only the file this process made: a name another program took since
    // keeps its file.
    struct stat st {};
    if (s.identified && (::lstat(s.path, &st) != 0 || st.st_dev != s.device || st.st_ino != s.inode))
      continue;
    ::unlink(s.path);
  }
  // End as the signal would have ended the process without us.
  for (int i = 0; i < 3; ++i)
    if (kSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  errno = saved;
  ::raise(sig);
}

void installHandler() {
  for (int i = 0; i < 3; ++i) {
    struct sigaction old {};
    if (::sigaction(kSignals[i], nullptr, &old) != 0) continue;
    // A signal the process was told to ignore (nohup) stays ignored.
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
    g_previous[i] = old;
    struct sigaction sa {};
    sa.sa_handler = onTerminate;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    sa.sa_flags = SA_RESETHAND;
    ::sigaction(kSignals[i], &sa, nullptr);
  }
}

}  // namespace

int OpenRegularForReading(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// A file without any write permission was made read-only on purpose: it is
// not written, whoever runs the program (root included), as for images.
static bool withoutWritePermission(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
}

bool CanOpenForWriting(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0 && withoutWritePermission(st)) return false;
  int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool TruncateFile(int fd, int64_t size) { return ::ftruncate(fd, off_t(size)) == 0; }

void CloseFile(int fd) {
  if (fd >= 0) ::close(fd);
}

int DuplicateFile(int fd) { return fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

bool NameIsFile(const std::string& name, const TFileIdentity& id) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         uint64_t(st.st_dev) == id.Device && uint64_t(st.st_ino) == id.Inode;
}

namespace {
// pread or pwrite of `count` bytes at `offset`, in pieces of at most 1 GB,
// again after a signal; false when the file ends or fails first.
template <typename Byte, typename Op>
bool WholeAt(int fd, Byte* p, int64_t count, int64_t offset, Op op) {
  while (count > 0) {
    ssize_t n = op(fd, p, size_t(std::min<int64_t>(count, 1 << 30)), off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += n;
    count -= n;
  }
  return true;
}
}  // namespace

bool ReadFileAt(int fd, void* dest, int64_t count, int64_t offset) {
  return WholeAt(fd, static_cast<uint8_t*>(dest), count, offset, ::pread);
}

bool WriteFileAt(int fd, const void* source, int64_t count, int64_t offset) {
  return WholeAt(fd, static_cast<const uint8_t*>(source), count, offset, ::pwrite);
}

int64_t NextDataOffset(int fd, int64_t from) {
  off_t d = ::lseek(fd, off_t(from), SEEK_DATA);
  if (d >= 0) return int64_t(d);
  return errno == ENXIO ? -1 : from;
}

int64_t PrecedingDataEnd(int fd, int64_t before) {
  // The file system finds data and holes only forward: look back through a
  // window that doubles until it holds data, then walk its extents forward.
  // Doubling keeps a huge hole to a few dozen look-ups.
  for (int64_t window = int64_t(4) << 20;; window = window > before / 2 ? before : window * 2) {
    const int64_t from = std::max<int64_t>(0, before - window);
    off_t data = ::lseek(fd, off_t(from), SEEK_DATA);
    if (data < 0 && errno != ENXIO) return before;  // holes cannot be asked for
    if (data < 0 || data >= before) {
      if (from == 0) return 0;
      continue;
    }
    for (;;) {
      const off_t hole = ::lseek(fd, data, SEEK_HOLE);
      if (hole < 0 || hole >= before) return before;
      const off_t next = ::lseek(fd, hole, SEEK_DATA);
      if (next < 0 && errno != ENXIO) return before;
      if (next < 0 || next >= before) return int64_t(hole);
      data = next;
    }
  }
}

std::string LastErrorText() { return std::strerror(errno); }
bool LastErrorWasMissing() { return errno == ENOENT; }
bool LastErrorWasExisting() { return errno == EEXIST; }

int CreateAnonymousFile(const std::string& dir) {
  std::string d = dir.empty() ? "/tmp" : dir;
  int fd = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // No unnamed files on this file system: a fresh name, removed at once.
  if (d.back() != '/') d += '/';
  std::string name;
  fd = createSibling(d, 0600, name);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

bool CopyFileRange(int in, int64_t inOffset, int out, int64_t outOffset, int64_t count,
                   bool destIsZero) {
  if (count <= 0) return count == 0;
  if (!destIsZero && ::fallocate(out, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(outOffset),
                                 off_t(count)) != 0)
    return copyPlain(in, inOffset, out, outOffset, count);
  const int64_t end = inOffset + count;
  int64_t pos = inOffset;
  while (pos < end) {
    off_t data = ::lseek(in, off_t(pos), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) return true;  // only a hole from here on
      // Holes cannot be asked for: copy all of it.
      return copyPlain(in, pos, out, outOffset + (pos - inOffset), end - pos);
    }
    if (data >= end) return true;
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    int64_t stop = hole < 0 ? end : std::min<int64_t>(hole, end);
    if (!copyPlain(in, data, out, outOffset + (data - inOffset), stop - data)) return false;
    pos = stop;
  }
  return true;
}

void ReleaseFileRange(int fd, int64_t offset, int64_t count) {
  if (count > 0)
    ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(offset), off_t(count));
}

bool SaveFileCopy(const std::string& source, const std::string& target) {
  int in = OpenRegularForReading(source);
  if (in < 0) return false;
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } inCloser{in};
  std::string path = target;
  struct stat lst {};
  if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    // Save into the file the link points at, keeping the link.
    char* real = ::realpath(target.c_str(), nullptr);
    if (!real) return false;
    path = real;
    ::free(real);
  }
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return false;
  if (exists) {
    if (!S_ISREG(st.st_mode)) return false;
    struct stat src {};
    if (::fstat(in, &src) == 0 && src.st_dev == st.st_dev && src.st_ino == st.st_ino) return true;
    if (withoutWritePermission(st)) return false;
    // The user must be allowed to write the file itself, not just its folder.
    int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w < 0) return false;
    Closer wCloser{w};
    // Several hard links: a new file would split them, so it stays one file.
    if (st.st_nlink == 1) {
      std::string tmp;
      int out = createSibling(dirOf(path), 0600, tmp);
      // When no file can be made beside it (a folder the user may not write)
      // the file itself is writable: it is rewritten in place below.
      if (out >= 0) {
        bool ok = copyWhole(in, out) && ::fchmod(out, st.st_mode & 07777) == 0;
        // A file of another owner that we may write: a new file could not be
        // given its owner, so it is rewritten in place instead.
        bool owned = ok && ::fchown(out, st.st_uid, st.st_gid) == 0;
        if (owned) {
          // The mode again: fchown may have cleared set-id bits.
          ::fchmod(out, st.st_mode & 07777);
          ok = ::fsync(out) == 0;
        }
        ok = ::close(out) == 0 && ok;
        if (ok && owned && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
        ::unlink(tmp.c_str());
        if (!ok) return false;
      }
    }
    // In place: the same file (its links, owner and mode stay).
    ::fcntl(w, F_SETFL, ::fcntl(w, F_GETFL) & ~O_NONBLOCK);
    return ::ftruncate(w, 0) == 0 && copyWhole(in, w) && ::fsync(w) == 0;
  }
  std::string tmp;
  // Created with 0666: the system takes the umask's bits away.
  int out = createSibling(dirOf(path), 0666, tmp);
  if (out < 0) return false;
  bool ok = copyWhole(in, out) && ::fsync(out) == 0;
  ok = ::close(out) == 0 && ok;
  // link() refuses a name created meanwhile, which is then kept.
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0)
    ok = errno != EEXIST && ::rename(tmp.c_str(), path.c_str()) == 0;
  ::unlink(tmp.c_str());
  return ok;
}

void RegisterWorkFile(const std::string& name, const TFileIdentity* id) {
  if (name.size() >= PATH_MAX) return;
  std::call_once(g_installed, installHandler);
  for (auto& s : g_slots) {
    int expect = 0;
    if (!s.state.compare_exchange_strong(expect, 1)) continue;
    std::memcpy(s.path, name.c_str(), name.size() + 1);
    s.identified = id != nullptr;
    s.device = id ? dev_t(id->Device) : 0;
    s.inode = id ? ino_t(id->Inode) : 0;
    s.state.store(2, std::memory_order_release);
    return;
  }
}

void UnregisterWorkFile(const std::string& name) {
  for (auto& s : g_slots) {
    int expect = 2;
    if (!s.state.compare_exchange_strong(expect, 1)) continue;
    if (name == s.path) {
      s.state.store(0, std::memory_order_release);
      return;
    }
    s.state.store(2, std::memory_order_release);
  }
}
