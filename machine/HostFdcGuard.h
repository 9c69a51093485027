// What quorvik-hostfdc lets reach the host's floppy controller, whatever its
// client sends: the controller runs in non-DMA mode with its DMA and
// interrupt gate closed, and only the drives the helper was started for can
// be selected, turned on or named by a command. Plain C++ with no state of
// the machine, so that every rule is tested without a controller.
//
// The helper asks the guard about each DOR write (rewritten), each write to
// the data register (judged with the main status just read: a byte is the
// first of a command exactly when the controller is idle) and each reset
// (after which the DOR goes again, since a reset may open the gate). The
// host-controller device asks it too, so that it never sends what the helper
// would refuse.
#pragma once

#include <cstdint>
#include <string>

#include "chips/Fdc765.h"

namespace quorvik::machine::hostfdc {

class Guard {
 public:
  // `units`: bit u set for each unit (0-3) the helper serves; at least one.
  explicit Guard(uint8_t units) : units_(uint8_t(units & 0x0F)) {
    if (!units_) units_ = 1;
  }

  struct Shape {
    unsigned length;  // 0: not passed
    bool unitByte;    // the second byte names the drive (bits 1-0)
  };

  // The commands of the 82077 the helper passes and their lengths. A command
  // that names a drive may carry any of the bits MT, MFM and SK (the
  // controller judges them; the drive is checked either way); one that names
  // none must be given exactly, so that no byte the controller takes as a
  // drive escapes the check.
  static constexpr Shape shapeOf(uint8_t op) {
    switch (op & fdc765::kCommandMask) {
      case fdc765::kReadTrack:
      case fdc765::kWriteData:
      case fdc765::kReadData:
      case fdc765::kWriteDeleted:
      case fdc765::kReadDeleted:
      case fdc765::kScanEqual:
      case fdc765::kVerify:
      case fdc765::kScanLowOrEqual:
      case fdc765::kScanHighOrEqual:
        return {9, true};
      case fdc765::kSenseDrive:
      case fdc765::kRecalibrate:
      case fdc765::kReadId:
        return {2, true};
      case fdc765::kFormat:
        return {6, true};
      case fdc765::kSeek:
        return {3, true};
      default:
        break;
    }
    switch (op) {
      case fdc765::kSpecify:
        return {3, false};
      case fdc765::kSenseInterrupt:
      case fdc765::kDumpreg:
      case fdc765::kVersion:
      case fdc765::kLock:
      case fdc765::kLock | fdc765::kMT:
        return {1, false};
      case fdc765::kPerpendicular:
        return {2, false};
      case fdc765::kConfigure:
        return {4, false};
      default:
        return {0, false};
    }
  }

  uint8_t units() const { return units_; }
  bool serves(int unit) const { return (units_ >> (unit & 3)) & 1; }

  // The DOR as the controller gets it: DMA/interrupt gate (bit 3) clear, the
  // motors of other units off, and a unit the helper does not serve never
  // selected (the lowest served unit is selected instead).
  uint8_t dor(uint8_t value) const {
    uint8_t motors = uint8_t(value & (units_ << 4));
    uint8_t select = uint8_t(value & 3);
    if (!serves(select)) select = lowestUnit();
    return uint8_t(motors | (value & 0x04) | select);
  }

  // The controller was reset (DOR bit 2 low, or DSR bit 7).
  void reset() { pos_ = length_ = 0; }

  struct Verdict {
    bool pass = false;    // write `value` to the data register
    uint8_t value = 0;    // the byte as it goes (SPECIFY gets ND)
    bool starts = false;  // the first byte of a command
    std::string why;      // when refused: what the client tried
  };

  // A write to the data register, with the main status register just read.
  Verdict fifo(uint8_t value, uint8_t msr) {
    Verdict v;
    v.value = value;
    if ((msr & 0xC0) != 0x80) {
      v.why =
          "a write to the data register while the controller takes none (status " + hex(msr) + ")";
      return v;
    }
    if (msr & 0x20) {
      // The execution phase of a non-DMA command: a data byte.
      v.pass = true;
      return v;
    }
    if (!(msr & 0x10)) {
      // Idle: the first byte of a command.
      const Shape s = shapeOf(value);
      if (!s.length) {
        v.why = "command " + hex(value) + ", which the helper does not pass";
        pos_ = length_ = 0;
        return v;
      }
      op_ = value;
      length_ = s.length;
      unitByte_ = s.unitByte;
      pos_ = 1;
      v.pass = v.starts = true;
      return v;
    }
    // A later byte of the command in progress.
    if (pos_ == 0 || pos_ >= length_) {
      v.why = "a command byte " + hex(value) + " the helper did not see a command for";
      return v;
    }
    const unsigned at = pos_++;
    if (unitByte_ && at == 1 && !serves(value & 3)) {
      v.why = "command " + hex(op_) + " for unit " + std::to_string(value & 3) +
              ", which this helper does not serve";
      pos_ = length_ = 0;
      return v;
    }
    if ((op_ & fdc765::kCommandMask) == fdc765::kSpecify && at == 2)
      v.value = uint8_t(value | fdc765::kSpecifyNonDma);  // SPECIFY: ND
    v.pass = true;
    return v;
  }

 private:
  uint8_t lowestUnit() const {
    for (uint8_t u = 0; u < 4; ++u)
      if (serves(u)) return u;
    return 0;
  }

  static std::string hex(uint8_t b) {
    const char* d = "0123456789abcdef";
    return std::string("0x") + d[b >> 4] + d[b & 15];
  }

  uint8_t units_;
  uint8_t op_ = 0;
  unsigned length_ = 0, pos_ = 0;
  bool unitByte_ = false;
};

}  // namespace quorvik::machine::hostfdc
