/*
 * Reads and writes D88 sector images. Both ways of loading run through loadLaid, which follows the
 * track offsets, checks each sector header against the claimed disk size, and then either hands a
 * sector list to the caller's callback or builds the track and compares what reads back. Saving
 * starts with canHold, which refuses whatever the format cannot express; the unchecked
 * dereferences later in save depend on that. The first 0x20 header bytes travel in the extras
 * between loading and saving.
 */
#include "media/formats/D88Image.h"

#include <algorithm>
#include <array>

#include "media/formats/HeaderBounds.h"
#include "media/LittleEndian.h"
#include "media/SectorRecords.h"

namespace quorvik::media {

namespace {

constexpr std::array<std::string_view, 3> kExtensions{".d88", ".d77", ".88d"};
constexpr size_t kHeaderBytes = 0x2B0;
constexpr size_t kShortHeaderBytes = 0x2A0;  // older files: 160 track offsets
constexpr size_t kTableAt = 0x20;
// The table fills the header exactly: 0x20 + 164 * 4 = 0x2B0. These constants have to change
// together.
constexpr size_t kTracks = 164;
constexpr size_t kKeptHeader = 0x20;  // name, reserved, protect, type, size
constexpr size_t kSectorHeader = 16;

constexpr uint8_t kProtected = 0x10;
constexpr uint8_t kFmDensity = 0x40;
constexpr uint8_t kDeleted = 0x10;
// Status bytes: what the PC-98 BIOS reported when the sector was read.
constexpr uint8_t kStatusDeleted = 0x10;
constexpr uint8_t kStatusIdCrc = 0xA0;
constexpr uint8_t kStatusDataCrc = 0xB0;
constexpr uint8_t kStatusNoAddressMark = 0xE0;
constexpr uint8_t kStatusNoDataMark = 0xF0;

// The rate holds for the whole image, as the sector headers carry a density but no data rate.
struct MediaType {
  uint8_t code;
  const char* name;
  uint16_t rateKbps;
};
constexpr std::array<MediaType, 5> kMediaTypes{{{0x00, "2D", 250},
                                                {0x10, "2DD", 250},
                                                {0x20, "2HD", 500},
                                                {0x30, "1D", 250},
                                                {0x40, "1DD", 250}}};

const MediaType* mediaTypeOf(uint8_t code) {
  for (const MediaType& m : kMediaTypes)
    if (m.code == code) return &m;
  return nullptr;
}

// The rate D88 can give a track back: one per media type, so 300 kbit/s
// (a 250 kbit/s diskette in a 360 RPM drive) comes back as 250.
std::optional<uint16_t> d88Rate(const Track& t) {
  if (t.rateKbps == 250 || t.rateKbps == 300) return uint16_t(250);
  if (t.rateKbps == 500) return uint16_t(500);
  // canHold turns the empty result into a refusal, which is why save can dereference the rate
  // without a test.
  return std::nullopt;
}

// A track holds at most one revolution; a track claiming several times that
// is not a diskette (and must not make us allocate for it).
uint64_t mostDataBytes(uint16_t rateKbps, Modulation m) {
  // Loading and canHold share this ceiling, so both judge a track's data by the same limit. The
  // 64-bit factor keeps the product from overflowing.
  return 4ull * Track::nominalLength(rateKbps, m, 300);
}

// One set of rules serves the check after loading, canHold and save. Save counts on
// readSectorRecords succeeding again just as it did in canHold.
constexpr SectorListRules kRules{.idErrors = true, .sizeMismatch = true};

// How many track offsets the header holds: 164, or 160 in files whose first
// track starts right after a shorter table.
size_t tableEntries(std::span<const uint8_t> b) {
  // Only the first entry decides: 0x2A0 gives (0x2A0 - 0x20) / 4 = 160 entries, anything else 164.
  // The caller must have checked the header's length first.
  const size_t first = le32(b, kTableAt);
  return first == kShortHeaderBytes ? (kShortHeaderBytes - kTableAt) / 4 : kTracks;
}

}  // namespace

std::span<const std::string_view> D88Image::extensions() const { return kExtensions; }

int D88Image::probe(std::span<const uint8_t> b) const {
  // No signature: the header must be self-consistent.
  if (b.size() < kHeaderBytes) return 0;
  if (b[0x1A] != 0 && b[0x1A] != kProtected) return 0;
  if (!mediaTypeOf(b[0x1B])) return 0;
  const uint32_t size = le32(b, 0x1C);
  // The size is checked against the file before the offsets below are checked against the size.
  // The shorter header is the lower bound, so older files pass too.
  if (size > b.size() || size < kShortHeaderBytes) return 0;
  const size_t entries = tableEntries(b);
  bool any = false;
  for (size_t i = 0; i < entries; ++i) {
    const uint32_t off = le32(b, kTableAt + 4 * i);
    if (off == 0) continue;
    if (off < kShortHeaderBytes || off + kSectorHeader > size) return 0;
    any = true;
  }
  if (!any) return 0;
  // A size that matches the file exactly is strong evidence; bytes left over after the disk data
  // lower the score to 40.
  return size == b.size() ? 90 : 40;
}

std::string D88Image::diskName(const ImageExtras& e) {
  if (e.header.size() != kKeptHeader) return {};
  // The name ends at the first zero byte; without one, all 17 bytes are taken.
  auto end = std::find(e.header.begin(), e.header.begin() + 17, 0);
  return std::string(e.header.begin(), end);
}

bool D88Image::writeProtected(const ImageExtras& e) {
  return e.header.size() == kKeptHeader && e.header[0x1A] == kProtected;
}

std::string D88Image::mediaType(const ImageExtras& e) {
  if (e.header.size() != kKeptHeader) return {};
  const MediaType* m = mediaTypeOf(e.header[0x1B]);
  return m ? m->name : std::string();
}

Diskette D88Image::load(std::span<const uint8_t> b, ImageExtras& extras) const {
  return loadLaid(b, extras, nullptr);
}

// Failure comes as an exception, not as false; `out` is assigned only once the whole image has
// loaded.
bool D88Image::loadSectorLists(std::span<const uint8_t> b, ImageExtras& extras,
                               const LayTrack& lay, Diskette& out) const {
  out = loadLaid(b, extras, &lay);
  return true;
}

Diskette D88Image::loadLaid(std::span<const uint8_t> b, ImageExtras& extras,
                            const LayTrack* lay) const {
  requireHeader(b, kHeaderBytes);
  const MediaType* media = mediaTypeOf(b[0x1B]);
  if (!media)
    throw FormatError("the media type 0x" + hex2(b[0x1B]) + " is none of 2D, 2DD, 2HD, 1D, 1DD");
  const uint32_t size = le32(b, 0x1C);
  requireClaimedBytes(b, size, "a disk size of " + std::to_string(size) + " bytes");
  // Offsets and sectors are held to the claimed size, so bytes after it are ignored.
  const std::span<const uint8_t> disk = b.first(size);
  // From here the extras are changed, even if a track further on makes the load throw.
  extras.header.assign(b.begin(), b.begin() + kKeptHeader);
  extras.footer.clear();

  Diskette d;
  const size_t entries = tableEntries(b);
  bool any = false;
  for (size_t i = 0; i < entries; ++i) {
    const uint32_t off = le32(b, kTableAt + 4 * i);
    if (off == 0) continue;
    // Entry 5, for example, is cylinder 2, head 1.
    const int cyl = int(i / 2), head = int(i % 2);
    const std::string name = trackName(cyl, head);
    if (off < kShortHeaderBytes || off >= size)
      throw FormatError(name + ": its offset " + std::to_string(off) +
                        " lies outside the disk data (" + std::to_string(kShortHeaderBytes) +
                        " to " + std::to_string(size) + ")");
    size_t at = off;
    auto need = [&](size_t n, const std::string& what) {
      // `at` starts below the disk size and moves on only after a check, so the subtraction cannot
      // wrap. Comparing with the remainder also avoids an overflow in at + n.
      if (n > disk.size() - at)
        throw FormatError(name + ": " + what + " at byte " + std::to_string(at) +
                          " runs past the end of the disk data (" + std::to_string(size) +
                          " bytes)");
    };
    // Sector 1's header is checked ahead of the loop because the count and density for the whole
    // track are read from it.
    need(kSectorHeader, "sector 1 header");
    const uint16_t count = le16(disk, at + 4);
    if (count == 0) continue;  // a track entry without sectors: unformatted
    SectorTrack st;
    st.rateKbps = media->rateKbps;
    st.modulation = (disk[at + 6] & kFmDensity) ? Modulation::FM : Modulation::MFM;
    const uint64_t most = mostDataBytes(st.rateKbps, st.modulation);
    uint64_t total = 0;
    for (size_t s = 0; s < count; ++s) {
      const std::string sector = "sector " + std::to_string(s + 1);
      need(kSectorHeader, sector + " header");
      const auto h = disk.subspan(at, kSectorHeader);
      // Each sector repeats the track's count; a difference shows that the walk has left the track
      // or that the headers disagree.
      if (le16(h, 4) != count)
        throw FormatError(name + ": " + sector + " says the track has " +
                          std::to_string(le16(h, 4)) + " sectors, sector 1 said " +
                          std::to_string(count));
      const Modulation m = (h[6] & kFmDensity) ? Modulation::FM : Modulation::MFM;
      if (m != st.modulation) throw FormatError(name + ": it mixes FM and MFM sectors");
      const uint16_t dataSize = le16(h, 14);
      at += kSectorHeader;
      need(dataSize, sector + " data (" + std::to_string(dataSize) + " bytes)");
      const uint8_t status = h[8];
      StoredSector ss;
      ss.id = {h[0], h[1], h[2], h[3]};
      ss.data = disk.subspan(at, dataSize);
      // The ID is kept even when the data is missing, whether that shows as a zero size or as
      // either of the two missing-mark statuses.
      ss.noData = dataSize == 0 || status == kStatusNoDataMark || status == kStatusNoAddressMark;
      ss.idError = status == kStatusIdCrc;
      ss.dataError = status == kStatusDataCrc;
      // Either sign is enough. The separate mark matters when the single status byte is already
      // taken by a CRC error.
      ss.deleted = h[7] == kDeleted || status == kStatusDeleted;
      st.sectors.push_back(sectorFromStored(ss, 0xE5));
      // Counted as laid down: a short sector is filled up to its ID's size.
      if (st.sectors.back().hasData) total += st.sectors.back().size;
      // Tested after each sector, so a track with a huge count stops here instead of piling up
      // data first.
      if (total > most)
        throw FormatError(name + ": its sectors make over " + std::to_string(most) +
                          " bytes of data, more than a track can hold");
      at += dataSize;
    }
    // The format stores neither speed nor gap, so both are derived from rate, modulation and
    // sectors. canHold calls the same function to foresee the speed a saved track would come back
    // with.
    const TrackSpeedAndGap sg = defaultSpeedAndGap(st.rateKbps, st.modulation, st.sectors);
    st.rpm = sg.rpm;
    st.gap3 = sg.gap3;
    any = true;
    // Only a list that would read back unchanged may skip the build. It is moved into the
    // callback, so the loop must go on to the next track without touching it again.
    if (lay && readsBackAsGiven(st)) {
      // Without the surface, which would read back as given.
      d.at(cyl, head) = (*lay)(cyl, head, std::move(st));
      continue;
    }
    // Reached when no callback was given or the list would not read back unchanged. The finished
    // track is decoded and compared, and a difference fails the load.
    Track t = buildSectorTrack(st);
    if (const std::string why = sectorsReadBackDiffer(t, st.sectors, kRules); !why.empty())
      throw FormatError(name + ": " + why);
    d.at(cyl, head) = std::move(t);
  }
  // Set only by tracks that have sectors, so a table whose entries all point at tracks with a zero
  // count is refused as well.
  if (!any) throw FormatError("its track table names no track");
  return d;
}

// Tracks are tested in the order save writes them, and the first obstacle is the one reported.
CanHold D88Image::canHold(const Diskette& d) const {
  std::optional<uint16_t> diskRate;
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) {
      const Track& t = *d.find(c, h);
      if (!t.formatted()) continue;
      const std::string at = trackName(c, h) + ": ";
      // Cylinder 81, head 1 gives index 163, the last entry. The head needs its own test: head 2
      // of cylinder 0 would give index 2, the place of cylinder 1, head 0.
      if (h > 1 || size_t(c) * 2 + size_t(h) >= kTracks)
        return CanHold::no(at + "D88 has places for cylinders 0 to 81, heads 0 and 1");
      const std::optional<uint16_t> rate = d88Rate(t);
      if (!rate)
        return CanHold::no(at + "recorded at " + std::to_string(t.rateKbps) +
                           " kbit/s; D88 keeps 250, 300 and 500 kbit/s only");
      // Compares the rates after mapping, so tracks at 250 and 300 kbit/s may share a diskette.
      if (diskRate && *diskRate != *rate)
        return CanHold::no(at +
                           "recorded at another data rate than the tracks before it; "
                           "D88 keeps one rate per diskette");
      diskRate = rate;
      std::string why;
      auto sectors = readSectorRecords(t, &why, kRules);
      if (!sectors) return CanHold::no(at + why);
      // The sector count is stored in the sector headers, so a track without sectors has nowhere
      // to say that it is formatted.
      if (sectors->empty()) return CanHold::no(at + "a formatted track without sectors");
      uint64_t total = 0;
      for (const SectorRecord& s : *sectors) {
        // The cap at 8 bounds the shift at 128 << 8 = 32768 bytes. With N = 2, any size other than
        // 512 is a mismatch.
        const bool mismatch = s.size != (128u << (s.id.n > 8 ? 8 : s.id.n));
        if (s.idError && s.hasData && (s.dataError || mismatch))
          return CanHold::no(at + "sector R=" + hex2(s.id.r) +
                             " has an ID CRC error and a bad data field; D88 keeps one status");
        if (s.hasData) total += s.size;
        // The data size and the sector count below are 16-bit fields in the sector header.
        if (s.hasData && s.size > 0xFFFF)
          return CanHold::no(at + "sector R=" + hex2(s.id.r) + " is longer than D88 can say");
      }
      if (sectors->size() > 0xFFFF) return CanHold::no(at + "too many sectors");
      if (total > mostDataBytes(*rate, t.modulation))
        return CanHold::no(at + "its sectors hold " + std::to_string(total) +
                           " bytes of data, more than a D88 track may");
      const TrackSpeedAndGap sg = defaultSpeedAndGap(*rate, t.modulation, *sectors);
      // Lengths are compared, not speeds: 300 kbit/s at 360 RPM and 250 kbit/s at 300 RPM both
      // make 50,000 bits a turn, so such a track passes although its rate and speed come back
      // changed.
      if (Track::nominalLength(*rate, t.modulation, sg.rpm) != t.nominalLength())
        return CanHold::no(at + "recorded at " + std::to_string(t.rpm) +
                           " RPM; D88 keeps no speed and this track would come back at " +
                           std::to_string(sg.rpm) + " RPM");
    }
  if (!diskRate) return CanHold::no("no formatted track: D88 keeps no empty diskette");
  return CanHold::yes();
}

std::vector<uint8_t> D88Image::save(const Diskette& d, const ImageExtras& extras) const {
  if (CanHold ok = canHold(d); !ok) throw FormatError(ok.reason);
  std::vector<uint8_t> out(kHeaderBytes, 0);
  // Copies up to and including the write-protect byte at 0x1A; type and size are worked out anew.
  // Without a kept header these bytes stay zero.
  if (extras.header.size() == kKeptHeader) std::copy_n(extras.header.begin(), 0x1B, out.begin());
  uint16_t rate = 250;
  int lastCylinder = 0;
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h)
      if (const Track& t = *d.find(c, h); t.formatted()) {
        // Whichever track sets the rate last is right, since canHold has made sure that they all
        // agree.
        rate = *d88Rate(t);
        lastCylinder = c;
      }
  // At 250 kbit/s the last formatted cylinder decides: 79 gives 2DD, 39 gives 2D.
  uint8_t type = rate == 500 ? 0x20 : lastCylinder > 42 ? 0x10 : 0x00;
  // A kept 1D or 1DD type stays when it still fits.
  if (extras.header.size() == kKeptHeader) {
    const MediaType* kept = mediaTypeOf(extras.header[0x1B]);
    // A kept 2HD type, for instance, gives way to the derived one if the tracks are now at 250
    // kbit/s.
    if (kept && kept->rateKbps == rate) type = kept->code;
  }
  out[0x1B] = type;

  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) {
      const Track& t = *d.find(c, h);
      if (!t.formatted()) continue;
      // The track starts at the present end of the output, so its offset must be set before any
      // sector is appended. Unformatted tracks keep offset 0, which loading skips.
      setLe32(out, kTableAt + 4 * (size_t(c) * 2 + size_t(h)), uint32_t(out.size()));
      const std::vector<SectorRecord> sectors = *readSectorRecords(t, nullptr, kRules);
      for (const SectorRecord& s : sectors) {
        out.insert(out.end(), {s.id.c, s.id.h, s.id.r, s.id.n});
        appendLe16(out, uint32_t(sectors.size()));
        out.push_back(t.modulation == Modulation::FM ? kFmDensity : 0);
        // Written apart from the status, so a deleted sector with a data CRC error keeps both
        // facts.
        out.push_back(s.hasData && s.deleted ? kDeleted : 0);
        const bool mismatch = s.size != (128u << (s.id.n > 8 ? 8 : s.id.n));
        uint8_t status = 0;
        // The order settles which condition gets the one status byte. An ID error without data
        // loses nothing, because the zero size says the data is missing; an ID error with bad data
        // was refused by canHold. A field of 256 bytes under N = 2 is stored as a data CRC error
        // with its real size.
        if (s.idError)
          status = kStatusIdCrc;
        else if (!s.hasData)
          status = kStatusNoDataMark;
        else if (s.dataError || mismatch)
          status = kStatusDataCrc;
        else if (s.deleted)
          status = kStatusDeleted;
        out.push_back(status);
        // Nine bytes are written so far; five more bring the data size to offset 14, where loading
        // reads it.
        out.insert(out.end(), 5, 0);
        appendLe16(out, s.hasData ? s.size : 0);
        if (s.hasData) out.insert(out.end(), s.data.begin(), s.data.end());
      }
    }
  // Filled in last, when the total length is known.
  setLe32(out, 0x1C, uint32_t(out.size()));
  return out;
}

}  // namespace quorvik::media
