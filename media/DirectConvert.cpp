#include "media/DirectConvert.h"

#include <algorithm>
#include <array>

#include "media/ImdImage.h"
#include "media/RawImage.h"
#include "media/SectorRecords.h"
#include "media/StandardLayout.h"

namespace quorvik::media {

namespace {

constexpr uint8_t kEndOfComment = 0x1A;
constexpr uint8_t kSize512 = 2;
// IMD modes of MFM tracks, by rate: 3 is 500, 4 is 300, 5 is 250 kbit/s.
constexpr uint8_t kFirstMfmMode = 3;
constexpr std::array<uint16_t, 3> kMfmRates{500, 300, 250};

std::vector<SectorRecord> plainSectors(int count) {
  std::vector<SectorRecord> s(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) s[size_t(i)].id = {0, 0, uint8_t(i + 1), kSize512};
  return s;
}

std::optional<uint8_t> mfmMode(uint16_t rateKbps) {
  for (size_t i = 0; i < kMfmRates.size(); ++i)
    if (kMfmRates[i] == rateKbps) return uint8_t(kFirstMfmMode + i);
  return std::nullopt;
}

bool allSame(std::span<const uint8_t> d) {
  return std::all_of(d.begin(), d.end(), [&](uint8_t b) { return b == d.front(); });
}

// Whether a track IMD lays down at `rateKbps` from `sectors` plain sectors is
// the clean standard track of `l`, checked on one track built the long way
// (IDs, data marks, CRCs and where each ID lies depend on neither the
// cylinder nor the data).
bool imdTrackIsStandard(uint16_t rateKbps, int sectors, const StandardLayout& l) {
  SectorTrack st;
  st.rateKbps = rateKbps;
  st.modulation = Modulation::MFM;
  st.sectors = plainSectors(sectors);
  for (SectorRecord& s : st.sectors) s.data.assign(s.size, 0);
  const TrackSpeedAndGap sg = defaultSpeedAndGap(st.rateKbps, st.modulation, st.sectors);
  st.rpm = sg.rpm;
  st.gap3 = sg.gap3;
  return standardTrackProblem(buildSectorTrack(st), l, 0, 0).empty();
}

}  // namespace

std::optional<std::vector<uint8_t>> rawToImdDirectly(std::span<const uint8_t> raw,
                                                     const ImageExtras& imdExtras) {
  uint32_t header = 0;
  const StandardLayout* l = RawImage::layoutOfSize(raw.size(), &header);
  if (!l) return std::nullopt;
  // IMD keeps no speed: the track must come back at the layout's own.
  const auto mode = mfmMode(l->rateKbps);
  if (!mode) return std::nullopt;
  if (defaultSpeedAndGap(l->rateKbps, Modulation::MFM, plainSectors(l->sectors)).rpm != l->rpm)
    return std::nullopt;

  std::vector<uint8_t> out = ImdImage::headerFor(imdExtras);
  out.reserve(out.size() + l->imageBytes + size_t(l->cylinders * l->heads) * (5 + 2 * l->sectors));
  const uint8_t* p = raw.data() + header;
  for (int c = 0; c < l->cylinders; ++c)
    for (int h = 0; h < l->heads; ++h) {
      const uint8_t head5[5] = {*mode, uint8_t(c), uint8_t(h), uint8_t(l->sectors), kSize512};
      out.insert(out.end(), head5, head5 + 5);
      for (int r = 1; r <= l->sectors; ++r) out.push_back(uint8_t(r));
      for (int r = 1; r <= l->sectors; ++r, p += StandardLayout::kSectorBytes) {
        std::span<const uint8_t> data(p, StandardLayout::kSectorBytes);
        if (allSame(data)) {
          out.push_back(2);
          out.push_back(data.front());
        } else {
          out.push_back(1);
          out.insert(out.end(), data.begin(), data.end());
        }
      }
    }
  return out;
}

std::optional<std::vector<uint8_t>> imdToRawDirectly(std::span<const uint8_t> imd) {
  if (!ImdImage().probe(imd)) return std::nullopt;
  auto eoc = std::find(imd.begin(), imd.end(), kEndOfComment);
  if (eoc == imd.end()) return std::nullopt;
  size_t pos = size_t(eoc - imd.begin()) + 1;

  // One pass over the records: each must be a plain MFM track of sectors
  // 1..n of 512 bytes, all alike; where each sector's data lies is noted.
  struct Rec {
    int c, h;
    size_t dataAt;  // first data record
  };
  std::vector<Rec> recs;
  int count = -1, mode = -1, cylinders = 0, heads = 0;
  while (pos < imd.size()) {
    if (imd.size() - pos < 5) return std::nullopt;
    const uint8_t m = imd[pos], c = imd[pos + 1], hb = imd[pos + 2], n = imd[pos + 3],
                  size = imd[pos + 4];
    if (m < kFirstMfmMode || m > 5 || hb > 1 || size != kSize512 || n == 0) return std::nullopt;
    if (mode < 0) mode = m, count = n;
    if (m != mode || n != count) return std::nullopt;
    pos += 5;
    if (imd.size() - pos < n) return std::nullopt;
    for (int i = 0; i < n; ++i)
      if (imd[pos + size_t(i)] != i + 1) return std::nullopt;
    pos += n;
    recs.push_back({c, hb, pos});
    for (int i = 0; i < n; ++i) {
      if (pos >= imd.size()) return std::nullopt;
      const uint8_t type = imd[pos];
      const size_t len = type == 1 ? StandardLayout::kSectorBytes : type == 2 ? 1 : 0;
      if (len == 0 || imd.size() - pos - 1 < len) return std::nullopt;
      pos += 1 + len;
    }
    cylinders = std::max(cylinders, c + 1);
    heads = std::max(heads, hb + 1);
  }
  if (recs.empty()) return std::nullopt;

  // The layout the long way would pick, and every one of its tracks present once.
  const uint16_t rate = kMfmRates[size_t(mode - kFirstMfmMode)];
  const uint16_t rpm = defaultSpeedAndGap(rate, Modulation::MFM, plainSectors(count)).rpm;
  const StandardLayout* best = nullptr;
  for (const auto& l : standardLayouts()) {
    if (l.sectors != count || l.heads != heads ||
        uint32_t(rate) * l.rpm != uint32_t(l.rateKbps) * rpm)
      continue;
    if (!best || std::abs(l.cylinders - cylinders) < std::abs(best->cylinders - cylinders))
      best = &l;
  }
  if (!best || best->cylinders != cylinders ||
      recs.size() != size_t(cylinders) * size_t(heads))
    return std::nullopt;
  std::vector<const Rec*> at(recs.size(), nullptr);
  for (const Rec& r : recs) {
    const Rec*& slot = at[size_t(r.c) * size_t(heads) + size_t(r.h)];
    if (slot) return std::nullopt;
    slot = &r;
  }
  if (!imdTrackIsStandard(rate, count, *best)) return std::nullopt;

  std::vector<uint8_t> out;
  out.reserve(best->imageBytes);
  for (const Rec* r : at) {
    size_t p = r->dataAt;
    for (int i = 0; i < count; ++i) {
      if (imd[p] == 1) {
        out.insert(out.end(), imd.begin() + std::ptrdiff_t(p + 1),
                   imd.begin() + std::ptrdiff_t(p + 1 + StandardLayout::kSectorBytes));
        p += 1 + StandardLayout::kSectorBytes;
      } else {
        out.insert(out.end(), StandardLayout::kSectorBytes, imd[p + 1]);
        p += 2;
      }
    }
  }
  return out;
}

std::optional<std::vector<uint8_t>> convertDirectly(const ImageFormat& from,
                                                    std::span<const uint8_t> bytes,
                                                    const ImageFormat& to,
                                                    const ImageExtras& extras) {
  const std::string_view a = from.name(), b = to.name();
  if (a == "raw" && b == "IMD") return rawToImdDirectly(bytes, extras);
  // A raw save keeps extras only from a raw file: there are none here.
  if (a == "IMD" && b == "raw" && extras.header.empty() && extras.footer.empty())
    return imdToRawDirectly(bytes);
  return std::nullopt;
}

}  // namespace quorvik::media
