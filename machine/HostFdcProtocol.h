// The protocol between the host-controller device and quorvik-hostfdc, the
// small privileged helper that alone touches the host's floppy controller.
// One client, one byte stream (a pipe pair or a socket), little-endian.
//
// On start the helper sends a greeting: the four bytes "QHF2" and a status
// byte (kHelloOk, or the reason it cannot serve). When it cannot serve, a
// 16-bit length and that many bytes of message text follow and it exits.
// When it serves: a byte with bit u set for each unit u it serves (the
// drives it was started for), the byte the controller answered VERSION with,
// and a 16-bit length and that many bytes of text: what the helper could not
// set up for itself (its limits, real-time priority), one line each, or
// nothing.
//
// Every request is answered before the next is read:
//   'o' REG VALUE              write VALUE to port 0x3F0 + REG (REG 2, 4, 5, 7)   -> 'o'
//   'i' REG                    read port 0x3F0 + REG (REG 0-5, 7)                 -> 'i' VALUE
//   'w' MASK VALUE MS(16)      poll the main status register until
//                              (MSR & MASK) == VALUE, at most MS milliseconds    -> 'w' MET MSR
//   'x' DIR LEN(32) MS(16) [LEN bytes when DIR is 1]
//                              the data phase of a command in non-DMA mode: DIR 0
//                              moves LEN bytes from the controller, DIR 1 to it;
//                              MS bounds the wait for the first byte, later bytes
//                              get kNextByteMs each                              -> 'x' STATUS
//                              MOVED(32) MSR
//                                                                                   [MOVED bytes
//                                                                                   when DIR is 0]
//   'r'                        read result bytes while the controller offers them
//                              (at most 16)                                      -> 'r' COUNT BYTES
// What the controller gets is what machine/HostFdcGuard.h lets through: the
// DOR with the DMA gate closed and only the served drives, SPECIFY with ND
// set, and only commands naming a served drive.
// Anything else (a register outside the lists, a command the guard refuses)
// is answered 'e' with an error code, a 16-bit length and that many bytes of
// text, and the helper exits: a client that speaks out of protocol is not
// served further. So it ends, too, when the kernel's floppy driver appears
// (checked at each command's first byte); it then leaves the controller to
// the driver.
#pragma once

#include <cstdint>

namespace quorvik::machine::hostfdc {

inline constexpr char kMagic[4] = {'Q', 'H', 'F', '2'};

enum HelloStatus : uint8_t {
  kHelloOk = 0,
  kHelloNoPermission = 1,  // no access to the ports (not root, no CAP_SYS_RAWIO)
  kHelloDriverLoaded = 2,  // the kernel's floppy driver holds the controller
  kHelloNoController = 3,  // nothing answers at 0x3F0
  kHelloOtherFailure = 4,
};

enum Request : uint8_t {
  kOut = 'o',
  kIn = 'i',
  kWaitStatus = 'w',
  kDataPhase = 'x',
  kReadResult = 'r',
  kError = 'e',
};

enum DataStatus : uint8_t {
  kDataDone = 0,       // every byte moved
  kDataEnded = 1,      // the controller left the execution phase first
  kDataTimeout = 2,    // the controller asked for no byte within the bound
  kDataDirection = 3,  // the controller wanted the other direction
};

enum ErrorCode : uint8_t {
  kErrUnknownRequest = 1,
  kErrBadRegister = 2,
  kErrTooLong = 3,
  kErrForbidden = 4,     // the guard refused what the client sent
  kErrDriverLoaded = 5,  // the kernel's floppy driver took the controller
};

inline constexpr uint32_t kMaxDataLength = 1u << 20;
// Every wait of the helper is bounded: a status wait, and the first byte of a
// data phase, by kMaxWaitMs (a longer one is cut to it); each later byte by
// kNextByteMs; a whole data phase, which runs with real-time priority, by
// kMaxDataPhaseMs, below the helper's limit of real-time CPU time
// (kRealTimeLimitMs, past which the kernel stops it).
inline constexpr uint16_t kMaxWaitMs = 2'000;
inline constexpr uint16_t kNextByteMs = 200;
inline constexpr uint16_t kMaxDataPhaseMs = 3'000;
inline constexpr uint16_t kRealTimeLimitMs = 4'000;
static_assert(kMaxWaitMs < kMaxDataPhaseMs && kMaxDataPhaseMs < kRealTimeLimitMs);
inline constexpr uint8_t kMaxResultBytes = 16;

// Registers the helper lets a client reach, as offsets from 0x3F0.
constexpr bool writableRegister(uint8_t reg) {
  return reg == 2 || reg == 4 || reg == 5 || reg == 7;
}
constexpr bool readableRegister(uint8_t reg) { return reg <= 5 || reg == 7; }

}  // namespace quorvik::machine::hostfdc
