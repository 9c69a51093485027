#include "media/RawImage.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "media/TrackScan.h"

namespace quorvik::media {

namespace {

constexpr std::array<std::string_view, 5> kExtensions{".img", ".ima", ".vfd", ".dsk", ".flp"};
constexpr uint32_t kHeader360 = 512;
constexpr uint32_t kFooter144 = 1024;

std::string where(int c, int h) {
  return "cylinder " + std::to_string(c) + " head " + std::to_string(h);
}

std::string hex2(unsigned v) {
  const char* d = "0123456789ABCDEF";
  return std::string{d[(v >> 4) & 15], d[v & 15]};
}

struct SizeMatch {
  const StandardLayout* layout = nullptr;
  uint32_t header = 0, footer = 0;
};

SizeMatch matchSize(uint64_t size) {
  if (auto* l = findLayoutBySize(size)) return {l, 0, 0};
  if (auto* l = findLayoutByName("360K"); l && size == l->imageBytes + kHeader360)
    return {l, kHeader360, 0};
  if (auto* l = findLayoutByName("1.44M"); l && size == l->imageBytes + kFooter144)
    return {l, 0, kFooter144};
  return {};
}

// The same number of cells per revolution: 300 kbit/s at 360 RPM is the
// 250 kbit/s at 300 RPM of a double-density diskette in a 1.2M drive.
bool sameDensity(const Track& t, const StandardLayout& l) {
  return uint32_t(t.rateKbps) * l.rpm == uint32_t(l.rateKbps) * t.rpm;
}

}  // namespace

std::span<const std::string_view> RawImage::extensions() const { return kExtensions; }

int RawImage::probe(std::span<const uint8_t> bytes) const {
  // Raw images have no signature: a standard size is all there is to go by.
  return matchSize(bytes.size()).layout ? 10 : 0;
}

Diskette RawImage::load(std::span<const uint8_t> bytes, ImageExtras& extras) const {
  SizeMatch m = matchSize(bytes.size());
  if (!m.layout)
    throw FormatError("its size of " + std::to_string(bytes.size()) +
                      " bytes is that of no standard diskette (160K to 2.88M)");
  extras.header.assign(bytes.begin(), bytes.begin() + m.header);
  extras.footer.assign(bytes.end() - m.footer, bytes.end());
  return m.layout->buildDiskette(bytes.subspan(m.header, m.layout->imageBytes));
}

std::string standardTrackProblem(const Track& t, const StandardLayout& l, int c, int h) {
  const std::string at = where(c, h) + ": ";
  if (!t.formatted()) return at + "unformatted";
  if (t.modulation != Modulation::MFM) return at + "recorded in FM";
  if (!sameDensity(t, l))
    return at + "recorded at " + std::to_string(t.rateKbps) + " kbit/s and " +
           std::to_string(t.rpm) + " RPM, not the " + std::to_string(l.rateKbps) + " kbit/s of a " +
           std::string(l.name) + " diskette";
  auto ids = scanTrack(t);
  if (ids.size() != size_t(l.sectors))
    return at + std::to_string(ids.size()) + " sectors where a " + std::string(l.name) +
           " diskette has " + std::to_string(l.sectors);
  for (size_t i = 0; i < ids.size(); ++i) {
    const IdField& id = ids[i];
    const std::string sector = at + "sector " + std::to_string(i + 1) + " ";
    if (!id.crcOk) return sector + "has an ID CRC error";
    if (id.c != c || id.h != h || id.r != i + 1 || id.n != 2)
      return sector + "has the ID C=" + hex2(id.c) + " H=" + hex2(id.h) + " R=" + hex2(id.r) +
             " N=" + hex2(id.n);
    if (!id.data.found) return sector + "has no data field";
    if (id.data.deleted) return sector + "has a deleted data mark";
    if (!dataCrcOk(t, id.data, StandardLayout::kSectorBytes))
      return sector + "has a data CRC error";
  }
  return {};
}

const StandardLayout* RawImage::layoutOf(const Diskette& d, std::string* why) {
  auto fail = [&](std::string s) -> const StandardLayout* {
    if (why) *why = std::move(s);
    return nullptr;
  };
  // The extent of what is formatted: a drive may have stepped past the end
  // of the image without writing there.
  int cylinders = 0, heads = 0;
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h)
      if (d.find(c, h)->formatted())
        cylinders = std::max(cylinders, c + 1), heads = std::max(heads, h + 1);
  if (cylinders == 0) return fail("the diskette is not formatted");
  const Track* first = d.find(0, 0);
  if (!first->formatted()) return fail(where(0, 0) + ": unformatted");
  const size_t sectors = scanTrack(*first).size();
  const StandardLayout* best = nullptr;
  for (const auto& l : standardLayouts()) {
    if (size_t(l.sectors) != sectors || l.heads != heads || !sameDensity(*first, l)) continue;
    if (!best || std::abs(l.cylinders - cylinders) < std::abs(best->cylinders - cylinders))
      best = &l;
  }
  if (!best) {
    std::string p = standardTrackProblem(*first, *findLayoutByName("1.44M"), 0, 0);
    if (p.empty() || sectors == 18) p = where(0, 0) + ": " + std::to_string(sectors) + " sectors";
    return fail(p + ", on " + std::to_string(heads) + (heads == 1 ? " side" : " sides") +
                ": no standard layout");
  }
  for (int c = 0; c < std::max(best->cylinders, d.cylinders()); ++c)
    for (int h = 0; h < std::max(best->heads, d.heads()); ++h) {
      const Track* t = d.find(c, h);
      if (c >= best->cylinders || h >= best->heads) {
        if (t && t->formatted())
          return fail(where(c, h) + ": formatted beyond the " + std::to_string(best->cylinders) +
                      " cylinders of a " + std::string(best->name) + " diskette");
        continue;
      }
      if (!t) return fail(where(c, h) + ": unformatted");
      std::string p = standardTrackProblem(*t, *best, c, h);
      if (!p.empty()) return fail(p);
    }
  return best;
}

CanHold RawImage::canHold(const Diskette& d) const {
  std::string why;
  if (!layoutOf(d, &why)) return CanHold::no("a raw image holds only standard layouts; " + why);
  return CanHold::yes();
}

std::vector<uint8_t> RawImage::save(const Diskette& d, const ImageExtras& extras) const {
  std::string why;
  const StandardLayout* l = layoutOf(d, &why);
  if (!l) throw FormatError("a raw image holds only standard layouts; " + why);
  std::vector<uint8_t> out;
  // A header or footer kept from the file goes back where it was, when the
  // layout is still the one it came with.
  bool keepHeader = extras.header.size() == kHeader360 && l->name == "360K";
  bool keepFooter = extras.footer.size() == kFooter144 && l->name == "1.44M";
  out.reserve(l->imageBytes + (keepHeader ? kHeader360 : 0) + (keepFooter ? kFooter144 : 0));
  if (keepHeader) out.insert(out.end(), extras.header.begin(), extras.header.end());
  for (int c = 0; c < l->cylinders; ++c)
    for (int h = 0; h < l->heads; ++h) {
      const Track& t = *d.find(c, h);
      for (const IdField& id : scanTrack(t)) {
        auto bytes = readTrackBytes(t, id.data.dataPos, StandardLayout::kSectorBytes);
        out.insert(out.end(), bytes.begin(), bytes.end());
      }
    }
  if (keepFooter) out.insert(out.end(), extras.footer.begin(), extras.footer.end());
  return out;
}

}  // namespace quorvik::media
