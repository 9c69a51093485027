// The image-format interface: every file format a diskette can be kept in
// (raw sectors, MFI flux, ...) implements it, and one behaviour suite tests
// them all. Formats work on bytes in memory; ImageFile does the file handling.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "media/Track.h"
#include "media/TrackScan.h"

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

// How messages and reasons name a track: "cylinder 3 head 1".
std::string trackName(int c, int h);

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

struct FluxReport;
struct SectorTrack;

// How a format that keeps its tracks as sector lists lays one down: the
// track at cylinder c, head h made of `sectors` (load() builds its surface).
using LayTrack = std::function<Track(int c, int h, SectorTrack&& sectors)>;

// Bytes of a file that a format keeps without modelling them (a raw image's
// header or footer), carried from loading to saving; and for a flux capture
// what decoding it found (FluxDecoder.h).
struct ImageExtras {
  std::vector<uint8_t> header;
  std::vector<uint8_t> footer;
  std::shared_ptr<const FluxReport> flux;
};

// What saving found out about each track of a diskette, kept between saves
// so that a save after a one-track change scans and encodes that track alone.
// An entry is trusted only while its track has the revision it was made
// for: every change, whole new track and writable access moves it on
// (Track.h). Everything kept is a pure function of the track.
class SaveMemo {
 public:
  struct Entry {
    // The sector scan and, per ID, whether a 512-byte data field follows
    // with a good CRC (what a raw image needs to know).
    bool scanned = false;
    std::vector<IdField> ids;
    std::vector<uint8_t> dataOk512;
    // The track as a compressed version 2 MFI track.
    bool mfiEncoded = false;
    std::vector<uint8_t> mfiPacked;
    uint32_t mfiRawBytes = 0;
  };

  // The entry of track (c, h) of `d`, emptied first when the track is not
  // the one it was made for. The track must exist.
  Entry& at(const Diskette& d, int c, int h);

 private:
  struct Slot {
    uint64_t revision = 0;  // of the track the entry describes; 0, which no track has: none
    Entry entry;
  };
  int cylinders_ = 0;
  int heads_ = 0;
  std::vector<Slot> slots_;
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

  // load() with every track that the file keeps as a sector list laid down
  // by `lay` instead of built, for a reader that needs the lists rather
  // than the surface (the scan, ImageScan.h); the same checks and errors.
  // The lists may come without their sectors' data. False, and nothing
  // done, for a format that keeps no sector lists.
  virtual bool loadSectorLists(std::span<const uint8_t>, ImageExtras&, const LayTrack&,
                               Diskette&) const {
    return false;
  }

  virtual CanHold canHold(const Diskette& diskette) const = 0;
  // Only called when canHold() said yes.
  virtual std::vector<uint8_t> save(const Diskette& diskette, const ImageExtras& extras) const = 0;

  // canHold() and save() in one go for a diskette saved again and again:
  // `memo` keeps what each unchanged track gave last time. `bytes` is filled
  // only when `hold` says yes. The default calls the two.
  struct Encoded {
    CanHold hold;
    std::vector<uint8_t> bytes;
  };
  virtual Encoded encode(const Diskette& diskette, const ImageExtras& extras, SaveMemo& memo) const;

  bool matchesExtension(const std::filesystem::path& path) const;
};

// Every format this build knows, for probing and by extension.
std::span<const ImageFormat* const> imageFormats();
const ImageFormat* findFormatByName(std::string_view name);
const ImageFormat* findFormatByExtension(const std::filesystem::path& path);

}  // namespace quorvik::media
