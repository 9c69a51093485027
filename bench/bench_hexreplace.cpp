// Replace all in the hex editor's document on a 1 GB working file of random
// bytes: every "55 AA" (about one in 64 KB, some 16,000 of them, in every
// part of the document) replaced by "66 BB" as one undoable edit, against
// its anchors timed in the same run: the find that reads the whole document
// once (the same pattern, met only at the end) and the writes alone (the
// replaced bytes written at their places). Goal: replace_ms within twice
// find_ms + writes_ms (the x_find_plus_writes counter).
// Also the undo of that edit, and a replacement of another length (66 BB CC),
// which moves the whole document behind the first match.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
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
const THexPattern kPattern{0x55, 0xAA};
const std::vector<uint8_t> kWith{0x66, 0xBB};
fs::path g_dir, g_file;
std::vector<int64_t> g_matches;

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void makeFile() {
  g_dir = fs::temp_directory_path() / ("quorvik-bench-replace-" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  g_file = g_dir / "doc.bin";
  std::ofstream f(g_file, std::ios::binary);
  std::mt19937_64 gen(11);
  std::vector<uint64_t> block((1 << 20) / 8);
  for (int64_t off = 0; off < kSize; off += 1 << 20) {
    for (auto& w : block) w = gen();
    auto* b = reinterpret_cast<uint8_t*>(block.data());
    for (int64_t i = 0; i + 1 < (1 << 20); ++i)
      if (b[i] == 0x55 && b[i + 1] == 0xAA) {
        g_matches.push_back(off + i);
        ++i;
      } else if (b[i] == 0x55 && i + 1 == (1 << 20) - 1) {
        b[i] = 0;  // no match across the 1 MB seams, to keep the count simple
      }
    f.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
}

std::unique_ptr<THexDocument> load() {
  auto d = std::make_unique<THexDocument>();
  if (!d->CheckFileAccess(g_file.string()) || !d->LoadCopy(g_file.string())) {
    std::fprintf(stderr, "cannot load %s\n", g_file.c_str());
    std::exit(1);
  }
  return d;
}

void BM_ReplaceAllSameLength(benchmark::State& state) {
  auto doc = load();
  double find = 0, writes = 0, replace = 0, undo = 0;
  int64_t count = 0;
  const THexPattern absent{0x55, 0xAA, 0x5A, 0xA5, 0xC3, 0x3C, 0x0F, 0xF0};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(doc->Find(absent, 0, true));
    find = msSince(t0);
    // The writes alone: each match's two bytes at its place.
    t0 = std::chrono::steady_clock::now();
    for (int64_t at : g_matches) doc->WriteBlock(kWith.data(), at, 2);
    writes = msSince(t0);
    const uint8_t back[2] = {0x55, 0xAA};
    for (int64_t at : g_matches) doc->WriteBlock(back, at, 2);
    t0 = std::chrono::steady_clock::now();
    count = doc->ReplaceAll(kPattern, kWith, TEditorSnapshot{});
    replace = msSince(t0);
    TEditorSnapshot restore;
    t0 = std::chrono::steady_clock::now();
    doc->Undo(TEditorSnapshot{}, restore);
    undo = msSince(t0);
    doc->ClearUndo();
    doc->Changed().SetSize(0);
  }
  if (count != int64_t(g_matches.size())) state.SkipWithError("wrong count of matches");
  state.counters["matches"] = double(count);
  state.counters["find_ms"] = find;
  state.counters["writes_ms"] = writes;
  state.counters["replace_ms"] = replace;
  state.counters["undo_ms"] = undo;
  state.counters["x_find_plus_writes"] = replace / (find + writes);
}

void BM_ReplaceAllLonger(benchmark::State& state) {
  auto doc = load();
  const std::vector<uint8_t> longer{0x66, 0xBB, 0xCC};
  double replace = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int64_t n = doc->ReplaceAll(kPattern, longer, TEditorSnapshot{});
    replace = msSince(t0);
    if (doc->DataSize() != kSize + n) state.SkipWithError("wrong size");
    TEditorSnapshot restore;
    doc->Undo(TEditorSnapshot{}, restore);
    doc->ClearUndo();
  }
  state.counters["replace_ms"] = replace;
}

}  // namespace

BENCHMARK(BM_ReplaceAllSameLength)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ReplaceAllLonger)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) {
  makeFile();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_dir);
  return 0;
}
