// The 765/82077 floppy controller's own facts, named once: command codes and
// their option bits, the bits of the main status register, of ST0 to ST3 and
// of the digital output and data-rate registers, and the address marks the
// controller writes and looks for. The emulated controller, the host's
// controller behind the helper, the driver and the image code all use these
// names; the header holds nothing but constants, so every side may include it.
#pragma once

#include <cstdint>

namespace quorvik::fdc765 {

// Command codes: the low five bits of a command's first byte.
inline constexpr uint8_t kCommandMask = 0x1F;
enum Command : uint8_t {
  kReadTrack = 0x02,
  kSpecify = 0x03,
  kSenseDrive = 0x04,
  kWriteData = 0x05,
  kReadData = 0x06,
  kRecalibrate = 0x07,
  kSenseInterrupt = 0x08,
  kWriteDeleted = 0x09,
  kReadId = 0x0A,
  kReadDeleted = 0x0C,
  kFormat = 0x0D,
  kDumpreg = 0x0E,
  kSeek = 0x0F,  // with bit 7: RELATIVE SEEK, bit 6 its direction (1: in)
  kVersion = 0x10,
  kScanEqual = 0x11,
  kPerpendicular = 0x12,
  kConfigure = 0x13,
  kLock = 0x14,  // with kLockBit: LOCK 1
  kVerify = 0x16,
  kScanLowOrEqual = 0x19,
  kScanHighOrEqual = 0x1D,
};

// Option bits of the first byte: multi-track, MFM, skip deleted data.
inline constexpr uint8_t kMT = 0x80, kMF = 0x40, kSK = 0x20;
// RELATIVE SEEK: bit 7 of SEEK's first byte, bit 6 the direction inwards.
inline constexpr uint8_t kRelative = 0x80, kRelativeIn = 0x40;
// LOCK: bit 7 of its first byte, the LOCK bit to set.
inline constexpr uint8_t kLockBit = 0x80;
// Second byte of the transfers: head select (bit 2), drive (bits 1-0); of
// VERIFY also EC (bit 7).
inline constexpr uint8_t kHeadSelect = 0x04, kDriveMask = 0x03, kVerifyEC = 0x80;
// SPECIFY's second parameter, bit 0: non-DMA mode.
inline constexpr uint8_t kSpecifyNonDma = 0x01;
// VERSION's answer from an 82077AA.
inline constexpr uint8_t kVersion82077 = 0x90;

// Main status register.
inline constexpr uint8_t kMsrRqm = 0x80, kMsrDio = 0x40, kMsrNonDma = 0x20, kMsrBusy = 0x10,
                         kMsrDriveBusyMask = 0x0F;
// The drive busy bit of the main status register (D0B-D3B): the drive seeks.
inline constexpr uint8_t msrDriveBusy(int drive) { return uint8_t(1 << (drive & 3)); }

// ST0: interrupt code (bits 7-6), seek end, equipment check, head, drive.
inline constexpr uint8_t kIcMask = 0xC0, kIcNormal = 0x00, kIcAbnormal = 0x40, kIcInvalid = 0x80,
                         kIcPolling = 0xC0;
inline constexpr uint8_t kSE = 0x20, kEC = 0x10, kSt0Head = 0x04;
// ST1.
inline constexpr uint8_t kEN = 0x80, kDE = 0x20, kOR = 0x10, kND = 0x04, kNW = 0x02, kMA = 0x01;
// ST2.
inline constexpr uint8_t kCM = 0x40, kDD = 0x20, kWC = 0x10, kSH = 0x08, kSN = 0x04, kBC = 0x02,
                         kMD = 0x01;
// ST3: fault, write protected, ready, track 0, two-sided, head, drive.
inline constexpr uint8_t kFT = 0x80, kWP = 0x40, kRY = 0x20, kT0 = 0x10, kTS = 0x08,
                         kSt3Head = 0x04;

// Digital output register (0x3F2): motors in bits 4-7, the DMA and
// interrupt gate, the reset line (0: held in reset), the drive selected.
inline constexpr uint8_t kDorMotorA = 0x10, kDorDmaGate = 0x08, kDorRunning = 0x04,
                         kDorSelectMask = 0x03;
inline constexpr uint8_t dorMotor(int drive) { return uint8_t(kDorMotorA << (drive & 3)); }
// Data-rate select register (0x3F4 written): software reset, power down.
inline constexpr uint8_t kDsrReset = 0x80, kDsrPowerDown = 0x40;
// Digital input register (0x3F7 read): bit 7, DSKCHG, the disk-change line.
inline constexpr uint8_t kDirDiskChange = 0x80;

// Address marks: the byte after the sync (three A1, or C2 before the index
// mark, with a missing clock in MFM; written with a mark clock in FM).
inline constexpr uint8_t kIndexMark = 0xFC, kIdMark = 0xFE, kDataMark = 0xFB,
                         kDeletedDataMark = 0xF8;
inline constexpr uint8_t kMfmSync = 0xA1, kMfmIndexSync = 0xC2;

}  // namespace quorvik::fdc765
