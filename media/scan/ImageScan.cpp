#include "media/scan/ImageScan.h"

#include <map>
#include <mutex>

#include "media/ImageFile.h"
#include "media/formats/RawImage.h"
#include "media/SectorRecords.h"
#include "media/layouts/StandardLayout.h"
#include "media/TrackBuilder.h"

namespace quorvik::media {

namespace {

// The report of the track buildSectorTrack() lays down from `st`, found by
// arithmetic on where it puts every field, when that is sure to be what
// scanning the surface gives: every sector's data of the length its ID
// announces with a good CRC or none at all, no weak bytes, gaps 3 that are
// not empty. Only then does the scan not depend on the data bytes (marks
// are found by their flagged sync bytes, which data never have), so the
// lists alone give the report. Nothing otherwise (a data CRC error makes
// the scan try the CRC at other lengths, over the bytes that follow).
// What depends on the track read before it (the skew) is left to
// finishTrackReport().
std::optional<TrackReport> reportOfSectors(const SectorTrack& st, int c, int h) {
  if (st.gap3 == 0 || !readsBackAsGiven(st)) return std::nullopt;
  const Modulation m = st.modulation;
  const LayoutGaps g = layoutGaps(m);
  const uint32_t prefix = m == Modulation::MFM ? 3 : 0;
  const uint32_t mark = prefix + 1;
  const uint32_t window = m == Modulation::MFM ? kDataMarkWindowMfm : kDataMarkWindowFm;
  // The data mark must lie within the scan's window after the ID.
  if (g.gap2 + g.sync + mark > window) return std::nullopt;

  TrackReport t;
  t.cylinder = c;
  t.head = h;
  t.rateKbps = st.rateKbps;
  t.modulation = m;
  t.rpm = st.rpm;
  t.nominalLength = Track::nominalLength(st.rateKbps, m, st.rpm);
  t.revolutionMicros = st.rpm ? 60e6 / st.rpm : 0;
  t.formatted = true;
  t.length = sectorTrackLength(st);
  const uint32_t n = t.length;

  t.indexMarkOffset = g.gap4a + g.sync;
  t.gap4a = g.gap4a;
  uint64_t at = g.gap4a + g.sync + mark + g.gap1;
  t.sectors.reserve(st.sectors.size());
  for (const SectorRecord& rec : st.sectors) {
    SectorReport s;
    s.c = rec.id.c;
    s.h = rec.id.h;
    s.r = rec.id.r;
    s.n = rec.id.n;
    s.idOffset = uint32_t(at + g.sync);
    s.idMicros = t.micros(s.idOffset);
    s.idCrcOk = !rec.idError;
    s.size = 128u << (rec.id.n > 8 ? 8 : rec.id.n);
    s.dataLength = s.size;
    s.wrongPlace = rec.id.c != c || rec.id.h != h;
    at = uint64_t(s.idOffset) + mark + 6;  // past the ID's CRC
    s.endOffset = uint32_t(at);
    at += g.gap2;
    if (rec.hasData) {
      s.mark = rec.deleted ? DataMark::Deleted : DataMark::Normal;
      s.dataOffset = uint32_t(at + g.sync);
      s.dataMicros = t.micros(s.dataOffset);
      s.gap2 = g.gap2;
      s.dataCrcOk = true;
      at = uint64_t(s.dataOffset) + mark + s.size + 2;
      s.endOffset = uint32_t(at);
    }
    at += st.gap3;
    s.state = !s.idCrcOk                 ? SectorState::IdCrcError
              : s.mark == DataMark::None ? SectorState::NoData
              : s.wrongPlace             ? SectorState::WrongPlace
              : s.mark == DataMark::Deleted ? SectorState::Deleted
                                            : SectorState::Good;
    t.sectors.push_back(s);
  }
  for (size_t i = 0; i + 1 < t.sectors.size(); ++i)
    if (t.sectors[i].mark != DataMark::None) t.sectors[i].gap3 = st.gap3;
  if (!t.sectors.empty()) {
    t.gap1 = g.gap1;
    t.used = t.sectors.back().endOffset;
    if (t.sectors.size() >= 2) {
      const auto& before = t.sectors[t.sectors.size() - 2];
      if (before.gap3 && *before.gap3 <= n - t.used) t.used += *before.gap3;
    }
    t.gap4b = n - t.used;
  } else {
    t.used = *t.indexMarkOffset + mark;
  }
  return t;
}

// A raw image's report follows from its layout alone: every sector of a
// standard track, whatever the data. Its tracks are laid down as the sector
// lists of that layout would be (the same gaps, all within the nominal
// length), else the surface of one is scanned. Made once per layout.
DisketteReport layoutReport(const StandardLayout& l) {
  DisketteReport r;
  r.cylinders = l.cylinders;
  r.heads = l.heads;
  r.tracks.reserve(size_t(l.cylinders) * l.heads);
  for (int c = 0; c < l.cylinders; ++c)
    for (int h = 0; h < l.heads; ++h) {
      const TrackFormat f = l.trackFormat(c, h);
      SectorTrack st;
      st.rateKbps = f.rateKbps;
      st.modulation = f.modulation;
      st.rpm = f.rpm;
      st.gap3 = f.gap3;
      for (const SectorId& id : f.ids) {
        SectorRecord s;
        s.id = id;
        s.size = 128u << f.n;
        st.sectors.push_back(std::move(s));
      }
      const TrackReport* previous = r.tracks.empty() ? nullptr : &r.tracks.back();
      auto t = f.gap2 == 0 ? reportOfSectors(st, c, h) : std::nullopt;
      if (!t || t->length != t->nominalLength) return scanDiskette(l.buildDiskette({}));
      finishTrackReport(*t, previous);
      r.tracks.push_back(std::move(*t));
    }
  totalUp(r);
  return r;
}

const DisketteReport& rawReport(const StandardLayout& l) {
  static std::mutex m;
  static std::map<const StandardLayout*, DisketteReport> made;
  std::lock_guard lock(m);
  auto it = made.find(&l);
  if (it == made.end()) it = made.emplace(&l, layoutReport(l)).first;
  return it->second;
}

// The scan of a format that keeps sector lists, from the lists; tracks it
// keeps otherwise are scanned as usual. Nothing when a list's report needs
// the surface: the file is then loaded and scanned whole. Each list becomes
// its report as it is read, so that one list at a time is held.
std::optional<DisketteReport> scanSectorLists(const ImageFormat& f,
                                              std::span<const uint8_t> bytes) {
  std::vector<TrackReport> reports;  // in the order the file gives them
  std::vector<std::pair<int, int>> places;
  bool needsSurface = false;
  auto keep = [&](int c, int h, SectorTrack&& st) {
    // A stand-in that counts as formatted, as the built track would.
    Track t = Track::unformatted(st.rateKbps, st.modulation, st.rpm);
    t.bytes.assign(1, 0);
    t.flags.assign(1, 0);
    if (needsSurface) return t;
    if (auto fast = reportOfSectors(st, c, h)) {
      reports.push_back(std::move(*fast));
      places.emplace_back(c, h);
    } else {
      needsSurface = true;  // the lists came without the data that track needs
    }
    return t;
  };
  Diskette d;
  ImageExtras extras;
  if (!f.loadSectorLists(bytes, extras, keep, d) || needsSurface) return std::nullopt;
  DisketteReport r;
  r.cylinders = d.cylinders();
  r.heads = d.heads();
  const size_t tracks = size_t(r.cylinders) * size_t(r.heads);
  // Usually every track, cylinder by cylinder and head by head: the
  // reports are the diskette's as they are.
  bool inOrder = reports.size() == tracks;
  for (size_t i = 0; inOrder && i < places.size(); ++i)
    inOrder = places[i] == std::pair<int, int>(int(i) / r.heads, int(i) % r.heads);
  if (inOrder) {
    r.tracks = std::move(reports);
    for (size_t i = 0; i < r.tracks.size(); ++i)
      finishTrackReport(r.tracks[i], i ? &r.tracks[i - 1] : nullptr);
  } else {
    // The last list of a track counts; tracks without one are scanned.
    std::map<std::pair<int, int>, size_t> listed;
    for (size_t i = 0; i < places.size(); ++i) listed[places[i]] = i;
    r.tracks.reserve(tracks);
    for (int c = 0; c < r.cylinders; ++c)
      for (int h = 0; h < r.heads; ++h) {
        const TrackReport* previous = r.tracks.empty() ? nullptr : &r.tracks.back();
        auto it = listed.find({c, h});
        if (it == listed.end()) {
          r.tracks.push_back(scanTrackReport(*d.find(c, h), c, h, previous));
        } else {
          finishTrackReport(reports[it->second], previous);
          r.tracks.push_back(std::move(reports[it->second]));
        }
      }
  }
  totalUp(r);
  return r;
}

}  // namespace

std::optional<DisketteReport> scanWithoutSurface(const ImageFormat& f,
                                                 std::span<const uint8_t> bytes) {
  if (f.name() == RawImage().name()) {
    if (const StandardLayout* l = RawImage::layoutOfSize(bytes.size())) return rawReport(*l);
    return std::nullopt;
  }
  return scanSectorLists(f, bytes);
}

ImageScan scanImageFile(const std::filesystem::path& path) {
  const std::optional<std::vector<uint8_t>> bytes = readImageBytes(path);
  if (bytes && !bytes->empty()) {
    if (const ImageFormat* f = imageFormatOf(path, *bytes)) {
      try {
        if (auto r = scanWithoutSurface(*f, *bytes)) return {std::move(*r), f};
      } catch (const FormatError& e) {
        throw ImageError(path, std::string(f->name()), e.what());
      } catch (const std::bad_alloc&) {
        throw ImageError(path, std::string(f->name()), "out of memory while loading");
      }
    }
  }
  LoadedImage img = bytes ? loadImageBytes(path, *bytes) : openImage(path);
  return {scanDiskette(img.diskette), img.format};
}

}  // namespace quorvik::media
