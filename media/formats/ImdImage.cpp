/*
 * Converts between ImageDisk files and diskettes made of sector tracks. Loading runs through
 * loadLaid, which checks the header, parses one track record after another with a bounds-checked
 * Reader and hands each finished sector list to a callback that makes the track. Saving has two
 * stages: planFor reads the sectors of the formatted tracks and either names the first thing the
 * format would lose or keeps the lists, then write turns those lists into records. As write
 * repeats none of the checks, it must only run on a plan whose hold is yes.
 */
#include "media/formats/ImdImage.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <set>
#include <string>
#include <type_traits>

#include "media/SectorRecords.h"

namespace quorvik::media {

namespace {

constexpr std::array<std::string_view, 1> kExtensions{".imd"};
constexpr uint8_t kEndOfComment = 0x1A;
constexpr uint8_t kSizeTable = 0xFF;

struct Mode {
  uint16_t rateKbps;
  Modulation modulation;
};
// The index in this table is the mode byte of a track record, so the order is part of the file
// format: 250 kbit/s MFM, the last entry, is mode 5.
constexpr std::array<Mode, 6> kModes{{{500, Modulation::FM},
                                      {300, Modulation::FM},
                                      {250, Modulation::FM},
                                      {500, Modulation::MFM},
                                      {300, Modulation::MFM},
                                      {250, Modulation::MFM}}};

// Looks for an exact match of rate and modulation. A track at another rate gives nothing, which
// planFor turns into a refusal; that is why write can use the result without testing it.
std::optional<uint8_t> modeOf(const Track& t) {
  for (size_t i = 0; i < kModes.size(); ++i)
    if (kModes[i].rateKbps == t.rateKbps && kModes[i].modulation == t.modulation) return uint8_t(i);
  return std::nullopt;
}

// Reads the file front to back, every read checked against what is left.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  size_t pos() const { return pos_; }
  bool atEnd() const { return pos_ >= b_.size(); }
  // take moves pos_ only after its check, so pos_ never passes the end and this subtraction cannot
  // wrap.
  size_t left() const { return b_.size() - pos_; }
  std::span<const uint8_t> take(size_t n, const std::string& what) {
    // Wraps the ready string in a callable to reach the template below. A literal such as "header"
    // comes here too, because it cannot be invoked.
    return take(n, [&] { return what; });
  }
  uint8_t byte(const std::string& what) { return take(1, what)[0]; }
  // The same with the name made only for the error: a file of thousands of
  // sectors names none of them while it reads well.
  template <typename What>
    requires std::is_invocable_r_v<std::string, What>
  std::span<const uint8_t> take(size_t n, What&& what) {
    // Comparing n with what is left, rather than adding it to pos_, keeps a huge n from
    // overflowing. A request for 0 bytes passes even at the end of the file, as for the number map
    // of a track without sectors.
    if (n > left())
      throw FormatError(what() + " at byte " + std::to_string(pos_) +
                        " is cut short: the file ends after " + std::to_string(left()) +
                        " of its " + std::to_string(n) + " bytes");
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// A track holds at most one revolution; a record claiming several times that
// is not a diskette (and must not make us allocate for it). Saving keeps to
// the same bound, so that whatever we write loads again.
uint64_t mostDataBytes(uint16_t rateKbps, Modulation m) {
  return 4ull * Track::nominalLength(rateKbps, m, 300);
}

// N for a sector of `size` bytes: the smallest with 128 << N at least that.
uint8_t sizeCodeFor(uint32_t size) {
  // For 6144 bytes the loop goes past 4096 at N=5 and stops at 8192 with N=6; sizes of 1 to 128
  // bytes give 0.
  uint8_t n = 0;
  while ((128u << n) < size) ++n;
  return n;
}

// The line ends in a line feed because comment() takes what follows the first one; a header made
// here therefore has an empty comment.
std::string headerLine() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char line[64];
  std::strftime(line, sizeof line, "IMD 1.18: %d/%m/%Y %H:%M:%S\r\n", &tm);
  return line;
}

}  // namespace

std::span<const std::string_view> ImdImage::extensions() const { return kExtensions; }

int ImdImage::probe(std::span<const uint8_t> bytes) const {
  static constexpr uint8_t sig[] = {'I', 'M', 'D', ' '};
  // The size test comes first, so that a file of under four bytes is turned down before the
  // comparison reads it.
  return bytes.size() >= 4 && std::equal(sig, sig + 4, bytes.begin()) ? 100 : 0;
}

std::string ImdImage::comment(const ImageExtras& extras) {
  std::string h(extras.header.begin(), extras.header.end());
  // Cuts at the first line feed only, so a comment of several lines stays whole. A header without
  // a line feed has no comment.
  size_t eol = h.find('\n');
  return eol == std::string::npos ? std::string() : h.substr(eol + 1);
}

Diskette ImdImage::load(std::span<const uint8_t> bytes, ImageExtras& extras) const {
  // Builds each track as soon as its sector list is complete. loadSectorLists runs the same parser
  // with its caller's callback and without the data.
  return loadLaid(bytes, extras, [](int, int, SectorTrack&& st) { return buildSectorTrack(st); },
                  true);
}

bool ImdImage::loadSectorLists(std::span<const uint8_t> bytes, ImageExtras& extras, const LayTrack& lay,
                         Diskette& out) const {
  out = loadLaid(bytes, extras, lay, false);
  return true;
}

Diskette ImdImage::loadLaid(std::span<const uint8_t> bytes, ImageExtras& extras, const LayTrack& lay,
                            bool keepData) const {
  if (!probe(bytes)) throw FormatError("it does not start with \"IMD \"");
  auto eoc = std::find(bytes.begin(), bytes.end(), kEndOfComment);
  if (eoc == bytes.end()) throw FormatError("the header comment has no end (no 0x1A byte)");
  // The kept header stops before the 0x1A; headerFor adds that byte again when saving.
  extras.header.assign(bytes.begin(), eoc);
  extras.footer.clear();

  Reader r(bytes);
  // The Reader starts at the first byte of the file and steps over the header, 0x1A included, so
  // that the positions in its errors are offsets in the file.
  r.take(size_t(eoc - bytes.begin()) + 1, "header");
  Diskette d;
  // The cylinder and head pairs read so far. A second record for a pair is refused instead of
  // replacing the first, and a set still empty after the loop means that the file had no tracks.
  std::set<std::pair<int, int>> seen;
  while (!r.atEnd()) {
    // The names of the record and the track are made only for an error.
    const size_t at = r.pos();
    const auto record = [at] { return "track record at byte " + std::to_string(at); };
    auto head5 = r.take(5, record);
    const uint8_t mode = head5[0], cyl = head5[1], headByte = head5[2], count = head5[3],
                  sizeCode = head5[4];
    if (mode >= kModes.size())
      throw FormatError(record() + ": mode " + std::to_string(mode) + " is not one of 0 to 5");
    // The top two bits announce the optional maps: 0x81 is head 1 with a cylinder map and no head
    // map.
    const int head = headByte & 0x3F;
    if (head > 1) throw FormatError(record() + ": head " + std::to_string(head) + " is not 0 or 1");
    if (sizeCode > 6 && sizeCode != kSizeTable)
      throw FormatError(record() + ": sector size code " + std::to_string(sizeCode) +
                        " is not 0 to 6");
    const auto name = [cyl, head] { return trackName(cyl, head); };
    if (!seen.insert({cyl, head}).second) throw FormatError(name() + " has two track records");

    auto numbers = r.take(count, [&] { return name() + ": sector number map"; });
    std::span<const uint8_t> cyls, heads;
    // The cylinder map comes before the head map, so these two reads must keep their order. A map
    // that is not there stays an empty span, which tells the sector loop to use the numbers of the
    // track.
    if (headByte & 0x80) cyls = r.take(count, [&] { return name() + ": sector cylinder map"; });
    if (headByte & 0x40) heads = r.take(count, [&] { return name() + ": sector head map"; });
    // The count is a single byte, at most 255, so every sector index fits.
    std::array<uint32_t, 256> sizes;
    // The mask keeps the shift small when the code is 0xFF; in that case the table below replaces
    // the size of every sector in the track.
    sizes.fill(128u << (sizeCode & 7));
    if (sizeCode == kSizeTable) {
      auto table = r.take(size_t(count) * 2, [&] { return name() + ": sector size table"; });
      for (size_t i = 0; i < count; ++i) {
        // Low byte first: 0x00 0x18 is 6144.
        sizes[i] = uint32_t(table[2 * i]) | uint32_t(table[2 * i + 1]) << 8;
        if (sizes[i] == 0 || sizes[i] > 32768)
          throw FormatError(name() + ": sector " + std::to_string(i + 1) + " has the size " +
                            std::to_string(sizes[i]) + " (1 to 32768 bytes)");
      }
    }

    const Mode m = kModes[mode];
    const uint64_t most = mostDataBytes(m.rateKbps, m.modulation);
    uint64_t total = 0;  // bytes of the sectors that carry data, so far

    SectorTrack st;
    st.rateKbps = m.rateKbps;
    st.modulation = m.modulation;
    st.sectors.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      SectorRecord s;
      s.id.c = cyls.empty() ? cyl : cyls[i];
      s.id.h = heads.empty() ? uint8_t(head) : heads[i];
      s.id.r = numbers[i];
      s.size = sizes[i];
      // The size table carries no N, so the ID gets the smallest N that covers the size: 6144
      // bytes give N=6.
      s.id.n = sizeCode == kSizeTable ? sizeCodeFor(s.size) : sizeCode;
      auto sector = [&] { return name() + ": sector " + std::to_string(i + 1); };
      const uint8_t type = r.take(1, [&] { return sector() + " data record"; })[0];
      if (type > 8)
        throw FormatError(sector() + " has the data record type " + std::to_string(type) +
                          " (0 to 8)");
      if (type == 0) {
        s.hasData = false;
      } else {
        // A sector without data is an ID field alone, whatever size it names.
        total += s.size;
        // Checked before the data is stored, because a compressed sector takes two bytes in the
        // file but can unfold to 32768 bytes in memory.
        if (total > most)
          throw FormatError(name() + ": its sectors hold over " + std::to_string(most) +
                            " bytes of data, more than a track can");
        // Type 6 gives kind 5: bit 0 is set, so one fill byte follows, and from 4 up there is a
        // data error, but 5 is not among the deleted kinds. Type 8 gives 7, which is all three.
        const uint8_t kind = uint8_t(type - 1);  // bit 0 compressed, then deleted / error pairs
        s.deleted = kind == 2 || kind == 3 || kind == 6 || kind == 7;
        // A field shorter than its ID announces gets a good CRC after its
        // own bytes, telling its length; read at the ID's it still fails.
        s.dataError = kind >= 4 && s.size == (128u << (s.id.n > 8 ? 8 : s.id.n));
        // The bytes are taken from the file even when keepData is false; otherwise the next
        // sector's type would be read from the middle of this one's data.
        if (kind & 1) {
          const uint8_t fill = r.take(1, [&] { return sector() + " data"; })[0];
          if (keepData) s.data.assign(s.size, fill);
        } else {
          auto data = r.take(s.size, [&] { return sector() + " data"; });
          if (keepData) s.data.assign(data.begin(), data.end());
        }
      }
      st.sectors.push_back(std::move(s));
    }
    // Speed and gap are worked out from the whole sector list, so this has to wait until the last
    // sector is in, and must come before the list is moved to the callback.
    const TrackSpeedAndGap sg = defaultSpeedAndGap(st.rateKbps, st.modulation, st.sectors);
    st.rpm = sg.rpm;
    st.gap3 = sg.gap3;
    d.at(cyl, head) = lay(cyl, head, std::move(st));
  }
  if (seen.empty()) throw FormatError("it holds no track records");
  return d;
}

namespace {

// Every formatted track's sectors, read once for both the check and the
// writing, or why IMD cannot hold the diskette.
struct Plan {
  CanHold hold = CanHold::yes();
  std::vector<std::vector<SectorRecord>> tracks;  // by cylinder * heads + head
};

Plan planFor(const Diskette& d) {
  Plan plan;
  // Unformatted tracks get an empty slot too, so that write can find a list by the same formula:
  // cylinder 5, head 1 of two heads is slot 11.
  plan.tracks.resize(size_t(d.cylinders()) * size_t(std::max(d.heads(), 0)));
  // The first obstacle ends the plan. The lists gathered until then are dropped, and the reason is
  // what canHold, save and encode pass on.
  auto no = [&](std::string why) {
    plan.hold = CanHold::no(std::move(why));
    plan.tracks.clear();
    return plan;
  };
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) {
      const Track& t = *d.find(c, h);
      if (!t.formatted()) continue;
      const std::string at = trackName(c, h) + ": ";
      if (c > 255) return no(at + "IMD numbers cylinders up to 255");
      if (h > 1) return no(at + "IMD has heads 0 and 1 only");
      if (!modeOf(t))
        return no(at + "recorded at " + std::to_string(t.rateKbps) +
                           " kbit/s; IMD keeps 250, 300 and 500 kbit/s only");
      std::string why;
      // A data field shorter than its ID announces is kept through the size
      // table when the ID's N is the size code the table's length gives
      // (the 6,144 bytes of an 8K sector); any other mismatch IMD loses.
      auto sectors = readSectorRecords(t, &why, {.sizeMismatch = true});
      if (!sectors) return no(at + why);
      for (size_t i = 0; i < sectors->size(); ++i) {
        const SectorRecord& s = (*sectors)[i];
        // Loading derives N from the table's length, so a short field passes only if that gives
        // the same N. With N=6, 6144 bytes pass, but 4096 bytes would come back as N=5 and are
        // refused.
        if (s.hasData && s.size != (128u << (s.id.n > 8 ? 8 : s.id.n)) &&
            !(s.id.n <= 6 && s.size < (128u << s.id.n) && sizeCodeFor(s.size) == s.id.n))
          return no(at + "sector " + std::to_string(i + 1) + " (R=" + hex2(s.id.r) +
                    ") has an ID with N=" + hex2(s.id.n) + " but a data field of " +
                    std::to_string(s.size) + " bytes");
      }
      // The record stores the sector count in one byte.
      if (sectors->size() > 255) return no(at + "more than 255 sectors");
      uint64_t total = 0;
      for (const SectorRecord& s : *sectors)
        if (s.hasData) total += s.size;
      if (total > mostDataBytes(t.rateKbps, t.modulation))
        return no(at + "its sectors hold " + std::to_string(total) +
                           " bytes of data, more than an IMD track may");
      const TrackSpeedAndGap sg = defaultSpeedAndGap(t.rateKbps, t.modulation, *sectors);
      // Loading picks the speed with this same function from the same rate, modulation and
      // sectors, so a difference here shows that the track would change.
      if (sg.rpm != t.rpm)
        return no(at + "recorded at " + std::to_string(t.rpm) +
                           " RPM; IMD keeps no speed and this track would come back at " +
                           std::to_string(sg.rpm) + " RPM");
      plan.tracks[size_t(c) * size_t(d.heads()) + size_t(h)] = std::move(*sectors);
    }
  return plan;
}

std::vector<uint8_t> write(const Diskette& d, const Plan& plan, const ImageExtras& extras) {
  std::vector<uint8_t> out = ImdImage::headerFor(extras);

  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) {
      const Track& t = *d.find(c, h);
      if (!t.formatted()) continue;
      const std::vector<SectorRecord>& sectors =
          plan.tracks[size_t(c) * size_t(d.heads()) + size_t(h)];
      // One sector with a foreign cylinder or head is enough to need that map for the whole track.
      // One with another N, an N over 6 or a size that does not fit its N needs the size table.
      bool cylMap = false, headMap = false, uniform = true;
      for (const SectorRecord& s : sectors) {
        cylMap |= s.id.c != c;
        headMap |= s.id.h != h;
        uniform &= s.id.n <= 6 && s.size == (128u << s.id.n) && s.id.n == sectors.front().id.n;
      }
      out.push_back(*modeOf(t));
      out.push_back(uint8_t(c));
      out.push_back(uint8_t(h | (cylMap ? 0x80 : 0) | (headMap ? 0x40 : 0)));
      out.push_back(uint8_t(sectors.size()));
      // Without sectors uniform is still true, but there is no first sector to take a code from,
      // so a fixed valid code stands in.
      out.push_back(sectors.empty() ? 2 : uniform ? sectors.front().id.n : kSizeTable);
      for (const SectorRecord& s : sectors) out.push_back(s.id.r);
      if (cylMap)
        for (const SectorRecord& s : sectors) out.push_back(s.id.c);
      if (headMap)
        for (const SectorRecord& s : sectors) out.push_back(s.id.h);
      if (!uniform)
        for (const SectorRecord& s : sectors) {
          out.push_back(uint8_t(s.size));
          out.push_back(uint8_t(s.size >> 8));
        }
      for (const SectorRecord& s : sectors) {
        if (!s.hasData) {
          out.push_back(0);
          continue;
        }
        const bool same = std::all_of(s.data.begin(), s.data.end(),
                                      [&](uint8_t b) { return b == s.data.front(); });
        // A field shorter than its ID announces reads with a data error.
        const bool error = s.dataError || s.size != (128u << s.id.n);
        // The reverse of kind in loadLaid. A deleted sector with a data error gets 7; if all its
        // bytes are 0xE5 it becomes 8, followed by that byte once.
        uint8_t type = s.deleted ? (error ? 7 : 3) : (error ? 5 : 1);
        out.push_back(uint8_t(type + (same ? 1 : 0)));
        if (same)
          out.push_back(s.data.front());
        else
          out.insert(out.end(), s.data.begin(), s.data.end());
      }
    }
  return out;
}

}  // namespace

std::vector<uint8_t> ImdImage::headerFor(const ImageExtras& extras) {
  std::vector<uint8_t> out;
  // A kept header must start with the signature and hold no 0x1A. Loading stops at the first such
  // byte, so one inside the text would make the rest of it read as track records.
  const bool ownHeader =
      ImdImage().probe(extras.header) &&
      std::find(extras.header.begin(), extras.header.end(), kEndOfComment) == extras.header.end();
  if (ownHeader) {
    out = extras.header;
  } else {
    std::string line = headerLine();
    out.assign(line.begin(), line.end());
  }
  out.push_back(kEndOfComment);
  return out;
}

CanHold ImdImage::canHold(const Diskette& d) const { return planFor(d).hold; }

std::vector<uint8_t> ImdImage::save(const Diskette& d, const ImageExtras& extras) const {
  const Plan plan = planFor(d);
  if (!plan.hold) throw FormatError(plan.hold.reason);
  return write(d, plan, extras);
}

ImageFormat::Encoded ImdImage::encode(const Diskette& d, const ImageExtras& extras,
                                      SaveMemo&) const {
  Encoded out;
  const Plan plan = planFor(d);
  out.hold = plan.hold;
  // A refused diskette leaves bytes empty and the reason in hold, where save throws instead.
  if (out.hold) out.bytes = write(d, plan, extras);
  return out;
}

}  // namespace quorvik::media
