// The 8237 DMA controller of the PC: four 8-bit channels at ports 0x00-0x0F
// with their page registers (0x87, 0x83, 0x81, 0x82). A device asks for one
// cycle at a time; the channel moves one byte between the device and RAM,
// counts down and reports terminal count when count + 1 bytes have passed.
// Not modelled: memory-to-memory transfers and cascading a second controller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "machine/IoBus.h"

namespace quorvik::machine {

class Memory;

class Dma8237 : public PortDevice {
 public:
  // Mode register fields.
  enum TransferType : uint8_t { kVerify = 0, kWriteToMemory = 1, kReadFromMemory = 2 };
  static constexpr uint8_t kModeAutoInit = 0x10;
  static constexpr uint8_t kModeDecrement = 0x20;

  explicit Dma8237(Memory& memory);

  // Registers the ports on the bus.
  void attach(IoBus& bus);

  uint8_t portIn(uint16_t port) override;
  void portOut(uint16_t port, uint8_t value) override;

  // Whether the channel would answer a request now: unmasked, the controller
  // enabled, and not in cascade mode.
  bool serves(int channel) const {
    const auto& c = ch_[size_t(channel & 3)];
    return !c.masked && !(command_ & 0x04) && (c.mode & 0xC0) != 0xC0;
  }

  // One transfer cycle for the device on `channel`. The device offers
  // `deviceByte` (used when the channel writes to memory) and receives the
  // byte on the bus (memory when the channel reads from memory, otherwise its
  // own byte back; 0xFF in verify mode, where nothing drives the bus).
  struct Cycle {
    uint8_t byte;
    bool terminalCount;
  };
  Cycle transfer(int channel, uint8_t deviceByte);

  // Request line of a channel, as shown in the status register.
  void setRequest(int channel, bool active);

  // Read-only views of a channel (tests, the machine panel).
  uint32_t physicalAddress(int channel) const;
  uint16_t currentAddress(int channel) const { return ch_[size_t(channel & 3)].address; }
  uint16_t currentCount(int channel) const { return ch_[size_t(channel & 3)].count; }
  uint8_t mode(int channel) const { return ch_[size_t(channel & 3)].mode; }
  bool masked(int channel) const { return ch_[size_t(channel & 3)].masked; }
  uint8_t page(int channel) const { return ch_[size_t(channel & 3)].page; }

  void masterClear();

 private:
  struct Channel {
    uint16_t baseAddress = 0;
    uint16_t baseCount = 0;
    uint16_t address = 0;
    uint16_t count = 0;
    uint8_t mode = 0;
    uint8_t page = 0;
    bool masked = true;
  };

  Memory& memory_;
  std::array<Channel, 4> ch_{};
  uint8_t command_ = 0;
  uint8_t status_ = 0;  // bits 0-3 terminal count reached, 4-7 request pending
  uint8_t temporary_ = 0;
  bool flipFlop_ = false;  // false: the next byte is the low one
};

}  // namespace quorvik::machine
