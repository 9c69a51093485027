// The facts of the Greaseweazle's USB protocol (a CDC-ACM serial line): the
// commands and their numbers, the acknowledgement codes, the GetInfo and
// parameter blocks, the bus types and the flux stream's opcodes. Every command
// is [number, length, arguments...]; the device answers [number, ack] and,
// for some, a fixed block after it. The line is reset by setting its speed to
// 10000 baud and back to 9600.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace quorvik::fluxdev::gw {

inline constexpr uint16_t kVendorId = 0x1209;
inline constexpr uint16_t kProductId = 0x4D69;
inline constexpr int kClearCommsBaud = 10000;
inline constexpr int kNormalBaud = 9600;

enum Cmd : uint8_t {
  kGetInfo = 0,
  kUpdate = 1,
  kSeek = 2,
  kHead = 3,
  kSetParams = 4,
  kGetParams = 5,
  kMotor = 6,
  kReadFlux = 7,
  kWriteFlux = 8,
  kGetFluxStatus = 9,
  kGetIndexTimes = 10,
  kSwitchFwMode = 11,
  kSelect = 12,
  kDeselect = 13,
  kSetBusType = 14,
  kSetPin = 15,
  kReset = 16,
  kEraseFlux = 17,
  kSourceBytes = 18,
  kSinkBytes = 19,
  kGetPin = 20,
  kTestMode = 21,
  kNoClickStep = 22,
};

enum Ack : uint8_t {
  kOkay = 0,
  kBadCommand = 1,
  kNoIndex = 2,
  kNoTrk0 = 3,
  kFluxOverflow = 4,
  kFluxUnderflow = 5,
  kWrprot = 6,
  kNoUnit = 7,
  kNoBus = 8,
  kBadUnit = 9,
  kBadPin = 10,
  kBadCylinder = 11,
  kOutOfSram = 12,
  kOutOfFlash = 13,
};

// GetInfo indexes.
inline constexpr uint8_t kInfoFirmware = 0;
inline constexpr uint8_t kInfoBandwidth = 1;
inline constexpr uint8_t kInfoCurrentDrive = 7;
inline constexpr size_t kInfoBytes = 32;
// CurrentDrive flags.
inline constexpr uint32_t kDriveCylValid = 1, kDriveMotorOn = 2, kDriveFlippy = 4;

// Get/SetParams index of the drive delays: five little-endian 16-bit values
// (select µs, step µs, seek settle ms, motor on ms, watchdog ms), newer
// firmware adding pre-write, post-write and index mask.
inline constexpr uint8_t kParamsDelays = 0;

enum class Bus : uint8_t { Invalid = 0, IbmPc = 1, Shugart = 2 };

// Flux stream: a byte 1..249 is an interval in ticks; 250..254 and the next
// byte b make 250 + (first - 250) * 255 + b - 1; 0 ends the stream; 0xFF
// starts an opcode followed by a 28-bit value in four bytes, bit 0 of each
// set (7 bits a byte, least significant first).
inline constexpr uint8_t kOpcode = 0xFF;
enum FluxOp : uint8_t { kOpIndex = 1, kOpSpace = 2, kOpAstable = 3 };

// The pins that carry the drive's /TRK0 (low at cylinder 0) and /WPT (low
// when the diskette is write-protected).
inline constexpr uint8_t kPinTrk0 = 26;
inline constexpr uint8_t kPinWrprot = 28;

// The protocol's own name of an acknowledgement.
inline std::string ackText(uint8_t code) {
  switch (code) {
    case kOkay: return "Okay";
    case kBadCommand: return "Bad Command";
    case kNoIndex: return "No Index";
    case kNoTrk0: return "Track 0 not found";
    case kFluxOverflow: return "Flux Overflow";
    case kFluxUnderflow: return "Flux Underflow";
    case kWrprot: return "Disk is Write Protected";
    case kNoUnit: return "No drive unit selected";
    case kNoBus: return "No bus type (eg. Shugart, IBM/PC) specified";
    case kBadUnit: return "Invalid unit number";
    case kBadPin: return "Invalid pin";
    case kBadCylinder: return "Invalid cylinder";
    case kOutOfSram: return "Out of SRAM";
    case kOutOfFlash: return "Out of Flash";
  }
  return "Unknown Error (" + std::to_string(code) + ")";
}

inline std::string cmdName(uint8_t cmd) {
  static const char* const names[] = {
      "GetInfo",  "Update",        "Seek",       "Head",         "SetParams", "GetParams",
      "Motor",    "ReadFlux",      "WriteFlux",  "GetFluxStatus", "GetIndexTimes",
      "SwitchFwMode", "Select",    "Deselect",   "SetBusType",   "SetPin",    "Reset",
      "EraseFlux", "SourceBytes",  "SinkBytes",  "GetPin",       "TestMode",  "NoClickStep"};
  return cmd < sizeof(names) / sizeof(names[0]) ? names[cmd] : "Command " + std::to_string(cmd);
}

// The hardware model names the device reports (model, submodel).
inline std::string modelName(uint8_t model, uint8_t submodel) {
  auto gw = [](const char* s) { return std::string("Greaseweazle ") + s; };
  switch (model) {
    case 1:
      if (submodel == 0) return gw("F1");
      if (submodel == 1) return gw("F1 Plus");
      if (submodel == 2) return gw("F1 Plus (Unbuffered)");
      break;
    case 4:
      if (submodel == 0) return gw("V4");
      if (submodel == 1) return gw("V4 Slim");
      if (submodel == 2) return gw("V4.1");
      break;
    case 7: {
      static const char* const f7[] = {"F7 v1",        "F7 Plus (v1)", "F7 Lightning",
                                       "F7 v2",        "F7 Plus (v2)", "F7 Lightning Plus",
                                       "F7 Slim",      "F7 v3 Thunderbolt"};
      if (submodel < 8) return gw(f7[submodel]);
      break;
    }
    case 8:
      if (submodel == 0) return "Adafruit Floppy Generic";
      break;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "unknown model (0x%02X%02X)", model, submodel);
  return buf;
}

}  // namespace quorvik::fluxdev::gw
