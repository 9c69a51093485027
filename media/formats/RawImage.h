// Raw sector images (.img .ima .vfd .dsk .flp): the sectors of a standard
// layout one after the other, cylinder by cylinder, head by head. The size
// tells the layout; a 512-byte header on a 360K image and a 1024-byte footer
// on a 1.44M image are tolerated and written back unchanged.
#pragma once

#include <optional>

#include "media/ImageFormat.h"
#include "media/layouts/StandardLayout.h"

namespace quorvik::media {

class RawImage final : public ImageFormat {
 public:
  std::string_view name() const override { return "raw"; }
  std::span<const std::string_view> extensions() const override;
  int probe(std::span<const uint8_t> bytes) const override;
  Diskette load(std::span<const uint8_t> bytes, ImageExtras& extras) const override;
  CanHold canHold(const Diskette& diskette) const override;
  std::vector<uint8_t> save(const Diskette& diskette, const ImageExtras& extras) const override;
  Encoded encode(const Diskette& diskette, const ImageExtras& extras,
                 SaveMemo& memo) const override;

  // A raw image is written in place, sector by sector.
  size_t inPlaceUnit() const override { return StandardLayout::kSectorBytes; }
  // What a raw file holding `file` must be given to hold `diskette`, looking
  // only at the tracks whose revision moved since it was last written (the
  // memo keeps the revision every track had then). The runs are in file
  // order, adjacent sectors joined, and only sectors whose bytes differ.
  // Nothing when the diskette is no longer in a standard layout of the
  // file's size, with its header and footer: it is then saved whole.
  std::optional<std::vector<FileRun>> changedRuns(const Diskette& diskette,
                                                  const ImageExtras& extras, SaveMemo& memo,
                                                  std::span<const uint8_t> file) const override;
  void runsWritten(const Diskette& diskette, SaveMemo& memo) const override;
  void fileWritten(const Diskette& diskette, SaveMemo& memo) const override;

  // The revision of every track of the diskette's grid, cylinder by
  // cylinder, head by head.
  static std::vector<uint64_t> revisions(const Diskette& diskette);

  // The standard layout the diskette is in, or why it is in none.
  static const StandardLayout* layoutOf(const Diskette& diskette, std::string* why = nullptr);
  // The layout of a raw image file of `size` bytes, and the header and
  // footer it carries around the sectors, or null for no standard size.
  static const StandardLayout* layoutOfSize(uint64_t size, uint32_t* header = nullptr,
                                            uint32_t* footer = nullptr);

  // The image of a diskette whose tracks hold the standard sectors, clean,
  // whatever their gaps (a capture of a diskette another machine
  // formatted): what is lost is only where the sectors lie.
  static std::optional<std::vector<uint8_t>> sectorsOf(const Diskette& diskette,
                                                       std::string* why = nullptr);
};

// Why track (c, h) is not the clean standard track of `layout` (all sectors
// 1..n in order with the right IDs, good CRCs and normal data marks, at the
// layout's bit density), or an empty string when it is.
std::string standardTrackProblem(const Track& track, const StandardLayout& layout, int c, int h);

}  // namespace quorvik::media
