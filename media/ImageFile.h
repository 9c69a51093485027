// Diskette image files: opening by content then extension, an advisory lock
// while a file is in use, and crash-safe saving. A format written in place
// (a raw image) gets only its changed units (sectors) written where they
// lie, then one data sync, so a crash leaves each unit old or new; every
// other format is written whole to a temporary file in the same folder,
// flushed and renamed over the old one. What differs between formats (sets
// of several files, in-place writes, what the save memo keeps) the formats
// say through ImageFormat; this file layer names none of them.
// Saves go to the target of a symbolic link and keep the file's owner, group
// and mode; a file that cannot be saved that way (not the user's to write, a
// read-only file system, hard links a rename would split) is opened
// read-only, with the reason. When the file's format cannot hold the
// diskette, the file is left alone and the diskette goes to a file of the
// lossless format (MFI) beside it, which the ImageFile holds from then on.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media/formats/FormatTable.h"
#include "media/ImageFormat.h"

namespace quorvik::media {

// Reads an image without locking it. The format is picked by content, then
// by extension; errors name the file, the format tried and what is wrong.
// Anything but a regular file (a FIFO, a device) is refused without waiting
// on it.
struct LoadedImage {
  Diskette diskette;
  const ImageFormat* format = nullptr;
  ImageExtras extras;
};
LoadedImage openImage(const std::filesystem::path& path);
// The two halves of openImage, for a caller that looks at the bytes before
// loading them: the file's contents (same checks; nothing for a set of
// several files, such as a KryoFlux capture, which only openImage reads),
// and loading them.
std::optional<std::vector<uint8_t>> readImageBytes(const std::filesystem::path& path);
LoadedImage loadImageBytes(const std::filesystem::path& path, std::span<const uint8_t> bytes);
// The format openImage would load `bytes` (read from `path`) as, or null.
const ImageFormat* imageFormatOf(const std::filesystem::path& path,
                                 std::span<const uint8_t> bytes);

// Writes `bytes` to `path` through a temporary file in the same folder,
// flushed and renamed over the old file, so that the path always holds either
// the old or the new contents. A symbolic link is kept and its target
// replaced; the old file's owner, group and mode go to the new one. Refuses
// (before writing anything) a file the user may not write or whose hard links
// the rename would split. Throws ImageError naming the file.
// The in-place steps of a raw save: after each run of changed sectors, and
// after the data sync that ends the save.
enum class SaveStep { TemporaryWritten, Flushed, Renamed, SectorsWritten, Synced };
using SaveHook = std::function<void(SaveStep)>;
void writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                         const SaveHook& hook = {}, const std::string& format = {});

// The same for a file that must not exist yet: the new file gets its name
// only if nobody else created it first (ImageError "already exists").
void createFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                          const std::string& format = {});

// Why the existing file at `path` may not be replaced by a save of the given
// kind (inPlace: written where it lies), or an empty string when it may.
std::string replaceRefusal(const std::filesystem::path& path, bool inPlace = false);

// The name of the temporary files of a save of `path` without their six
// random characters: ".NAME.tmp-", shortened (with a hash of the whole name)
// where a long name would not leave room for it.
std::string temporaryPrefix(const std::filesystem::path& path);

// Removes the leftover temporary files of saves of `path` that died before
// renaming them. A save holds a lock on its temporary file from the moment
// it creates it, so one that is still running keeps its file. Returns how
// many were removed.
int removeStaleTemporaries(const std::filesystem::path& path);

// What identifies a file's contents as they were loaded or last written:
// where it lies (device, inode), its size and its modification time.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = -1;  // -1: nothing stamped
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the open file `fd` (an empty one when it cannot be examined).
FileStamp stampOf(int fd);
// Why the file held open as `fd` and named `path` is no longer the one
// `stamp` describes (another program deleted, replaced, truncated or
// changed it), or an empty string when it still is.
std::string changedSince(const std::filesystem::path& path, int fd, const FileStamp& stamp);

// Readers share an image; a writer (a drive, the output of a conversion)
// holds it alone.
enum class LockMode { Exclusive, Shared };

// An open-file-description lock (flock) on an image: refused while another
// holder, in this process or another, has the same file (for a shared lock:
// while one holds it alone).
class ImageLock {
 public:
  ImageLock() = default;
  // Throws ImageError when in use.
  explicit ImageLock(const std::filesystem::path& path, LockMode mode = LockMode::Exclusive);
  ImageLock(ImageLock&& other) noexcept;
  ImageLock& operator=(ImageLock&& other) noexcept;
  ImageLock(const ImageLock&) = delete;
  ImageLock& operator=(const ImageLock&) = delete;
  ~ImageLock();

  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Takes over an already locked descriptor (the temporary file of a save).
  static ImageLock adopt(int fd);

 private:
  int fd_ = -1;
};

// A lock on the image at `path`: the file, or for a set of several files
// (a KryoFlux folder or one of its streams) the file that stands for it.
ImageLock lockImage(const std::filesystem::path& path, LockMode mode = LockMode::Exclusive);

struct SaveResult {
  bool ok = true;              // saved in the file's own format
  bool savedAsMfi = false;     // the format could not hold it: saved losslessly (MFI) beside it
  std::filesystem::path path;  // where the diskette now is
  std::string reason;          // why the own format could not hold it
};

class ImageFile {
 public:
  // Opens and locks an existing image, and removes leftover temporary files
  // of earlier saves of it. An image that may not be saved opens all the
  // same, with readOnlyReason() saying why.
  static ImageFile open(const std::filesystem::path& path);
  // Creates a new image (the format from the extension, MFI when unknown),
  // refusing to overwrite an existing file; locked like an opened one.
  static ImageFile create(const std::filesystem::path& path, Diskette diskette);

  Diskette& diskette() { return diskette_; }
  const Diskette& diskette() const { return diskette_; }
  const ImageFormat& format() const { return *format_; }
  const std::filesystem::path& path() const { return path_; }
  // Why saving this file is refused ("the file is read-only (mode 0444)"),
  // or empty when it may be saved.
  const std::string& readOnlyReason() const { return readOnly_; }

  // Writes the diskette to the file (see the header note). Throws ImageError
  // when the file cannot be written: the old contents are then intact (raw
  // images: each sector old or new), and the diskette is unchanged. A file
  // that another program deleted, replaced, truncated or changed since it
  // was loaded or last saved is not written at all (ImageError saying so);
  // a raw image is checked again before each run of sectors.
  SaveResult save();

  // Writes the diskette to another file, which this ImageFile holds from
  // then on. `path` may name an existing file (replaced, unless it is in use
  // or may not be replaced). Its format follows the extension; one that
  // cannot hold the diskette is refused, naming what would be lost.
  void saveAs(const std::filesystem::path& path);

  // Test hook, called between the steps of every save.
  void setSaveHook(SaveHook hook) { hook_ = std::move(hook); }

 private:
  ImageFile() = default;
  ImageFormat::Encoded encode(const ImageFormat& format);
  void writeLocked(const std::filesystem::path& path, const ImageFormat& format,
                   std::span<const uint8_t> bytes, bool replace = true);
  // Whether the file is of a format written in place and may be: known
  // contents, open for writing, still under its name (throws when moved).
  bool canWriteInPlace() const;
  // Writes the runs where they lie, then one data sync.
  void writeRuns(const std::vector<FileRun>& runs);
  // Writes the units that differ from what the file holds; false when the
  // image cannot be written in place (its format is not, or its size
  // changed).
  bool writeInPlace(std::span<const uint8_t> bytes);
  // What the file holds is the whole diskette as it is now: `bytes`, kept
  // when the format writes in place.
  void wroteWhole(std::vector<uint8_t> bytes);
  void noteReadOnly();
  // Takes the stamp of the held file after it was read or written.
  void noteStamp();
  // Throws ImageError when the held file is no longer what was stamped.
  void requireUnchanged() const;

  std::filesystem::path path_;
  const ImageFormat* format_ = nullptr;
  ImageExtras extras_;
  Diskette diskette_;
  SaveMemo memo_;  // what the last save found on each track
  ImageLock lock_;
  FileStamp stamp_;  // of the held file, as last read or written
  SaveHook hook_;
  std::string readOnly_;
  // What a file written in place holds, as last read or written (empty
  // when unknown or when the format is not written in place).
  std::vector<uint8_t> onDisk_;
};

// Where a diskette that its file's format cannot hold is kept: the same name
// with the lossless format's extension (.mfi), or with a number added when
// that name is taken by another file.
std::filesystem::path losslessPathBeside(const std::filesystem::path& path);

}  // namespace quorvik::media
