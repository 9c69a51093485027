#include "media/ImageFormat.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "media/HfeImage.h"
#include "media/ImdImage.h"
#include "media/MfiImage.h"
#include "media/RawImage.h"

namespace quorvik::media {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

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
  static const std::array<const ImageFormat*, 4> all{&mfi, &imd, &hfe, &raw};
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
