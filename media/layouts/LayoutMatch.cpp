#include "media/layouts/LayoutMatch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <tuple>

#include "media/TrackScan.h"

namespace quorvik::media {

namespace {

constexpr size_t kDifferencesKept = 4;

std::string at(int c, int h) { return "track " + std::to_string(c) + "." + std::to_string(h); }

// The same cells per revolution within a few percent: a diskette written at
// 250 kbit/s 300 RPM reads at 300 kbit/s in a 360 RPM drive, and a flux
// capture measures a drive's own speed.
bool sameDensity(uint32_t rateA, uint32_t rpmA, uint32_t rateB, uint32_t rpmB) {
  const uint64_t a = uint64_t(rateA) * rpmB, b = uint64_t(rateB) * rpmA;
  return a * 100 <= b * 105 && b * 100 <= a * 105;
}

struct Comparison {
  int differing = 0;
  int score = 0;  // how far off: a missing sector counts less than a missing track
  int otherOrder = 0;
  std::vector<std::string> notes;
};

using Key = std::tuple<uint8_t, uint8_t, uint8_t>;  // H R N

// Gives up (what it has counted so far) once the diskette differs from `d`
// by `giveUpAt` or more.
Comparison compare(const DisketteReport& r, const LayoutDefinition& d,
                   int giveUpAt = std::numeric_limits<int>::max()) {
  Comparison out;
  // Every differing track counts; only the first few are put in words, so
  // a definition far from the diskette costs no text for each of its tracks.
  auto differ = [&](int weight, auto&& note) {
    ++out.differing;
    out.score += weight;
    if (out.notes.size() < kDifferencesKept) out.notes.push_back(note());
  };
  std::vector<Key> found, wanted;  // reused from track to track
  const int cylinders = std::max(r.cylinders, d.cylinders), heads = std::max(r.heads, d.heads);
  for (int c = 0; c < cylinders; ++c)
    for (int h = 0; h < heads; ++h) {
      if (out.differing && out.score >= giveUpAt) return out;
      const TrackReport* t = r.find(c, h);
      const TrackLayout* want = d.track(c, h);
      const bool has = t && t->formatted && !t->sectors.empty();
      if (!want) {
        if (has) differ(4, [&] { return at(c, h) + ": formatted, where " + d.name + " has no track"; });
        continue;
      }
      if (!has) {
        differ(4, [&] { return at(c, h) + ": " + (t && t->formatted ? "no sectors" : "unformatted"); });
        continue;
      }
      if (t->modulation != want->modulation) {
        differ(4, [&] {
          return at(c, h) + ": " + (t->modulation == Modulation::FM ? "FM, not MFM" : "MFM, not FM");
        });
        continue;
      }
      if (!sameDensity(t->rateKbps, t->rpm, want->rateKbps, want->rpm)) {
        differ(1, [&] {
          return at(c, h) + ": " + std::to_string(t->rateKbps) + " kbit/s at " +
                 std::to_string(t->rpm) + " RPM, not " + std::to_string(want->rateKbps) + " at " +
                 std::to_string(want->rpm);
        });
        continue;
      }
      if (t->sectors.size() != size_t(want->sectors)) {
        differ(3, [&] {
          return at(c, h) + ": " + std::to_string(t->sectors.size()) + " sectors, not " +
                 std::to_string(want->sectors);
        });
        continue;
      }
      const std::vector<SectorId> ids = d.ids(c, h);
      found.clear();
      wanted.clear();
      for (const SectorReport& s : t->sectors) found.emplace_back(s.h, s.r, s.n);
      for (const SectorId& s : ids) wanted.emplace_back(s.h, s.r, s.n);
      if (found != wanted) {
        std::sort(found.begin(), found.end());
        std::sort(wanted.begin(), wanted.end());
        if (found == wanted) {
          ++out.otherOrder;
          continue;
        }
        // The first sector the definition has that the track lacks.
        for (const Key& k : wanted)
          if (!std::binary_search(found.begin(), found.end(), k)) {
            differ(2, [&] {
              return at(c, h) + ": no sector H=" + hex2(std::get<0>(k)) +
                     " R=" + hex2(std::get<1>(k)) + " N=" + hex2(std::get<2>(k));
            });
            break;
          }
      }
    }
  return out;
}

}  // namespace

LayoutMatch matchLayout(const DisketteReport& report, const LayoutCatalogue& catalogue) {
  LayoutMatch m;
  if (report.totals.formattedTracks == 0) return m;
  // First the definitions the diskette is in exactly, each other one left
  // at its first difference; then, only when there is none, the nearest,
  // each one left once it is no nearer than the nearest so far.
  std::vector<std::pair<const LayoutDefinition*, Comparison>> exact;
  for (const LayoutDefinition& d : catalogue.all()) {
    if (!d.refused.empty()) continue;
    Comparison cmp = compare(report, d, 0);
    if (cmp.differing == 0) exact.emplace_back(&d, std::move(cmp));
  }
  const LayoutDefinition* best = nullptr;
  Comparison bestCmp;
  for (const LayoutDefinition& d : catalogue.all()) {
    if (!exact.empty()) break;
    if (!d.refused.empty()) continue;
    Comparison cmp = best ? compare(report, d, bestCmp.score) : compare(report, d);
    if (!best || cmp.score < bestCmp.score) {
      best = &d;
      bestCmp = std::move(cmp);
    }
  }
  if (!exact.empty()) {
    std::stable_sort(exact.begin(), exact.end(), [](const auto& a, const auto& b) {
      return a.second.otherOrder < b.second.otherOrder;
    });
    for (const auto& e : exact) m.exact.push_back(e.first);
    m.otherOrderTracks = exact.front().second.otherOrder;
    return m;
  }
  m.nearest = best;
  m.differingTracks = bestCmp.differing;
  m.differences = std::move(bestCmp.notes);
  return m;
}

std::string layoutMatchText(const LayoutMatch& m) {
  if (!m.exact.empty()) {
    std::string s = "layout: " + m.exact.front()->name;
    if (m.exact.size() > 1) {
      s += " (also";
      for (size_t i = 1; i < m.exact.size(); ++i) s += (i > 1 ? ", " : " ") + m.exact[i]->name;
      s += ")";
    }
    if (m.otherOrderTracks)
      s += "; the sectors of " + std::to_string(m.otherOrderTracks) +
           (m.otherOrderTracks == 1 ? " track lie" : " tracks lie") + " in another order";
    return s;
  }
  if (!m.nearest) return "layout: none (no formatted track)";
  std::string s = "layout: none; nearest " + m.nearest->name + ", " +
                  std::to_string(m.differingTracks) +
                  (m.differingTracks == 1 ? " track differs: " : " tracks differ: ");
  for (size_t i = 0; i < m.differences.size(); ++i) s += (i ? "; " : "") + m.differences[i];
  if (size_t(m.differingTracks) > m.differences.size()) s += "; ...";
  return s;
}

namespace {
std::string js(const std::string& s) {
  std::string o = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      o += '\\';
      o += ch;
    } else if (c < 0x20) {
      char e[8];
      std::snprintf(e, sizeof e, "\\u%04x", c);
      o += e;
    } else {
      o += ch;
    }
  }
  return o + "\"";
}
}  // namespace

std::string layoutMatchJson(const LayoutMatch& m) {
  std::string o = "{\"matches\": [";
  for (size_t i = 0; i < m.exact.size(); ++i) o += (i ? ", " : "") + js(m.exact[i]->name);
  o += "], \"other_order_tracks\": " + std::to_string(m.otherOrderTracks);
  o += ", \"nearest\": " + (m.nearest ? js(m.nearest->name) : std::string("null"));
  o += ", \"differing_tracks\": " + std::to_string(m.differingTracks) + ", \"differences\": [";
  for (size_t i = 0; i < m.differences.size(); ++i) o += (i ? ", " : "") + js(m.differences[i]);
  return o + "]}";
}

}  // namespace quorvik::media
