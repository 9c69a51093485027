// The image-format interface: every file format a diskette can be kept in
// (raw sectors, MFI flux, ...) implements it, and one behaviour suite tests
// them all. Formats work on bytes in memory; ImageFile does the file handling.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "media/Track.h"

namespace quorvik::media {

// A file that cannot be read or written as an image. The message names the
// file, the format tried and what is wrong.
class ImageError : public std::runtime_error {
 public:
  ImageError(std::filesystem::path path, std::string format, std::string problem);
  const std::filesystem::path& path() const { return path_; }
  const std::string& format() const { return format_; }
  const std::string& problem() const { return problem_; }

 private:
  std::filesystem::path path_;
  std::string format_;
  std::string problem_;
};

// What a format finds wrong with the bytes it was given; the file layer turns
// it into an ImageError naming the file.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether a format can keep a diskette without losing anything; when not,
// `reason` names what would be lost ("cylinder 3 head 1: sector 5 has a data
// CRC error").
struct CanHold {
  bool ok = true;
  std::string reason;
  static CanHold yes() { return {}; }
  static CanHold no(std::string why) { return {false, std::move(why)}; }
  explicit operator bool() const { return ok; }
};

// Bytes of a file that a format keeps without modelling them (a raw image's
// header or footer), carried from loading to saving.
struct ImageExtras {
  std::vector<uint8_t> header;
  std::vector<uint8_t> footer;
};

class ImageFormat {
 public:
  virtual ~ImageFormat() = default;

  virtual std::string_view name() const = 0;  // "raw", "MFI"
  // File name endings, lower case with the dot: ".img".
  virtual std::span<const std::string_view> extensions() const = 0;
  virtual bool canSave() const { return true; }

  // How surely `bytes` are this format: 0 not at all, 100 a signature
  // matched, something between for a plausible size alone.
  virtual int probe(std::span<const uint8_t> bytes) const = 0;

  // Throws FormatError on anything malformed; never allocates more than the
  // bytes can justify.
  virtual Diskette load(std::span<const uint8_t> bytes, ImageExtras& extras) const = 0;

  virtual CanHold canHold(const Diskette& diskette) const = 0;
  // Only called when canHold() said yes.
  virtual std::vector<uint8_t> save(const Diskette& diskette, const ImageExtras& extras) const = 0;

  bool matchesExtension(const std::filesystem::path& path) const;
};

// Every format this build knows, for probing and by extension.
std::span<const ImageFormat* const> imageFormats();
const ImageFormat* findFormatByName(std::string_view name);
const ImageFormat* findFormatByExtension(const std::filesystem::path& path);

}  // namespace quorvik::media
