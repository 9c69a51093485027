#include "media/scan/ScanText.h"

#include <charconv>
#include <cstdio>
#include <string_view>

#include "media/TrackScan.h"

namespace quorvik::media {

namespace {

std::string jsonSectors(const std::vector<uint8_t>& r) {
  std::string o = "[";
  for (size_t i = 0; i < r.size(); ++i) o += (i ? ", " : "") + std::to_string(r[i]);
  return o + "]";
}


std::string format(const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

const char* modulationName(Modulation m) { return m == Modulation::MFM ? "MFM" : "FM"; }

}  // namespace

std::string rateLabel(uint16_t rateKbps, Modulation m) {
  if (m == Modulation::MFM) return format("%u kbit/s MFM", unsigned(rateKbps));
  const unsigned half = rateKbps / 2;
  return (rateKbps % 2 ? format("%u.5", half) : format("%u", half)) +
         format(" kbit/s FM (%u kbit/s setting)", unsigned(rateKbps));
}

namespace {

const char* markName(DataMark m) {
  switch (m) {
    case DataMark::Normal: return "normal";
    case DataMark::Deleted: return "deleted";
    case DataMark::None: return "none";
  }
  return "none";
}

std::string optionalNumber(const std::optional<uint32_t>& v) {
  return v ? std::to_string(*v) : std::string("-");
}

}  // namespace

// JSON text of a string: quotes, backslashes and control characters
// escaped; bytes that are not UTF-8 become U+FFFD so the output stays valid.
std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += char(ch);
      ++i;
    } else if (ch < 0x20 || ch == 0x7F) {
      out += format("\\u%04x", ch);
      ++i;
    } else if (ch < 0x80) {
      out += char(ch);
      ++i;
    } else {
      // Length of a well-formed UTF-8 sequence starting here, or 0.
      size_t len = ch >= 0xC2 && ch <= 0xDF ? 2 : ch >= 0xE0 && ch <= 0xEF ? 3
                   : ch >= 0xF0 && ch <= 0xF4                                ? 4
                                                                             : 0;
      if (len && i + len <= s.size()) {
        for (size_t k = 1; k < len; ++k)
          if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) len = 0;
        // Overlong, surrogate and out-of-range forms.
        const unsigned char c1 = len ? static_cast<unsigned char>(s[i + 1]) : 0;
        if ((ch == 0xE0 && c1 < 0xA0) || (ch == 0xED && c1 >= 0xA0) || (ch == 0xF0 && c1 < 0x90) ||
            (ch == 0xF4 && c1 >= 0x90))
          len = 0;
      } else {
        len = 0;
      }
      if (len) {
        out.append(s.substr(i, len));
        i += len;
      } else {
        out += "\\ufffd";
        ++i;
      }
    }
  }
  return out + "\"";
}

namespace {

std::string jsonOptional(const std::optional<uint32_t>& v) {
  return v ? std::to_string(*v) : std::string("null");
}
std::string jsonOptional(const std::optional<int>& v) {
  return v ? std::to_string(*v) : std::string("null");
}
// As printf's "%.1f" writes it, without the cost of printf.
std::string jsonMicros(double us) {
  char b[64];
  const auto r = std::to_chars(b, b + sizeof b, us, std::chars_format::fixed, 1);
  return std::string(b, r.ptr);
}
const char* jsonBool(bool b) { return b ? "true" : "false"; }

void sectorJson(std::string& o, const SectorReport& s) {
  o += "{\"c\": " + std::to_string(s.c) + ", \"h\": " + std::to_string(s.h) +
       ", \"r\": " + std::to_string(s.r) + ", \"n\": " + std::to_string(s.n);
  o += ", \"id_offset\": " + std::to_string(s.idOffset) + ", \"id_us\": " + jsonMicros(s.idMicros);
  o += ", \"id_crc_ok\": " + std::string(jsonBool(s.idCrcOk));
  o += ", \"data_mark\": \"" + std::string(markName(s.mark)) + "\"";
  if (s.mark != DataMark::None) {
    o += ", \"data_offset\": " + std::to_string(s.dataOffset) +
         ", \"data_us\": " + jsonMicros(s.dataMicros);
    o += ", \"data_crc_ok\": " + std::string(jsonBool(s.dataCrcOk));
  } else {
    o += ", \"data_offset\": null, \"data_us\": null, \"data_crc_ok\": null";
  }
  o += ", \"size\": " + std::to_string(s.size);
  o += ", \"data_length\": " + (s.mark != DataMark::None ? std::to_string(s.dataLength) : "null");
  o += ", \"cut_at_index\": " + std::string(jsonBool(s.cutAtIndex));
  o += ", \"gap2\": " + jsonOptional(s.gap2) + ", \"gap3\": " + jsonOptional(s.gap3);
  o += ", \"end_offset\": " + std::to_string(s.endOffset);
  o += ", \"weak\": " + std::string(jsonBool(s.weak));
  o += ", \"wrong_place\": " + std::string(jsonBool(s.wrongPlace));
  o += ", \"state\": \"" + std::string(sectorStateName(s.state)) + "\"}";
}

void trackJson(std::string& o, const TrackReport& t) {
  o += "    {\"cylinder\": " + std::to_string(t.cylinder) + ", \"head\": " + std::to_string(t.head);
  o += ", \"formatted\": " + std::string(jsonBool(t.formatted));
  o += ", \"rate_kbps\": " + std::to_string(t.rateKbps);
  o += ", \"modulation\": \"" + std::string(modulationName(t.modulation)) + "\"";
  o += ", \"rpm\": " + std::to_string(t.rpm);
  o += ", \"length\": " + std::to_string(t.length);
  o += ", \"nominal_length\": " + std::to_string(t.nominalLength);
  o += ", \"used\": " + std::to_string(t.used);
  o += ", \"revolution_us\": " + jsonMicros(t.revolutionMicros);
  o += ", \"index_mark_offset\": " + jsonOptional(t.indexMarkOffset);
  o += ", \"gap4a\": " + jsonOptional(t.gap4a) + ", \"gap1\": " + jsonOptional(t.gap1) +
       ", \"gap4b\": " + jsonOptional(t.gap4b);
  o += ", \"interleave\": " + jsonOptional(t.interleave);
  o += ", \"first_sector_slot\": " + jsonOptional(t.firstSectorSlot);
  o += ", \"skew\": " + jsonOptional(t.skew);
  o += ", \"standard\": " + (t.standard.empty() ? std::string("null") : jsonString(t.standard));
  o += ", \"damaged\": " + std::string(jsonBool(t.damaged()));
  o += ",\n     \"weak_areas\": [";
  for (size_t i = 0; i < t.weak.size(); ++i)
    o += std::string(i ? ", " : "") + "{\"offset\": " + std::to_string(t.weak[i].offset) +
         ", \"length\": " + std::to_string(t.weak[i].length) +
         ", \"us\": " + jsonMicros(t.micros(t.weak[i].offset)) +
         ", \"sectors\": " + jsonSectors(t.weak[i].sectors) + "}";
  o += "],\n     \"gap_noise\": [";
  for (size_t i = 0; i < t.gapNoise.size(); ++i)
    o += std::string(i ? ", " : "") + "{\"offset\": " + std::to_string(t.gapNoise[i].offset) +
         ", \"length\": " + std::to_string(t.gapNoise[i].length) +
         ", \"us\": " + jsonMicros(t.micros(t.gapNoise[i].offset)) + ", \"sectors\": []}";
  o += "],\n     \"missing_ids\": [";
  for (size_t i = 0; i < t.missingIds.size(); ++i)
    o += std::string(i ? ", " : "") + std::to_string(t.missingIds[i]);
  o += "],\n     \"no_flux_areas\": [";
  for (size_t i = 0; i < t.noFlux.size(); ++i)
    o += std::string(i ? ", " : "") + "{\"offset\": " + std::to_string(t.noFlux[i].offset) +
         ", \"length\": " + std::to_string(t.noFlux[i].length) +
         ", \"us\": " + jsonMicros(t.micros(t.noFlux[i].offset)) + ", \"sectors\": []}";
  o += "],\n     \"sectors\": [";
  for (size_t i = 0; i < t.sectors.size(); ++i) {
    o += i ? ",\n       " : "\n       ";
    sectorJson(o, t.sectors[i]);
  }
  o += t.sectors.empty() ? "]}" : "\n     ]}";
}

}  // namespace

char sectorStateLetter(SectorState s) {
  switch (s) {
    case SectorState::Good: return '+';
    case SectorState::IdCrcError: return 'I';
    case SectorState::NoData: return 'M';
    case SectorState::Weak: return 'W';
    case SectorState::DataCrcError: return 'C';
    case SectorState::WrongPlace: return 'P';
    case SectorState::Deleted: return 'D';
  }
  return '?';
}

std::string scanLegend() {
  return "legend: + good  C data CRC error  I ID CRC error  D deleted  M no data field  "
         "P ID names another track  W weak";
}

std::string sectorMapHeader() { return "track  kbit/s mod  RPM  sectors  layout     sectors from the index"; }

std::string sectorMapLine(const TrackReport& t) {
  std::string line = format("%3d.%d", t.cylinder, t.head);
  if (!t.formatted) return line + "  unformatted";
  line += format("  %6u %-3s %4u  %7zu  %-9s  ", unsigned(t.rateKbps), modulationName(t.modulation),
                 unsigned(t.rpm), t.sectors.size(), t.standard.empty() ? "-" : t.standard.c_str());
  if (t.sectors.empty()) return line + "(no ID mark)";
  for (const SectorReport& s : t.sectors) line += sectorStateLetter(s.state);
  return line;
}

std::string trackDetails(const TrackReport& t) {
  std::string o = format("track %d.%d: ", t.cylinder, t.head);
  if (!t.formatted)
    return o + format("unformatted (%s %u RPM: %u bytes nominal)\n",
                      rateLabel(t.rateKbps, t.modulation).c_str(), unsigned(t.rpm), t.nominalLength);
  o += format("%s %u RPM, %u bytes (nominal %u), %u used, revolution %.1f us\n",
              rateLabel(t.rateKbps, t.modulation).c_str(), unsigned(t.rpm), t.length,
              t.nominalLength, t.used, t.revolutionMicros);
  o += "  index mark at " + optionalNumber(t.indexMarkOffset) + "; gap 4a " +
       optionalNumber(t.gap4a) + ", gap 1 " + optionalNumber(t.gap1) + ", gap 4b " +
       optionalNumber(t.gap4b) + "\n";
  auto opt = [](const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("-"); };
  o += "  interleave " + opt(t.interleave) + ", first sector in slot " + opt(t.firstSectorSlot) +
       ", skew " + opt(t.skew) + "; layout " +
       (t.standard.empty() ? std::string("not standard") : t.standard) + "\n";
  for (const WeakArea& w : t.weak) {
    o += format("  weak area at %u (%.1f us), %u bytes", w.offset, t.micros(w.offset), w.length);
    for (size_t i = 0; i < w.sectors.size(); ++i)
      o += (i ? ", " : w.sectors.size() > 1 ? ", sectors " : ", sector ") + std::to_string(w.sectors[i]);
    o += "\n";
  }
  for (const WeakArea& w : t.gapNoise)
    o += format("  gap noise at %u (%.1f us), %u bytes (not damage)\n", w.offset, t.micros(w.offset),
                w.length);
  for (uint32_t m : t.missingIds)
    o += format("  data field at %u (%.1f us) without its ID: a sector is missing\n", m, t.micros(m));
  for (const WeakArea& w : t.noFlux)
    o += format("  no flux from %u (%.1f us), %u bytes\n", w.offset, t.micros(w.offset), w.length);
  if (t.sectors.empty()) return o + "  no ID mark\n";
  o += "  slot C  H  R  N     ID at       us  ID CRC  data at       us  mark     data CRC  "
       "size  length  gap2  gap3  state\n";
  for (size_t i = 0; i < t.sectors.size(); ++i) {
    const SectorReport& s = t.sectors[i];
    o += format("  %4zu %s %s %s %s  %6u %8.1f  %-6s", i + 1, hex2(s.c).c_str(), hex2(s.h).c_str(),
                hex2(s.r).c_str(), hex2(s.n).c_str(), s.idOffset, s.idMicros,
                s.idCrcOk ? "ok" : "error");
    if (s.mark != DataMark::None)
      o += format("  %7u %8.1f  %-7s  %-8s  %4u  %6u", s.dataOffset, s.dataMicros, markName(s.mark),
                  s.dataCrcOk ? "ok" : "error", s.size, s.dataLength);
    else
      o += format("  %7s %8s  %-7s  %-8s  %4u  %6s", "-", "-", "none", "-", s.size, "-");
    o += format("  %4s  %4s  %s%s\n", optionalNumber(s.gap2).c_str(), optionalNumber(s.gap3).c_str(),
                sectorStateName(s.state), s.cutAtIndex ? " (cut at the index)" : "");
  }
  return o;
}

std::string scanTotalsText(const ScanTotals& n) {
  std::string o = format("%d tracks, %d formatted, %d of a standard layout, %d damaged\n", n.tracks,
                         n.formattedTracks, n.standardTracks, n.damagedTracks);
  o += format("%d sectors: %d good, %d data CRC error, %d ID CRC error, %d deleted, %d no data, "
              "%d ID naming another track, %d weak\n",
              n.sectors, n.good, n.dataCrcErrors, n.idCrcErrors, n.deleted, n.noData, n.wrongPlace,
              n.weak);
  o += format("%llu bytes of good data, %d weak areas", (unsigned long long)n.goodDataBytes,
              n.weakAreas);
  if (n.missingIds) o += format(", %d sectors missing their ID", n.missingIds);
  if (n.gapNoise) o += format("; gap noise in %d places (not damage)", n.gapNoise);
  o += "\n";
  return o;
}

std::string scanJson(const DisketteReport& r, const std::string& image, const std::string& fmt,
                     JsonTrackFilter only) {
  const ScanTotals& n = r.totals;
  std::string o = "{\n  \"scan_version\": " + std::to_string(kScanJsonVersion) + ",\n";
  o += "  \"image\": " + jsonString(image) + ",\n";
  o += "  \"format\": " + jsonString(fmt) + ",\n";
  o += "  \"cylinders\": " + std::to_string(r.cylinders) + ", \"heads\": " + std::to_string(r.heads) +
       ",\n";
  o += "  \"standard\": " + (r.standard.empty() ? std::string("null") : jsonString(r.standard)) +
       ",\n";
  o += "  \"damaged\": " + std::string(jsonBool(r.damaged())) + ",\n";
  o += "  \"totals\": {\"tracks\": " + std::to_string(n.tracks) +
       ", \"formatted_tracks\": " + std::to_string(n.formattedTracks) +
       ", \"standard_tracks\": " + std::to_string(n.standardTracks) +
       ", \"damaged_tracks\": " + std::to_string(n.damagedTracks) +
       ", \"sectors\": " + std::to_string(n.sectors) + ", \"good\": " + std::to_string(n.good) +
       ", \"data_crc_error\": " + std::to_string(n.dataCrcErrors) +
       ", \"id_crc_error\": " + std::to_string(n.idCrcErrors) +
       ", \"deleted\": " + std::to_string(n.deleted) + ", \"no_data\": " + std::to_string(n.noData) +
       ", \"wrong_place\": " + std::to_string(n.wrongPlace) + ", \"weak\": " + std::to_string(n.weak) +
       ", \"weak_areas\": " + std::to_string(n.weakAreas) +
       ", \"gap_noise\": " + std::to_string(n.gapNoise) +
       ", \"missing_ids\": " + std::to_string(n.missingIds) +
       ", \"good_data_bytes\": " + std::to_string(n.goodDataBytes) + "},\n";
  o += "  \"tracks\": [";
  bool first = true;
  for (const TrackReport& t : r.tracks) {
    if (!only.all && (t.cylinder != only.cylinder || t.head != only.head)) continue;
    o += first ? "\n" : ",\n";
    first = false;
    trackJson(o, t);
  }
  o += first ? "]\n}\n" : "\n  ]\n}\n";
  return o;
}

}  // namespace quorvik::media
