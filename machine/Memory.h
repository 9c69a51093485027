// Physical memory: RAM of a chosen size from address 0. Reads beyond it give
// 0xFF (nothing answers on the bus) and writes beyond it are dropped; nothing
// outside the emulated RAM is ever touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorvik::machine {

class Memory {
 public:
  explicit Memory(size_t bytes) : ram_(bytes, 0) {}

  size_t size() const { return ram_.size(); }
  uint8_t* data() { return ram_.data(); }
  const uint8_t* data() const { return ram_.data(); }

  uint8_t read(uint64_t address) const { return address < ram_.size() ? ram_[address] : 0xFF; }
  void write(uint64_t address, uint8_t value) {
    if (address < ram_.size()) ram_[address] = value;
  }
  uint16_t read16(uint64_t a) const { return uint16_t(read(a) | read(a + 1) << 8); }
  void write16(uint64_t a, uint16_t v) {
    write(a, uint8_t(v));
    write(a + 1, uint8_t(v >> 8));
  }
  void write32(uint64_t a, uint32_t v) {
    write16(a, uint16_t(v));
    write16(a + 2, uint16_t(v >> 16));
  }
  uint32_t read32(uint64_t a) const { return read16(a) | uint32_t(read16(a + 2)) << 16; }

  // Copies in or out; the part outside RAM reads 0xFF or is dropped.
  void readBlock(uint64_t address, uint8_t* out, size_t n) const {
    for (size_t i = 0; i < n; ++i) out[i] = read(address + i);
  }
  void writeBlock(uint64_t address, const uint8_t* in, size_t n) {
    for (size_t i = 0; i < n; ++i) write(address + i, in[i]);
  }

  // A pointer to RAM at address when [address, address + n) lies inside it.
  uint8_t* span(uint64_t address, size_t n) {
    return address <= ram_.size() && n <= ram_.size() - address ? ram_.data() + address : nullptr;
  }

 private:
  std::vector<uint8_t> ram_;
};

}  // namespace quorvik::machine
