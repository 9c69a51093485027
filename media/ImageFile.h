// Diskette image files: opening by content then extension, an advisory lock
// while a file is in use, and crash-safe saving (temporary file in the same
// folder, flushed, renamed over the old one). When the file's format cannot
// hold the diskette, the file is left alone and the diskette goes to an MFI
// file beside it, which the ImageFile holds from then on.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "media/ImageFormat.h"
#include "media/Track.h"

namespace quorvik::media {

// Reads an image without locking it. The format is picked by content, then
// by extension; errors name the file, the format tried and what is wrong.
struct LoadedImage {
  Diskette diskette;
  const ImageFormat* format = nullptr;
  ImageExtras extras;
};
LoadedImage openImage(const std::filesystem::path& path);

// Writes `bytes` to `path` through a temporary file in the same folder,
// flushed and renamed over the old file, so that the path always holds either
// the old or the new contents. Throws ImageError naming the file.
enum class SaveStep { TemporaryWritten, Flushed, Renamed };
using SaveHook = std::function<void(SaveStep)>;
void writeFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                         const SaveHook& hook = {}, const std::string& format = {});

// The same for a file that must not exist yet: the new file gets its name
// only if nobody else created it first (ImageError "already exists").
void createFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                          const std::string& format = {});

// An open-file-description lock (flock) on an image: refused while another
// holder, in this process or another, has the same file.
class ImageLock {
 public:
  ImageLock() = default;
  explicit ImageLock(const std::filesystem::path& path);  // throws ImageError when in use
  ImageLock(ImageLock&& other) noexcept;
  ImageLock& operator=(ImageLock&& other) noexcept;
  ImageLock(const ImageLock&) = delete;
  ImageLock& operator=(const ImageLock&) = delete;
  ~ImageLock();

  bool held() const { return fd_ >= 0; }
  // Takes over an already locked descriptor (the temporary file of a save).
  static ImageLock adopt(int fd);

 private:
  int fd_ = -1;
};

struct SaveResult {
  bool ok = true;              // saved in the file's own format
  bool savedAsMfi = false;     // the format could not hold it: saved as MFI beside it
  std::filesystem::path path;  // where the diskette now is
  std::string reason;          // why the own format could not hold it
};

class ImageFile {
 public:
  // Opens and locks an existing image.
  static ImageFile open(const std::filesystem::path& path);
  // Creates a new image (the format from the extension, MFI when unknown),
  // refusing to overwrite an existing file; locked like an opened one.
  static ImageFile create(const std::filesystem::path& path, Diskette diskette);

  Diskette& diskette() { return diskette_; }
  const Diskette& diskette() const { return diskette_; }
  const ImageFormat& format() const { return *format_; }
  const std::filesystem::path& path() const { return path_; }

  // Writes the diskette to the file (see the header note). Throws ImageError
  // when the file cannot be written; the old contents are then intact.
  SaveResult save();

  // Test hook, called between the steps of every save.
  void setSaveHook(SaveHook hook) { hook_ = std::move(hook); }

 private:
  ImageFile() = default;
  ImageFormat::Encoded encode(const ImageFormat& format);
  void writeLocked(const std::filesystem::path& path, const ImageFormat& format,
                   std::span<const uint8_t> bytes, bool replace = true);

  std::filesystem::path path_;
  const ImageFormat* format_ = nullptr;
  ImageExtras extras_;
  Diskette diskette_;
  SaveMemo memo_;  // what the last save found on each track
  ImageLock lock_;
  SaveHook hook_;
};

// Where a diskette that its file's format cannot hold is kept: the same name
// with .mfi, or with a number added when that name is taken by another file.
std::filesystem::path mfiPathBeside(const std::filesystem::path& path);

}  // namespace quorvik::media
