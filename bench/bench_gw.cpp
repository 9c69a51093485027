// The USB flux reader's own cost. ClientTrackCost: what the client spends on
// one 1.44M track (decoding a two-turn read stream, joining its turns and
// decoding the track; laying a track down as flux and encoding the write
// stream), against a revolution (200 ms): the counter share_of_revolution
// must stay under 0.05. ProtocolTrack: the same read through the simulated
// device on a pseudo-terminal turning without waits (seek, head, read, its
// status), the simulator's own work included. WholeDiskRealTime: a whole
// 1.44M diskette read through the simulator turning in real time, against
// the drive's physical time (160 tracks of two revolutions): the counter
// x_physical must stay under 1.05. It takes about a minute; select the
// others with --benchmark_filter when that is too long.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "fluxdev/FluxStream.h"
#include "fluxdev/FluxTracks.h"
#include "fluxdev/GwDevice.h"
#include "media/formats/RawImage.h"
#include "media/layouts/StandardLayout.h"
#include "tools/gwsim/GwSimulator.h"

using namespace quorvik;
using namespace quorvik::fluxdev;

namespace {

constexpr uint32_t kHz = 72'000'000;
constexpr double kRevolutionNs = 200e6;

const media::StandardLayout& hd() { return *media::findLayoutByName("1.44M"); }

std::vector<uint8_t> randomImage(size_t n) {
  std::mt19937 g(5);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(g());
  return v;
}

// A read stream of two turns of track 40.0, begun a third of a turn past the index.
std::vector<uint8_t> twoTurnStream(const media::Track& t, uint64_t& total) {
  uint64_t index = 0;
  const auto flux = trackToFlux(t, kHz, kRevolutionNs, 1, index);
  std::vector<uint64_t> at;
  uint64_t p = 0;
  for (uint32_t v : flux) at.push_back(p += v);
  const uint64_t start = index / 3;
  total = 2 * index;
  ReadStreamEncoder e;
  for (uint64_t turn = 0; turn < 3; ++turn) {
    const uint64_t base = turn * index;
    const uint64_t pulse = base + index - start;
    for (uint64_t a : at) {
      const uint64_t t2 = base + a;
      if (t2 <= start) continue;
      const uint64_t rel = t2 - start;
      if (rel > total) break;
      e.transition(rel);
    }
    // The pulse of this turn's end goes before the next turn's flux.
    if (pulse < total) e.indexPulse(pulse);
  }
  e.finish();
  return std::move(e.bytes());
}

void ClientTrackCost(benchmark::State& state) {
  const media::Diskette d = hd().buildDiskette(randomImage(hd().imageBytes));
  const media::Track& t = *d.find(40, 0);
  uint64_t total = 0;
  const std::vector<uint8_t> stream = twoTurnStream(t, total);
  size_t sectors = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const FluxCapture c = decodeStream(stream, kHz);
    const auto revs = c.turns(total);
    media::FluxTrackReport r;
    const media::Track back = media::decodeFluxTrack(decoderView(revs), c.tickNs(), r);
    uint64_t index = 0;
    const auto flux = trackToFlux(back, kHz, kRevolutionNs, 3, index);
    const auto out = encodeWriteStream(flux, kHz);
    benchmark::DoNotOptimize(out.data());
    sectors = r.sectorsFrom.empty() ? 0 : r.sectorsFrom[0] + (r.sectorsFrom.size() > 1 ? r.sectorsFrom[1] : 0);
  }
  state.counters["sectors"] = double(sectors);
  state.counters["stream_bytes"] = double(stream.size());
  const double each = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                      double(state.iterations());
  state.counters["share_of_revolution"] = each / (kRevolutionNs / 1e9);
}
BENCHMARK(ClientTrackCost)->Unit(benchmark::kMillisecond);

void ProtocolTrack(benchmark::State& state) {
  SimOptions o;
  o.speed = 0;
  GwSimulator sim(hd().buildDiskette(randomImage(hd().imageBytes)), o);
  sim.start();
  GwDevice dev(sim.path());
  DriveSession s(dev, DriveSelect::parse("A"));
  dev.readTurns(2);  // the drive's speed, measured once
  int c = 0;
  for (auto _ : state) {
    dev.seek(c);
    dev.head(0);
    auto revs = dev.readTurns(2);
    media::FluxTrackReport r;
    benchmark::DoNotOptimize(media::decodeFluxTrack(decoderView(revs), 1e9 / kHz, r));
    c = (c + 1) % 80;
  }
}
BENCHMARK(ProtocolTrack)->Unit(benchmark::kMillisecond)->UseRealTime();

void WholeDiskRealTime(benchmark::State& state) {
  const auto image = randomImage(hd().imageBytes);
  bool same = false;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    SimOptions o;
    o.speed = 1;
    GwSimulator sim(hd().buildDiskette(image), o);
    sim.start();
    GwDevice dev(sim.path());
    DriveSession s(dev, DriveSelect::parse("A"));
    media::Diskette out(80, 2);
    for (int cyl = 0; cyl < 80; ++cyl) {
      dev.seek(cyl);
      for (int h = 0; h < 2; ++h) {
        dev.head(uint8_t(h));
        const auto revs = dev.readTurns(2);
        media::FluxTrackReport r;
        out.at(cyl, h) = media::decodeFluxTrack(decoderView(revs), 1e9 / kHz, r);
      }
    }
    std::string why;
    auto sectors = media::RawImage::sectorsOf(out, &why);
    same = sectors && *sectors == image;
  }
  state.counters["same_as_served"] = same;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["x_physical"] = took / (double(state.iterations()) * 160 * 2 * kRevolutionNs / 1e9);
}
BENCHMARK(WholeDiskRealTime)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
