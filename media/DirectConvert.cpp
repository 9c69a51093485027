#include "media/DirectConvert.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "media/formats/EdskImage.h"
#include "media/formats/ImdImage.h"
#include "media/formats/RawImage.h"
#include "media/SectorRecords.h"
#include "media/layouts/StandardLayout.h"
#include "media/TrackScan.h"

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

// Extended DSK: a 256-byte disk information block (signature, creator,
// tracks, sides, then a size table of one byte per track, in 256-byte
// units), then per track a 256-byte track information block (rate,
// encoding, N, sector count, gap 3, filler, then 8 bytes per sector: C H R N
// ST1 ST2 and the kept length) followed by the sectors' data.
constexpr char kEdskSig[] = "EXTENDED CPC DSK File\r\nDisk-Info\r\n";
constexpr char kEdskTrackSig[] = "Track-Info\r\n";
constexpr size_t kEdskBlock = 256;
constexpr size_t kEdskSizeTable = 0x34;
constexpr size_t kEdskMostTracks = kEdskBlock - kEdskSizeTable;
constexpr size_t kEdskSectorInfo = 0x18;
constexpr size_t kEdskMostSectors = (kEdskBlock - kEdskSectorInfo) / 8;
constexpr uint8_t kEdskFillerOfMixedData = 0xE5;

bool sameDensity(const Track& t, const StandardLayout& l) {
  return uint32_t(t.rateKbps) * l.rpm == uint32_t(l.rateKbps) * t.rpm;
}

// The track information block and data of track (c, h) of a raw image as
// the Extended DSK writer makes it of a standard track: `head` gives the
// block's first bytes as the writer makes them for this head (signature,
// rate, encoding, N, count, gap 3), the rest follows from the IDs C=c H=h
// R=1..n N=2, each sector clean and 512 bytes long. The filler is the first
// sector's byte when that sector is one byte repeated.
void putEdskTrack(std::vector<uint8_t>& out, std::span<const uint8_t> head, int c, int h,
                  int sectors, const uint8_t* data) {
  const size_t start = out.size();
  out.resize(start + kEdskBlock, 0);
  uint8_t* blk = out.data() + start;
  std::memcpy(blk, head.data(), kEdskSectorInfo);
  blk[0x10] = uint8_t(c);
  blk[0x17] = allSame({data, StandardLayout::kSectorBytes}) ? data[0] : kEdskFillerOfMixedData;
  for (int s = 0; s < sectors; ++s) {
    uint8_t* info = blk + kEdskSectorInfo + 8 * size_t(s);
    info[0] = uint8_t(c);
    info[1] = uint8_t(h);
    info[2] = uint8_t(s + 1);
    info[3] = kSize512;
    info[6] = uint8_t(StandardLayout::kSectorBytes);
    info[7] = uint8_t(StandardLayout::kSectorBytes >> 8);
  }
  out.insert(out.end(), data, data + size_t(sectors) * StandardLayout::kSectorBytes);
}

bool startsWith(std::span<const uint8_t> b, const char* sig) {
  const size_t n = std::strlen(sig);
  return b.size() >= n && std::memcmp(b.data(), sig, n) == 0;
}

// Whether track 0.0 as the Extended DSK reader lays it down, from a track
// information block giving `rate`, `encoding`, `gap3` and `sectors` plain
// 512-byte sectors 1..n, reads as the standard track of a layout; which
// one, as a raw save picks it for a diskette of `cylinders` and `heads`,
// and whether it is that track but for its gaps. The reader is run on a
// file of that one track: IDs, marks, CRCs and where each ID lies depend on
// neither the cylinder nor the data.
struct EdskTrackKind {
  const StandardLayout* layout = nullptr;
  bool gapsDiffer = false;
};
EdskTrackKind edskTrackKind(uint8_t rate, uint8_t encoding, uint8_t gap3, int sectors,
                            int cylinders, int heads) {
  const size_t trackSize = kEdskBlock + size_t(sectors) * StandardLayout::kSectorBytes;
  std::vector<uint8_t> file(kEdskBlock + trackSize, 0);
  std::memcpy(file.data(), kEdskSig, std::strlen(kEdskSig));
  file[0x30] = 1;
  file[0x31] = 1;
  file[kEdskSizeTable] = uint8_t(trackSize / kEdskBlock);
  uint8_t* blk = file.data() + kEdskBlock;
  std::memcpy(blk, kEdskTrackSig, std::strlen(kEdskTrackSig));
  blk[0x12] = rate;
  blk[0x13] = encoding;
  blk[0x14] = kSize512;
  blk[0x15] = uint8_t(sectors);
  blk[0x16] = gap3;
  blk[0x17] = kEdskFillerOfMixedData;
  for (int s = 0; s < sectors; ++s) {
    uint8_t* info = blk + kEdskSectorInfo + 8 * size_t(s);
    info[2] = uint8_t(s + 1);
    info[3] = kSize512;
    info[7] = uint8_t(StandardLayout::kSectorBytes >> 8);
  }
  Diskette d;
  try {
    ImageExtras extras;
    d = EdskImage().load(file, extras);
  } catch (const FormatError&) {
    return {};
  }
  const Track& t = *d.find(0, 0);
  if (!t.formatted()) return {};
  const std::vector<IdField> ids = scanTrack(t);
  // The layout a raw save picks: of those with this many sectors, heads and
  // bit density, the one closest in cylinders; it must be the file's.
  const StandardLayout* best = nullptr;
  for (const auto& l : standardLayouts()) {
    if (size_t(l.sectors) != ids.size() || l.heads != heads || !sameDensity(t, l)) continue;
    if (!best || std::abs(l.cylinders - cylinders) < std::abs(best->cylinders - cylinders))
      best = &l;
  }
  if (!best || best->cylinders != cylinders) return {};
  if (standardTrackProblem(t, *best, 0, 0).empty()) return {best, false};
  // Clean but for where the sectors lie: the sectors alone make the image.
  if (t.modulation != Modulation::MFM) return {};
  for (size_t i = 0; i < ids.size(); ++i) {
    const IdField& id = ids[i];
    if (!id.crcOk || id.c != 0 || id.h != 0 || id.r != i + 1 || id.n != kSize512 ||
        !id.data.found || id.data.deleted || !dataCrcOk(t, id.data, StandardLayout::kSectorBytes))
      return {};
  }
  return {best, true};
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

std::optional<std::vector<uint8_t>> rawToEdskDirectly(std::span<const uint8_t> raw,
                                                      const ImageExtras& edskExtras) {
  uint32_t header = 0;
  const StandardLayout* l = RawImage::layoutOfSize(raw.size(), &header);
  if (!l || size_t(l->cylinders) * size_t(l->heads) > kEdskMostTracks ||
      size_t(l->sectors) > kEdskMostSectors)
    return std::nullopt;
  const uint8_t* data = raw.data() + header;
  const size_t trackSize = kEdskBlock + l->trackBytes();
  if (trackSize / kEdskBlock > 255) return std::nullopt;

  // Cylinder 0 the long way: the writer's own disk information block and
  // track information blocks, which must be what this writes of them.
  const EdskImage edsk;
  Diskette first(1, l->heads);
  for (int h = 0; h < l->heads; ++h)
    first.at(0, h) = l->buildTrack(0, h, {data + size_t(h) * l->trackBytes(), l->trackBytes()});
  if (!edsk.canHold(first)) return std::nullopt;
  const std::vector<uint8_t> longWay = edsk.save(first, edskExtras);
  if (longWay.size() != kEdskBlock + size_t(l->heads) * trackSize) return std::nullopt;
  auto headOf = [&](int h) {
    return std::span<const uint8_t>(longWay).subspan(kEdskBlock + size_t(h) * trackSize,
                                                     kEdskSectorInfo);
  };
  std::vector<uint8_t> mine(longWay.begin(), longWay.begin() + kEdskBlock);
  for (int h = 0; h < l->heads; ++h)
    putEdskTrack(mine, headOf(h), 0, h, l->sectors, data + size_t(h) * l->trackBytes());
  if (mine != longWay) return std::nullopt;

  std::vector<uint8_t> out(longWay.begin(), longWay.begin() + kEdskBlock);
  out.reserve(kEdskBlock + size_t(l->cylinders) * size_t(l->heads) * trackSize);
  out[0x30] = uint8_t(l->cylinders);
  for (size_t i = 0; i < size_t(l->cylinders) * size_t(l->heads); ++i)
    out[kEdskSizeTable + i] = uint8_t(trackSize / kEdskBlock);
  for (int c = 0; c < l->cylinders; ++c)
    for (int h = 0; h < l->heads; ++h, data += l->trackBytes())
      putEdskTrack(out, headOf(h), c, h, l->sectors, data);
  return out;
}

std::optional<std::vector<uint8_t>> edskToRawDirectly(std::span<const uint8_t> b,
                                                      bool* gapsDiffer) {
  if (gapsDiffer) *gapsDiffer = false;
  if (b.size() < kEdskBlock || !startsWith(b, "EXTENDED")) return std::nullopt;
  const int tracks = b[0x30], sides = b[0x31];
  if (tracks == 0 || sides < 1 || sides > 2 || size_t(tracks) * size_t(sides) > kEdskMostTracks)
    return std::nullopt;

  // One pass over the track information blocks: every track present, all
  // alike, sectors 1..n with the IDs of their track, 512 bytes each, no
  // status bit set; where each track's data lies is noted.
  std::vector<size_t> dataAt;
  dataAt.reserve(size_t(tracks) * size_t(sides));
  uint8_t rate = 0, encoding = 0, gap3 = 0;
  int count = 0;
  size_t pos = kEdskBlock;
  for (int c = 0; c < tracks; ++c)
    for (int h = 0; h < sides; ++h) {
      const size_t size =
          size_t(b[kEdskSizeTable + size_t(c) * size_t(sides) + size_t(h)]) * kEdskBlock;
      if (size < kEdskBlock || size > b.size() - pos) return std::nullopt;
      const auto blk = b.subspan(pos, size);
      if (!startsWith(blk, "Track-Info")) return std::nullopt;
      if (dataAt.empty()) {
        rate = blk[0x12], encoding = blk[0x13], count = blk[0x15], gap3 = blk[0x16];
        if (count == 0 || size_t(count) > kEdskMostSectors) return std::nullopt;
      }
      if (blk[0x12] != rate || blk[0x13] != encoding || blk[0x15] != count || blk[0x16] != gap3 ||
          size < kEdskBlock + size_t(count) * StandardLayout::kSectorBytes)
        return std::nullopt;
      for (int s = 0; s < count; ++s) {
        const uint8_t* info = blk.data() + kEdskSectorInfo + 8 * size_t(s);
        const uint8_t want[8] = {
            uint8_t(c), uint8_t(h), uint8_t(s + 1), kSize512, 0, 0,  // C H R N ST1 ST2
            uint8_t(StandardLayout::kSectorBytes), uint8_t(StandardLayout::kSectorBytes >> 8)};
        if (std::memcmp(info, want, sizeof want) != 0) return std::nullopt;
      }
      dataAt.push_back(pos + kEdskBlock);
      pos += size;
    }

  const EdskTrackKind kind = edskTrackKind(rate, encoding, gap3, count, tracks, sides);
  if (!kind.layout || (kind.gapsDiffer && !gapsDiffer)) return std::nullopt;
  if (gapsDiffer) *gapsDiffer = kind.gapsDiffer;
  const size_t trackBytes = size_t(count) * StandardLayout::kSectorBytes;
  std::vector<uint8_t> out;
  out.reserve(kind.layout->imageBytes);
  for (size_t at : dataAt)
    out.insert(out.end(), b.begin() + std::ptrdiff_t(at),
               b.begin() + std::ptrdiff_t(at + trackBytes));
  return out;
}

std::optional<std::vector<uint8_t>> convertDirectly(const ImageFormat& from,
                                                    std::span<const uint8_t> bytes,
                                                    const ImageFormat& to,
                                                    const ImageExtras& extras, bool* gapsDiffer) {
  if (gapsDiffer) *gapsDiffer = false;
  const std::string_view a = from.name(), b = to.name();
  if (a == "raw" && b == "IMD") return rawToImdDirectly(bytes, extras);
  if (a == "raw" && b == "EDSK") return rawToEdskDirectly(bytes, extras);
  // A raw save keeps extras only from a raw file: there are none here.
  if (b == "raw" && extras.header.empty() && extras.footer.empty()) {
    if (a == "IMD") return imdToRawDirectly(bytes);
    if (a == "EDSK") return edskToRawDirectly(bytes, gapsDiffer);
  }
  return std::nullopt;
}

}  // namespace quorvik::media
