// The machine's time, in nanoseconds. The wall clock follows real time (the
// program sees a sector read take its real 0.85 s); the virtual clock moves only
// when the program spends time, so tests and tools are fast and deterministic.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvik::machine {

class Clock {
 public:
  enum class Kind { Virtual, Wall };

  explicit Clock(Kind kind = Kind::Virtual)
      : kind_(kind), start_(std::chrono::steady_clock::now()) {}

  Kind kind() const { return kind_; }
  bool isVirtual() const { return kind_ == Kind::Virtual; }

  uint64_t now() const {
    if (kind_ == Kind::Virtual) return virtual_;
    auto d = std::chrono::steady_clock::now() - start_;
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) + offset_;
  }

  // The cost of an operation. On the virtual clock it moves time on; on the wall
  // clock real time has already passed.
  void spend(uint64_t ns) {
    if (kind_ == Kind::Virtual) virtual_ += ns;
  }

  // Moves the virtual clock on by whole steps of `stepNs`, as far as it can go
  // while staying in the millisecond it is in: the time at which one more step
  // reaches the next millisecond. A busy wait on the tick count that is let
  // through here sees the same values at the same times as one that polled
  // every step, only without the polls that return the same count again.
  void skipWithinMillisecond(uint64_t stepNs) {
    if (kind_ != Kind::Virtual || stepNs == 0) return;
    const uint64_t boundary = (virtual_ / 1'000'000 + 1) * 1'000'000;
    const uint64_t steps = (boundary - virtual_ + stepNs - 1) / stepNs;  // >= 1
    virtual_ += (steps - 1) * stepNs;
  }

  // Real time the machine does not see: a device outside it at work (a USB
  // drive fetching a cylinder). On the wall clock the machine's time stands
  // still for it; the virtual clock never saw it pass.
  void hold(uint64_t ns) {
    if (kind_ == Kind::Wall) offset_ -= ns;  // modular: now() stays right
  }

  // Lets time pass without the program doing anything (the port console's
  // "wait"). On the wall clock it only moves the reference forward.
  void advance(uint64_t ns) {
    if (kind_ == Kind::Virtual)
      virtual_ += ns;
    else
      offset_ += ns;
  }

 private:
  Kind kind_;
  std::chrono::steady_clock::time_point start_;
  uint64_t virtual_ = 0;
  uint64_t offset_ = 0;
};

}  // namespace quorvik::machine
