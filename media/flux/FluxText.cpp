/*
 * Turns flux statistics that are already computed into three forms: a table of tracks, a detailed
 * listing of one track, and JSON put together by hand. Small helpers render one peak list, quality
 * figure or place summary, and the public functions join their pieces onto a growing string. A
 * negative quality means there is no figure; it comes out as "-" in text and null in JSON. A
 * second group of functions words the reason why flux is absent, and the one-line form is cut out
 * of the longer phrase.
 */
#include "media/flux/FluxText.h"

#include <cstdio>

namespace quorvik::media {

namespace {

// Output beyond 1023 characters is cut off silently, so long lists are appended piece by piece.
// The arguments go through C varargs: strings need c_str(), and 16-bit values are cast to unsigned
// to match %u.
std::string format(const char* fmt, auto... args) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

const char* modulationName(Modulation m) { return m == Modulation::MFM ? "MFM" : "FM"; }

// Two peaks read as "4.00 (0.120)  6.01 (0.130)": centre, then spread in brackets, with two spaces
// between peaks.
std::string peaksText(const std::vector<FluxPeak>& peaks) {
  if (peaks.empty()) return "no peaks";
  std::string s;
  for (const FluxPeak& p : peaks)
    s += format("%s%.2f (%.3f)", s.empty() ? "" : "  ", p.micros, p.spreadMicros);
  return s;
}

std::string qualityText(double q) { return q < 0 ? "-" : format("%.1f", q); }

std::string placesText(const FluxTrackStats& t) {
  size_t n = 0;
  for (const FluxRevolutionStats& r : t.revolutions) n += r.places.size();
  if (n == 0) return "none";
  // The first revolution's places tell where; the count covers them all.
  std::string s = format("%zu place%s", n, n == 1 ? "" : "s");
  // Clean revolutions are passed over, so with places only in the second one, its first place is
  // shown. Three places in all give, for example, "3 places, first at 1200-1450 us".
  for (const FluxRevolutionStats& r : t.revolutions) {
    if (r.places.empty()) continue;
    const FluxPlace& p = r.places.front();
    s += format(", first at %.0f-%.0f us", p.fromMicros, p.toMicros);
    break;
  }
  return s;
}

std::string peaksJson(const std::vector<FluxPeak>& peaks) {
  std::string o = "[";
  for (size_t i = 0; i < peaks.size(); ++i)
    o += format("%s{\"us\": %.3f, \"spread_us\": %.4f, \"count\": %u}", i ? ", " : "",
                peaks[i].micros, peaks[i].spreadMicros, peaks[i].count);
  return o + "]";
}

// null keeps a script from reading the -1 of a track without windows as a real score.
std::string qualityJson(double q) { return q < 0 ? "null" : format("%.2f", q); }

void trackJson(std::string& o, const FluxTrackStats& t) {
  o += format("    {\"cylinder\": %d, \"head\": %d, ", t.cylinder, t.head);
  // Without a rate the three keys are still written, as null, so a reader finds the same members
  // in each track object.
  if (t.rateKbps)
    o += format("\"rate_kbps\": %u, \"modulation\": \"%s\", \"written_rpm\": %u, ",
                unsigned(t.rateKbps), modulationName(t.modulation), unsigned(t.writtenRpm));
  else
    o += "\"rate_kbps\": null, \"modulation\": null, \"written_rpm\": null, ";
  o += "\"quality\": " + qualityJson(t.quality) + ",\n     \"windows\": [";
  for (size_t i = 0; i < t.windows.size(); ++i)
    o += format("%s{\"cells\": %d, \"from_us\": %.3f, \"centre_us\": %.3f, \"to_us\": %.3f}",
                i ? ", " : "", t.windows[i].cells, t.windows[i].fromMicros,
                t.windows[i].centreMicros, t.windows[i].toMicros);
  o += "],\n     \"peaks\": " + peaksJson(t.peaks) + ",\n     \"revolutions\": [";
  for (size_t i = 0; i < t.revolutions.size(); ++i) {
    const FluxRevolutionStats& r = t.revolutions[i];
    o += format("%s\n      {\"rpm\": %.3f, \"us\": %.1f, \"intervals\": %u, \"irregular\": %u, ",
                i ? "," : "", r.rpm, r.micros, r.intervals, r.irregular);
    o += "\"quality\": " + qualityJson(r.quality) + ", \"peaks\": " + peaksJson(r.peaks) +
         ", \"irregular_places\": [";
    for (size_t k = 0; k < r.places.size(); ++k)
      o += format("%s{\"from_us\": %.1f, \"to_us\": %.1f, \"irregular\": %u}", k ? ", " : "",
                  r.places[k].fromMicros, r.places[k].toMicros, r.places[k].irregular);
    o += "]}";
  }
  // An empty list closes on the same line as its opening bracket; otherwise the bracket goes on a
  // line of its own, below the last revolution.
  o += t.revolutions.empty() ? "]}" : "\n     ]}";
}

}  // namespace

std::string fluxTableText(const FluxStatistics& s) {
  size_t revs = 0;
  for (const auto& t : s.tracks) revs = std::max(revs, t->revolutions.size());
  std::string o = format("Flux (%s%s): per track the speed of each revolution, the peaks of the\n"
                         "interval histogram in microseconds (their spread), the quality (share "
                         "of\nintervals in the inner half of the decoder's windows) and where the "
                         "flux is\nirregular.\n",
                         s.source(), s.nominalSpeed() ? ", one revolution at the nominal speed" : "");
  o += " track  RPM per revolution     peaks, us (spread)                    quality  irregular\n";
  for (const auto& track : s.tracks) {
    const FluxTrackStats& t = *track;
    std::string rpm;
    for (const FluxRevolutionStats& r : t.revolutions)
      rpm += format("%s%.2f", rpm.empty() ? "" : " ", r.rpm);
    // The widths pad but do not cut: three speeds such as "300.00 300.01 299.98" take 20 of the 22
    // places, while a fourth pushes the later columns right.
    o += format("%3d.%d  %-22s %-37s %7s  ", t.cylinder, t.head, rpm.c_str(),
                peaksText(t.peaks).c_str(), qualityText(t.quality).c_str());
    o += placesText(t) + "\n";
  }
  const double q = s.quality();
  o += "Flux quality of the diskette: " + qualityText(q);
  const FluxTrackStats* worst = nullptr;
  // Tracks without a figure are left out, since their -1 would otherwise win. The strict
  // comparison keeps the earliest track on a tie, and the raw pointer stays valid because the
  // statistics own the track.
  for (const auto& t : s.tracks)
    if (t->quality >= 0 && (!worst || t->quality < worst->quality)) worst = t.get();
  if (worst)
    o += format(" (lowest: track %d.%d, %.1f)", worst->cylinder, worst->head, worst->quality);
  return o + "\n";
}

// A track at 250 kbit/s MFM with 200 ms revolutions has 2 us cells, so its header line ends in
// "windows 3.00-5.00 5.00-7.00 7.00-9.00 us".
std::string fluxTrackText(const FluxTrackStats& t) {
  std::string o = format("Flux of track %d.%d: ", t.cylinder, t.head);
  if (t.rateKbps)
    o += format("%u kbit/s %s written at %u RPM, windows", unsigned(t.rateKbps),
                modulationName(t.modulation), unsigned(t.writtenRpm));
  else
    o += "no data rate found, no windows";
  for (const FluxWindow& w : t.windows)
    o += format(" %.2f-%.2f", w.fromMicros, w.toMicros);
  o += t.windows.empty() ? "\n" : " us\n";
  o += "  all revolutions: peaks " + peaksText(t.peaks) + ", quality " + qualityText(t.quality) +
       "\n";
  for (size_t i = 0; i < t.revolutions.size(); ++i) {
    const FluxRevolutionStats& r = t.revolutions[i];
    o += format("  revolution %zu: %.3f RPM (%.1f us), %u intervals, %u irregular; peaks ", i + 1,
                r.rpm, r.micros, r.intervals, r.irregular);
    o += peaksText(r.peaks) + ", quality " + qualityText(r.quality) + "\n";
    for (const FluxPlace& p : r.places)
      o += format("    irregular flux at %.1f-%.1f us (%u intervals)\n", p.fromMicros, p.toMicros,
                  p.irregular);
  }
  return o;
}

// The order of the tests matters: flux elsewhere on the diskette decides before the format name is
// looked at. Names are compared exactly, and one that matches nothing is taken for a sector
// format, as in "no flux: D88 images hold sectors, not flux".
std::string noFluxReason(std::string_view fmt, bool diskHasFlux) {
  const bool fluxFormat = fmt == "SCP" || fmt == "KryoFlux" || fmt == "MFI" || fmt == "HFE";
  if (diskHasFlux) return "no flux: the track was written since its flux was read, or never captured";
  if (fluxFormat) return "no flux: the tracks were made or written here, not read from a capture";
  if (fmt.empty() || fmt == "memory") return "no flux: a diskette made in memory has none";
  return "no flux: " + std::string(fmt) + " images hold sectors, not flux";
}

std::string noFluxText(std::string_view fmt) {
  const std::string s = noFluxReason(fmt, false);
  // Keeps what follows the first ": ", so "no flux: a diskette made in memory has none" becomes
  // "Flux: a diskette made in memory has none." Each phrase in noFluxReason must therefore keep
  // that separator.
  return "Flux: " + s.substr(s.find(": ") + 2) + ".\n";
}

// The cylinder and head count only when `all` is false. The quality stays that of the whole
// diskette even then, and a track that is not found leaves an empty "tracks" list.
std::string fluxJson(const FluxStatistics* s, bool all, int c, int h) {
  if (!s || s->empty()) return "null";
  std::string o = format("{\"source\": \"%s\", \"nominal_speed\": %s, \"quality\": ", s->source(),
                         s->nominalSpeed() ? "true" : "false");
  o += qualityJson(s->quality()) + ",\n   \"tracks\": [";
  bool first = true;
  for (const auto& t : s->tracks) {
    if (!all && (t->cylinder != c || t->head != h)) continue;
    o += first ? "\n" : ",\n";
    // The flag places the commas by tracks written rather than tracks visited, and afterwards
    // tells whether the list stayed empty.
    first = false;
    trackJson(o, *t);
  }
  return o + (first ? "]}" : "\n  ]}");
}

}  // namespace quorvik::media
