// What a device of the emulated PC sees of the machine around it: time that
// it runs up to when touched, and interrupt request lines it can raise. A
// device built on these alone can be tested, or put in another machine,
// without the whole Machine.
#pragma once

#include <cstdint>

namespace quorvik::machine {

// A device with events in time.
class TimedDevice {
 public:
  virtual ~TimedDevice() = default;
  virtual void advanceTo(uint64_t nowNs) = 0;
};

// Where a device's interrupt output goes: one call for each rising edge on
// an interrupt request line.
class InterruptSink {
 public:
  virtual ~InterruptSink() = default;
  virtual void raiseIrq(int line) = 0;
};

}  // namespace quorvik::machine
