#include "media/ImageFormat.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "media/D88Image.h"
#include "media/DmkImage.h"
#include "media/EdskImage.h"
#include "media/HfeImage.h"
#include "media/ImdImage.h"
#include "media/KryoFluxImage.h"
#include "media/MfiImage.h"
#include "media/RawImage.h"
#include "media/ScpImage.h"
#include "media/Td0Image.h"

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

SaveMemo::Entry& SaveMemo::at(const Diskette& d, int c, int h) {
  if (d.cylinders() != cylinders_ || d.heads() != heads_) {
    // The diskette grew (or is another one): start afresh.
    cylinders_ = d.cylinders();
    heads_ = d.heads();
    slots_.assign(size_t(cylinders_) * size_t(heads_), Slot{});
  }
  const uint64_t revision = d.find(c, h)->revision;
  Slot& slot = slots_[size_t(c) * size_t(heads_) + size_t(h)];
  if (slot.revision != revision) slot = Slot{revision, Entry{}};
  return slot.entry;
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

std::span<const ImageFormat* const> imageFormats() {
  // Stateless format objects; a new format adds its line here.
  static const RawImage raw;
  static const MfiImage mfi;
  static const ImdImage imd;
  static const HfeImage hfe;
  static const Td0Image td0;
  static const D88Image d88;
  static const DmkImage dmk;
  static const EdskImage edsk;
  static const ScpImage scp;
  static const KryoFluxImage kryoFlux;
  static const std::array<const ImageFormat*, 10> all{&mfi, &imd, &hfe, &td0,      &edsk,
                                                      &d88, &dmk, &scp, &kryoFlux, &raw};
  return all;
}

const ImageFormat* findFormatByName(std::string_view name) {
  for (const ImageFormat* f : imageFormats())
    if (lower(f->name()) == lower(name)) return f;
  return nullptr;
}

const ImageFormat* findFormatByExtension(const std::filesystem::path& path) {
  for (const ImageFormat* f : imageFormats())
    if (f->matchesExtension(path)) return f;
  return nullptr;
}

}  // namespace quorvik::media
