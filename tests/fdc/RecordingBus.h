// A hardware host for driver tests: records every port write and read with the
// tick count at that moment, answers the controller's status and data ports
// from a script, moves its tick count on by a fixed step per TickCount call and
// reports the diskette-interrupt flag when the script says it has come. The
// status register follows the phases of the commands the driver sends: 0x80
// while it takes command bytes, 0xD0 (RQM, DIO, busy) while result bytes wait
// to be read.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "chips/Fdc765.h"
#include "platform/hw/Hardware.h"

namespace fdctest {

namespace fdc765 = quorvik::fdc765;

struct PortEvent {
  bool out = false;  // true: written by the driver; false: read by it
  uint16_t port = 0;
  uint8_t value = 0;
  uint32_t tick = 0;
  uint32_t repeat = 1;  // identical status reads in a row are kept as one event

  bool operator==(const PortEvent& o) const {
    return out == o.out && port == o.port && value == o.value;
  }
};

class RecordingBus : public hw::Host {
 public:
  static constexpr uint32_t kRamBytes = 1u << 20;

  // --- the script ---
  bool ready = true;  // RQM in the main status register
  // RQM shows only from the n-th status read on (counted from 1, since this
  // call or the last byte the data register moved): a controller slow to
  // become ready.
  void readyAtRead(uint32_t n) {
    readyAtRead_ = n;
    statusReadsSinceData_ = 0;
  }
  std::deque<uint8_t> dataAnswers;  // bytes the data register gives, in order
  uint8_t dataDefault = 0x00;       // when the queue is empty
  // The interrupt flag comes this many ms after the data register has taken
  // `irqAfterWrites` bytes (counted from the start, or since arm()).
  std::optional<uint32_t> irqAfterWrites;
  uint32_t irqDelayMs = 0;
  // The controller stays busy (RQM clear) once it has taken this many bytes:
  // a command waiting for a diskette that never turns.
  std::optional<uint32_t> stallAfterWrites;
  // The result phase begins this many ms after the command's last byte (a
  // command still executing): the status register shows 0x10 till then.
  uint32_t executionMs = 0;
  uint32_t tickStep = 1;  // ms per TickCount call
  uint32_t tick = 0;

  std::vector<PortEvent> events;
  std::vector<uint8_t> ram = std::vector<uint8_t>(kRamBytes, 0);
  uint8_t flag43E = 0;
  uint32_t dataWrites = 0;
  uint32_t sel40Writes = 0;

  // Counts data writes afresh and forgets a raised flag.
  void arm(uint32_t writes, uint32_t delayMs = 0) {
    irqAfterWrites = dataWrites + writes;
    irqDelayMs = delayMs;
    irqTick_.reset();
  }

  uint8_t portIn(uint16_t port) override {
    uint8_t v = 0xFF;
    if (port == 0x3F4) {
      ++statusReadsSinceData_;
      if (!ready || (readyAtRead_ && statusReadsSinceData_ < *readyAtRead_))
        v = 0x00;
      else if (resultsLeft_ > 0)
        v = int32_t(tick - resultAt_) >= 0 ? fdc765::kMsrRqm | fdc765::kMsrDio | fdc765::kMsrBusy
                                           : fdc765::kMsrBusy;
      else
        v = fdc765::kMsrRqm;
    } else if (port == 0x3F5) {
      statusReadsSinceData_ = 0;
      if (resultsLeft_ > 0) --resultsLeft_;
      if (!dataAnswers.empty()) {
        v = dataAnswers.front();
        dataAnswers.pop_front();
      } else {
        v = dataDefault;
      }
    }
    record(false, port, v);
    return v;
  }
  void portOut(uint16_t port, uint8_t value) override {
    record(true, port, value);
    if (port == 0x3F5) {
      statusReadsSinceData_ = 0;
      ++dataWrites;
      commandByte(value);
      if (irqAfterWrites && dataWrites == *irqAfterWrites) irqTick_ = tick + irqDelayMs;
      if (stallAfterWrites && dataWrites == *stallAfterWrites) ready = false;
    }
  }
  uint8_t* linear(uint32_t address, uint32_t length) override {
    return address <= kRamBytes && length <= kRamBytes - address ? ram.data() + address : nullptr;
  }
  uint8_t readSel40(uint16_t offset) override {
    if (offset == 0x3E) {
      if (irqTick_ && int32_t(tick - *irqTick_) >= 0) {
        flag43E |= 0x80;
        irqTick_.reset();
      }
      return flag43E;
    }
    return 0;
  }
  void writeSel40(uint16_t offset, uint8_t value) override {
    ++sel40Writes;
    if (offset == 0x3E) flag43E = value;
  }
  uint32_t tickCount() override {
    uint32_t t = tick;
    tick += tickStep;
    return t;
  }
  int32_t loadLibrary16(const char*) override { return 2; }
  void freeLibrary16(int32_t) override {}
  uint32_t getProcAddress16(int32_t, const char*) override { return 0; }
  uint32_t thunk(uint32_t, std::span<const uint16_t>) override { return 0; }

  // --- queries ---
  std::vector<PortEvent> writesTo(uint16_t port) const {
    std::vector<PortEvent> r;
    for (auto& e : events)
      if (e.out && e.port == port) r.push_back(e);
    return r;
  }
  std::vector<uint8_t> valuesWritten(uint16_t port) const {
    std::vector<uint8_t> r;
    for (auto& e : writesTo(port)) r.push_back(e.value);
    return r;
  }
  // How often the driver read the main status register.
  uint64_t statusReads() const {
    uint64_t n = 0;
    for (auto& e : events)
      if (!e.out && e.port == 0x3F4) n += e.repeat;
    return n;
  }
  const PortEvent* lastWriteTo(uint16_t port) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->out && it->port == port) return &*it;
    return nullptr;
  }

 private:
  // The shape of the commands the driver sends: bytes with the first, and
  // result bytes. Bytes written in the result phase are not commands.
  void commandByte(uint8_t value) {
    if (resultsLeft_ > 0) return;
    if (commandLeft_ == 0) {
      switch (value & fdc765::kCommandMask) {
        case fdc765::kSpecify: commandLeft_ = 3, resultsOfCommand_ = 0; break;
        case fdc765::kSenseDrive: commandLeft_ = 2, resultsOfCommand_ = 1; break;
        case fdc765::kRecalibrate: commandLeft_ = 2, resultsOfCommand_ = 0; break;
        case fdc765::kSenseInterrupt: commandLeft_ = 1, resultsOfCommand_ = 2; break;
        case fdc765::kSeek: commandLeft_ = 3, resultsOfCommand_ = 0; break;
        case fdc765::kFormat: commandLeft_ = 6, resultsOfCommand_ = 7; break;
        case fdc765::kReadTrack:
        case fdc765::kWriteData:
        case fdc765::kReadData: commandLeft_ = 9, resultsOfCommand_ = 7; break;
        default: commandLeft_ = 1, resultsOfCommand_ = 1; break;  // invalid: 0x80
      }
    }
    if (--commandLeft_ == 0) {
      resultsLeft_ = resultsOfCommand_;
      resultAt_ = tick + (resultsOfCommand_ == 7 ? executionMs : 0);
    }
  }

  void record(bool out, uint16_t port, uint8_t value) {
    if (!out && port == 0x3F4 && !events.empty()) {
      auto& last = events.back();
      if (!last.out && last.port == port && last.value == value) {
        ++last.repeat;
        return;
      }
    }
    events.push_back({out, port, value, tick, 1});
  }

  std::optional<uint32_t> irqTick_;
  std::optional<uint32_t> readyAtRead_;
  uint32_t statusReadsSinceData_ = 0;
  int commandLeft_ = 0, resultsOfCommand_ = 0, resultsLeft_ = 0;
  uint32_t resultAt_ = 0;
};

// Builders for expected event lists.
inline PortEvent Out(uint16_t port, uint8_t value) { return {true, port, value}; }
inline PortEvent In(uint16_t port, uint8_t value) { return {false, port, value}; }

}  // namespace fdctest
