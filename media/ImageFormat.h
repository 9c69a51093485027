// The image-format interface: every file format a diskette can be kept in
// (raw sectors, MFI flux, ...) implements it, and one behaviour suite tests
// them all. Formats work on bytes in memory; ImageFile does the file handling.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

class ImageFormat;

// What saving found out about each track of a diskette, kept between saves
// so that a save after a one-track change scans and encodes that track alone.
// Each format keeps its own kind of entry (a raw image the sector scan, MFI
// the packed track) in its own slot. An entry is trusted only while its
// track has the revision it was made for: every change, whole new track and
// writable access moves it on (Track.h). Everything kept about a track is a
// pure function of the track.
class SaveMemo {
 public:
  SaveMemo() = default;
  SaveMemo(SaveMemo&&) = default;
  SaveMemo& operator=(SaveMemo&&) = default;
  SaveMemo(const SaveMemo&) = delete;
  SaveMemo& operator=(const SaveMemo&) = delete;

  // The entry `format` keeps for track (c, h) of `d`: a T made afresh when
  // there is none yet, or when the track is not the one the entries were
  // made for (which empties every format's entry of that track). The track
  // must exist. A format always asks with the same T. An entry stays where
  // it is until its track's entries are emptied or the diskette's grid
  // changes, so a format may hold it while it looks up the other tracks.
  template <class T>
  T& track(const ImageFormat& format, const Diskette& d, int c, int h) {
    return kept<T>(slotOf(d, c, h).kept, format);
  }
  // What `format` keeps about the file as a whole (a raw image: which
  // revision each track had when its sectors were last written).
  template <class T>
  T& file(const ImageFormat& format) {
    return kept<T>(files_, format);
  }

 private:
  struct Kept {
    const ImageFormat* format = nullptr;
    std::shared_ptr<void> entry;
  };
  struct Slot {
    uint64_t revision = 0;  // of the track the entries describe; 0, which no track has: none
    std::vector<Kept> kept;
  };
  template <class T>
  static T& kept(std::vector<Kept>& all, const ImageFormat& format) {
    for (Kept& k : all)
      if (k.format == &format) return *static_cast<T*>(k.entry.get());
    all.push_back({&format, std::make_shared<T>()});
    return *static_cast<T*>(all.back().entry.get());
  }
  Slot& slotOf(const Diskette& d, int c, int h);

  int cylinders_ = 0;
  int heads_ = 0;
  std::vector<Slot> slots_;
  std::vector<Kept> files_;
};

// A stretch of a file with the bytes to write there: what an in-place save
// writes.
struct FileRun {
  size_t offset = 0;
  std::vector<uint8_t> bytes;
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

  // --- Beyond bytes in memory. The defaults suit a format kept in one file
  // that every save replaces whole; ImageFile asks these and names no
  // format itself.

  // Sets of several files (a KryoFlux capture is a folder of streams): the
  // file that stands for the set `path` names (the folder, or one of its
  // files), locked while the set is in use; nothing when `path` is no set
  // of this format. May throw ImageError for a folder that holds no set.
  virtual std::optional<std::filesystem::path> setMember(const std::filesystem::path& path) const;
  // Reads the set `path` names; only called when setMember() gave a file.
  virtual Diskette loadSet(const std::filesystem::path& path, ImageExtras& extras) const;

  // Files written where they lie: the size of the units (a raw image's
  // sectors) that a save may write in place, each holding its old or its
  // new data after a crash; 0 when every save replaces the file.
  virtual size_t inPlaceUnit() const { return 0; }
  // The runs to write into a file holding `file` for it to hold `diskette`,
  // looking only at what changed since the file was last written (kept in
  // `memo`); nothing when the diskette must be encoded whole. Only asked of
  // a format with an in-place unit.
  virtual std::optional<std::vector<FileRun>> changedRuns(const Diskette& diskette,
                                                          const ImageExtras& extras,
                                                          SaveMemo& memo,
                                                          std::span<const uint8_t> file) const;
  // The runs changedRuns() gave are in the file.
  virtual void runsWritten(const Diskette&, SaveMemo&) const {}
  // A file of this format was read or written whole: it holds the diskette
  // as it is now.
  virtual void fileWritten(const Diskette&, SaveMemo&) const {}
};

// While a thread holds one of these, the formats that load or save tracks
// side by side on threads of their own (MFI) do that thread's work on it
// alone: a caller that already runs one image per processor (a scan of a
// collection) keeps the processors from being asked for many times over.
class OneThreadPerImage {
 public:
  OneThreadPerImage();
  ~OneThreadPerImage();
  OneThreadPerImage(const OneThreadPerImage&) = delete;
  OneThreadPerImage& operator=(const OneThreadPerImage&) = delete;
  static bool held();
};

}  // namespace quorvik::media

// The table of every format this build knows, for probing and by extension.
#include "media/formats/FormatTable.h"
