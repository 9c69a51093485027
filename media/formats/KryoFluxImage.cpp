/*
 * Decodes KryoFlux streams, one file per track side, into the tracks of a diskette. parse splits a
 * stream into flux values and index pulses, revolutionsOf cuts the values into whole turns at the
 * pulses, and decodeStream passes those turns to the flux decoder and attaches statistics to the
 * track. load does this for a single stream and makes a diskette of one track. loadSet finds the
 * streams that belong together by their file names, settles cylinder step and heads, and only then
 * decodes them one by one into a shared report.
 */
#include "media/formats/KryoFluxImage.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "media/flux/FluxDecoder.h"
#include "media/flux/FluxStatistics.h"
#include "media/LittleEndian.h"

namespace quorvik::media {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 1> kExtensions{".raw"};
constexpr uint8_t kOob = 0x0D, kOverflow = 0x0B, kFlux3 = 0x0C;
// The type of the end block has the same value as the marker that opens a block, so the end of a
// stream reads 0D 0D.
constexpr uint8_t kStreamInfo = 1, kIndex = 2, kStreamEnd = 3, kInfo = 4, kEof = 0x0D;
// A stream of a diskette track is a few megabytes at most.
constexpr uintmax_t kMaxStreamBytes = 64u << 20;
// Cylinder numbers 0 to 85 are accepted in a set.
constexpr int kMaxCylinders = 86;
// Few devices capture more revolutions than this.
constexpr size_t kMaxRevolutions = 64;

// A parsed stream: every flux value with the stream position it starts at,
// and the index pulses.
struct Stream {
  // values and positions run in parallel, one entry each per flux value. The positions only rise,
  // which the binary search in revolutionsOf relies on.
  std::vector<uint32_t> values;
  std::vector<uint32_t> positions;
  struct Index {
    uint32_t position, sample, counter;
  };
  std::vector<Index> indexes;
  double sck = KryoFluxImage::kSampleClock;
  double ick = KryoFluxImage::kIndexClock;
};

// "name=value, name=value": the sample and index clocks, when given.
void readInfo(std::string_view text, Stream& s) {
  // A missing key gives 0, as does text that is no number. Both fall below the limits that follow,
  // so the clock keeps the value it had.
  auto value = [&](std::string_view key) -> double {
    const size_t at = text.find(key);
    if (at == std::string_view::npos) return 0;
    // The copy gives strtod the terminating zero that a string_view lacks.
    const std::string rest(text.substr(at + key.size(), 32));
    return std::strtod(rest.c_str(), nullptr);
  };
  if (double v = value("sck="); v > 1e5 && v < 1e9) s.sck = v;
  if (double v = value("ick="); v > 1e4 && v < 1e9) s.ick = v;
}

Stream parse(std::span<const uint8_t> b) {
  Stream s;
  // Each value takes at least one byte of the stream, so neither vector has to grow again.
  s.values.reserve(b.size());
  s.positions.reserve(b.size());
  uint32_t pos = 0;  // bytes outside out-of-band blocks
  uint32_t carry = 0;
  uint32_t start = 0;  // where the current value began
  bool pending = false;
  auto need = [&](size_t i, size_t n) {
    if (i + n > b.size())
      throw FormatError("truncated: a block at byte " + std::to_string(i) +
                        " runs past the end of the stream");
  };
  bool ended = false;
  for (size_t i = 0; i < b.size() && !ended;) {
    const uint8_t x = b[i];
    if (x == kOob) {
      // Only the marker and type are required at first, because the end block is accepted without
      // a size; the other blocks need all four bytes of their header.
      need(i, 2);
      const uint8_t type = b[i + 1];
      if (type == kEof) break;
      need(i, 4);
      const size_t size = size_t(b[i + 2]) | size_t(b[i + 3]) << 8;
      need(i + 4, size);
      const std::span<const uint8_t> p = b.subspan(i + 4, size);
      if (type == kIndex) {
        if (size < 12)
          throw FormatError("an index block at byte " + std::to_string(i) + " is " +
                            std::to_string(size) + " bytes, not 12");
        // Tested before the pulse is added, so 65 pulses are let in: they enclose 64 complete
        // revolutions.
        if (s.indexes.size() > kMaxRevolutions)
          throw FormatError("more than " + std::to_string(kMaxRevolutions) +
                            " index pulses in one stream");
        s.indexes.push_back({le32(p, 0), le32(p, 4), le32(p, 8)});
      } else if (type == kInfo) {
        readInfo(std::string_view(reinterpret_cast<const char*>(p.data()), p.size()), s);
      } else if (type == kStreamEnd) {
        // The loop stops after this block, so nothing that follows it is parsed.
        ended = true;
      } else if (type != kStreamInfo) {
        // Other blocks carry nothing a diskette needs.
      }
      // pos stays as it is, because index blocks give positions that do not count these bytes.
      i += 4 + size;
      continue;
    }
    // A value begins at its first byte, overflow bytes included: for 0B 0B 20 the start is the
    // position of the first 0B.
    if (!pending) start = pos, pending = true;
    uint32_t value = 0;
    size_t len = 1;
    if (x <= 0x07) {
      need(i, 2);
      // The first byte gives the high bits: 02 10 is 0x210, or 528 ticks.
      value = uint32_t(x) << 8 | b[i + 1];
      len = 2;
    } else if (x >= 0x08 && x <= 0x0A) {
      // These codes are padding of one to three bytes: 0x08 skips one, 0x0A three.
      len = size_t(x - 0x07);
      need(i, len);
      i += len, pos += uint32_t(len);
      // After plain padding the next value starts behind it. With an overflow already counted the
      // value has begun, so its start must stay.
      if (pending && carry == 0) pending = false;
      continue;
    } else if (x == kOverflow) {
      // Each overflow adds 65536 ticks to the value that ends the run: 0B 0C 12 34 is 65536 + 4660
      // = 70196.
      carry += 0x10000;
      i += 1, pos += 1;
      continue;
    } else if (x == kFlux3) {
      need(i, 3);
      value = uint32_t(b[i + 1]) << 8 | b[i + 2];
      len = 3;
    } else {
      value = x;
    }
    s.values.push_back(value + carry);
    s.positions.push_back(start);
    carry = 0;
    pending = false;
    i += len, pos += uint32_t(len);
  }
  return s;
}

// The complete revolutions between index pulses, as intervals from each
// index.
struct Revolutions {
  std::vector<std::vector<uint32_t>> intervals;
  std::vector<uint64_t> indexTicks;
  double tickNs = 0;
};

Revolutions revolutionsOf(const Stream& s) {
  Revolutions r;
  r.tickNs = 1e9 / s.sck;
  // The time of each index: the end of the flux before it plus the sample counter.
  std::vector<uint64_t> ends(s.values.size() + 1, 0);
  // ends[k] is the time at which value k starts and ends[k + 1] that at which it is over, in
  // sample ticks from the start of the stream.
  for (size_t k = 0; k < s.values.size(); ++k) ends[k + 1] = ends[k] + s.values[k];
  struct At {
    size_t flux;  // the value the index falls in
    uint64_t time;
  };
  std::vector<At> at;
  for (const Stream::Index& ix : s.indexes) {
    // Finds the first value that starts at or after the position in the index block.
    const size_t k = size_t(std::lower_bound(s.positions.begin(), s.positions.end(), ix.position) -
                            s.positions.begin());
    if (k >= s.values.size()) continue;  // after the last flux
    // The limit keeps the pulse inside its value. Without it, the subtraction that makes the first
    // interval of a turn could go below zero and wrap.
    const uint64_t time = ends[k] + std::min<uint64_t>(ix.sample, s.values[k]);
    at.push_back({k, time});
  }
  for (size_t i = 0; i + 1 < at.size(); ++i) {
    std::vector<uint32_t> iv;
    const size_t from = at[i].flux, to = at[i + 1].flux;
    // Two pulses within the same value enclose no flux change, so they make no revolution.
    if (to <= from) continue;
    iv.reserve(to - from + 1);
    // With values 100, 200, 150 and pulses 40 ticks into the first and 30 into the third, the
    // intervals are 60 and 200 and the turn lasts 330 - 40 = 290 ticks. The last 30 ticks lead to
    // no flux change within this turn, so they count only in indexTicks.
    iv.push_back(uint32_t(ends[from + 1] - at[i].time));  // the rest of the value holding the index
    for (size_t k = from + 1; k < to; ++k) iv.push_back(s.values[k]);
    r.intervals.push_back(std::move(iv));
    r.indexTicks.push_back(at[i + 1].time - at[i].time);
  }
  return r;
}

Track decodeStream(std::span<const uint8_t> bytes, FluxTrackReport& report, double& tickNs) {
  const Stream s = parse(bytes);
  Revolutions r = revolutionsOf(s);
  if (r.intervals.empty()) {
    // Tells an empty stream from one that has flux but too few usable pulses; a revolution needs
    // two.
    if (s.values.empty()) throw FormatError("no flux in the stream");
    throw FormatError("no complete revolution in the stream (" + std::to_string(s.indexes.size()) +
                      " index pulses)");
  }
  std::vector<FluxRevolution> revs;
  for (size_t i = 0; i < r.intervals.size(); ++i) revs.push_back({r.intervals[i], r.indexTicks[i]});
  tickNs = r.tickNs;
  Track t = decodeFluxTrack(revs, r.tickNs, report);
  // Flux without a readable format still gives a track, with the rate and speed the decoder found,
  // or 250 kbit/s and 300 RPM where it reports 0.
  if (!t.formatted())
    t = Track::unformatted(report.rateKbps ? report.rateKbps : 250, report.modulation,
                           report.writtenRpm ? report.writtenRpm : 300);
  // Set after the replacement above, which would otherwise throw the statistics away.
  t.flux = fluxTrackStatistics(revs, r.tickNs,
                               {report.rateKbps, report.modulation, report.writtenRpm},
                               report.cylinder, report.head, "KryoFlux");
  return t;
}

// "track00.0.raw": the part before the numbers, the cylinder and the head.
bool splitName(const std::string& name, std::string& prefix, int& c, int& h) {
  // The name ends in exactly "CC.H.raw" (any case of "raw").
  if (name.size() < 8) return false;
  // The fixed tail of eight characters is tested by position: "track05.1.raw" gives the prefix
  // "track", cylinder 5 and head 1. The outputs are written only when the whole tail fits.
  const std::string_view tail(name.data() + name.size() - 8, 8);
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  auto lower = [](char ch) { return char(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch); };
  if (!digit(tail[0]) || !digit(tail[1]) || tail[2] != '.' || !digit(tail[3]) || tail[4] != '.' ||
      lower(tail[5]) != 'r' || lower(tail[6]) != 'a' || lower(tail[7]) != 'w')
    return false;
  prefix = name.substr(0, name.size() - 8);
  c = (tail[0] - '0') * 10 + (tail[1] - '0');
  h = tail[3] - '0';
  return true;
}

std::vector<uint8_t> readStream(const fs::path& p) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(p, ec);
  if (ec) throw ImageError(p, "KryoFlux", "cannot read: " + ec.message());
  // Checked before the buffer is allocated, so the file's size alone cannot claim more than the
  // limit.
  if (size > kMaxStreamBytes)
    throw ImageError(p, "KryoFlux",
                     "too large for a track's stream (" + std::to_string(size) + " bytes)");
  std::ifstream in(p, std::ios::binary);
  if (!in) throw ImageError(p, "KryoFlux", "cannot open");
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  // Keeps only what was read, in case the file gave fewer bytes than its size promised.
  bytes.resize(size_t(in.gcount()));
  return bytes;
}

}  // namespace

std::span<const std::string_view> KryoFluxImage::extensions() const { return kExtensions; }

int KryoFluxImage::probe(std::span<const uint8_t> b) const {
  // Streams start with an out-of-band block: stream info or stream end (8
  // bytes), an index (12 bytes) or KFInfo ("name=value" text). The sizes
  // must be those, so that a raw image that happens to begin with 0D 01 is
  // not taken for a stream.
  if (b.size() < 4 || b[0] != kOob) return 0;
  const size_t size = size_t(b[2]) | size_t(b[3]) << 8;
  switch (b[1]) {
    case kStreamInfo:
    case kStreamEnd:
      return size == 8 ? 40 : 0;
    case kIndex:
      return size == 12 ? 40 : 0;
    case kInfo: {
      // The text may be cut off, since setMember passes only the first 256 bytes of a file. Up to
      // eight characters of it are enough to judge by.
      if (size == 0 || b.size() < 4 + std::min<size_t>(size, 8)) return 0;
      const std::string_view text(reinterpret_cast<const char*>(b.data() + 4),
                                  std::min<size_t>(size, b.size() - 4));
      // Only the part before a terminating zero has to be printable.
      for (char ch : text.substr(0, text.find('\0')))
        if (ch < 0x20 || ch > 0x7E) return 0;
      return text.find('=') != std::string_view::npos ? 40 : 0;
    }
    default:
      return 0;
  }
}

Diskette KryoFluxImage::load(std::span<const uint8_t> bytes, ImageExtras& extras) const {
  extras = {};
  auto report = std::make_shared<FluxReport>();
  FluxTrackReport tr;
  Diskette d(1, 1);
  // The bytes tell nothing of the place on the diskette, so a lone stream becomes cylinder 0, head
  // 0 whatever its file is called.
  d.at(0, 0) = decodeStream(bytes, tr, report->tickNs);
  report->revolutions = tr.revolutions;
  report->tracks.push_back(tr);
  extras.flux = std::move(report);
  return d;
}

// Goes by names alone and opens no stream. A folder counts as a set as soon as one entry fits, and
// one that cannot be opened gives false.
bool KryoFluxImage::isSetPath(const fs::path& path) {
  std::error_code ec;
  std::string prefix;
  int c, h;
  if (fs::is_directory(path, ec)) {
    for (const auto& e : fs::directory_iterator(path, ec))
      if (splitName(e.path().filename().string(), prefix, c, h)) return true;
    return false;
  }
  return splitName(path.filename().string(), prefix, c, h);
}

Diskette KryoFluxImage::loadSet(const fs::path& path, ImageExtras& extras) const {
  extras = {};
  std::error_code ec;
  const bool folder = fs::is_directory(path, ec);
  // A bare file name has no parent path, so the current folder is searched.
  const fs::path dir = folder ? path : (path.has_parent_path() ? path.parent_path() : ".");
  std::string prefix;
  int c0 = 0, h0 = 0;
  if (!folder && !splitName(path.filename().string(), prefix, c0, h0))
    throw ImageError(path, "KryoFlux", "not a stream of a set (trackCC.H.raw)");
  // The streams beside it with the same prefix (in a folder: the prefix of
  // the first stream found, "track" by preference).
  std::map<std::pair<int, int>, fs::path> streams;
  std::map<std::string, int> prefixes;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string p;
    int c, h;
    if (!splitName(e.path().filename().string(), p, c, h)) continue;
    ++prefixes[p];
    if (folder || p == prefix) streams[{c, h}] = e.path();
  }
  // A folder that cannot be opened leaves the loop without entries, so this test comes before the
  // one that would report a lack of streams.
  if (ec) throw ImageError(dir, "KryoFlux", "cannot list the folder: " + ec.message());
  if (folder) {
    if (prefixes.empty())
      throw ImageError(path, "KryoFlux", "no stream files (trackCC.H.raw) in it");
    prefix = prefixes.count("track") ? "track" : prefixes.begin()->first;
    std::erase_if(streams, [&](const auto& s) {
      std::string p;
      int c, h;
      splitName(s.second.filename().string(), p, c, h);
      return p != prefix;
    });
  }
  bool head[2] = {false, false};
  int last = 0;
  bool allEven = true;
  for (const auto& [ch, p] : streams) {
    // A name can carry heads 0 to 9, so this must come before the number is used as an index into
    // the two entries of head.
    if (ch.second > 1 || ch.first >= kMaxCylinders)
      throw ImageError(p, "KryoFlux",
                       "a stream of cylinder " + std::to_string(ch.first) + " head " +
                           std::to_string(ch.second) + ", outside any diskette");
    head[ch.second] = true;
    last = std::max(last, ch.first);
    allEven &= ch.first % 2 == 0;
  }
  // A 40-track diskette read in an 80-track drive: every other cylinder.
  const bool doubleStep = allEven && last >= 2;
  // Streams for cylinders 0, 2 and so on to 78 give step 2 and 78 / 2 + 1 = 40 cylinders. Cylinder
  // 0 alone is even as well but keeps step 1.
  const int step = doubleStep ? 2 : 1;
  // Streams of head 1 alone still make two heads, so that they stay on their own side; head 0 is
  // then not listed as missing.
  const int heads = head[1] ? 2 : 1;
  // Streams missing from the set: their tracks are unformatted, and a note
  // names them.
  char name[64];
  std::vector<std::pair<int, int>> missing;
  std::string missingNames;
  for (int c = 0; c <= last; c += step)
    for (int h = 0; h < 2; ++h)
      if (head[h] && !streams.count({c, h})) {
        std::snprintf(name, sizeof name, "%02d.%d.raw", c, h);
        // The pair holds the place on the diskette, while the note names the file: with step 2,
        // stream 78 is cylinder 39.
        missing.push_back({c / step, heads == 1 ? 0 : h});
        missingNames += (missingNames.empty() ? "" : ", ") + prefix + name;
      }

  auto report = std::make_shared<FluxReport>();
  Diskette d(last / step + 1, heads);
  for (const auto& [ch, p] : streams) {
    const std::vector<uint8_t> bytes = readStream(p);
    FluxTrackReport tr;
    const int c = ch.first / step, h = heads == 1 ? 0 : ch.second;
    // Set before decoding, because decodeStream passes both numbers on to the track statistics.
    tr.cylinder = c;
    tr.head = h;
    // A FormatError does not know its file, so it is thrown again with the path of the stream that
    // caused it.
    try {
      d.at(c, h) = decodeStream(bytes, tr, report->tickNs);
    } catch (const FormatError& e) {
      throw ImageError(p, "KryoFlux", e.what());
    } catch (const std::bad_alloc&) {
      throw ImageError(p, "KryoFlux", "out of memory while loading");
    }
    report->revolutions = std::max(report->revolutions, tr.revolutions);
    report->tracks.push_back(std::move(tr));
  }
  if (!missing.empty()) {
    // The map is sorted, so this is the decoded track of the lowest cylinder and head present. It
    // lends its rate, modulation and speed to the missing ones, which therefore have to wait until
    // the streams are decoded.
    const Track& like = *d.find(streams.begin()->first.first / step,
                                heads == 1 ? 0 : streams.begin()->first.second);
    for (const auto& [c, h] : missing) d.at(c, h) = Track::unformatted(like.rateKbps, like.modulation, like.rpm);
    report->notes.push_back("streams missing from the set (their tracks are unformatted): " +
                            missingNames);
  }
  extras.flux = std::move(report);
  return d;
}

std::optional<fs::path> KryoFluxImage::setMember(const fs::path& path) const {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    if (!isSetPath(path))
      throw ImageError(path, "", "a folder without KryoFlux streams (trackCC.H.raw) in it");
    // The first regular file with a fitting name stands for the folder; its content is not looked
    // at here.
    for (const auto& e : fs::directory_iterator(path, ec))
      if (e.is_regular_file(ec) && isSetPath(e.path())) return e.path();
    return std::nullopt;
  }
  if (!isSetPath(path) || !fs::is_regular_file(path, ec)) return std::nullopt;
  uint8_t head[256] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(head), sizeof head);
  // A single file must also begin like a stream, since .raw is a common ending for other data.
  // Only the bytes really read are passed, so a short file is judged by its own length.
  if (probe(std::span<const uint8_t>(head, size_t(in.gcount()))) == 0) return std::nullopt;
  return path;
}

}  // namespace quorvik::media
