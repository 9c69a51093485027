// Speed of the media layer's hot paths: cell encoding and decoding, track
// scanning, a sector's data CRC, and saving and loading a whole 1.44M diskette
// in the flux (MFI), bit-cell (HFE) and sector (IMD) formats; the MFI load
// also on one thread. The CPU column is the whole process's processor time
// (every thread of the pooled loads, not only the one that waits for them);
// the time column is real time.
#include <benchmark/benchmark.h>

#include "media/BitCells.h"
#include "media/formats/HfeImage.h"
#include "media/formats/ImdImage.h"
#include "media/formats/MfiImage.h"
#include "media/layouts/StandardLayout.h"
#include "media/TrackScan.h"

using namespace quorvik::media;

namespace {

const StandardLayout& hd() { return *findLayoutByName("1.44M"); }

void EncodeTrack(benchmark::State& s) {
  Track t = hd().buildTrack(0, 0, {});
  for (auto _ : s) benchmark::DoNotOptimize(encodeCells(t));
}
BENCHMARK(EncodeTrack)->MeasureProcessCPUTime()->UseRealTime();

void DecodeTrack(benchmark::State& s) {
  Track::Cells c = encodeCells(hd().buildTrack(0, 0, {}));
  for (auto _ : s) benchmark::DoNotOptimize(decodeCells(Modulation::MFM, c));
}
BENCHMARK(DecodeTrack)->MeasureProcessCPUTime()->UseRealTime();

void ScanTrack(benchmark::State& s) {
  Track t = hd().buildTrack(0, 0, {});
  for (auto _ : s) benchmark::DoNotOptimize(scanTrack(t));
}
BENCHMARK(ScanTrack)->MeasureProcessCPUTime()->UseRealTime();

void SectorDataCrc(benchmark::State& s) {
  Track t = hd().buildTrack(0, 0, {});
  const IdField id = scanTrack(t).front();
  for (auto _ : s) benchmark::DoNotOptimize(dataCrcOk(t, id.data, id.length()));
}
BENCHMARK(SectorDataCrc)->MeasureProcessCPUTime()->UseRealTime();

Diskette fullDiskette() {
  std::vector<uint8_t> data(hd().imageBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + (i >> 9));
  return hd().buildDiskette(data);
}

template <typename Format>
void SaveDiskette(benchmark::State& s) {
  const Diskette d = fullDiskette();
  const Format f;
  for (auto _ : s) benchmark::DoNotOptimize(f.save(d, {}));
}
BENCHMARK(SaveDiskette<MfiImage>)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(SaveDiskette<HfeImage>)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(SaveDiskette<ImdImage>)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

template <typename Format>
void LoadDiskette(benchmark::State& s) {
  const Format f;
  const std::vector<uint8_t> bytes = f.save(fullDiskette(), {});
  for (auto _ : s) {
    ImageExtras x;
    benchmark::DoNotOptimize(f.load(bytes, x));
  }
}
BENCHMARK(LoadDiskette<MfiImage>)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(LoadDiskette<HfeImage>)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(LoadDiskette<ImdImage>)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The same MFI load on one thread: the work itself, whatever the number of
// processors (the row above spreads the tracks over all of them).
void LoadMfiOnOneThread(benchmark::State& s) {
  const MfiImage f(1);
  const std::vector<uint8_t> bytes = f.save(fullDiskette(), {});
  for (auto _ : s) {
    ImageExtras x;
    benchmark::DoNotOptimize(f.load(bytes, x));
  }
}
BENCHMARK(LoadMfiOnOneThread)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
