// Real time of the save after a command with a raw 1.44M image in drive A:,
// which must cost in proportion to what the command changed: FORMAT TRACK of
// one track through the driver (9 KB of sectors change), and WRITE DATA of
// one sector. Each iteration writes other data, so every save has sectors to
// write. The anchor is the same format with the diskette kept in memory,
// which saves nothing; "bytes_written_per_save" counts what reached the file.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "DriverRig.h"
#include "fdc/DircDrv32.h"

namespace {

using Rig = quorvik::bench::DriverRig;

// Bytes this process handed to write calls (the image file is all it writes).
uint64_t writtenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t v = 0;
  while (io >> key >> v)
    if (key == "wchar:") return v;
  return 0;
}

// state.range(0): 1 keeps the diskette in memory (the anchor).
void BM_RawFormatTrackSave(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  std::vector<uint8_t> ids;
  for (uint8_t s = 1; s <= 18; ++s) ids.insert(ids.end(), {0, 0, s, 2});
  uint8_t fill = 0;
  const uint64_t w0 = writtenBytes();
  for (auto _ : state) {
    // A filler other than the last one, so that every sector changes.
    fill = uint8_t(fill == 0xF6 ? 0xE5 : 0xF6);
    if (DircDrv32::FdcFormatTrack(0, 0, 2, 18, 0x6C, fill, 1, 0, ids) != 0)
      state.SkipWithError("the format failed");
  }
  if (rig.machine->drive(0).dirty() && state.range(0) == 0) state.SkipWithError("a save failed");
  state.counters["bytes_written_per_save"] =
      double(writtenBytes() - w0) / double(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_RawFormatTrackSave)
    ->ArgName("in_memory")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RawSectorWriteSave(benchmark::State& state) {
  Rig rig(false);
  std::vector<uint8_t> data(512);
  uint8_t fill = 0;
  const uint64_t w0 = writtenBytes();
  for (auto _ : state) {
    std::fill(data.begin(), data.end(), ++fill);
    if (DircDrv32::FdcWrite(true, 0, 0, 1, 0, 2, 1, 0, data) != 0)
      state.SkipWithError("the write failed");
  }
  if (rig.machine->drive(0).dirty()) state.SkipWithError("a save failed");
  state.counters["bytes_written_per_save"] =
      double(writtenBytes() - w0) / double(std::max<int64_t>(1, state.iterations()));
}
BENCHMARK(BM_RawSectorWriteSave)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
