#include "media/formats/RawImage.h"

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

namespace {

// What a raw image needs to know of a track: its IDs, and per ID whether a
// normal 512-byte data field with a good CRC follows.
struct TrackFacts {
  bool scanned = false;
  std::vector<IdField> ids;
  std::vector<uint8_t> dataOk512;
};

// What the memo keeps of the file: the revision each track had when its
// sectors were last written, and those a save is writing now.
struct FileFacts {
  std::vector<uint64_t> written;
  std::vector<uint64_t> pending;
};

void learn(const Track& t, TrackFacts& e) {
  std::vector<IdField> ids = scanTrack(t);
  std::vector<uint8_t> ok(ids.size());
  for (size_t i = 0; i < ids.size(); ++i)
    ok[i] = dataCrcOk(t, ids[i].data, StandardLayout::kSectorBytes);
  e.ids = std::move(ids);
  e.dataOk512 = std::move(ok);
  e.scanned = true;
}

// The facts of track (c, h), found once per save: from the memo when it has
// them for this very track, else scanned now (kept in the memo, or here
// without one).
class Facts {
 public:
  Facts(const Diskette& d, SaveMemo* memo, const ImageFormat* format = nullptr)
      : d_(d),
        memo_(memo),
        format_(format),
        seen_(size_t(d.cylinders()) * size_t(d.heads()), nullptr) {
    if (!memo_) own_.resize(seen_.size());
  }
  const TrackFacts& of(int c, int h) {
    const size_t i = size_t(c) * size_t(d_.heads()) + size_t(h);
    if (!seen_[i]) {
      TrackFacts& e = memo_ ? memo_->track<TrackFacts>(*format_, d_, c, h) : own_[i];
      if (!e.scanned) learn(*d_.find(c, h), e);
      seen_[i] = &e;
    }
    return *seen_[i];
  }

 private:
  const Diskette& d_;
  SaveMemo* memo_;
  const ImageFormat* format_;
  std::vector<TrackFacts*> seen_;
  std::vector<TrackFacts> own_;
};

// Where the standard layout puts each ID field's FE byte. A raw image keeps
// no gaps: a track whose IDs lie elsewhere (formatted with another gap 3, say)
// would come back from the file with the standard gaps, so it is refused.
const std::vector<uint32_t>& standardIdPositions(const StandardLayout& l) {
  static std::vector<std::pair<const StandardLayout*, std::vector<uint32_t>>> known;
  for (auto& k : known)
    if (k.first == &l) return k.second;
  std::vector<uint8_t> zeros(size_t(l.sectors) * StandardLayout::kSectorBytes);
  std::vector<uint32_t> pos;
  for (const IdField& id : scanTrack(l.buildTrack(0, 0, zeros))) pos.push_back(id.pos);
  known.emplace_back(&l, std::move(pos));
  return known.back().second;
}

// The slot of the ID naming sector 1 (0 when none does).
size_t firstSectorSlot(const std::vector<IdField>& ids) {
  for (size_t i = 0; i < ids.size(); ++i)
    if (ids[i].crcOk && ids[i].r == 1) return i;
  return 0;
}

template <class GetFacts>
std::string trackProblem(const Track& t, const StandardLayout& l, int c, int h, GetFacts&& facts,
                         bool checkGaps = true) {
  const std::string at = trackName(c, h) + ": ";
  if (!t.formatted()) return at + "unformatted";
  if (t.modulation != Modulation::MFM) return at + "recorded in FM";
  if (!sameDensity(t, l))
    return at + "recorded at " + std::to_string(t.rateKbps) + " kbit/s and " +
           std::to_string(t.rpm) + " RPM, not the " + std::to_string(l.rateKbps) + " kbit/s of a " +
           std::string(l.name) + " diskette";
  const TrackFacts& f = facts();
  const auto& ids = f.ids;
  if (ids.size() != size_t(l.sectors))
    return at + std::to_string(ids.size()) + " sectors where a " + std::string(l.name) +
           " diskette has " + std::to_string(l.sectors);
  // Where the gaps are not kept, neither is where the index fell: the
  // sectors may start anywhere on the track (a capture whose index moved).
  const size_t first = checkGaps ? 0 : firstSectorSlot(ids);
  for (size_t j = 0; j < ids.size(); ++j) {
    const size_t i = (first + j) % ids.size();
    const IdField& id = ids[i];
    if (id.crcOk && id.c == c && id.h == h && id.r == j + 1 && id.n == 2 && id.data.found &&
        !id.data.deleted && f.dataOk512[i])
      continue;
    const std::string sector = at + "sector " + std::to_string(j + 1) + " ";
    if (!id.crcOk) return sector + "has an ID CRC error";
    if (id.c != c || id.h != h || id.r != j + 1 || id.n != 2)
      return sector + "has the ID C=" + hex2(id.c) + " H=" + hex2(id.h) + " R=" + hex2(id.r) +
             " N=" + hex2(id.n);
    if (!id.data.found) return sector + "has no data field";
    if (id.data.deleted) return sector + "has a deleted data mark";
    return sector + "has a data CRC error";
  }
  if (!checkGaps) return {};
  const auto& standard = standardIdPositions(l);
  for (size_t i = 0; i < ids.size() && i < standard.size(); ++i)
    if (ids[i].pos != standard[i])
      return at + "sector " + std::to_string(i + 1) + " lies at byte " +
             std::to_string(ids[i].pos) + " of the track, not " + std::to_string(standard[i]) +
             ": its gaps are not those of a " + std::string(l.name) + " diskette (gap 3 of " +
             std::to_string(l.gap3) + " bytes)";
  return {};
}

const StandardLayout* findLayout(const Diskette& d, std::string* why, Facts& facts,
                                 bool checkGaps = true) {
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
  if (!first->formatted()) return fail(trackName(0, 0) + ": unformatted");
  const size_t sectors = facts.of(0, 0).ids.size();
  const StandardLayout* best = nullptr;
  for (const auto& l : standardLayouts()) {
    if (size_t(l.sectors) != sectors || l.heads != heads || !sameDensity(*first, l)) continue;
    if (!best || std::abs(l.cylinders - cylinders) < std::abs(best->cylinders - cylinders))
      best = &l;
  }
  if (!best) {
    std::string p = trackProblem(*first, *findLayoutByName("1.44M"), 0, 0,
                                 [&]() -> const TrackFacts& { return facts.of(0, 0); });
    if (p.empty() || sectors == 18)
      p = trackName(0, 0) + ": " + std::to_string(sectors) + " sectors";
    return fail(p + ", on " + std::to_string(heads) + (heads == 1 ? " side" : " sides") +
                ": no standard layout");
  }
  for (int c = 0; c < std::max(best->cylinders, d.cylinders()); ++c)
    for (int h = 0; h < std::max(best->heads, d.heads()); ++h) {
      const Track* t = d.find(c, h);
      if (c >= best->cylinders || h >= best->heads) {
        if (t && t->formatted())
          return fail(trackName(c, h) + ": formatted beyond the " +
                      std::to_string(best->cylinders) + " cylinders of a " +
                      std::string(best->name) + " diskette");
        continue;
      }
      if (!t) return fail(trackName(c, h) + ": unformatted");
      std::string p = trackProblem(
          *t, *best, c, h, [&]() -> const TrackFacts& { return facts.of(c, h); }, checkGaps);
      if (!p.empty()) return fail(p);
    }
  return best;
}

std::string noLayout(const std::string& why) {
  return "a raw image holds only standard layouts; " + why;
}

// The image of a diskette findLayout() accepted as `l`: every sector's data
// as the controller would read it.
// A header or footer kept from the file goes back where it was, when the
// layout is still the one it came with: the bytes of each, or none.
struct KeptExtras {
  std::span<const uint8_t> header, footer;
};
KeptExtras keptExtras(const ImageExtras& extras, const StandardLayout& l) {
  KeptExtras k;
  if (extras.header.size() == kHeader360 && l.name == "360K") k.header = extras.header;
  if (extras.footer.size() == kFooter144 && l.name == "1.44M") k.footer = extras.footer;
  return k;
}

std::vector<uint8_t> sectorImage(const Diskette& d, const StandardLayout& l,
                                 const ImageExtras& extras, Facts& facts) {
  std::vector<uint8_t> out;
  const KeptExtras kept = keptExtras(extras, l);
  out.reserve(kept.header.size() + l.imageBytes + kept.footer.size());
  out.insert(out.end(), kept.header.begin(), kept.header.end());
  for (int c = 0; c < l.cylinders; ++c)
    for (int h = 0; h < l.heads; ++h) {
      const Track& t = *d.find(c, h);
      const std::vector<IdField>& ids = facts.of(c, h).ids;
      const size_t first = firstSectorSlot(ids);
      for (size_t j = 0; j < ids.size(); ++j) {
        const IdField& id = ids[(first + j) % ids.size()];
        const std::vector<uint8_t> data =
            readTrackBytes(t, id.data.dataPos, StandardLayout::kSectorBytes);
        out.insert(out.end(), data.begin(), data.end());
      }
    }
  out.insert(out.end(), kept.footer.begin(), kept.footer.end());
  return out;
}

}  // namespace

std::string standardTrackProblem(const Track& t, const StandardLayout& l, int c, int h) {
  TrackFacts e;
  return trackProblem(t, l, c, h, [&]() -> const TrackFacts& {
    if (!e.scanned) learn(t, e);
    return e;
  });
}

std::optional<std::vector<FileRun>> RawImage::changedRuns(const Diskette& d,
                                                         const ImageExtras& extras, SaveMemo& memo,
                                                         std::span<const uint8_t> file) const {
  FileFacts& kept = memo.file<FileFacts>(*this);
  // Moved on as the tracks are looked at; the memo takes it once the runs
  // are in the file.
  std::vector<uint64_t>& written = kept.pending;
  written = kept.written;
  if (written.size() != size_t(d.cylinders()) * size_t(d.heads())) return std::nullopt;
  Facts facts(d, &memo, this);
  std::string why;
  const StandardLayout* l = findLayout(d, &why, facts);
  if (!l) return std::nullopt;
  // The header and footer sectorImage() writes must be in the file as they are.
  const KeptExtras around = keptExtras(extras, *l);
  const size_t header = around.header.size();
  if (file.size() != header + l->imageBytes + around.footer.size() ||
      !std::equal(around.header.begin(), around.header.end(), file.begin()) ||
      !std::equal(around.footer.begin(), around.footer.end(),
                  file.end() - long(around.footer.size())))
    return std::nullopt;
  std::vector<FileRun> runs;
  const size_t perTrack = size_t(l->sectors) * StandardLayout::kSectorBytes;
  size_t at = header;
  for (int c = 0; c < l->cylinders; ++c)
    for (int h = 0; h < l->heads; ++h, at += perTrack) {
      const Track& t = *d.find(c, h);
      uint64_t& seen = written[size_t(c) * size_t(d.heads()) + size_t(h)];
      if (t.revision == seen) continue;
      size_t p = at;
      for (const IdField& id : facts.of(c, h).ids) {
        const std::vector<uint8_t> data =
            readTrackBytes(t, id.data.dataPos, StandardLayout::kSectorBytes);
        if (!std::equal(data.begin(), data.end(), file.begin() + std::ptrdiff_t(p))) {
          if (runs.empty() || runs.back().offset + runs.back().bytes.size() != p)
            runs.push_back({p, {}});
          runs.back().bytes.insert(runs.back().bytes.end(), data.begin(), data.end());
        }
        p += StandardLayout::kSectorBytes;
      }
      seen = t.revision;
    }
  return runs;
}

void RawImage::runsWritten(const Diskette&, SaveMemo& memo) const {
  FileFacts& kept = memo.file<FileFacts>(*this);
  kept.written = std::move(kept.pending);
  kept.pending.clear();
}

void RawImage::fileWritten(const Diskette& d, SaveMemo& memo) const {
  memo.file<FileFacts>(*this).written = revisions(d);
}

std::vector<uint64_t> RawImage::revisions(const Diskette& d) {
  std::vector<uint64_t> r;
  r.reserve(size_t(d.cylinders()) * size_t(d.heads()));
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) r.push_back(d.find(c, h)->revision);
  return r;
}

std::optional<std::vector<uint8_t>> RawImage::sectorsOf(const Diskette& d, std::string* why) {
  Facts facts(d, nullptr);
  const StandardLayout* l = findLayout(d, why, facts, false);
  if (!l) {
    if (why) *why = noLayout(*why);
    return std::nullopt;
  }
  return sectorImage(d, *l, {}, facts);
}

const StandardLayout* RawImage::layoutOf(const Diskette& d, std::string* why) {
  Facts facts(d, nullptr);
  return findLayout(d, why, facts);
}

const StandardLayout* RawImage::layoutOfSize(uint64_t size, uint32_t* header, uint32_t* footer) {
  const SizeMatch m = matchSize(size);
  if (header) *header = m.header;
  if (footer) *footer = m.footer;
  return m.layout;
}

CanHold RawImage::canHold(const Diskette& d) const {
  std::string why;
  if (!layoutOf(d, &why)) return CanHold::no(noLayout(why));
  return CanHold::yes();
}

std::vector<uint8_t> RawImage::save(const Diskette& d, const ImageExtras& extras) const {
  std::string why;
  Facts facts(d, nullptr);
  const StandardLayout* l = findLayout(d, &why, facts);
  if (!l) throw FormatError(noLayout(why));
  return sectorImage(d, *l, extras, facts);
}

ImageFormat::Encoded RawImage::encode(const Diskette& d, const ImageExtras& extras,
                                      SaveMemo& memo) const {
  Encoded out;
  std::string why;
  Facts facts(d, &memo, this);
  const StandardLayout* l = findLayout(d, &why, facts);
  if (!l) {
    out.hold = CanHold::no(noLayout(why));
    return out;
  }
  out.bytes = sectorImage(d, *l, extras, facts);
  return out;
}

}  // namespace quorvik::media
