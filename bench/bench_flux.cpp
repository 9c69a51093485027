// Loading flux captures: a full 1.44M SCP of two revolutions a track, the
// peer's fixture (about 58 MB; the rows named "Peer" need the source tree,
// found through QUORVIK_SOURCE_DIR or where the build was configured, and
// xz, and refuse to run without them), the same diskette as our own writer
// makes it (rows named "OursWritten"), the same with a weak area on every
// track (so that every revolution is decoded and compared), the same with
// 125 ns of Gaussian jitter on every transition and 1.5% speed wobble (the
// retries, the mending and the combination of revolutions at work on most
// tracks), and 720K captures for the growth with the flux count. Counters: the file's size and
// the process's peak resident memory, in MB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "media/formats/ScpImage.h"
#include "media/layouts/StandardLayout.h"
#include "media/TrackScan.h"
#include "tests/media/ScpTestFile.h"

using namespace quorvik::media;

namespace {

Diskette fullDiskette(const char* layout) {
  const StandardLayout& l = *findLayoutByName(layout);
  std::vector<uint8_t> data(l.imageBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + (i >> 9));
  return l.buildDiskette(data);
}

// The peer's capture, unpacked, or nothing.
std::vector<uint8_t> peerFixture(const char* name) {
  std::vector<uint8_t> out;
  const char* src = std::getenv("QUORVIK_SOURCE_DIR");
  if (!src) src = QUORVIK_SOURCE_TREE;
  const std::string cmd =
      std::string("xz -dc '") + src + "/tests/data/flux/" + name + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  static uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  if (::pclose(p) != 0) out.clear();
  return out;
}

double peakMb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

void load(benchmark::State& s, const std::vector<uint8_t>& bytes) {
  const ScpImage scp;
  for (auto _ : s) {
    ImageExtras x;
    benchmark::DoNotOptimize(scp.load(bytes, x));
  }
  s.counters["file_MB"] = double(bytes.size()) / (1 << 20);
  s.counters["peak_MB"] = peakMb();
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(bytes.size()));
}

// The peer's capture, or the row refuses to run, saying why.
void loadPeer(benchmark::State& s, const char* name) {
  const std::vector<uint8_t> bytes = peerFixture(name);
  if (bytes.empty()) {
    s.SkipWithError((std::string("the peer's capture tests/data/flux/") + name +
                     " was not found (set QUORVIK_SOURCE_DIR; xz must be installed)")
                        .c_str());
    return;
  }
  load(s, bytes);
}

void LoadScp144Peer(benchmark::State& s) { loadPeer(s, "sample144.scp.xz"); }
BENCHMARK(LoadScp144Peer)->Unit(benchmark::kMillisecond);

void LoadScp144OursWritten(benchmark::State& s) {
  static const std::vector<uint8_t> bytes = ScpImage().saveRevolutions(fullDiskette("1.44M"), 2);
  load(s, bytes);
}
BENCHMARK(LoadScp144OursWritten)->Unit(benchmark::kMillisecond);

void LoadScp144WeakOnEveryTrack(benchmark::State& s) {
  static const std::vector<uint8_t> bytes = [] {
    Diskette d = fullDiskette("1.44M");
    for (int c = 0; c < d.cylinders(); ++c)
      for (int h = 0; h < d.heads(); ++h) {
        Track& t = d.at(c, h);
        t.touch();
        const IdField id = scanTrack(t)[9];
        for (uint32_t i = id.data.dataPos + 64; i < id.data.dataPos + 80; ++i) t.flags[i] |= kWeak;
      }
    return ScpImage().saveRevolutions(d, 2);
  }();
  load(s, bytes);
}
BENCHMARK(LoadScp144WeakOnEveryTrack)->Unit(benchmark::kMillisecond);

void LoadScp720Peer(benchmark::State& s) { loadPeer(s, "sample720.scp.xz"); }
BENCHMARK(LoadScp720Peer)->Unit(benchmark::kMillisecond);

void LoadScp720OursWritten(benchmark::State& s) {
  static const std::vector<uint8_t> bytes = ScpImage().saveRevolutions(fullDiskette("720K"), 2);
  load(s, bytes);
}
BENCHMARK(LoadScp720OursWritten)->Unit(benchmark::kMillisecond);

// The SCP writer, 1 to 5 revolutions a track of a 1.44M diskette: the time
// grows with the revolutions and nothing else (the output reserved once).
void SaveScp144(benchmark::State& s) {
  static const Diskette d = fullDiskette("1.44M");
  const int revolutions = int(s.range(0));
  size_t bytes = 0;
  for (auto _ : s) {
    const std::vector<uint8_t> out = ScpImage().saveRevolutions(d, revolutions);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  s.counters["file_MB"] = double(bytes) / (1 << 20);
  // Seconds per revolution written: the same in every row when linear.
  s.counters["s_per_revolution"] =
      benchmark::Counter(double(s.iterations()) * revolutions,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(SaveScp144)->ArgName("revolutions")->DenseRange(1, 5)->Unit(benchmark::kMillisecond);

// Last: making the noisy capture raises the process's peak memory, which the
// rows before it report.
void LoadScp144Jitter125(benchmark::State& s) {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<quorvik::media::testing::ScpTrack> tracks =
        quorvik::media::testing::parseScp(ScpImage().saveRevolutions(fullDiskette("1.44M"), 2));
    std::mt19937_64 g(125);
    std::normal_distribution<double> jitter(0.0, 125.0 / 25);  // in 25 ns ticks
    std::uniform_real_distribution<double> phase(0, 2 * M_PI);
    for (auto& t : tracks)
      for (size_t r = 0; r < t.revolutions.size(); ++r) {
        const double period = t.indexTicks[r], w = 2 * M_PI / period, p = phase(g);
        auto warp = [&](double x) { return x + 0.015 / w * (std::cos(w * x + p) - std::cos(p)); };
        double at = 0, last = 0;
        for (uint32_t& v : t.revolutions[r]) {
          at += v;
          const double moved = std::max(last + 1, std::round(warp(at) + jitter(g)));
          v = uint32_t(moved - last);
          last = moved;
        }
        t.indexTicks[r] = uint32_t(std::lround(warp(period)));
      }
    return quorvik::media::testing::buildScp(tracks, 2);
  }();
  load(s, bytes);
}
BENCHMARK(LoadScp144Jitter125)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
