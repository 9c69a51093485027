#include "fluxdev/FluxTracks.h"

#include <algorithm>
#include <cmath>

#include "media/BitCells.h"
#include "media/TrackScan.h"

namespace quorvik::fluxdev {

media::Track trackFromCapture(const FluxCapture& capture, media::FluxTrackReport& report) {
  const auto revs = capture.revolutions();
  if (revs.empty()) {
    report.revolutions = 0;
    return media::Track::unformatted(500, media::Modulation::MFM, 300);
  }
  const auto view = decoderView(revs);
  return media::decodeFluxTrack(view, capture.tickNs(), report);
}

std::vector<uint32_t> trackToFlux(const media::Track& track, uint32_t sampleHz,
                                  double revolutionNs, uint64_t seed, uint64_t& indexTicks) {
  if (revolutionNs <= 0) revolutionNs = 60e9 / (track.rpm ? track.rpm : 300);
  indexTicks = uint64_t(std::llround(revolutionNs * sampleHz / 1e9));
  if (!track.formatted()) return {};
  const media::Track::Cells cells =
      track.cells && track.cells->count ? *track.cells : media::encodeCells(track);
  return media::cellsToFlux(cells, revolutionNs, 1e9 / sampleHz, seed, indexTicks);
}

bool sameSectors(const media::Track& want, const media::Track& got) {
  const auto a = media::scanTrack(want), b = media::scanTrack(got);
  for (const media::IdField& x : a) {
    if (!x.crcOk) continue;
    auto it = std::find_if(b.begin(), b.end(), [&](const media::IdField& y) {
      return y.crcOk && y.c == x.c && y.h == x.h && y.r == x.r && y.n == x.n;
    });
    if (it == b.end() || x.data.found != it->data.found) return false;
    if (!x.data.found) continue;
    const uint32_t n = x.length();
    if (media::dataCrcOk(want, x.data, n) != media::dataCrcOk(got, it->data, n)) return false;
    if (media::readTrackBytes(want, x.data.dataPos, n) != media::readTrackBytes(got, it->data.dataPos, n))
      return false;
  }
  return true;
}

namespace {

void le32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(v >> (8 * i));
}

}  // namespace

std::vector<uint8_t> scpFromRevolutions(const TrackRevolutions& tracks, uint32_t sampleHz,
                                        int cylinders, int heads) {
  constexpr size_t kHeader = 0x10, kTable = 0x10 + 168 * 4;
  int revolutions = 1;
  for (const auto& [ch, r] : tracks) revolutions = std::max(revolutions, int(std::min<size_t>(r.size(), 5)));
  std::vector<uint8_t> out(kTable, 0);
  out[0] = 'S', out[1] = 'C', out[2] = 'P';
  out[3] = 0x22;
  out[4] = 0x80;
  out[5] = uint8_t(revolutions);
  out[6] = 0;
  out[7] = uint8_t(std::max(0, std::min(167, 2 * cylinders - (heads == 1 ? 2 : 1))));
  out[8] = uint8_t(0x01 | (cylinders > 42 ? 0x02 : 0));  // index cued, 96 tpi
  out[9] = 0;
  out[10] = heads == 1 ? 1 : 0;
  out[11] = 0;
  const double scale = 40e6 / sampleHz;  // to 25 ns ticks
  for (const auto& [ch, all] : tracks) {
    const auto [cyl, head] = ch;
    const int number = heads == 1 ? cyl : 2 * cyl + head;
    if (number < 0 || number >= 168 || all.empty()) continue;
    // Every track holds as many revolutions as the header says: one read
    // fewer times than another repeats its own (in turn), never invents any.
    std::vector<const FluxCapture::Revolution*> rs;
    for (int r = 0; r < revolutions; ++r) rs.push_back(&all[size_t(r) % all.size()]);
    const size_t start = out.size();
    le32(out, kHeader + 4 * size_t(number), uint32_t(start));
    out.insert(out.end(), {'T', 'R', 'K', uint8_t(number)});
    out.resize(out.size() + 12 * rs.size(), 0);
    for (size_t r = 0; r < rs.size(); ++r) {
      const size_t at = out.size();
      uint32_t count = 0;
      // Rounded on the running time, so the revolution keeps its length.
      double t = 0;
      uint64_t done = 0;
      for (uint32_t v : rs[r]->intervals) {
        t += v * scale;
        uint64_t now = uint64_t(std::llround(t));
        uint64_t d = std::max<uint64_t>(1, now - std::min(now, done));
        done += d;
        for (; d > 0xFFFF; d -= 0x10000, ++count) out.push_back(0), out.push_back(0);
        out.push_back(uint8_t(d >> 8));
        out.push_back(uint8_t(d));
        ++count;
      }
      const size_t entry = start + 4 + 12 * r;
      le32(out, entry, uint32_t(std::llround(double(rs[r]->indexTicks) * scale)));
      le32(out, entry + 4, count);
      le32(out, entry + 8, uint32_t(at - start));
    }
  }
  uint32_t sum = 0;
  for (size_t i = kHeader; i < out.size(); ++i) sum += out[i];
  le32(out, 12, sum);
  return out;
}

}  // namespace quorvik::fluxdev
