#include "machine/Dma8237.h"

#include "machine/Memory.h"

namespace quorvik::machine {

namespace {

// Page register port of each channel, as the PC wires them.
constexpr std::array<uint16_t, 4> kPagePorts{0x87, 0x83, 0x81, 0x82};

int channelOfPagePort(uint16_t port) {
  for (int i = 0; i < 4; ++i)
    if (kPagePorts[size_t(i)] == port) return i;
  return -1;
}

}  // namespace

Dma8237::Dma8237(Memory& memory) : memory_(memory) { masterClear(); }

void Dma8237::attach(IoBus& bus) {
  bus.attach(0x00, 0x0F, this);
  for (auto p : kPagePorts) bus.attach(p, this);
}

void Dma8237::masterClear() {
  command_ = 0;
  status_ = 0;
  temporary_ = 0;
  flipFlop_ = false;
  for (auto& c : ch_) c.masked = true;
}

uint8_t Dma8237::portIn(uint16_t port) {
  if (port >= 0x80) {
    int c = channelOfPagePort(port);
    return c < 0 ? 0xFF : ch_[size_t(c)].page;
  }
  if (port < 0x08) {
    auto& c = ch_[size_t(port >> 1)];
    uint16_t v = (port & 1) ? c.count : c.address;
    uint8_t b = flipFlop_ ? uint8_t(v >> 8) : uint8_t(v);
    flipFlop_ = !flipFlop_;
    return b;
  }
  switch (port) {
    case 0x08: {  // status: reading clears the terminal-count bits
      uint8_t s = status_;
      status_ &= 0xF0;
      return s;
    }
    case 0x0D:
      return temporary_;
    default:  // the other registers are write-only
      return 0xFF;
  }
}

void Dma8237::portOut(uint16_t port, uint8_t value) {
  if (port >= 0x80) {
    int c = channelOfPagePort(port);
    if (c >= 0) ch_[size_t(c)].page = value;
    return;
  }
  if (port < 0x08) {
    // Writing sets the base and the current register together.
    auto& c = ch_[size_t(port >> 1)];
    uint16_t& base = (port & 1) ? c.baseCount : c.baseAddress;
    uint16_t& cur = (port & 1) ? c.count : c.address;
    base = flipFlop_ ? uint16_t((base & 0x00FF) | value << 8) : uint16_t((base & 0xFF00) | value);
    cur = base;
    flipFlop_ = !flipFlop_;
    return;
  }
  switch (port) {
    case 0x08:
      command_ = value;
      break;
    case 0x09: {  // software request
      int c = value & 3;
      if (value & 4)
        status_ |= uint8_t(0x10 << c);
      else
        status_ &= uint8_t(~(0x10 << c));
      break;
    }
    case 0x0A:
      ch_[size_t(value & 3)].masked = (value & 4) != 0;
      break;
    case 0x0B:
      ch_[size_t(value & 3)].mode = value;
      break;
    case 0x0C:
      flipFlop_ = false;
      break;
    case 0x0D:
      masterClear();
      break;
    case 0x0E:
      for (auto& c : ch_) c.masked = false;
      break;
    case 0x0F:
      for (int i = 0; i < 4; ++i) ch_[size_t(i)].masked = (value >> i) & 1;
      break;
    default:
      break;
  }
}

uint32_t Dma8237::physicalAddress(int channel) const {
  const auto& c = ch_[size_t(channel & 3)];
  return uint32_t(c.page) << 16 | c.address;
}

void Dma8237::setRequest(int channel, bool active) {
  uint8_t bit = uint8_t(0x10 << (channel & 3));
  status_ = active ? uint8_t(status_ | bit) : uint8_t(status_ & ~bit);
}

Dma8237::Cycle Dma8237::transfer(int channel, uint8_t deviceByte) {
  auto& c = ch_[size_t(channel & 3)];
  uint32_t phys = uint32_t(c.page) << 16 | c.address;
  uint8_t bus = 0xFF;
  switch ((c.mode >> 2) & 3) {
    case kWriteToMemory:
      memory_.write(phys, deviceByte);
      bus = deviceByte;
      break;
    case kReadFromMemory:
      bus = memory_.read(phys);
      break;
    default:  // verify (and the undefined type 3): no memory cycle
      break;
  }
  // The address counter is 16 bits: it wraps within the 64 KB page, the page
  // register does not count.
  c.address = (c.mode & kModeDecrement) ? uint16_t(c.address - 1) : uint16_t(c.address + 1);
  bool tc = c.count == 0;
  c.count = uint16_t(c.count - 1);
  status_ &= uint8_t(~(0x10 << (channel & 3)));
  if (tc) {
    status_ |= uint8_t(1 << (channel & 3));
    if (c.mode & kModeAutoInit) {
      c.address = c.baseAddress;
      c.count = c.baseCount;
    } else {
      c.masked = true;  // end of process masks a channel that does not re-arm itself
    }
  }
  return {bus, tc};
}

}  // namespace quorvik::machine
