#include "machine/Machine.h"

#include <algorithm>

namespace quorvik::machine {

Machine::Machine(const MachineOptions& options)
    : options_(options), clock_(options.clock), memory_(options.ramBytes) {
  BiosConfig bios;
  bios.ramBytes = uint32_t(std::min<size_t>(options.ramBytes, 0xFFFFFFFFu));
  for (size_t i = 0; i < 2; ++i) bios.drives[i] = options.drives[i].type;
  loadBios(memory_, bios);
  // Selector 0x40 is predefined with base 0x400; it is not in our table's
  // range of handed-out selectors (those end in 7).
  modules_.add(makeKrnl386(memory_, selectors_, dosArena_));
  modules_.add(makeHardwareDll(memory_, selectors_));
}

Machine::~Machine() = default;

void Machine::raiseIrq(int line) {
  if (line < 0 || line >= 16) return;
  ++irqCount_[size_t(line)];
  if (line == 6) memory_.write(kDisketteRecalStatus, memory_.read(kDisketteRecalStatus) | 0x80);
}

void Machine::removeTimedDevice(TimedDevice* d) {
  timed_.erase(std::remove(timed_.begin(), timed_.end(), d), timed_.end());
}

}  // namespace quorvik::machine
