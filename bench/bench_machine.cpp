// The emulated diskette subsystem's speed: one port access on the virtual
// clock (the program polls the main status register in tight loops), idle
// and while the head steps, and a whole 1.44M diskette formatted and read
// back, with port-level commands and through the driver.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "fdc/DircDrv32.h"
#include "fdc/OpenDos32.h"
#include "machine/FloppyController.h"
#include "machine/FloppyDrive.h"
#include "machine/Machine.h"
#include "media/layouts/StandardLayout.h"
#include "host/MachineHost.h"

namespace {

using quorvik::machine::Machine;

class Port {
 public:
  explicit Port(Machine& m) : m_(m) {}
  // Clears the BIOS interrupt flag first, as a driver does.
  void command(std::initializer_list<uint8_t> bytes) {
    m_.writeSel40(0x3E, m_.readSel40(0x3E) & 0x7F);
    for (uint8_t b : bytes) {
      while ((m_.in(0x3F4) & 0xC0) != 0x80) {
      }
      m_.out(0x3F5, b);
    }
  }
  uint8_t result() {
    while ((m_.in(0x3F4) & 0xC0) != 0xC0) m_.run(50'000);
    uint8_t st0 = m_.in(0x3F5);
    last_ = std::to_string(st0);
    while ((m_.in(0x3F4) & 0xD0) == 0xD0) last_ += " " + std::to_string(m_.in(0x3F5));
    return st0;
  }
  void waitIrq() {
    while (!(m_.readSel40(0x3E) & 0x80)) m_.run(50'000);
    m_.writeSel40(0x3E, m_.readSel40(0x3E) & 0x7F);
  }
  void dma(uint32_t address, uint16_t bytes, uint8_t mode) {
    m_.out(0x0A, 0x06);
    m_.out(0x0C, 0);
    m_.out(0x0B, mode);
    m_.out(0x04, uint8_t(address));
    m_.out(0x04, uint8_t(address >> 8));
    m_.out(0x81, uint8_t(address >> 16));
    m_.out(0x05, uint8_t(bytes - 1));
    m_.out(0x05, uint8_t((bytes - 1) >> 8));
    m_.out(0x0A, 0x02);
  }
  void start() {
    m_.out(0x3F2, 0x00);
    m_.out(0x3F7, 0x00);
    m_.out(0x3F2, 0x1C);
    waitIrq();
    for (int i = 0; i < 4; ++i) {
      command({0x08});
      result();
    }
    command({0x03, 0xDF, 0x02});
  }
  void seek(int c) {
    command({0x0F, 0x00, uint8_t(c)});
    waitIrq();
    command({0x08});
    result();
  }

 private:
  Machine& m_;

 public:
  std::string last_;
};

void BM_PortAccessVirtualClock(benchmark::State& state) {
  Machine m;
  m.out(0x3F2, 0x1C);  // motor on, controller idle
  for (auto _ : state) benchmark::DoNotOptimize(m.in(0x3F4));
}
BENCHMARK(BM_PortAccessVirtualClock);

// The status register read while the head steps: a seek from one end to the
// other and back, a new one as soon as the last has ended (its interrupt
// sensed), so the whole run is spent seeking.
void BM_PortAccessDuringASeek(benchmark::State& state) {
  Machine m;
  Port p(m);
  m.out(0x3F2, 0x1C);
  p.command({0x03, 0x0F, 0x02});  // 16 ms steps
  uint8_t target = 80;
  p.command({0x0F, 0x00, target});
  uint64_t seeks = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.in(0x3F4));
    if (m.fdc().interruptLine()) {
      p.command({0x08});
      p.result();
      target = uint8_t(80 - target);
      p.command({0x0F, 0x00, target});
      ++seeks;
    }
  }
  state.counters["seeks"] = double(seeks);
}
BENCHMARK(BM_PortAccessDuringASeek);

// The port-level commands alone, without the driver's fixed waits (the
// controller's own timing still passes on the virtual clock).
void BM_PortLevelFormatAndReadBack144M(benchmark::State& state) {
  const auto* layout = quorvik::media::findLayoutByName("1.44M");
  for (auto _ : state) {
    Machine m;
    quorvik::media::Diskette blank(80, 2);
    for (int c = 0; c < 80; ++c)
      for (int h = 0; h < 2; ++h)
        blank.at(c, h) =
            quorvik::media::Track::unformatted(500, quorvik::media::Modulation::MFM, 300);
    m.drive(0).insertDiskette(std::move(blank));
    Port p(m);
    p.start();
    for (int c = 0; c < 80; ++c) {
      p.seek(c);
      for (int h = 0; h < 2; ++h) {
        for (int r = 1; r <= 18; ++r) {
          const uint8_t id[4] = {uint8_t(c), uint8_t(h), uint8_t(r), 2};
          m.memory().writeBlock(0x20000 + uint32_t(r - 1) * 4, id, 4);
        }
        p.dma(0x20000, 72, 0x4A);
        p.command({0x4D, uint8_t(h << 2), 2, 18, layout->gap3, 0xF6});
        if (p.result() != uint8_t(h << 2)) throw std::runtime_error("format failed");
      }
    }
    for (int c = 0; c < 80; ++c) {
      p.seek(c);
      p.dma(0x30000, 18432, 0x46);
      p.command({0xC6, 0x00, uint8_t(c), 0, 1, 2, 18, 0x1B, 0xFF});
      if (uint8_t st0 = p.result(); st0 != 0x04)
        throw std::runtime_error("read failed: " + p.last_ + " at " + std::to_string(c));
    }
    state.counters["virtual_s"] = double(m.clock().now()) / 1e9;
  }
}
BENCHMARK(BM_PortLevelFormatAndReadBack144M)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same diskette formatted and read back through the driver, with every
// one of its fixed waits: each track formatted, then read with READ TRACK.
void BM_FormatAndReadBack144M(benchmark::State& state) {
  for (auto _ : state) {
    Machine m;
    quorvik::media::Diskette blank(80, 2);
    for (int c = 0; c < 80; ++c)
      for (int h = 0; h < 2; ++h)
        blank.at(c, h) =
            quorvik::media::Track::unformatted(500, quorvik::media::Modulation::MFM, 300);
    m.drive(0).insertDiskette(std::move(blank));
    hw::MachineHost host(m);
    hw::ScopedHost scoped(&host);
    DircDrv32::SetupDmaBuffer(OpenDos32::DosAlloc(0xFFFF));
    DircDrv32::FdcReset(0);
    std::vector<uint8_t> buffer(DircDrv32::TrackReadLength);
    for (uint8_t c = 0; c < 80; ++c)
      for (uint8_t h = 0; h < 2; ++h) {
        DircDrv32::FdcSeek(0, c, h);
        std::vector<uint8_t> ids;
        for (uint8_t r = 1; r <= 18; ++r) ids.insert(ids.end(), {c, h, r, 2});
        if (DircDrv32::FdcFormatTrack(0, h, 2, 18, 0x6C, 0xF6, 1, 0, ids) != uint16_t(h << 10))
          throw std::runtime_error("format failed");
      }
    for (uint8_t c = 0; c < 80; ++c)
      for (uint8_t h = 0; h < 2; ++h) {
        DircDrv32::FdcSeek(0, c, h);
        if ((DircDrv32::FdcRead(true, true, 0, c, 1, h, 2, 1, 0, buffer) >> 8 & 0x80) != 0)
          throw std::runtime_error("read failed");
      }
    DircDrv32::SetupDmaBuffer(0);
    state.counters["virtual_s"] = double(m.clock().now()) / 1e9;
  }
}
BENCHMARK(BM_FormatAndReadBack144M)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
