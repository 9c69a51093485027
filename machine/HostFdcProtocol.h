// The protocol between the host-controller device and quorvik-hostfdc, the
// small privileged helper that alone touches the host's floppy controller.
// One client, one byte stream (a pipe pair or a socket), little-endian.
//
// On start the helper sends a greeting: the four bytes "QHF1", a status byte
// (kHelloOk, or the reason it cannot serve) and, when the status is not OK, a
// 16-bit length and that many bytes of message text; then it exits.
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
// Anything else, or a register outside the lists, is answered 'e' with an
// error code and the helper exits: a client that speaks out of protocol is
// not served further.
#pragma once

#include <cstdint>

namespace quorvik::machine::hostfdc {

inline constexpr char kMagic[4] = {'Q', 'H', 'F', '1'};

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
};

inline constexpr uint32_t kMaxDataLength = 1u << 20;
inline constexpr uint16_t kMaxWaitMs = 10'000;
inline constexpr uint16_t kNextByteMs = 200;
inline constexpr uint8_t kMaxResultBytes = 16;

// Registers the helper lets a client reach, as offsets from 0x3F0.
constexpr bool writableRegister(uint8_t reg) {
  return reg == 2 || reg == 4 || reg == 5 || reg == 7;
}
constexpr bool readableRegister(uint8_t reg) { return reg <= 5 || reg == 7; }

}  // namespace quorvik::machine::hostfdc
