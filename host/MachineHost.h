// The platform's view of the hardware served by an emulated Machine. It lives
// outside platform/ so that the program's libraries cannot link the emulator:
// only the executables, tests and benchmarks wire the two together.
#pragma once

#include "machine/Machine.h"
#include "platform/hw/Hardware.h"

namespace hw {

class MachineHost : public Host {
 public:
  explicit MachineHost(quorvik::machine::Machine& machine) : m_(machine) {}
  quorvik::machine::Machine& machine() { return m_; }

  uint8_t portIn(uint16_t port) override { return m_.in(port); }
  void portOut(uint16_t port, uint8_t value) override { m_.out(port, value); }
  uint8_t* linear(uint32_t address, uint32_t length) override {
    m_.sync();
    m_.refreshBios();
    return m_.memory().span(address, length);
  }
  uint8_t readSel40(uint16_t offset) override { return m_.readSel40(offset); }
  void writeSel40(uint16_t offset, uint8_t value) override { m_.writeSel40(offset, value); }
  uint32_t tickCount() override { return m_.tickCount(); }
  int32_t loadLibrary16(const char* fileName) override {
    m_.sync();
    return m_.modules().load(fileName ? fileName : "");
  }
  void freeLibrary16(int32_t module) override {
    m_.sync();
    m_.modules().free(module);
  }
  uint32_t getProcAddress16(int32_t module, const char* exportName) override {
    m_.sync();
    return m_.modules().procAddress(module, exportName ? exportName : "");
  }
  uint32_t thunk(uint32_t procedure, std::span<const uint16_t> args) override {
    m_.clock().spend(quorvik::machine::Machine::kThunkCostNs);
    m_.sync();
    m_.refreshBios();
    return m_.modules().call(procedure, args);
  }

 private:
  quorvik::machine::Machine& m_;
};

}  // namespace hw
