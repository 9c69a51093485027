// The whole-diskette study through the driver on the virtual clock, as the
// program makes it: every track of a 1.44M diskette formatted and read back
// with READ TRACK, and every one of its 2,880 sectors read with READ DATA,
// each operation with the driver's own fixed waits. The anchor is the same
// study with every poll of a busy wait made (no skipping), in the same run;
// virtual_s is what the real hardware would take, x_hardware how many times
// faster than that the study ran. Goals: under 0.15 s with the diskette in
// memory, under 0.3 s with a raw image file (over 2,000 times the hardware).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "DriverRig.h"
#include "fdc/DircDrv32.h"

namespace {

using Rig = quorvik::bench::DriverRig;

// state.range(0): 0 format + READ TRACK, 1 READ DATA of every sector;
// state.range(1): 1 the diskette in memory, 0 a raw image file in drive A:;
// state.range(2): 1 the virtual clock skips the idle polls of busy waits.
void BM_WholeDisketteStudy(benchmark::State& state) {
  const bool sectors = state.range(0) != 0;
  double virtualS = 0, wallS = 0;
  const char* failed = nullptr;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<char> bytes(1'474'560);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + (i >> 9));
    Rig rig(state.range(1) != 0, std::move(bytes), state.range(2) != 0);
    std::vector<uint8_t> buffer(DircDrv32::TrackReadLength);
    std::vector<uint8_t> ids;
    const uint64_t v0 = rig.machine->clock().now();
    const auto t0 = std::chrono::steady_clock::now();
    state.ResumeTiming();
    for (uint8_t c = 0; c < 80; ++c)
      for (uint8_t h = 0; h < 2; ++h) {
        DircDrv32::FdcSeek(0, c, h);
        if (sectors) {
          for (uint8_t r = 1; r <= 18; ++r)
            if (DircDrv32::FdcRead(false, true, 0, c, r, h, 2, 1, 0, buffer) != uint16_t(h << 10))
              failed = "a sector read failed";
          continue;
        }
        ids.clear();
        for (uint8_t r = 1; r <= 18; ++r) ids.insert(ids.end(), {c, h, r, 2});
        if (DircDrv32::FdcFormatTrack(0, h, 2, 18, 0x6C, 0xF6, 1, 0, ids) != uint16_t(h << 10))
          failed = "a format failed";
        // EOT 19 on 18 sectors: ends at EOT with the nineteenth ID not found.
        if (DircDrv32::FdcRead(true, true, 0, c, 1, h, 2, 1, 0, buffer) !=
            uint16_t((0x40 | h << 2) << 8 | 0x84))
          failed = "a track read failed";
      }
    state.PauseTiming();
    wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    virtualS = double(rig.machine->clock().now() - v0) / 1e9;
    state.ResumeTiming();
  }
  if (failed) state.SkipWithError(failed);
  state.counters["virtual_s"] = virtualS;
  state.counters["x_hardware"] = wallS > 0 ? virtualS / wallS : 0;
}
BENCHMARK(BM_WholeDisketteStudy)
    ->ArgNames({"read_data", "in_memory", "skip"})
    ->Args({0, 1, 0})
    ->Args({0, 1, 1})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
