// Loading flux captures: a full 1.44M SCP of two revolutions a track (the
// peer's fixture, about 58 MB, when the source tree and xz are at hand; our
// own writer's otherwise), the same with a weak area on every track (so
// that every revolution is decoded and compared), and a 720K capture for
// the growth with the flux count. Counters: the file's size and the
// process's peak resident memory, in MB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/ScpImage.h"
#include "media/StandardLayout.h"
#include "media/TrackScan.h"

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
  if (!src) return out;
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

void LoadScp144(benchmark::State& s) {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> peer = peerFixture("sample144.scp.xz");
    return peer.empty() ? ScpImage().saveRevolutions(fullDiskette("1.44M"), 2) : peer;
  }();
  load(s, bytes);
}
BENCHMARK(LoadScp144)->Unit(benchmark::kMillisecond);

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

void LoadScp720(benchmark::State& s) {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> peer = peerFixture("sample720.scp.xz");
    return peer.empty() ? ScpImage().saveRevolutions(fullDiskette("720K"), 2) : peer;
  }();
  load(s, bytes);
}
BENCHMARK(LoadScp720)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
