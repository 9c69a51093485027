// Speed of the media layer's hot paths: cell encoding and decoding, track
// scanning, and MFI saving and loading of a whole 1.44M diskette.
#include <benchmark/benchmark.h>

#include "media/BitCells.h"
#include "media/MfiImage.h"
#include "media/StandardLayout.h"
#include "media/TrackScan.h"

using namespace quorvik::media;

namespace {

const StandardLayout& hd() { return *findLayoutByName("1.44M"); }

void EncodeTrack(benchmark::State& s) {
  Track t = hd().buildTrack(0, 0, {});
  for (auto _ : s) benchmark::DoNotOptimize(encodeCells(t));
}
BENCHMARK(EncodeTrack);

void DecodeTrack(benchmark::State& s) {
  Track::Cells c = encodeCells(hd().buildTrack(0, 0, {}));
  for (auto _ : s) benchmark::DoNotOptimize(decodeCells(Modulation::MFM, c));
}
BENCHMARK(DecodeTrack);

void ScanTrack(benchmark::State& s) {
  Track t = hd().buildTrack(0, 0, {});
  for (auto _ : s) benchmark::DoNotOptimize(scanTrack(t));
}
BENCHMARK(ScanTrack);

void MfiSaveDiskette(benchmark::State& s) {
  Diskette d = hd().buildDiskette(std::vector<uint8_t>(hd().imageBytes, 0xF6));
  MfiImage m;
  for (auto _ : s) benchmark::DoNotOptimize(m.save(d, {}));
}
BENCHMARK(MfiSaveDiskette)->Unit(benchmark::kMillisecond);

void MfiLoadDiskette(benchmark::State& s) {
  MfiImage m;
  auto bytes = m.save(hd().buildDiskette(std::vector<uint8_t>(hd().imageBytes, 0xF6)), {});
  for (auto _ : s) {
    ImageExtras x;
    benchmark::DoNotOptimize(m.load(bytes, x));
  }
}
BENCHMARK(MfiLoadDiskette)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
