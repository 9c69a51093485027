#include "media/ImageFormat.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "media/D88Image.h"
#include "media/DmkImage.h"
#include "media/EdskImage.h"
#include "media/HfeImage.h"
#include "media/ImdImage.h"
#include "media/MfiImage.h"
#include "media/RawImage.h"
#include "media/Td0Image.h"

namespace quorvik::media {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kP3 = 0x165667B19E3779F9ull;
constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kP5 = 0x27D4EB2F165667C5ull;

constexpr uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// One word into one lane: for a fixed lane a different word always gives a
// different lane, and for a fixed word a different lane does too (odd
// multipliers and rotations are one-to-one), so a single changed word
// survives every later step.
constexpr uint64_t mixWord(uint64_t lane, uint64_t word) {
  return rotl(lane + word * kP2, 31) * kP1;
}

// Every step one-to-one, to keep the property above.
constexpr uint64_t avalanche(uint64_t h) {
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

uint64_t load64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Four lanes over 32-byte stripes, then the tail into the first two.
uint64_t hashBytes(std::span<const uint8_t> b) {
  uint64_t v[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
  const uint8_t* p = b.data();
  size_t n = b.size();
  for (; n >= 32; p += 32, n -= 32)
    for (int i = 0; i < 4; ++i) v[i] = mixWord(v[i], load64(p + 8 * i));
  for (; n >= 8; p += 8, n -= 8) v[0] = mixWord(v[0], load64(p));
  for (; n > 0; ++p, --n) v[1] = rotl(v[1] ^ (uint64_t(*p) * kP5), 11) * kP1;
  uint64_t h = rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18);
  return avalanche(h + b.size());
}

}  // namespace

std::string trackName(int c, int h) {
  return "cylinder " + std::to_string(c) + " head " + std::to_string(h);
}

uint64_t trackFingerprint(const Track& t) {
  uint64_t h = hashBytes(t.bytes);
  h += rotl(hashBytes(t.flags), 21) * kP3;
  if (t.cells) h += rotl(hashBytes(t.cells->bits), 42) * kP4;
  return avalanche(h);
}

SaveMemo::Entry& SaveMemo::at(const Diskette& d, int c, int h) {
  if (d.cylinders() != cylinders_ || d.heads() != heads_) {
    // The diskette grew (or is another one): start afresh.
    cylinders_ = d.cylinders();
    heads_ = d.heads();
    slots_.assign(size_t(cylinders_) * size_t(heads_), Slot{});
  }
  const Track& t = *d.find(c, h);
  Key key;
  key.revision = t.revision;
  key.fingerprint = trackFingerprint(t);
  key.size = uint32_t(t.bytes.size());
  key.flagsSize = uint32_t(t.flags.size());
  key.hasCells = t.cells.has_value();
  key.cellCount = t.cells ? t.cells->count : 0;
  key.rateKbps = t.rateKbps;
  key.rpm = t.rpm;
  key.modulation = t.modulation;
  Slot& slot = slots_[size_t(c) * size_t(heads_) + size_t(h)];
  if (!slot.used || !(slot.key == key)) {
    slot.used = true;
    slot.key = key;
    slot.entry = Entry{};
  }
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
  static const std::array<const ImageFormat*, 8> all{&mfi, &imd,  &hfe, &td0,
                                                     &edsk, &d88, &dmk, &raw};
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
