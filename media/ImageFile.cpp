#include "media/ImageFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>


namespace quorvik::media {

namespace fs = std::filesystem;

namespace {

// Larger than any diskette image, even a flux capture of several revolutions.
constexpr uint64_t kMaxImageBytes = 256ull << 20;

std::string errorText(int e) { return std::strerror(e); }

std::string octal(mode_t m) {
  char b[16];
  std::snprintf(b, sizeof b, "%04o", unsigned(m & 07777));
  return b;
}

// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer
// before the type check could refuse it. Regular files ignore the flag.
std::vector<uint8_t> readWholeFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw ImageError(path, "", "cannot open: " + errorText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw ImageError(path, "", "cannot read: " + errorText(errno));
  if (!S_ISREG(st.st_mode)) throw ImageError(path, "", "not a regular file");
  if (uint64_t(st.st_size) > kMaxImageBytes)
    throw ImageError(path, "",
                     "too large for a diskette image (" + std::to_string(st.st_size) + " bytes)");
  std::vector<uint8_t> bytes(size_t(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ImageError(path, "", "cannot read: " + errorText(errno));
    if (n == 0) break;
    got += size_t(n);
  }
  bytes.resize(got);
  return bytes;
}

// The file a save of `path` writes: the target of a symbolic link (the link
// stays), else the path itself.
fs::path saveTarget(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  fs::path target = fs::canonical(path, ec);
  return ec ? path : target;
}

fs::path folderOf(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

bool inGroup(gid_t gid) {
  if (gid == ::getegid()) return true;
  int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n), gid_t(0));
  n = ::getgroups(n, groups.data());
  return n > 0 && std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

uint32_t nameHash(const std::string& s) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// Writes through a temporary file beside `path`; returns the descriptor of
// the renamed file, locked, when `keepLocked`, else -1.
int atomicWrite(const fs::path& path, std::span<const uint8_t> bytes, const SaveHook& hook,
                const std::string& format, bool keepLocked, bool replace = true) {
  // A new file takes the name given; a save replaces what a link points to.
  const fs::path target = replace ? saveTarget(path) : path;
  const fs::path dir = folderOf(target);
  struct stat old {};
  const bool hadOld = replace && ::stat(target.c_str(), &old) == 0;
  if (hadOld) {
    std::string refusal = replaceRefusal(target);
    if (!refusal.empty())
      throw ImageError(path, format, "not saved: " + refusal + " (the old file is unchanged)");
  }
  const std::string pattern = (dir / (temporaryPrefix(target) + "XXXXXX")).string();
  std::vector<char> name;
  int fd = -1;
  // The temporary file is locked as soon as it exists, for as long as this
  // save runs: removeStaleTemporaries() takes only files nobody holds. One
  // that it took in the moment between creation and lock has no name any
  // more and is made again.
  for (int attempt = 0; fd < 0; ++attempt) {
    name.assign(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = ::mkstemp(name.data());
    if (fd < 0)
      throw ImageError(path, format,
                       "cannot create a temporary file beside it: " + errorText(errno));
    int locked;
    while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat st {};
    if (locked != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
      const int e = locked != 0 ? errno : ENOENT;
      ::close(fd);
      fd = -1;
      if (attempt >= 10)
        throw ImageError(path, format, "cannot lock a temporary file beside it: " + errorText(e));
    }
  }
  const fs::path temp(name.data());
  struct Guard {
    int fd;
    fs::path temp;
    bool renamed = false;
    bool keep = false;
    ~Guard() {
      if (!renamed) ::unlink(temp.c_str());
      if (!keep && fd >= 0) ::close(fd);
    }
  } guard{fd, temp};
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto fail = [&](const std::string& what) {
    throw ImageError(path, format, what + ": " + errorText(errno) + " (the old file is unchanged)");
  };

  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write");
    done += size_t(n);
  }
  if (hook) hook(SaveStep::TemporaryWritten);
  // The new file gets the old one's owner, group and permissions, or the
  // usual permissions. Owner first: a change of owner clears set-ID bits.
  mode_t mode;
  if (hadOld) {
    struct stat mine {};
    if (::fstat(fd, &mine) != 0) fail("cannot examine the temporary file");
    if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0)
      fail("cannot keep the file's owner and group");
    mode = old.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd, mode) != 0) fail("cannot set permissions");
  if (::fsync(fd) != 0) fail("cannot flush");
  // Locked (since it was made) before it gets its name, so that nobody can
  // take the new image in between.
  if (hook) hook(SaveStep::Flushed);
  if (replace) {
    if (::rename(temp.c_str(), target.c_str()) != 0)
      fail("cannot rename the temporary file over it");
    guard.renamed = true;
  } else {
    // link() refuses an existing name, where rename() would replace it.
    if (::link(temp.c_str(), target.c_str()) != 0) {
      if (errno == EEXIST) throw ImageError(path, format, "already exists");
      fail("cannot create");
    }
    ::unlink(temp.c_str());
    guard.renamed = true;
  }
  // The rename itself must reach the disk.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  if (keepLocked) guard.keep = true;
  if (hook) hook(SaveStep::Renamed);
  return keepLocked ? fd : -1;
}

bool writesInPlace(const ImageFormat& f) { return f.inPlaceUnit() > 0; }

}  // namespace

std::string replaceRefusal(const fs::path& path, bool inPlace) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? std::string() : "cannot examine it: " + errorText(errno);
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  // Nobody may write a file without write permission bits: the user set it
  // so to protect it, whoever runs the program.
  if ((st.st_mode & 0222) == 0) return "the file is read-only (mode " + octal(st.st_mode) + ")";
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
    if (errno == EROFS) return "it is on a read-only file system";
    return "you may not write it (" + errorText(errno) + ")";
  }
  if (inPlace) return {};
  // What a save by replacing the file would change or lose.
  if (st.st_nlink > 1)
    return "it has " + std::to_string(st.st_nlink) +
           " names (hard links), which a save that replaces the file would split";
  if (::geteuid() != 0) {
    if (st.st_uid != ::geteuid())
      return "it belongs to another user, and a save that replaces the file would make it yours";
    if (!inGroup(st.st_gid))
      return "its group is not one of yours, and a save that replaces the file would change it";
  }
  const fs::path dir = folderOf(saveTarget(path));
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return "no temporary file can be made in its folder (" + errorText(errno) + ")";
  return {};
}

std::string temporaryPrefix(const fs::path& path) {
  const std::string name = path.filename().string();
  constexpr size_t kRoom = 1 + 5 + 6;  // ".", ".tmp-" and mkstemp's six characters
  long max = ::pathconf(folderOf(path).c_str(), _PC_NAME_MAX);
  if (max <= 0 || max > 4096) max = NAME_MAX;
  if (name.size() + kRoom <= size_t(max)) return "." + name + ".tmp-";
  // A long name keeps its beginning and, to stay apart from other long names
  // that begin alike, a hash of the whole name.
  char hash[16];
  std::snprintf(hash, sizeof hash, "~%08x", unsigned(nameHash(name)));
  size_t keep = size_t(max) - kRoom - std::strlen(hash);
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return "." + name.substr(0, keep) + hash + ".tmp-";
}

int removeStaleTemporaries(const fs::path& path) {
  const fs::path target = saveTarget(path);
  const fs::path dir = folderOf(target);
  const std::string prefix = temporaryPrefix(target);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n.size() != prefix.size() + 6 || n.compare(0, prefix.size(), prefix) != 0) continue;
    if (!std::all_of(n.begin() + long(prefix.size()), n.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      continue;
    stale.push_back(n);
  }
  ::closedir(d);
  int removed = 0;
  for (const std::string& n : stale) {
    const fs::path p = dir / n;
    struct stat named {};
    // Only what mkstemp leaves: a regular file, never a link or a folder.
    if (::lstat(p.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) continue;
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A save that is still running holds its temporary file locked: only
    // one nobody holds is a leftover. It goes while locked here, so that its
    // name cannot meanwhile lead to another file.
    struct stat held {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
        ::lstat(p.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino && ::unlink(p.c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  return removed;
}

FileStamp stampOf(int fd) {
  FileStamp s;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return s;
  s.device = uint64_t(st.st_dev);
  s.inode = uint64_t(st.st_ino);
  s.size = int64_t(st.st_size);
  s.mtimeSec = int64_t(st.st_mtim.tv_sec);
  s.mtimeNsec = int64_t(st.st_mtim.tv_nsec);
  return s;
}

std::string changedSince(const fs::path& path, int fd, const FileStamp& stamp) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return "another program deleted or moved the file";
    return "cannot examine it: " + errorText(errno);
  }
  const FileStamp now = stampOf(fd);
  if (now.size < 0) return "cannot examine the file it holds";
  if (uint64_t(named.st_dev) != now.device || uint64_t(named.st_ino) != now.inode)
    return "another program replaced the file";
  if (now.device != stamp.device || now.inode != stamp.inode)
    return "the file is not the one that was loaded";
  if (now.size < stamp.size)
    return "another program truncated the file (" + std::to_string(now.size) + " bytes, " +
           std::to_string(stamp.size) + " when it was loaded or last saved)";
  if (now.size != stamp.size)
    return "another program changed the file's size (" + std::to_string(now.size) + " bytes, " +
           std::to_string(stamp.size) + " when it was loaded or last saved)";
  if (now.mtimeSec != stamp.mtimeSec || now.mtimeNsec != stamp.mtimeNsec)
    return "another program changed the file since it was loaded or last saved";
  return {};
}

const ImageFormat* imageFormatOf(const fs::path& path, std::span<const uint8_t> bytes) {
  const ImageFormat* chosen = nullptr;
  int best = 0;
  for (const ImageFormat* f : imageFormats()) {
    int score = f->probe(bytes);
    if (score > best || (score == best && score > 0 && f->matchesExtension(path)))
      chosen = f, best = score;
  }
  if (!chosen) chosen = findFormatByExtension(path);
  return chosen;
}

LoadedImage loadImageBytes(const fs::path& path, std::span<const uint8_t> bytes) {
  if (bytes.empty()) throw ImageError(path, "", "the file is empty");
  const ImageFormat* chosen = imageFormatOf(path, bytes);
  if (!chosen)
    throw ImageError(path, "",
                     "not a diskette image of any known format (" + std::to_string(bytes.size()) +
                         " bytes, no known signature or size)");
  LoadedImage out;
  out.format = chosen;
  try {
    out.diskette = chosen->load(bytes, out.extras);
  } catch (const FormatError& e) {
    throw ImageError(path, std::string(chosen->name()), e.what());
  } catch (const std::bad_alloc&) {
    throw ImageError(path, std::string(chosen->name()), "out of memory while loading");
  }
  return out;
}

namespace {

// A set of several files (a KryoFlux folder of streams), named by the folder
// or by any of its files: the format it is of and the file that stands for
// it, or nothing when `path` is no such set.
struct SetMember {
  const ImageFormat* format;
  fs::path file;
};
std::optional<SetMember> setMemberOf(const fs::path& path) {
  for (const ImageFormat* f : imageFormats())
    if (std::optional<fs::path> member = f->setMember(path)) return SetMember{f, *member};
  return std::nullopt;
}

LoadedImage loadSet(const ImageFormat& format, const fs::path& path) {
  LoadedImage out;
  out.format = &format;
  out.diskette = format.loadSet(path, out.extras);
  return out;
}

// A folder named with a separator at the end ("dump/") as the folder itself.
fs::path withoutTrailingSeparator(const fs::path& path) {
  return path.has_filename() || !path.has_parent_path() ? path : path.parent_path();
}

}  // namespace

ImageLock lockImage(const fs::path& path, LockMode mode) {
  if (const std::optional<SetMember> set = setMemberOf(withoutTrailingSeparator(path)))
    return ImageLock(set->file, mode);
  return ImageLock(path, mode);
}

LoadedImage openImage(const fs::path& path) {
  if (const std::optional<SetMember> set = setMemberOf(path)) return loadSet(*set->format, path);
  return loadImageBytes(path, readWholeFile(path));
}

std::optional<std::vector<uint8_t>> readImageBytes(const fs::path& path) {
  if (setMemberOf(path)) return std::nullopt;
  return readWholeFile(path);
}

void writeFileAtomically(const fs::path& path, std::span<const uint8_t> bytes, const SaveHook& hook,
                         const std::string& format) {
  atomicWrite(path, bytes, hook, format, false);
}

void createFileAtomically(const fs::path& path, std::span<const uint8_t> bytes,
                          const std::string& format) {
  atomicWrite(path, bytes, {}, format, false, false);
}

ImageLock::ImageLock(const fs::path& path, LockMode mode) {
  const bool shared = mode == LockMode::Shared;
  // A lock taken on a file that a save renamed away a moment ago protects
  // nothing: check that the path still names the locked file.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A writer's is opened for writing where the user may, so that a raw
    // image can be written in place through the locked descriptor; a
    // reader's only for reading. O_NONBLOCK: see readWholeFile().
    int fd = shared ? -1 : ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw ImageError(path, "", "cannot open: " + errorText(errno));
    struct stat type {};
    if (::fstat(fd, &type) != 0 || !S_ISREG(type.st_mode)) {
      ::close(fd);
      throw ImageError(path, "", "not a regular file");
    }
    if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK)
        throw ImageError(path, "", "the image is in use (locked by another drive or program)");
      throw ImageError(path, "", "cannot lock: " + errorText(e));
    }
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      fd_ = fd;
      return;
    }
    ::close(fd);
  }
  throw ImageError(path, "", "cannot lock: the file keeps being replaced");
}

ImageLock ImageLock::adopt(int fd) {
  ImageLock l;
  l.fd_ = fd;
  return l;
}

ImageLock::ImageLock(ImageLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

ImageLock& ImageLock::operator=(ImageLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

ImageLock::~ImageLock() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path losslessPathBeside(const fs::path& path) {
  const std::string ext(losslessFormat().extensions()[0]);
  fs::path p = path;
  p.replace_extension(ext);
  std::error_code ec;
  for (int n = 2; fs::exists(p, ec); ++n) {
    p = path;
    p.replace_filename(path.stem().string() + "-" + std::to_string(n) + ext);
  }
  return p;
}

ImageFile ImageFile::open(const fs::path& given) {
  const fs::path path = withoutTrailingSeparator(given);
  if (const std::optional<SetMember> set = setMemberOf(path)) {
    // A set is locked through the file that stands for it; it is never
    // written (saves go beside it).
    ImageFile f;
    f.lock_ = ImageLock(set->file);
    LoadedImage img = loadSet(*set->format, path);
    f.path_ = path;
    f.format_ = img.format;
    f.extras_ = std::move(img.extras);
    f.diskette_ = std::move(img.diskette);
    f.noteReadOnly();
    return f;
  }
  ImageFile f;
  f.lock_ = ImageLock(path);
  // Leftovers of saves that died: nobody else can be saving this image
  // while the lock is held.
  removeStaleTemporaries(path);
  std::vector<uint8_t> bytes = readWholeFile(path);
  f.path_ = path;
  f.noteStamp();
  if (f.stamp_.size != int64_t(bytes.size()))
    throw ImageError(path, "", "another program changed the file while it was read");
  LoadedImage img = loadImageBytes(path, bytes);
  f.format_ = img.format;
  f.extras_ = std::move(img.extras);
  f.diskette_ = std::move(img.diskette);
  // What the file holds, to write back only the units that change.
  f.wroteWhole(std::move(bytes));
  f.noteReadOnly();
  return f;
}

void ImageFile::wroteWhole(std::vector<uint8_t> bytes) {
  onDisk_.clear();
  if (writesInPlace(*format_)) onDisk_ = std::move(bytes);
  format_->fileWritten(diskette_, memo_);
}

void ImageFile::noteStamp() { stamp_ = stampOf(lock_.fd()); }

void ImageFile::requireUnchanged() const {
  std::string why = changedSince(path_, lock_.fd(), stamp_);
  // A raw image is written where its sectors lie: the file must still be as
  // long as what was read of it.
  if (why.empty() && !onDisk_.empty() && stamp_.size != int64_t(onDisk_.size()))
    why = "the file is not as long as when it was loaded";
  if (!why.empty())
    throw ImageError(path_, std::string(format_->name()),
                     "not saved: " + why + "; nothing was written");
}

void ImageFile::noteReadOnly() {
  // A format that cannot be written is never written: saves go beside it.
  readOnly_ = format_->canSave() ? replaceRefusal(path_, writesInPlace(*format_)) : std::string();
}

ImageFile ImageFile::create(const fs::path& path, Diskette diskette) {
  std::error_code ec;
  if (fs::exists(path, ec)) throw ImageError(path, "", "already exists");
  ImageFile f;
  f.path_ = path;
  f.format_ = findFormatByExtension(path);
  if (!f.format_ || !f.format_->canSave()) f.format_ = &losslessFormat();
  f.diskette_ = std::move(diskette);
  ImageFormat::Encoded e = f.encode(*f.format_);
  if (!e.hold)
    throw ImageError(path, std::string(f.format_->name()),
                     "cannot hold this diskette: " + e.hold.reason);
  f.writeLocked(path, *f.format_, e.bytes, false);
  f.wroteWhole(std::move(e.bytes));
  return f;
}

ImageFormat::Encoded ImageFile::encode(const ImageFormat& format) {
  try {
    return format.encode(diskette_, extras_, memo_);
  } catch (const FormatError& e) {
    throw ImageError(path_, std::string(format.name()), e.what());
  }
}

void ImageFile::writeLocked(const fs::path& path, const ImageFormat& format,
                            std::span<const uint8_t> bytes, bool replace) {
  int fd = atomicWrite(path, bytes, hook_, std::string(format.name()), true, replace);
  lock_ = ImageLock::adopt(fd);
  noteStamp();
}

bool ImageFile::canWriteInPlace() const {
  if (!writesInPlace(*format_) || onDisk_.empty()) return false;
  const int fd = lock_.fd();
  if (fd < 0 || (::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) return false;
  // Written where the file lies only while its name still leads there: a
  // file moved away or replaced by another program must not take the
  // changes out of sight.
  struct stat held {
  }, named{};
  if (::fstat(fd, &held) != 0 || ::stat(path_.c_str(), &named) != 0 ||
      held.st_ino != named.st_ino || held.st_dev != named.st_dev)
    throw ImageError(path_, std::string(format_->name()),
                     "not saved: the file is no longer there (moved, removed or replaced by "
                     "another program)");
  return true;
}

void ImageFile::writeRuns(const std::vector<FileRun>& runs) {
  const int fd = lock_.fd();
  auto fail = [&](const std::string& what) {
    const int e = errno;
    // What the file holds is no longer known: the next save writes it whole.
    // What changed in it was this save's doing.
    onDisk_.clear();
    noteStamp();
    throw ImageError(path_, std::string(format_->name()),
                     what + ": " + errorText(e) + " (each sector holds its old or its new data)");
  };
  // Each run of changed units is written with one call; a unit is never
  // split between two writes, so each holds its old or its new data.
  for (const FileRun& run : runs) {
    // Another program may have cut or rewritten the file since the last
    // run: what it holds then is not what these sectors would complete.
    requireUnchanged();
    for (size_t done = 0; done < run.bytes.size();) {
      ssize_t n = ::pwrite(fd, run.bytes.data() + done, run.bytes.size() - done,
                           off_t(run.offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        fail("cannot write");
      }
      done += size_t(n);
    }
    std::copy(run.bytes.begin(), run.bytes.end(), onDisk_.begin() + long(run.offset));
    noteStamp();
    if (hook_) hook_(SaveStep::SectorsWritten);
  }
  if (!runs.empty()) {
    if (::fdatasync(fd) != 0) fail("cannot flush");
    noteStamp();
    if (hook_) hook_(SaveStep::Synced);
  }
}

bool ImageFile::writeInPlace(std::span<const uint8_t> bytes) {
  if (onDisk_.size() != bytes.size() || !canWriteInPlace()) return false;
  // Runs of the units that differ from what the file holds.
  const size_t unit = format_->inPlaceUnit();
  std::vector<FileRun> runs;
  for (size_t at = 0; at < bytes.size(); at += unit) {
    const size_t n = std::min(unit, bytes.size() - at);
    if (std::memcmp(bytes.data() + at, onDisk_.data() + at, n) == 0) continue;
    if (runs.empty() || runs.back().offset + runs.back().bytes.size() != at)
      runs.push_back({at, {}});
    runs.back().bytes.insert(runs.back().bytes.end(), bytes.begin() + long(at),
                             bytes.begin() + long(at + n));
  }
  writeRuns(runs);
  return true;
}

SaveResult ImageFile::save() {
  SaveResult r;
  if (!readOnly_.empty())
    throw ImageError(path_, std::string(format_->name()), "not saved: " + readOnly_);
  // Whatever the format: a file someone else changed, replaced or removed
  // is not written over (nor made again), and the diskette stays as it is.
  if (format_->canSave()) requireUnchanged();
  // A file written in place that holds the diskette but for the tracks
  // changed since the last save gets the units of those that differ written
  // where they lie; the other tracks are not looked at.
  if (canWriteInPlace()) {
    std::optional<std::vector<FileRun>> runs;
    try {
      runs = format_->changedRuns(diskette_, extras_, memo_, onDisk_);
    } catch (const FormatError& e) {
      throw ImageError(path_, std::string(format_->name()), e.what());
    }
    if (runs) {
      writeRuns(*runs);
      format_->runsWritten(diskette_, memo_);
      r.path = path_;
      return r;
    }
  }
  // Otherwise only the tracks changed since the last save are scanned and
  // encoded again; a file written in place gets its changed units written
  // where they lie, any other file is written whole, flushed and renamed.
  ImageFormat::Encoded own = encode(*format_);
  if (own.hold) {
    if (writeInPlace(own.bytes))
      format_->fileWritten(diskette_, memo_);
    else {
      writeLocked(path_, *format_, own.bytes);
      wroteWhole(std::move(own.bytes));
    }
    r.path = path_;
    return r;
  }
  const ImageFormat& keeper = losslessFormat();
  ImageFormat::Encoded lossless = encode(keeper);
  if (!lossless.hold)
    throw ImageError(path_, std::string(format_->name()),
                     "cannot hold this diskette (" + own.hold.reason + "), nor can " +
                         std::string(keeper.name()) + " (" + lossless.hold.reason + ")");
  const fs::path beside = losslessPathBeside(path_);
  writeLocked(beside, keeper, lossless.bytes, false);
  extras_ = {};
  path_ = beside;
  format_ = &keeper;
  wroteWhole(std::move(lossless.bytes));
  readOnly_.clear();
  r.ok = false;
  r.savedAsMfi = true;
  r.path = beside;
  r.reason = own.hold.reason;
  return r;
}

void ImageFile::saveAs(const fs::path& path) {
  const ImageFormat* f = findFormatByExtension(path);
  if (!f || !f->canSave())
    throw ImageError(path, "",
                     "not saved: the extension names no format that can be written (.img, .mfi, "
                     ".imd, .hfe)");
  const std::string name(f->name());
  ImageExtras extras = f == format_ ? extras_ : ImageExtras{};
  ImageFormat::Encoded e;
  try {
    e = f->encode(diskette_, extras, memo_);
  } catch (const FormatError& err) {
    throw ImageError(path, name, err.what());
  }
  if (!e.hold)
    throw ImageError(path, name, "not saved: cannot hold this diskette: " + e.hold.reason);
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  ImageLock other;
  if (exists) {
    struct stat mine {
    }, there{};
    const bool same = lock_.held() && ::fstat(lock_.fd(), &mine) == 0 &&
                      ::stat(path.c_str(), &there) == 0 && mine.st_ino == there.st_ino &&
                      mine.st_dev == there.st_dev;
    // Someone else's image in use is not taken over; this one's own file is
    // replaced under the lock already held.
    if (!same) other = ImageLock(path);
  }
  writeLocked(path, *f, e.bytes, exists);
  path_ = path;
  format_ = f;
  extras_ = std::move(extras);
  wroteWhole(std::move(e.bytes));
  noteReadOnly();
}

}  // namespace quorvik::media
