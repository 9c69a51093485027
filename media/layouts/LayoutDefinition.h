// Diskette layouts described in a small text file: per cylinder and head, the
// modulation, rate, speed, sector count and sizes, the first sector number,
// interleave and skew and the gaps of the IBM FM and MFM track formats. The
// syntax is the one the Greaseweazle host tools read ("disk NAME", "cyls",
// "heads", "tracks RANGE ibm.mfm" ... "end"), so users can bring the
// definitions they already have; a few keys of our own say which file system
// a diskette carries. A layout lays down a blank or filled diskette, takes a
// raw sector image apart and puts one together, and says how a diskette
// differs from it. Pure: a text in, a layout out; a diskette in, a report out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "media/Track.h"
#include "media/TrackBuilder.h"

namespace quorvik::media {

// A definition file that cannot be read: names the file and the line (0
// for the file as a whole).
class LayoutError : public std::runtime_error {
 public:
  LayoutError(std::string file, int line, const std::string& message);
  const std::string& file() const { return file_; }
  int line() const { return line_; }
  const std::string& message() const { return message_; }

 private:
  std::string file_;
  int line_;
  std::string message_;
};

// One kind of track ("tracks RANGE ibm.mfm ... end").
struct TrackLayout {
  Modulation modulation = Modulation::MFM;
  // The rate as the controller selects it: in FM twice the data rate the
  // definition gives (FM at 125 kbit/s is written with the 250 kbit/s setting).
  uint16_t rateKbps = 0;
  uint16_t rpm = 300;
  int sectors = 0;
  std::vector<uint8_t> sizeCodes;   // N of each logical sector; the last one repeats
  int firstId = 1;                  // R of logical sector 0
  std::optional<uint8_t> headByte;  // H in every ID; else the head
  int interleave = 1, cskew = 0, hskew = 0;
  bool indexMark = true;
  // Gap bytes; what the format gives when absent (gap 3 as much as fits).
  uint32_t gap1 = 0, gap2 = 0, gap3 = 0, gap4a = 0;
  uint8_t gapByte = 0x4E;
  uint32_t length = 0;  // bytes of the track: its nominal length, or a little more
  std::optional<uint32_t> imageSectorBytes;  // a raw image's room per sector
  int line = 0;                              // where the "tracks" line is

  uint8_t sizeCode(int logical) const;
  uint32_t sectorBytes(int logical) const { return 128u << sizeCode(logical); }
  // Bytes a raw image gives the track: every sector, padded to imageSectorBytes.
  uint64_t imageBytes() const;
  // The logical sector in each slot from the index, at cylinder c and head h.
  std::vector<int> slotOrder(int c, int h) const;
};

// What a CP/M directory on the diskette looks like: block size, directory
// entries and the tracks reserved for the system before the first block.
struct CpmParameters {
  uint32_t blockBytes = 1024;
  uint32_t dirEntries = 64;
  uint32_t reservedTracks = 0;
};

enum class FileSystemKind : uint8_t { Unknown, Fat, Cpm };

struct LayoutDefinition {
  std::string name;  // lower case, with the prefix of an import ("ibm.1440")
  int cylinders = 0, heads = 0;
  std::vector<TrackLayout> kinds;
  std::vector<int> trackKind;  // per cylinder and head: index into kinds, -1 unformatted
  FileSystemKind fileSystem = FileSystemKind::Unknown;
  CpmParameters cpm;
  uint8_t filler = 0xF6;  // the data a blank diskette's sectors hold
  std::string file;       // where it was defined
  int line = 0;
  // Why the definition cannot be used (a track kind other than IBM FM/MFM),
  // naming its file and line; empty when it can.
  std::string refused;

  const TrackLayout* track(int c, int h) const;
  // Every sector ID of track (c, h) in the order they pass the head.
  std::vector<SectorId> ids(int c, int h) const;
  // Bytes of a raw image: every track in order, cylinder by cylinder, head by
  // head, each sector in logical order.
  uint64_t imageBytes() const;
  uint64_t trackImageOffset(int c, int h) const;
  uint32_t formattedTracks() const;
  // One line: "80 x 2, 18 x 512 MFM 500 kbit/s 300 RPM" (with "+" for more kinds).
  std::string summary() const;

  // Track (c, h) holding `data` (its logical sectors one after the other;
  // shorter gives the filler).
  Track buildTrack(int c, int h, std::span<const uint8_t> data) const;
  // A whole diskette from a raw image in logical order (imageBytes() long or
  // shorter).
  Diskette buildDiskette(std::span<const uint8_t> image) const;
  // The raw image of a diskette in this layout: every sector found with a
  // good data CRC, whatever its gaps or order; or why not.
  std::optional<std::vector<uint8_t>> sectorsOf(const Diskette& d,
                                                std::string* why = nullptr) const;
};

// Every definition of a file's text. `file` names it in errors; imports are
// read relative to `dir` through `readFile` (a missing one is an error).
// Throws LayoutError for a line it cannot take, naming file and line.
using LayoutFileReader = std::optional<std::string> (*)(const std::string& path);
std::vector<LayoutDefinition> parseLayoutDefinitions(std::string_view text, const std::string& file,
                                                     LayoutFileReader readFile = nullptr);

}  // namespace quorvik::media
