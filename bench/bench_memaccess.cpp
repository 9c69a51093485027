// One 256-byte block transfer through the HARDWARE.DLL wrappers on the
// emulated machine, as the memory study window makes it: 260 lookups by name
// and 260 thunked calls, none cached.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "machine/Machine.h"
#include "memaccess/HardWare.h"
#include "host/MachineHost.h"

using namespace HardWare;

namespace {

void BlockRead(benchmark::State& state) {
  quorvik::machine::Machine machine;
  hw::MachineHost host(machine);
  hw::ScopedHost scoped(&host);
  HwInstance = hw::LoadLibrary16("HARDWARE.DLL");
  std::array<uint8_t, 256> block{};
  for (auto _ : state) {
    uint16_t s = HwSelAlloc();
    HwSelBase(s, 0x400);
    HwSelLimit(s, 512);
    for (uint16_t i = 0; i < 256; ++i) block[i] = HwReadByte(s, i);
    HwSelFree(s);
    benchmark::DoNotOptimize(block);
  }
  hw::FreeLibrary16(HwInstance);
  HwInstance = 0;
  state.SetBytesProcessed(int64_t(state.iterations()) * 256);
}
BENCHMARK(BlockRead);

void BlockWrite(benchmark::State& state) {
  quorvik::machine::Machine machine;
  hw::MachineHost host(machine);
  hw::ScopedHost scoped(&host);
  HwInstance = hw::LoadLibrary16("HARDWARE.DLL");
  for (auto _ : state) {
    uint16_t s = HwSelAlloc();
    HwSelBase(s, 0x80000);
    HwSelLimit(s, 512);
    for (uint16_t i = 0; i < 256; ++i) HwWriteByte(s, i, uint8_t(i));
    HwSelFree(s);
  }
  hw::FreeLibrary16(HwInstance);
  HwInstance = 0;
  state.SetBytesProcessed(int64_t(state.iterations()) * 256);
}
BENCHMARK(BlockWrite);

}  // namespace

BENCHMARK_MAIN();
