#include "media/ImageFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "media/KryoFluxImage.h"
#include "media/MfiImage.h"

namespace quorvik::media {

namespace fs = std::filesystem;

namespace {

// Larger than any diskette image, even a flux capture of several revolutions.
constexpr uint64_t kMaxImageBytes = 256ull << 20;

std::string errorText(int e) { return std::strerror(e); }

std::vector<uint8_t> readWholeFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

// Writes through a temporary file beside `path`; returns the descriptor of
// the renamed file, locked, when `keepLocked`, else -1.
int atomicWrite(const fs::path& path, std::span<const uint8_t> bytes, const SaveHook& hook,
                const std::string& format, bool keepLocked, bool replace = true) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string pattern = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0)
    throw ImageError(path, format, "cannot create a temporary file beside it: " + errorText(errno));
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
  // The new file gets the old one's permissions, or the usual ones.
  struct stat st {};
  mode_t mode;
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd, mode) != 0) fail("cannot set permissions");
  if (::fsync(fd) != 0) fail("cannot flush");
  // Locked before it gets its name, so that nobody can take it in between.
  if (keepLocked && ::flock(fd, LOCK_EX | LOCK_NB) != 0) fail("cannot lock");
  if (hook) hook(SaveStep::Flushed);
  if (replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) fail("cannot rename the temporary file over it");
    guard.renamed = true;
  } else {
    // link() refuses an existing name, where rename() would replace it.
    if (::link(temp.c_str(), path.c_str()) != 0) {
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

}  // namespace

LoadedImage openImage(const fs::path& path) {
  // A KryoFlux set is a folder of streams, named by the folder or any stream.
  static const KryoFluxImage kryoFlux;
  auto loadSet = [&] {
    LoadedImage out;
    out.format = findFormatByName(kryoFlux.name());
    out.diskette = kryoFlux.loadSet(path, out.extras);
    return out;
  };
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    if (KryoFluxImage::isSetPath(path)) return loadSet();
    throw ImageError(path, "", "a folder without KryoFlux streams (trackCC.H.raw) in it");
  }
  std::vector<uint8_t> bytes = readWholeFile(path);
  if (KryoFluxImage::isSetPath(path) && kryoFlux.probe(bytes) > 0) return loadSet();
  if (bytes.empty()) throw ImageError(path, "", "the file is empty");
  const ImageFormat* chosen = nullptr;
  int best = 0;
  for (const ImageFormat* f : imageFormats()) {
    int score = f->probe(bytes);
    if (score > best || (score == best && score > 0 && f->matchesExtension(path)))
      chosen = f, best = score;
  }
  if (!chosen) chosen = findFormatByExtension(path);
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

void writeFileAtomically(const fs::path& path, std::span<const uint8_t> bytes, const SaveHook& hook,
                         const std::string& format) {
  atomicWrite(path, bytes, hook, format, false);
}

void createFileAtomically(const fs::path& path, std::span<const uint8_t> bytes,
                          const std::string& format) {
  atomicWrite(path, bytes, {}, format, false, false);
}

ImageLock::ImageLock(const fs::path& path) {
  // A lock taken on a file that a save renamed away a moment ago protects
  // nothing: check that the path still names the locked file.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ImageError(path, "", "cannot open: " + errorText(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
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

fs::path mfiPathBeside(const fs::path& path) {
  fs::path p = path;
  p.replace_extension(".mfi");
  std::error_code ec;
  for (int n = 2; fs::exists(p, ec); ++n) {
    p = path;
    p.replace_filename(path.stem().string() + "-" + std::to_string(n) + ".mfi");
  }
  return p;
}

ImageFile ImageFile::open(const fs::path& path) {
  ImageFile f;
  f.lock_ = ImageLock(path);
  LoadedImage img = openImage(path);
  f.path_ = path;
  f.format_ = img.format;
  f.extras_ = std::move(img.extras);
  f.diskette_ = std::move(img.diskette);
  return f;
}

ImageFile ImageFile::create(const fs::path& path, Diskette diskette) {
  std::error_code ec;
  if (fs::exists(path, ec)) throw ImageError(path, "", "already exists");
  ImageFile f;
  f.path_ = path;
  f.format_ = findFormatByExtension(path);
  if (!f.format_ || !f.format_->canSave()) f.format_ = findFormatByName("MFI");
  f.diskette_ = std::move(diskette);
  ImageFormat::Encoded e = f.encode(*f.format_);
  if (!e.hold)
    throw ImageError(path, std::string(f.format_->name()),
                     "cannot hold this diskette: " + e.hold.reason);
  f.writeLocked(path, *f.format_, e.bytes, false);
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
}

SaveResult ImageFile::save() {
  SaveResult r;
  // Only the tracks changed since the last save are scanned and encoded
  // again; the file itself is always written whole, flushed and renamed.
  ImageFormat::Encoded own = encode(*format_);
  if (own.hold) {
    writeLocked(path_, *format_, own.bytes);
    r.path = path_;
    return r;
  }
  const ImageFormat& mfi = *findFormatByName("MFI");
  ImageFormat::Encoded lossless = encode(mfi);
  if (!lossless.hold)
    throw ImageError(path_, std::string(format_->name()),
                     "cannot hold this diskette (" + own.hold.reason + "), nor can MFI (" +
                         lossless.hold.reason + ")");
  const fs::path beside = mfiPathBeside(path_);
  writeLocked(beside, mfi, lossless.bytes, false);
  extras_ = {};
  path_ = beside;
  format_ = &mfi;
  r.ok = false;
  r.savedAsMfi = true;
  r.path = beside;
  r.reason = own.hold.reason;
  return r;
}

}  // namespace quorvik::media
