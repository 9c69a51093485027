#include "media/formats/EdskImage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "media/formats/HeaderBounds.h"
#include "media/LittleEndian.h"
#include "media/SectorRecords.h"

namespace quorvik::media {

namespace {

constexpr std::array<std::string_view, 1> kExtensions{".edsk"};
constexpr char kExtendedSig[] = "EXTENDED CPC DSK File\r\nDisk-Info\r\n";
constexpr char kPlainSig[] = "MV - CPC";
constexpr char kTrackSig[] = "Track-Info\r\n";
constexpr size_t kBlock = 256;
constexpr size_t kKeptHeader = 0x30;  // signature and creator
constexpr size_t kSizeTable = 0x34;
constexpr size_t kMostTracks = kBlock - kSizeTable;  // 204 entries in the size table
constexpr size_t kSectorInfo = 0x18;
constexpr size_t kMostSectors = (kBlock - kSectorInfo) / 8;  // 29
// Bytes kept per track after the header: rate, encoding, gap 3, revision.
constexpr size_t kKeptPerTrack = 3 + 8;

// The 765's status bits a DSK keeps per sector.
constexpr uint8_t kSt1MissingMark = 0x01;  // MA
constexpr uint8_t kSt1DataError = 0x20;    // DE
constexpr uint8_t kSt2MissingData = 0x01;  // MD
constexpr uint8_t kSt2DataError = 0x20;    // DD
constexpr uint8_t kSt2ControlMark = 0x40;  // CM: a deleted data mark was read

constexpr SectorListRules kRules{.idErrors = true, .sizeMismatch = true, .weakData = true};

bool startsWith(std::span<const uint8_t> b, const char* sig) {
  const size_t n = std::strlen(sig);
  return b.size() >= n && std::memcmp(b.data(), sig, n) == 0;
}

// The rate a DSK track gives back: its rate byte says "single or double
// density", "high density" or "extra density", so 300 kbit/s (a 250 kbit/s
// diskette in a 360 RPM drive) comes back as 250.
std::optional<uint16_t> dskRate(const Track& t) {
  if (t.rateKbps == 250 || t.rateKbps == 300) return uint16_t(250);
  if (t.rateKbps == 500 || t.rateKbps == 1000) return t.rateKbps;
  return std::nullopt;
}

uint16_t rateOfByte(uint8_t b) { return b == 2 ? 500 : b == 3 ? 1000 : 250; }
Modulation modulationOfByte(uint8_t b) { return b == 1 ? Modulation::FM : Modulation::MFM; }

uint32_t announced(const SectorId& id) { return 128u << (id.n > 8 ? 8 : id.n); }

// The copies after the first a weak sector is written with: the readings
// the track keeps of its data field at `dataPos` (each differing from the
// data in weak bytes only), else one copy that differs in every weak byte.
std::vector<std::vector<uint8_t>> weakCopies(const Track& t, uint32_t dataPos,
                                             const SectorRecord& r) {
  std::vector<std::vector<uint8_t>> out;
  if (!r.hasData || r.weak.empty()) return out;
  if (t.readings)
    for (const Track::Reading& k : *t.readings) {
      if (k.pos != dataPos || k.bytes.size() != r.size) continue;
      bool fits = true;
      for (size_t i = 0; i < r.size && fits; ++i) fits = k.bytes[i] == r.data[i] || r.weak[i];
      if (fits) out.push_back(k.bytes);
    }
  // Unless the readings tell every weak byte apart, the made-up copy.
  std::vector<uint8_t> seen(r.size, 0);
  for (const auto& k : out)
    for (size_t i = 0; i < r.size; ++i) seen[i] |= k[i] != r.data[i];
  for (size_t i = 0; i < r.size; ++i)
    if (r.weak[i] && !seen[i]) {
      out.clear();
      std::vector<uint8_t> copy(r.data);
      for (size_t j = 0; j < r.size; ++j)
        if (r.weak[j]) copy[j] = uint8_t(~copy[j]);
      out.push_back(std::move(copy));
      break;
    }
  return out;
}

// Data offsets of the sectors readSectorRecords() gives, in its order.
std::vector<uint32_t> dataPositions(const Track& t) {
  std::vector<uint32_t> out;
  for (const IdField& id : scanTrack(t)) out.push_back(id.data.dataPos);
  return out;
}

}  // namespace

std::span<const std::string_view> EdskImage::extensions() const { return kExtensions; }

int EdskImage::probe(std::span<const uint8_t> b) const {
  return startsWith(b, "EXTENDED") || startsWith(b, kPlainSig) ? 100 : 0;
}

std::string EdskImage::creator(const ImageExtras& e) {
  if (e.header.size() < kKeptHeader || !startsWith(e.header, "EXTENDED")) return {};
  std::string s(e.header.begin() + 0x22, e.header.begin() + kKeptHeader);
  s = s.substr(0, s.find('\0'));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

Diskette EdskImage::load(std::span<const uint8_t> b, ImageExtras& extras) const {
  return loadLaid(b, extras, nullptr);
}

bool EdskImage::loadSectorLists(std::span<const uint8_t> b, ImageExtras& extras,
                                const LayTrack& lay, Diskette& out) const {
  out = loadLaid(b, extras, &lay);
  return true;
}

Diskette EdskImage::loadLaid(std::span<const uint8_t> b, ImageExtras& extras,
                             const LayTrack* lay) const {
  const bool extended = startsWith(b, "EXTENDED");
  if (!extended && !startsWith(b, kPlainSig))
    throw FormatError("it starts with neither \"EXTENDED CPC DSK\" nor \"MV - CPC\"");
  requireHeader(b, kBlock, "its", "disk information block");
  const int tracks = b[0x30], sides = b[0x31];
  if (sides < 1 || sides > 2)
    throw FormatError("the disk information block gives " + std::to_string(sides) +
                      " sides (1 or 2)");
  if (tracks == 0) throw FormatError("the disk information block gives 0 tracks");
  if (extended && size_t(tracks) * size_t(sides) > kMostTracks)
    throw FormatError("the disk information block gives " + std::to_string(tracks) + " tracks on " +
                      std::to_string(sides) + " sides, more than its size table holds (204)");
  const size_t plainSize = le16(b, 0x32);
  extras.header.assign(b.begin(), b.begin() + kKeptHeader);
  // Then the tracks and sides and per track its rate, encoding and gap 3
  // bytes and the revision the track got. Saving gives the rate and
  // encoding bytes back while they still tell the track's rate and encoding
  // (a file may say 250 kbit/s MFM as 0 and 0 or as 1 and 2), and the gap 3
  // byte while the track is unchanged (a track too full for the file's
  // gap 3 is laid down with a shorter one).
  extras.header.push_back(uint8_t(tracks));
  extras.header.push_back(uint8_t(sides));
  const size_t rateBytes = extras.header.size();
  extras.header.resize(rateBytes + kKeptPerTrack * size_t(tracks) * sides, 0);
  extras.footer.clear();

  Diskette d(tracks, sides);
  auto keep = [&](int c, int h, size_t at, uint8_t value) {
    extras.header[rateBytes + kKeptPerTrack * (size_t(c) * sides + h) + at] = value;
  };
  auto keepRevision = [&](int c, int h) {
    const uint64_t revision = std::as_const(d).find(c, h)->revision;
    for (size_t i = 0; i < 8; ++i) keep(c, h, 3 + i, uint8_t(revision >> (8 * i)));
  };
  size_t pos = kBlock;
  for (int c = 0; c < tracks; ++c)
    for (int h = 0; h < sides; ++h) {
      const std::string name = trackName(c, h);
      const size_t size =
          extended ? size_t(b[kSizeTable + size_t(c) * sides + h]) * kBlock : plainSize;
      d.at(c, h) = Track::unformatted(250, Modulation::MFM, 300);
      if (size == 0) continue;
      if (size < kBlock)
        throw FormatError(name + ": its track size of " + std::to_string(size) +
                          " bytes does not hold a 256-byte track information block");
      if (pos + size > b.size())
        throw FormatError(name + ": its track (bytes " + std::to_string(pos) + " to " +
                          std::to_string(pos + size) + ") runs past the end of the file (" +
                          std::to_string(b.size()) + " bytes)");
      const auto blk = b.subspan(pos, size);
      pos += size;
      if (!startsWith(blk, "Track-Info"))
        throw FormatError(name +
                          ": its track information block does not start with \"Track-Info\"");
      const size_t count = blk[0x15];
      if (count > kMostSectors)
        throw FormatError(name + ": " + std::to_string(count) +
                          " sectors, more than a track information block lists (29)");
      if (count == 0) continue;  // nothing found on the track when it was read
      keep(c, h, 0, blk[0x12]);
      keep(c, h, 1, blk[0x13]);
      keep(c, h, 2, blk[0x16]);
      SectorTrack st;
      // The copies after the first of each weak sector, by sector.
      std::vector<std::pair<size_t, std::span<const uint8_t>>> copiesOf;
      st.rateKbps = rateOfByte(blk[0x12]);
      st.modulation = modulationOfByte(blk[0x13]);
      const uint8_t trackN = blk[0x14], gap3 = blk[0x16], filler = blk[0x17];
      size_t at = kBlock;
      const uint64_t most = 4ull * Track::nominalLength(st.rateKbps, st.modulation, 300);
      uint64_t total = 0;
      for (size_t s = 0; s < count; ++s) {
        const auto info = blk.subspan(kSectorInfo + 8 * s, 8);
        const std::string sector = name + ": sector " + std::to_string(s + 1);
        StoredSector ss;
        ss.id = {info[0], info[1], info[2], info[3]};
        const uint8_t st1 = info[4], st2 = info[5];
        const size_t length = extended ? le16(info, 6) : (128u << (trackN > 8 ? 8 : trackN));
        if (length > size - at)
          throw FormatError(sector + ": its " + std::to_string(length) +
                            " bytes of data run past " + "the end of its track (" +
                            std::to_string(size) + " bytes)");
        ss.data = blk.subspan(at, length);
        at += length;
        ss.noData = (st2 & kSt2MissingData) || (st1 & kSt1MissingMark) || length == 0;
        ss.dataError = (st2 & kSt2DataError) != 0;
        ss.idError = (st1 & kSt1DataError) && !ss.dataError;
        ss.deleted = (st2 & kSt2ControlMark) != 0;
        // Several copies of a sector (each read of a weak sector gave other
        // bytes): the first copy is the data, and every byte in which a copy
        // differs from it is weak.
        const uint32_t want = announced(ss.id);
        std::vector<uint8_t> weak;
        std::span<const uint8_t> copies;
        if (extended && ss.data.size() > want && ss.data.size() % want == 0) {
          const auto first = ss.data.first(want);
          for (size_t copy = want; copy < ss.data.size(); copy += want)
            for (size_t i = 0; i < want; ++i)
              if (ss.data[copy + i] != first[i]) {
                weak.resize(want, 0);
                weak[i] = 1;
              }
          copies = ss.data.subspan(want);
          ss.data = first;
        }
        st.sectors.push_back(sectorFromStored(ss, filler));
        if (!weak.empty() && st.sectors.back().hasData) {
          st.sectors.back().weak = std::move(weak);
          copiesOf.push_back({st.sectors.size() - 1, copies});
        }
        // Short sectors are filled up to the length their ID says: bound
        // what that may make, as a track holds one revolution.
        if (st.sectors.back().hasData) total += st.sectors.back().size;
        if (total > most)
          throw FormatError(name + ": its sectors make over " + std::to_string(most) +
                            " bytes of data, more than a track can hold");
      }
      // The file's gap 3, unless the sectors would then not fit a revolution.
      const TrackSpeedAndGap sg = defaultSpeedAndGap(st.rateKbps, st.modulation, st.sectors);
      st.rpm = sg.rpm;
      st.gap3 = gap3;
      if (lay && readsBackAsGiven(st)) {
        // Laid down as below, without the surface, which would read back
        // as given.
        if (sectorTrackLength(st) > Track::nominalLength(st.rateKbps, st.modulation, st.rpm) &&
            gap3 > sg.gap3)
          st.gap3 = sg.gap3;
        d.at(c, h) = (*lay)(c, h, std::move(st));
        keepRevision(c, h);
        continue;
      }
      Track t = buildSectorTrack(st);
      if (t.size() > t.nominalLength() && gap3 > sg.gap3) {
        st.gap3 = sg.gap3;
        t = buildSectorTrack(st);
      }
      if (const std::string why = sectorsReadBackDiffer(t, st.sectors, kRules); !why.empty())
        throw FormatError(name + ": " + why);
      if (!copiesOf.empty()) {
        // Every copy of a weak sector, so that saving writes them all again.
        const std::vector<IdField> ids = scanTrack(t);
        auto readings = std::make_shared<std::vector<Track::Reading>>();
        for (const auto& [s, copies] : copiesOf) {
          // A track no sector list describes may show other IDs than it was
          // laid down with: keep nothing of a sector not found where it was.
          if (ids.size() != st.sectors.size() || !ids[s].data.found ||
              ids[s].r != st.sectors[s].id.r)
            continue;
          const uint32_t size = st.sectors[s].size;
          for (size_t k = 0; k + size <= copies.size(); k += size)
            readings->push_back(
                {ids[s].data.dataPos, std::vector<uint8_t>(copies.begin() + k,
                                                           copies.begin() + k + size)});
        }
        t.readings = std::move(readings);
      }
      d.at(c, h) = std::move(t);
      keepRevision(c, h);
    }
  return d;
}

CanHold EdskImage::canHold(const Diskette& d) const {
  if (d.heads() > 2) return CanHold::no("a DSK has sides 0 and 1 only");
  int lastCylinder = -1;
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) {
      const Track& t = *d.find(c, h);
      if (!t.formatted()) continue;
      lastCylinder = c;
      const std::string at = trackName(c, h) + ": ";
      if (size_t(c + 1) * size_t(d.heads()) > kMostTracks)
        return CanHold::no(at + "beyond the 204 tracks an Extended DSK lists");
      const std::optional<uint16_t> rate = dskRate(t);
      if (!rate)
        return CanHold::no(at + "recorded at " + std::to_string(t.rateKbps) +
                           " kbit/s; a DSK keeps 250, 300, 500 and 1000 kbit/s only");
      std::string why;
      auto sectors = readSectorRecords(t, &why, kRules);
      if (!sectors) return CanHold::no(at + why);
      if (sectors->empty()) return CanHold::no(at + "a formatted track without sectors");
      if (sectors->size() > kMostSectors)
        return CanHold::no(at + std::to_string(sectors->size()) +
                           " sectors, more than a DSK track lists (29)");
      size_t total = kBlock;
      const std::vector<uint32_t> dataAt = dataPositions(t);
      for (size_t i = 0; i < sectors->size(); ++i) {
        const SectorRecord& s = (*sectors)[i];
        if (s.idError && s.hasData && (s.dataError || s.size != announced(s.id)))
          return CanHold::no(at + "sector R=" + hex2(s.id.r) +
                             " has an ID CRC error and a bad data field; ST1/ST2 tell one");
        if (s.hasData && s.size > announced(s.id) && s.size % announced(s.id) == 0)
          return CanHold::no(at + "sector R=" + hex2(s.id.r) + " has a data field of " +
                             std::to_string(s.size) + " bytes where its ID says " +
                             std::to_string(announced(s.id)) +
                             ", which an Extended DSK keeps as copies of a weak sector");
        if (s.hasData) total += s.size * (1 + weakCopies(t, dataAt[i], s).size());
      }
      if ((total + kBlock - 1) / kBlock > 255)
        return CanHold::no(at + "its sectors hold more data than a DSK track may (65,280 bytes)");
      const TrackSpeedAndGap sg = defaultSpeedAndGap(*rate, t.modulation, *sectors);
      if (Track::nominalLength(*rate, t.modulation, sg.rpm) != t.nominalLength())
        return CanHold::no(at + "recorded at " + std::to_string(t.rpm) +
                           " RPM; a DSK keeps no speed and this track would come back at " +
                           std::to_string(sg.rpm) + " RPM");
    }
  if (lastCylinder < 0) return CanHold::no("no formatted track: a DSK keeps no empty diskette");
  return CanHold::yes();
}

std::vector<uint8_t> EdskImage::save(const Diskette& d, const ImageExtras& extras) const {
  if (CanHold ok = canHold(d); !ok) throw FormatError(ok.reason);
  std::vector<uint8_t> out(kBlock, 0);
  std::memcpy(out.data(), kExtendedSig, std::strlen(kExtendedSig));
  if (extras.header.size() >= kKeptHeader && startsWith(extras.header, "EXTENDED"))
    std::copy(extras.header.begin() + 0x22, extras.header.begin() + kKeptHeader,
              out.begin() + 0x22);
  else
    std::memcpy(out.data() + 0x22, "Quorvik       ", 14);
  // What the loader kept of the block of (c, h): rate, encoding and gap 3
  // bytes and the revision the track got; none without a block.
  auto keptBytes = [&](int c, int h) -> std::optional<std::array<uint8_t, kKeptPerTrack>> {
    const auto& k = extras.header;
    if (k.size() < kKeptHeader + 2 || !(startsWith(k, "EXTENDED") || startsWith(k, kPlainSig)))
      return std::nullopt;
    const int keptTracks = k[kKeptHeader], keptSides = k[kKeptHeader + 1];
    if (c >= keptTracks || h >= keptSides ||
        k.size() != kKeptHeader + 2 + kKeptPerTrack * size_t(keptTracks) * keptSides)
      return std::nullopt;
    std::array<uint8_t, kKeptPerTrack> out;
    std::copy_n(k.begin() + ptrdiff_t(kKeptHeader + 2 + kKeptPerTrack * (size_t(c) * keptSides + h)),
                kKeptPerTrack, out.begin());
    return out;
  };
  // Tracks up to the last formatted cylinder.
  int tracks = 0;
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h)
      if (d.find(c, h)->formatted()) tracks = c + 1;
  const int sides = std::max(1, d.heads());
  out[0x30] = uint8_t(tracks);
  out[0x31] = uint8_t(sides);

  for (int c = 0; c < tracks; ++c)
    for (int h = 0; h < sides; ++h) {
      const Track* t = d.find(c, h);
      if (!t || !t->formatted()) continue;
      const std::vector<SectorRecord> sectors = *readSectorRecords(*t, nullptr, kRules);
      const size_t start = out.size();
      out.resize(start + kBlock, 0);
      uint8_t* blk = out.data() + start;
      std::memcpy(blk, kTrackSig, std::strlen(kTrackSig));
      blk[0x10] = uint8_t(c);
      blk[0x11] = uint8_t(h);
      // Rate and encoding stay 0 ("unknown": a CPC's 250 kbit/s MFM) where
      // that is what they are, as most DSK readers expect.
      const uint16_t rate = *dskRate(*t);
      const bool plain = rate == 250 && t->modulation == Modulation::MFM;
      blk[0x12] = uint8_t(plain ? 0 : rate == 250 ? 1 : rate == 500 ? 2 : 3);
      blk[0x13] = uint8_t(plain ? 0 : t->modulation == Modulation::FM ? 1 : 2);
      const auto kept = keptBytes(c, h);
      uint64_t keptRevision = 0;
      if (kept)
        for (size_t i = 0; i < 8; ++i) keptRevision |= uint64_t((*kept)[3 + i]) << (8 * i);
      if (kept && rateOfByte((*kept)[0]) == rate && modulationOfByte((*kept)[1]) == t->modulation) {
        blk[0x12] = (*kept)[0];
        blk[0x13] = (*kept)[1];
      }
      blk[0x14] = sectors.front().id.n;
      blk[0x15] = uint8_t(sectors.size());
      // Gap 3 as it lies after the first sector's data field; the filler as
      // the first sector holds it when it is one repeated byte.
      const uint8_t gapByte = t->modulation == Modulation::MFM ? 0x4E : 0xFF;
      uint8_t gap3 = 0x4E;
      uint8_t filler = 0xE5;
      for (const IdField& id : scanTrack(*t)) {
        if (!id.data.found) continue;
        uint32_t length = id.length();
        for (const SectorRecord& s : sectors)
          if (s.id == SectorId{id.c, id.h, id.r, id.n} && s.hasData) {
            length = s.size;
            if (std::all_of(s.data.begin(), s.data.end(),
                            [&](uint8_t v) { return v == s.data[0]; }))
              filler = s.data[0];
            break;
          }
        const std::vector<uint8_t> after = readTrackBytes(*t, id.data.dataPos + length + 2, 255);
        gap3 = uint8_t(
            std::find_if(after.begin(), after.end(), [&](uint8_t v) { return v != gapByte; }) -
            after.begin());
        break;
      }
      blk[0x16] = kept && keptRevision == t->revision ? (*kept)[2] : gap3;
      blk[0x17] = filler;
      const std::vector<uint32_t> dataAt = dataPositions(*t);
      std::vector<std::vector<std::vector<uint8_t>>> copies;
      for (size_t s = 0; s < sectors.size(); ++s)
        copies.push_back(weakCopies(*t, dataAt[s], sectors[s]));
      for (size_t s = 0; s < sectors.size(); ++s) {
        const SectorRecord& r = sectors[s];
        uint8_t* info = blk + kSectorInfo + 8 * s;
        info[0] = r.id.c;
        info[1] = r.id.h;
        info[2] = r.id.r;
        info[3] = r.id.n;
        uint8_t st1 = 0, st2 = 0;
        if (r.idError) {
          st1 |= kSt1DataError;
        } else if (!r.hasData) {
          st1 |= kSt1MissingMark;
          st2 |= kSt2MissingData;
        } else if (r.dataError || r.size != announced(r.id)) {
          st1 |= kSt1DataError;
          st2 |= kSt2DataError;
        }
        if (r.hasData && r.deleted) st2 |= kSt2ControlMark;
        info[4] = st1;
        info[5] = st2;
        // A weak sector goes in as every copy it was read as.
        const uint32_t length = r.hasData ? uint32_t(r.size * (1 + copies[s].size())) : 0;
        info[6] = uint8_t(length);
        info[7] = uint8_t(length >> 8);
      }
      for (size_t s = 0; s < sectors.size(); ++s) {
        const SectorRecord& r = sectors[s];
        if (!r.hasData) continue;
        out.insert(out.end(), r.data.begin(), r.data.end());
        for (const std::vector<uint8_t>& copy : copies[s])
          out.insert(out.end(), copy.begin(), copy.end());
      }
      out.resize(start + (out.size() - start + kBlock - 1) / kBlock * kBlock, 0);
      out[kSizeTable + size_t(c) * sides + h] = uint8_t((out.size() - start) / kBlock);
    }
  return out;
}

}  // namespace quorvik::media
