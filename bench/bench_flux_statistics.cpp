// The flux statistics of a whole 1.44M capture of two revolutions a track
// against decoding the same flux: goal, the statistics cost under 10 % of
// the decoding (counter `share_of_decoding` of DecodeThenStatistics144,
// track by track as the loaders work). The flux is what the SCP writer lays down for a 1.44M diskette (the
// same intervals the SCP file holds), built once before the benchmarks run,
// so that a whole-process timing of `--benchmark_filter=NONE` gives the
// cost of building it alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "media/BitCells.h"
#include "media/flux/FluxDecoder.h"
#include "media/flux/FluxStatistics.h"
#include "media/layouts/StandardLayout.h"

using namespace quorvik::media;

namespace {

constexpr double kTickNs = 25;

struct TrackFlux {
  int c = 0, h = 0;
  std::vector<std::vector<uint32_t>> intervals;
  std::vector<uint64_t> index;
  std::vector<FluxRevolution> revolutions() const {
    std::vector<FluxRevolution> r;
    for (size_t i = 0; i < intervals.size(); ++i) r.push_back({intervals[i], index[i]});
    return r;
  }
};

std::vector<TrackFlux>& capture() {
  static std::vector<TrackFlux> tracks;
  return tracks;
}

void build() {
  const StandardLayout& l = *findLayoutByName("1.44M");
  std::vector<uint8_t> data(l.imageBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + (i >> 9));
  const Diskette d = l.buildDiskette(data);
  for (int c = 0; c < d.cylinders(); ++c)
    for (int h = 0; h < d.heads(); ++h) {
      const Track& t = *d.find(c, h);
      const Track::Cells cells = encodeCells(t);
      TrackFlux f{c, h, {}, {}};
      for (int r = 0; r < 2; ++r) {
        uint64_t index = 0;
        f.intervals.push_back(cellsToFlux(cells, 60e9 / t.rpm, kTickNs,
                                          (uint64_t(2 * c + h) << 8 | uint64_t(r)) * 0x9E3779B97F4A7C15ull,
                                          index));
        f.index.push_back(index);
      }
      capture().push_back(std::move(f));
    }
}

double decodeAll() {
  double sectors = 0;
  for (const TrackFlux& f : capture()) {
    const std::vector<FluxRevolution> revs = f.revolutions();
    FluxTrackReport report;
    const Track t = decodeFluxTrack(revs, kTickNs, report);
    sectors += double(t.size());
  }
  return sectors;
}

double statisticsAll() {
  double q = 0;
  for (const TrackFlux& f : capture()) {
    const std::vector<FluxRevolution> revs = f.revolutions();
    q += fluxTrackStatistics(revs, kTickNs, {500, Modulation::MFM, 300}, f.c, f.h).quality;
  }
  return q;
}

// Each track decoded, then its statistics, as the loaders do them: the
// statistics find the track's flux where decoding left it. Both timed.
struct Times {
  double decode = 0, statistics = 0;
};
Times decodeThenStatistics() {
  using Clock = std::chrono::steady_clock;
  Times t;
  double sink = 0;
  for (const TrackFlux& f : capture()) {
    const std::vector<FluxRevolution> revs = f.revolutions();
    const auto t0 = Clock::now();
    FluxTrackReport report;
    const Track track = decodeFluxTrack(revs, kTickNs, report);
    const auto t1 = Clock::now();
    const FluxTrackStats s = fluxTrackStatistics(
        revs, kTickNs, {report.rateKbps, report.modulation, report.writtenRpm}, f.c, f.h);
    const auto t2 = Clock::now();
    sink += double(track.size()) + s.quality;
    t.decode += std::chrono::duration<double>(t1 - t0).count();
    t.statistics += std::chrono::duration<double>(t2 - t1).count();
  }
  benchmark::DoNotOptimize(sink);
  return t;
}

// Decoding alone, every track.
void Decode144(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(decodeAll());
}
BENCHMARK(Decode144)->Unit(benchmark::kMillisecond);

// The statistics alone, every track (the flux no longer in any cache).
void Statistics144(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(statisticsAll());
}
BENCHMARK(Statistics144)->Unit(benchmark::kMillisecond);

// Track by track as a load does it; the time is the statistics', the
// counter `share_of_decoding` their sum over the decoding's.
void DecodeThenStatistics144(benchmark::State& s) {
  Times all;
  for (auto _ : s) {
    const Times t = decodeThenStatistics();
    s.SetIterationTime(t.statistics);
    all.decode += t.decode;
    all.statistics += t.statistics;
  }
  s.counters["share_of_decoding"] = all.statistics / all.decode;
  s.counters["decode_ms"] = all.decode * 1000 / double(s.iterations());
}
BENCHMARK(DecodeThenStatistics144)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  build();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
