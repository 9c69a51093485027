// The ISA I/O space: 65,536 byte ports, each claimed by at most one device.
// An unclaimed port reads 0xFF (the floating bus) and ignores writes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace quorvik::machine {

class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual uint8_t portIn(uint16_t port) = 0;
  virtual void portOut(uint16_t port, uint8_t value) = 0;
};

class IoBus {
 public:
  IoBus() {
    map_.fill(0);
    handlers_.push_back(nullptr);  // index 0: unclaimed
  }

  // Claims ports first..last for the device; a later claim wins.
  void attach(uint16_t first, uint16_t last, PortDevice* device) {
    handlers_.push_back(device);
    auto index = uint8_t(handlers_.size() - 1);
    for (uint32_t p = first; p <= last; ++p) map_[p] = index;
  }
  void attach(uint16_t port, PortDevice* device) { attach(port, port, device); }

  uint8_t in(uint16_t port) const {
    auto i = map_[port];
    return i ? handlers_[i]->portIn(port) : 0xFF;
  }
  void out(uint16_t port, uint8_t value) const {
    auto i = map_[port];
    if (i) handlers_[i]->portOut(port, value);
  }
  bool claimed(uint16_t port) const { return map_[port] != 0; }

 private:
  std::array<uint8_t, 65536> map_;
  std::vector<PortDevice*> handlers_;
};

}  // namespace quorvik::machine
