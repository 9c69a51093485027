// Physical memory: RAM of a chosen size from address 0. Reads beyond it give
// 0xFF (nothing answers on the bus) and writes beyond it are dropped; nothing
// outside the emulated RAM is ever touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace quorvik::machine {

class Memory {
 public:
  // Zeroed by the system as pages are first touched: the megabytes the
  // program never uses cost nothing at start-up.
  explicit Memory(size_t bytes)
      : size_(bytes), ram_(static_cast<uint8_t*>(std::calloc(bytes ? bytes : 1, 1))) {
    if (!ram_) throw std::bad_alloc();
  }

  size_t size() const { return size_; }
  uint8_t* data() { return ram_.get(); }
  const uint8_t* data() const { return ram_.get(); }

  uint8_t read(uint64_t address) const { return address < size_ ? ram_[address] : 0xFF; }
  void write(uint64_t address, uint8_t value) {
    if (address < size_) ram_[address] = value;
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
    return address <= size_ && n <= size_ - address ? ram_.get() + address : nullptr;
  }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  size_t size_;
  std::unique_ptr<uint8_t[], Free> ram_;
};

}  // namespace quorvik::machine
