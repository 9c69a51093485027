// Diskettes and helpers shared by the HFE, IMD and TD0 tests: a small set of
// diskettes that exercise what the formats must carry (standard layouts, FM,
// odd IDs, a long sector, a deleted sector, a CRC error, a track at another
// rate), a sector-level view to compare diskettes by, and running the other
// tools installed on the machine.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ImageTestSupport.h"
#include "media/Crc16.h"
#include "media/ImageFormat.h"
#include "media/layouts/StandardLayout.h"
#include "media/Track.h"
#include "media/TrackBuilder.h"
#include "media/TrackScan.h"

namespace quorvik::media::testing {

// `load` must refuse `bytes` with a FormatError whose message contains `problem`.
template <class Load, class Bytes>
void expectRefused(Load&& load, const Bytes& bytes, const std::string& problem) {
  try {
    load(bytes);
    ADD_FAILURE() << "loaded";
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find(problem), std::string::npos) << e.what();
  }
}

inline std::vector<std::vector<uint8_t>> randomSectors(size_t count, size_t size, uint32_t seed) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < count; ++i) out.push_back(randomBytes(size, seed + uint32_t(i)));
  return out;
}

// Rewrites the data CRC of sector `index` after its bytes were changed.
inline void storeDataCrc(Track& t, size_t index, uint16_t crc) {
  const IdField id = scanTrack(t).at(index);
  const uint32_t at = uint32_t((id.data.dataPos + id.length()) % t.size());
  t.bytes[at] = uint8_t(crc >> 8);
  t.bytes[(at + 1) % t.size()] = uint8_t(crc);
  t.touch();
}

inline void makeDeleted(Track& t, size_t index) {
  const IdField id = scanTrack(t).at(index);
  t.bytes[id.data.markPos] = 0xF8;
  storeDataCrc(t, index, computeDataCrc(t, scanTrack(t).at(index).data, id.length()));
}

inline void breakDataCrc(Track& t, size_t index) {
  const IdField id = scanTrack(t).at(index);
  storeDataCrc(t, index, uint16_t(computeDataCrc(t, id.data, id.length()) ^ 0x5A5A));
}

// Sets the ID of sector `index` and its CRC.
inline void setId(Track& t, size_t index, SectorId v) {
  const IdField id = scanTrack(t).at(index);
  const uint8_t chrn[] = {v.c, v.h, v.r, v.n};
  uint16_t crc = markPrefixCrc(t.modulation, 0xFE);
  for (int k = 0; k < 4; ++k) {
    t.bytes[(id.pos + 1 + k) % t.size()] = chrn[k];
    crc = crc16Update(crc, chrn[k]);
  }
  t.bytes[(id.pos + 5) % t.size()] = uint8_t(crc >> 8);
  t.bytes[(id.pos + 6) % t.size()] = uint8_t(crc);
  t.touch();
}

inline Track formatTrack(uint16_t rate, Modulation m, uint16_t rpm, std::vector<SectorId> ids,
                         uint8_t n, uint8_t gap3, uint32_t seed) {
  TrackFormat f;
  f.rateKbps = rate;
  f.modulation = m;
  f.rpm = rpm;
  f.ids = std::move(ids);
  f.n = n;
  f.gap3 = gap3;
  f.data = randomSectors(f.ids.size(), 128u << n, seed);
  return buildTrack(f);
}

inline std::vector<uint8_t> rawOf(const char* name, uint32_t seed) {
  return randomBytes(findLayoutByName(name)->imageBytes, seed);
}

struct Fixture {
  std::string name;
  Diskette diskette;
};

// The diskettes every writer must carry through its reader without loss,
// where the format can hold them at all.
inline std::vector<Fixture> sectorFixtures() {
  std::vector<Fixture> out;
  out.push_back({"1.44M", standardDiskette("1.44M", 1)});
  out.push_back({"360K", standardDiskette("360K", 2)});
  {
    // 8-inch single density: FM, 26 sectors of 128 bytes.
    Diskette d(2, 1);
    for (int c = 0; c < 2; ++c) {
      std::vector<SectorId> ids;
      for (uint8_t r = 1; r <= 26; ++r) ids.push_back({uint8_t(c), 0, r, 0});
      d.at(c, 0) = formatTrack(500, Modulation::FM, 360, ids, 0, 0x1B, 10 + c);
    }
    out.push_back({"FM 26x128", std::move(d)});
  }
  {
    // IDs that do not say where they are: C and H differ from the position.
    Diskette d = standardDiskette("360K", 3);
    Track& t = d.at(5, 1);
    for (size_t s = 0; s < 9; ++s) setId(t, s, {0x2A, 0x00, uint8_t(s + 1), 2});
    out.push_back({"odd C and H", std::move(d)});
  }
  {
    Diskette d(1, 1);
    d.at(0, 0) = formatTrack(500, Modulation::MFM, 300, {{0, 0, 1, 6}}, 6, 0x54, 20);
    out.push_back({"8192-byte sector", std::move(d)});
  }
  {
    Diskette d = standardDiskette("360K", 4);
    makeDeleted(d.at(0, 0), 3);
    out.push_back({"deleted sector", std::move(d)});
  }
  {
    Diskette d = standardDiskette("360K", 5);
    breakDataCrc(d.at(1, 1), 8);
    out.push_back({"data CRC error", std::move(d)});
  }
  {
    Diskette d = standardDiskette("1.44M", 6);
    const StandardLayout* dd = findLayoutByName("720K");
    d.at(3, 0) = dd->buildTrack(3, 0, randomBytes(dd->trackBytes(), 60));
    out.push_back({"250 kbit/s track among 500", std::move(d)});
  }
  return out;
}

// What a controller sees of a diskette, track by track: rate, modulation and
// speed, and per sector the ID, its CRC, the data mark and the data with its
// CRC status.
struct SectorView {
  uint8_t c, h, r, n;
  bool idOk, found, deleted, dataOk;
  std::vector<uint8_t> data;
  bool operator==(const SectorView&) const = default;
};
struct TrackView {
  int c, h;
  uint16_t rate, rpm;
  Modulation modulation;
  std::vector<SectorView> sectors;
  bool operator==(const TrackView&) const = default;
};

inline std::vector<TrackView> viewOf(const Diskette& d) {
  std::vector<TrackView> out;
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) {
      const Track& t = *d.find(c, h);
      if (!t.formatted()) continue;
      TrackView v{c, h, t.rateKbps, t.rpm, t.modulation, {}};
      for (const IdField& id : scanTrack(t)) {
        SectorView s{id.c, id.h, id.r, id.n, id.crcOk, id.data.found, id.data.deleted, false, {}};
        if (id.data.found) {
          s.dataOk = dataCrcOk(t, id.data, id.length());
          s.data = readTrackBytes(t, id.data.dataPos, id.length());
        }
        v.sectors.push_back(std::move(s));
      }
      out.push_back(std::move(v));
    }
  return out;
}

inline void PrintTo(const TrackView& v, std::ostream* os) {
  *os << "cylinder " << v.c << " head " << v.h << " " << v.rate << " kbit/s " << v.rpm << " RPM "
      << (v.modulation == Modulation::FM ? "FM" : "MFM") << " " << v.sectors.size() << " sectors";
}

// Compares two diskettes sector by sector, naming the first track that differs.
inline ::testing::AssertionResult sameSectors(const Diskette& a, const Diskette& b) {
  auto va = viewOf(a), vb = viewOf(b);
  if (va.size() != vb.size())
    return ::testing::AssertionFailure() << va.size() << " formatted tracks against " << vb.size();
  for (size_t i = 0; i < va.size(); ++i)
    if (!(va[i] == vb[i])) {
      std::ostringstream s;
      PrintTo(va[i], &s);
      s << " differs from ";
      PrintTo(vb[i], &s);
      for (size_t k = 0; k < std::min(va[i].sectors.size(), vb[i].sectors.size()); ++k)
        if (!(va[i].sectors[k] == vb[i].sectors[k])) {
          s << "; first at sector " << k + 1;
          break;
        }
      return ::testing::AssertionFailure() << s.str();
    }
  return ::testing::AssertionSuccess();
}

// ---- files and other tools ----

// The tool's path when it is on PATH, else empty.
inline std::filesystem::path findTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::filesystem::path p = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (!dir.empty() && std::filesystem::is_regular_file(p, ec)) return p;
  }
  return {};
}

// Runs a shell command line, returning its exit status and its standard output.
struct RunResult {
  int status;
  std::string output;
};
inline RunResult run(const std::string& command) {
  RunResult r{-1, {}};
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  r.status = pclose(p);
  return r;
}

// What floptool makes of `image` (in its `format`) as a raw "pc" image:
// nothing when it fails or has not finished within two minutes.
inline std::vector<uint8_t> floptoolToRaw(const std::filesystem::path& floptool, const char* format,
                                          const std::filesystem::path& image) {
  const std::filesystem::path out = image.parent_path() / (image.stem().string() + ".floptool.img");
  std::filesystem::remove(out);
  const RunResult r = run("timeout 120 " + quoted(floptool) + " flopconvert " + format + " pc " +
                          quoted(image) + " " + quoted(out));
  return r.status == 0 ? readFile(out) : std::vector<uint8_t>{};
}

// dskscan's listing, track by track: "Cylinder  c Head h:", "Data rate: r",
// "Encoding: fm", then per sector "Cyl cc Head h Sec r size s" (decimal,
// "<!>" after a value that differs from the position).
struct ScannedTrack {
  int c, h;
  int rate = 0;
  std::string encoding;
  std::vector<std::array<int, 4>> sectors;  // C H R size
};
inline std::vector<ScannedTrack> parseDskscan(const std::string& text) {
  std::vector<ScannedTrack> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    for (char& ch : line)
      if (ch == '<' || ch == '!' || ch == '>' || ch == ':') ch = ' ';
    std::istringstream w(line);
    std::string word;
    w >> word;
    if (word == "Cylinder") {
      ScannedTrack t{};
      std::string head;
      w >> t.c >> head >> t.h;
      out.push_back(t);
    } else if (word == "Data" && !out.empty()) {
      std::string rate;
      w >> rate >> out.back().rate;
    } else if (word == "Encoding" && !out.empty()) {
      w >> out.back().encoding;
    } else if (word == "Cyl" && !out.empty()) {
      std::array<int, 4> s{};
      std::string head, sec, size;
      w >> s[0] >> head >> s[1] >> sec >> s[2] >> size >> s[3];
      out.back().sectors.push_back(s);
    }
  }
  // Tracks with nothing found are of no interest.
  std::erase_if(out, [](const ScannedTrack& t) { return t.sectors.empty(); });
  return out;
}

}  // namespace quorvik::media::testing
