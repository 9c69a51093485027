/*
 * Decodes a packed sector image into a Diskette: the header is checked, the body is unpacked when
 * compressed, and tracks and sectors are then walked in order through one cursor. load and
 * loadSectorLists share the parsing in loadLaid and differ only in the callback that turns each
 * finished sector list into a track. Each record is found only by consuming what precedes it, so a
 * wrongly read length puts the later fields out of place. The checks here report malformed input
 * as FormatError, and saving is refused.
 */
#include "media/formats/Td0Image.h"

#include <array>
#include <stdexcept>
#include <string>

#include "media/formats/Lzhuf.h"
#include "media/SectorRecords.h"

namespace quorvik::media {

namespace {

constexpr std::array<std::string_view, 1> kExtensions{".td0"};
constexpr size_t kHeaderBytes = 12;
constexpr size_t kCommentHeaderBytes = 10;
// More than any diskette holds once expanded: a 2.88M image is under 3 MB.
constexpr size_t kMaxExpanded = 16u << 20;

constexpr uint8_t kDuplicate = 0x01, kCrcError = 0x02, kDeleted = 0x04, kNotStored = 0x10,
                  kNoData = 0x20, kNoId = 0x40;

// A forward-only cursor over borrowed bytes. It copies nothing, so the buffer must outlive both
// the reader and the spans it hands out.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool atEnd() const { return pos_ >= b_.size(); }
  size_t pos() const { return pos_; }
  std::span<const uint8_t> take(size_t n, const std::string& what) {
    // pos_ never passes the end, so this subtraction cannot wrap, whereas a test of pos_ + n could
    // overflow for a huge n.
    if (n > b_.size() - pos_)
      throw FormatError(what + " is cut short: the data end after " +
                        std::to_string(b_.size() - pos_) + " of its " + std::to_string(n) +
                        " bytes");
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// A sector's data block, decoded to `size` bytes.
std::vector<uint8_t> decodeData(std::span<const uint8_t> block, uint32_t size,
                                const std::string& what) {
  if (block.empty()) throw FormatError(what + ": an empty data block");
  const uint8_t method = block[0];
  Reader r(block.subspan(1));
  std::vector<uint8_t> out;
  out.reserve(size);
  switch (method) {
    case 0: {
      auto raw = r.take(size, what + " raw data");
      out.assign(raw.begin(), raw.end());
      break;
    }
    case 1: {
      auto p = r.take(4, what + " repeated pattern");
      // The count is of byte pairs: 256 of them fill a 512-byte sector. The size test keeps a
      // larger count from growing the buffer.
      const uint32_t count = uint32_t(p[0] | p[1] << 8);
      for (uint32_t i = 0; i < count && out.size() < size; ++i) out.insert(out.end(), {p[2], p[3]});
      break;
    }
    case 2:
      // A first byte of 0 announces h[1] literal bytes. Otherwise it is the base-2 logarithm of
      // the pattern length and h[1] is the repeat count: 3 and 4 give an 8-byte pattern written 4
      // times, 32 bytes. Each pass consumes at least two bytes, so runs that add nothing end in a
      // FormatError from take, not in an endless loop.
      while (out.size() < size) {
        auto h = r.take(2, what + " run");
        if (h[0] == 0) {
          auto lit = r.take(h[1], what + " literal run");
          out.insert(out.end(), lit.begin(), lit.end());
        } else {
          if (h[0] > 13)
            throw FormatError(what + ": a run of a " + std::to_string(h[0]) + "-bit pattern");
          const size_t len = size_t(1) << h[0];
          auto pattern = r.take(len, what + " run pattern");
          for (int k = 0; k < h[1] && out.size() < size; ++k)
            out.insert(out.end(), pattern.begin(), pattern.end());
        }
      }
      break;
    default:
      throw FormatError(what + " has the data encoding " + std::to_string(method) + " (0 to 2)");
  }
  if (out.size() < size) out.resize(size, 0);  // a short pattern: the rest reads as zeros
  // The last run or pattern may overshoot the sector; cutting the surplus makes the result exactly
  // `size` bytes.
  out.resize(size);
  return out;
}

}  // namespace

// Works bit by bit, highest bit first. Passing one call's result as the second argument continues
// the CRC over a further span.
uint16_t Td0Image::crc(std::span<const uint8_t> bytes, uint16_t crc) {
  for (uint8_t b : bytes) {
    crc ^= uint16_t(b) << 8;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0xA097) : uint16_t(crc << 1);
  }
  return crc;
}

std::span<const std::string_view> Td0Image::extensions() const { return kExtensions; }

int Td0Image::probe(std::span<const uint8_t> b) const {
  // The length comes first because the signature and CRC bytes are then read without another
  // check.
  if (b.size() < kHeaderBytes) return 0;
  const bool sig = (b[0] == 'T' && b[1] == 'D') || (b[0] == 't' && b[1] == 'd');
  if (!sig) return 0;
  // Two letters are a weak signature; the header CRC makes it sure.
  return crc(b.first(10)) == uint16_t(b[10] | b[11] << 8) ? 100 : 0;
}

Diskette Td0Image::load(std::span<const uint8_t> b, ImageExtras& extras) const {
  return loadLaid(b, extras, [](int, int, SectorTrack&& st) { return buildSectorTrack(st); });
}

bool Td0Image::loadSectorLists(std::span<const uint8_t> b, ImageExtras& extras, const LayTrack& lay,
                         Diskette& out) const {
  out = loadLaid(b, extras, lay);
  return true;
}

Diskette Td0Image::loadLaid(std::span<const uint8_t> b, ImageExtras& extras, const LayTrack& lay) const {
  extras = {};
  if (b.size() < kHeaderBytes)
    throw FormatError("it is " + std::to_string(b.size()) +
                      " bytes long, shorter than the 12-byte header");
  const bool plain = b[0] == 'T' && b[1] == 'D';
  if (!plain && !(b[0] == 't' && b[1] == 'd'))
    throw FormatError("it does not start with \"TD\" or \"td\"");
  const uint16_t stored = uint16_t(b[10] | b[11] << 8);
  if (crc(b.first(10)) != stored) throw FormatError("the header CRC does not match");
  const uint8_t version = b[4], rateByte = b[5], stepping = b[7], sides = b[9];
  // The value 3 has to be refused before the lookup, since the rate table has only three entries.
  if ((rateByte & 0x03) == 3) throw FormatError("the header gives an unknown data rate");
  const uint16_t rate = std::array<uint16_t, 3>{250, 300, 500}[rateByte & 0x03];
  const bool fm = rateByte & 0x80;

  std::vector<uint8_t> expanded;
  std::span<const uint8_t> body = b.subspan(kHeaderBytes);
  if (!plain) {
    if (version < 20)
      throw FormatError(
          "it uses the compression of Teledisk before 2.0 (LZW), which is not supported");
    try {
      expanded = lzhufDecompress(body, kMaxExpanded);
    } catch (const std::length_error&) {
      throw FormatError("its compressed data expand to more than any diskette holds");
    }
    // body now points into `expanded`, which is declared outside the branch so that it lives until
    // parsing ends.
    body = expanded;
  }

  Reader r(body);
  if (stepping & 0x80) {
    auto h = r.take(kCommentHeaderBytes, "the comment header");
    const uint16_t length = uint16_t(h[2] | h[3] << 8);
    auto text = r.take(length, "the TD0 comment");
    // The CRC leaves out its own two bytes, covers the other eight of the comment header and then
    // runs on through the text.
    uint16_t c = crc(h.subspan(2));
    c = crc(text, c);
    if (c != uint16_t(h[0] | h[1] << 8)) throw FormatError("the comment CRC does not match");
    extras.header.assign(text.begin(), text.end());
  }

  Diskette d(0, 0);
  bool ended = false;
  while (!r.atEnd()) {
    const size_t at = r.pos();
    const uint8_t count = r.take(1, "a track header")[0];
    if (count == 0xFF) {
      ended = true;
      break;
    }
    auto th = r.take(3, "the track header at byte " + std::to_string(at));
    // The count was taken alone to spot the end mark, so it is put back in front here. Only the
    // low byte of the 16-bit CRC is stored.
    const uint8_t header[3] = {count, th[0], th[1]};
    if (uint8_t(crc(header)) != th[2])
      throw FormatError("the track header at byte " + std::to_string(at) +
                        " has a CRC that does not match");
    const int cyl = th[0];
    const int head = th[1] & 0x7F;
    if (head > 1)
      throw FormatError("the track header at byte " + std::to_string(at) + " gives head " +
                        std::to_string(head));
    const std::string name = trackName(cyl, head);

    SectorTrack st;
    st.rateKbps = rate;
    st.modulation = fm || (th[1] & 0x80) ? Modulation::FM : Modulation::MFM;
    uint64_t total = 0;
    // A track header can announce 254 sectors of up to 8192 bytes, about 2 MB. This limit, four
    // nominal revolutions, stops such a track early.
    const uint64_t most = 4ull * Track::nominalLength(rate, st.modulation, 300);
    for (int s = 0; s < count; ++s) {
      const std::string sector = name + ": sector " + std::to_string(s + 1);
      auto sh = r.take(6, sector + " header");
      const uint8_t n = sh[3], flags = sh[4];
      SectorRecord rec;
      rec.id = {sh[0], sh[1], sh[2], n};
      if (n > 6)
        throw FormatError(sector + " has the size code " + std::to_string(n) + " (0 to 6)");
      rec.size = 128u << n;
      total += rec.size;
      if (total > most) throw FormatError(name + ": its sectors hold more than a track can");
      rec.deleted = flags & kDeleted;
      rec.dataError = flags & kCrcError;
      (void)kDuplicate;  // a duplicate ID stays where it was found
      if (flags & (kNoData | kNotStored)) {
        rec.hasData = !(flags & kNoData);
        if (rec.hasData) rec.data.assign(rec.size, 0);
      } else {
        auto len = r.take(2, sector + " data length");
        auto block = r.take(size_t(len[0] | len[1] << 8), sector + " data");
        rec.data = decodeData(block, rec.size, sector);
      }
      // Dropped only now, because its data block had to be consumed to reach the next sector
      // header. Its size has still counted towards the track's total.
      if (flags & kNoId) continue;
      st.sectors.push_back(std::move(rec));
    }
    const TrackSpeedAndGap sg = defaultSpeedAndGap(st.rateKbps, st.modulation, st.sectors);
    st.rpm = sg.rpm;
    st.gap3 = sg.gap3;
    // A slot that exists but is unformatted does not count as an earlier record.
    if (d.has(cyl, head) && d.find(cyl, head)->formatted())
      throw FormatError(name + " has two track records");
    d.at(cyl, head) = lay(cyl, head, std::move(st));
  }
  if (!ended)
    throw FormatError("the data end before the end-of-image mark (a track count of 0xFF)");
  // An image declared two-sided keeps two heads even when it has records for head 0 alone.
  if (sides == 2 && d.heads() == 1) d.grow(d.cylinders(), 2);
  if (d.cylinders() == 0) throw FormatError("it holds no tracks");
  return d;
}

CanHold Td0Image::canHold(const Diskette&) const {
  return CanHold::no("Teledisk images are read, never written");
}

std::vector<uint8_t> Td0Image::save(const Diskette&, const ImageExtras&) const {
  throw FormatError("Teledisk images are read, never written");
}

}  // namespace quorvik::media
