#include "media/ImageFormat.h"

#include <algorithm>
#include <array>
#include <cctype>


namespace quorvik::media {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string trackName(int c, int h) {
  return "cylinder " + std::to_string(c) + " head " + std::to_string(h);
}

SaveMemo::Slot& SaveMemo::slotOf(const Diskette& d, int c, int h) {
  if (d.cylinders() != cylinders_ || d.heads() != heads_) {
    // The diskette grew (or is another one): start afresh.
    cylinders_ = d.cylinders();
    heads_ = d.heads();
    slots_.assign(size_t(cylinders_) * size_t(heads_), Slot{});
  }
  const uint64_t revision = d.find(c, h)->revision;
  Slot& slot = slots_[size_t(c) * size_t(heads_) + size_t(h)];
  if (slot.revision != revision) slot = Slot{revision, {}};
  return slot;
}

std::optional<std::filesystem::path> ImageFormat::setMember(const std::filesystem::path&) const {
  return std::nullopt;
}

Diskette ImageFormat::loadSet(const std::filesystem::path& path, ImageExtras&) const {
  throw ImageError(path, std::string(name()), "this format keeps no sets of files");
}

std::optional<std::vector<FileRun>> ImageFormat::changedRuns(const Diskette&, const ImageExtras&,
                                                             SaveMemo&,
                                                             std::span<const uint8_t>) const {
  return std::nullopt;
}

ImageFormat::Encoded ImageFormat::encode(const Diskette& d, const ImageExtras& extras,
                                         SaveMemo&) const {
  Encoded out;
  out.hold =
      canSave() ? canHold(d) : CanHold::no(std::string(name()) + " images cannot be written");
  if (out.hold) out.bytes = save(d, extras);
  return out;
}

ImageError::ImageError(std::filesystem::path path, std::string format, std::string problem)
    : std::runtime_error(path.string() + ": " + (format.empty() ? "" : format + " image: ") +
                         problem),
      path_(std::move(path)),
      format_(std::move(format)),
      problem_(std::move(problem)) {}

bool ImageFormat::matchesExtension(const std::filesystem::path& path) const {
  std::string ext = lower(path.extension().string());
  auto exts = extensions();
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

namespace {
thread_local int oneThreadHolds = 0;
}  // namespace

OneThreadPerImage::OneThreadPerImage() { ++oneThreadHolds; }
OneThreadPerImage::~OneThreadPerImage() { --oneThreadHolds; }
bool OneThreadPerImage::held() { return oneThreadHolds > 0; }

}  // namespace quorvik::media
