// Search speed of the hex editor's document on a 1 GB working file: a plain
// byte pattern, a pattern with a wildcard, and a backward search, each placed
// at the far end so that the whole document is read (in blocks, from the page
// cache after the first run). The goal for a plain byte pattern is at least
// 1 GB/s; the figure is the bytes_per_second counter.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "controls/HexDocument.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kSize = int64_t(1) << 30;
const THexPattern kPattern{0x55, 0xAA, 0x5A, 0xA5, 0xC3, 0x3C, 0x0F, 0xF0};
constexpr int kLength = 8;
fs::path g_dir;
std::unique_ptr<THexDocument> g_doc;

// Random bytes (every value occurs, so the first byte of the pattern is met
// every 256 bytes or so), with the pattern in the last eight bytes only.
void makeDocument() {
  g_dir = fs::temp_directory_path() / ("quorvik-bench-find-" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  fs::path file = g_dir / "doc.bin";
  {
    std::ofstream f(file, std::ios::binary);
    std::mt19937_64 gen(7);
    std::vector<uint64_t> block((1 << 20) / 8);
    for (int64_t off = 0; off < kSize; off += 1 << 20) {
      for (auto& w : block) w = gen();
      if (off + (1 << 20) == kSize) {
        auto* b = reinterpret_cast<uint8_t*>(block.data());
        for (int k = 0; k < kLength; ++k) b[(1 << 20) - kLength + k] = uint8_t(kPattern[size_t(k)]);
      }
      f.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
  }
  g_doc = std::make_unique<THexDocument>();
  if (!g_doc->CheckFileAccess(file.string()) || !g_doc->LoadCopy(file.string())) {
    std::fprintf(stderr, "cannot load %s\n", file.c_str());
    std::exit(1);
  }
  fs::remove(file);
}

void run(benchmark::State& state, const THexPattern& p) {
  int64_t hit = -1;
  for (auto _ : state) {
    hit = g_doc->Find(p, 0, true);
    benchmark::DoNotOptimize(hit);
  }
  if (hit != kSize - kLength) state.SkipWithError("wrong result");
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

void BM_FindBytes(benchmark::State& state) { run(state, kPattern); }
void BM_FindWithWildcard(benchmark::State& state) {
  run(state, {0x55, -1, 0x5A, 0xA5, 0xC3, 0x3C, 0x0F, 0xF0});
}

void BM_FindBackward(benchmark::State& state) {
  // The pattern only at the end: backward from just below it reads it all.
  int64_t hit = 0;
  for (auto _ : state) {
    hit = g_doc->Find(kPattern, kSize - kLength - 1, false);
    benchmark::DoNotOptimize(hit);
  }
  if (hit != -1) state.SkipWithError("wrong result");
  state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}

}  // namespace

BENCHMARK(BM_FindBytes)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FindWithWildcard)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_FindBackward)->Unit(benchmark::kMillisecond)->MinTime(2);

int main(int argc, char** argv) {
  makeDocument();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_doc.reset();
  fs::remove_all(g_dir);
  return 0;
}
