// The emulated PC: clock, RAM, I/O bus, the BIOS contents of the first
// megabyte, the 16-bit modules, and the devices (the 8237 DMA controller, the
// diskette controller and drives A: and B:). Devices are lazy: each keeps its
// state as of some time and, when the machine is touched, first runs its
// events up to now. There are no threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/Bios.h"
#include "machine/Clock.h"
#include "machine/Devices.h"
#include "machine/DriveType.h"
#include "machine/IoBus.h"
#include "machine/MachineOptions.h"
#include "machine/Memory.h"
#include "machine/Modules16.h"
#include "machine/Random.h"

namespace quorvik::machine {

class Dma8237;
class FloppyController;
class FloppyDrive;
class HostFloppyController;
class HostFdcLink;

class Machine : public InterruptSink {
 public:
  // What touching the machine costs on the virtual clock: a port access is an
  // ISA bus cycle; reading the tick count or the selector-0x40 byte is a call
  // into the system. The costs make busy-wait loops finish after few
  // iterations while keeping every run deterministic.
  static constexpr uint64_t kPortCostNs = 1'000;
  static constexpr uint64_t kTickReadCostNs = 20'000;
  static constexpr uint64_t kSel40CostNs = 5'000;
  static constexpr uint64_t kThunkCostNs = 2'000;

  // Opens the images the options name; throws (naming the file) when one
  // cannot be opened.
  explicit Machine(const MachineOptions& options = {});
  // With a host drive, `hostLink` stands in for the helper (tests); null:
  // the helper is started (and a HostFdcError thrown when it cannot be).
  Machine(const MachineOptions& options, std::unique_ptr<HostFdcLink> hostLink);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const MachineOptions& options() const { return options_; }
  Clock& clock() { return clock_; }
  Memory& memory() { return memory_; }
  IoBus& bus() { return bus_; }
  ModuleRegistry& modules() { return modules_; }
  // The seeded random source (MachineOptions::seed) for what the hardware
  // leaves to chance.
  Random& random() { return random_; }
  SelectorTable& selectors() { return selectors_; }

  // Runs every device up to the current time.
  void sync() {
    ++touches_;
    uint64_t now = clock_.now();
    for (auto* d : timed_) d->advanceTo(now);
  }

  // Port access as the processor makes it.
  uint8_t in(uint16_t port) {
    clock_.spend(kPortCostNs);
    sync();
    return bus_.in(port);
  }
  void out(uint16_t port, uint8_t value) {
    clock_.spend(kPortCostNs);
    sync();
    bus_.out(port, value);
  }

  // Milliseconds since the machine started (GetTickCount). Two reads in a
  // row with nothing in between that gave the same count are a busy wait on
  // it: on the virtual clock the next read skips the reads that would give
  // that count again. The program sees the same counts at the same virtual
  // times (a wait ends on the same read, the read after it gives what it
  // would have), and the devices still run every event at its own time, as
  // they catch up lazily; only the reads that repeat a count are left out.
  uint32_t tickCount() {
    if (skipIdlePolls_ && touches_ == touchesAtTickRead_ && repeatedTick_)
      clock_.skipWithinMillisecond(kTickReadCostNs);
    const bool consecutive = touches_ == touchesAtTickRead_;
    clock_.spend(kTickReadCostNs);
    sync();
    touchesAtTickRead_ = touches_;
    const uint32_t ticks = uint32_t(clock_.now() / 1'000'000);
    repeatedTick_ = consecutive && ticks == lastTick_;
    lastTick_ = ticks;
    return ticks;
  }
  // On by default; off, every read of a busy wait is made (the comparison
  // that shows skipping changes nothing else).
  void setSkipIdlePolls(bool on) { skipIdlePolls_ = on; }
  bool skipIdlePolls() const { return skipIdlePolls_; }

  // The byte at offset of selector 0x40, whose base is linear 0x400.
  uint8_t readSel40(uint16_t offset) {
    clock_.spend(kSel40CostNs);
    sync();
    if (offset >= 0x6C && offset <= 0x70) refreshBios();
    return memory_.read(0x400u + offset);
  }
  void writeSel40(uint16_t offset, uint8_t value) {
    clock_.spend(kSel40CostNs);
    sync();
    memory_.write(0x400u + offset, value);
  }

  // Counts the BIOS timer ticks that passed since the last call into the
  // count at 0x46C, as the BIOS's timer interrupt would have, so a value
  // written there goes on counting from what was written. The count is kept
  // lazily: every path by which the program or a tool reads memory calls
  // this first, so it is always seen current.
  void refreshBios() {
    uint64_t now = biosTimerTicks(clock_.now());
    if (now <= biosTicks_) return;
    uint64_t count = memory_.read32(kTimerTicks) + (now - biosTicks_);
    if (count >= kTicksPerDay) {
      count %= kTicksPerDay;
      memory_.write(0x470, 1);
    }
    memory_.write32(kTimerTicks, uint32_t(count));
    biosTicks_ = now;
  }

  // Lets the machine run for a while with the program doing nothing.
  void run(uint64_t ns) {
    clock_.advance(ns);
    sync();
  }

  // Interrupt request lines. The platform's handler for IRQ 6 (the diskette
  // controller) sets bit 7 of the byte at 0x43E, as the BIOS handler does.
  void raiseIrq(int line) override;
  uint64_t irqCount(int line) const { return line >= 0 && line < 16 ? irqCount_[size_t(line)] : 0; }

  // The diskette subsystem. drive() takes 0 (A:) or 1 (B:).
  Dma8237& dma() { return *dma_; }
  FloppyController& fdc() { return *fdc_; }
  FloppyDrive& drive(int unit) { return *drives_[size_t(unit & 1)]; }
  // The host's own controller, when a drive is the host's (it then answers
  // at the controller's ports in place of the emulated one); else null.
  HostFloppyController* hostFdc() { return hostFdc_.get(); }
  // Writes every changed diskette to its file; false when one could not be
  // saved (its drive's notice() says why; the diskette stays in memory).
  bool saveDiskettes();

  // Devices that keep time register here so sync() runs them.
  void addTimedDevice(TimedDevice* d) { timed_.push_back(d); }
  void removeTimedDevice(TimedDevice* d);

 private:
  MachineOptions options_;
  Clock clock_;
  Random random_;
  Memory memory_;
  IoBus bus_;
  SelectorTable selectors_;
  DosArena dosArena_;
  ModuleRegistry modules_;
  std::vector<TimedDevice*> timed_;
  uint64_t biosTicks_ = 0;  // BIOS timer ticks already counted into 0x46C
  // Every access to the machine syncs it; equal counts around two tick-count
  // reads mean nothing happened in between.
  uint64_t touches_ = 0;
  uint64_t touchesAtTickRead_ = ~uint64_t(0);
  uint32_t lastTick_ = 0;
  bool repeatedTick_ = false;  // the last two reads were in a row and gave one count
  bool skipIdlePolls_ = true;
  std::array<uint64_t, 16> irqCount_{};
  std::unique_ptr<Dma8237> dma_;
  std::array<std::unique_ptr<FloppyDrive>, 2> drives_;
  std::unique_ptr<FloppyController> fdc_;
  std::unique_ptr<HostFloppyController> hostFdc_;
};

}  // namespace quorvik::machine
