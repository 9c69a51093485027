// Real time the driver takes on the emulated machine's virtual clock: one
// sector read (goal: under 5 ms) and one track format (goal: under 10 ms),
// the format also with the save of an image file after it.
// The fixed waits of the protocol pass on the virtual clock; what is measured
// is the cost of getting there.
#include <benchmark/benchmark.h>

#include <vector>

#include "DriverRig.h"
#include "fdc/DircDrv32.h"

namespace {

using Rig = quorvik::bench::DriverRig;

void BM_SectorRead(benchmark::State& state) {
  Rig rig(false);
  std::vector<uint8_t> buffer(15360);
  double v0 = rig.virtualMs();
  for (auto _ : state) {
    uint16_t r = DircDrv32::FdcRead(false, true, 0, 0, 1, 0, 2, 1, 0, buffer);
    if (r != 0) state.SkipWithError("the read failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["virtual_ms"] = (rig.virtualMs() - v0) / double(state.iterations());
}
BENCHMARK(BM_SectorRead)->Unit(benchmark::kMillisecond);

std::vector<uint8_t> idsOfTrack0() {
  std::vector<uint8_t> ids;
  for (uint8_t s = 1; s <= 18; ++s) ids.insert(ids.end(), {0, 0, s, 2});
  return ids;
}

// A track formatted through the driver, the diskette in memory: what the
// format itself costs, nothing saved.
void BM_TrackFormat(benchmark::State& state) {
  Rig rig(true);
  const std::vector<uint8_t> ids = idsOfTrack0();
  double v0 = rig.virtualMs();
  for (auto _ : state) {
    uint16_t r = DircDrv32::FdcFormatTrack(0, 0, 2, 18, 0x6C, 0xF6, 1, 0, ids);
    if (r != 0) state.SkipWithError("the format failed");
  }
  state.counters["virtual_ms"] = (rig.virtualMs() - v0) / double(state.iterations());
}
BENCHMARK(BM_TrackFormat)->Unit(benchmark::kMillisecond);

// A track formatted through the driver with an image file in drive A:, and
// the save that follows the command (data synced to the disk).
// state.range(0): gap 3; 0x6C gives the standard 1.44M layout, which the raw
// image holds; 0x54 does not, so the diskette goes to an MFI file beside it.
// That one-off conversion happens before the timing: each timed format then
// saves the MFI file. Every pass formats with another filler byte, so that
// every save has new sectors to write (the same bytes again would leave a
// raw image as it was, and a save with nothing to do proves nothing).
void BM_TrackFormatAndSave(benchmark::State& state) {
  Rig rig(false);
  auto gap = uint8_t(state.range(0));
  const std::vector<uint8_t> ids = idsOfTrack0();
  if (DircDrv32::FdcFormatTrack(0, 0, 2, 18, gap, 0xF6, 1, 0, ids) != 0)
    state.SkipWithError("the first format failed");
  double v0 = rig.virtualMs();
  uint8_t filler = 0xF6;
  for (auto _ : state) {
    filler = uint8_t(filler + 1);  // never the one before
    uint16_t r = DircDrv32::FdcFormatTrack(0, 0, 2, 18, gap, filler, 1, 0, ids);
    if (r != 0) state.SkipWithError("the format failed");
  }
  state.counters["virtual_ms"] = (rig.virtualMs() - v0) / double(state.iterations());
}
BENCHMARK(BM_TrackFormatAndSave)->ArgName("gap")->Arg(0x6C)->Arg(0x54)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
