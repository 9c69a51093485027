// What the controller's command bytes say, shared by the files the
// controller is written in: the shape of each command (length and the option
// bits it takes) and which commands write, scan or name a cylinder.
#pragma once

#include <cstdint>

#include "chips/Fdc765.h"

namespace quorvik::machine::fdcrules {

using namespace ::quorvik::fdc765;

struct CommandShape {
  uint8_t length;   // bytes including the first
  uint8_t allowed;  // of MT, MF, SK
};

// Length and option bits of each command; length 0: invalid.
inline CommandShape shapeOf(uint8_t op) {
  switch (op) {
    case kReadTrack:
      return {9, kMT | kMF | kSK};  // MT and SK mean nothing here
    case kSpecify:
      return {3, 0};
    case kSenseDrive:
      return {2, 0};
    case kWriteData:
      return {9, kMT | kMF};
    case kReadData:
      return {9, kMT | kMF | kSK};
    case kRecalibrate:
      return {2, 0};
    case kSenseInterrupt:
      return {1, 0};
    case kWriteDeleted:
      return {9, kMT | kMF};
    case kReadId:
      return {2, kMF};
    case kReadDeleted:
      return {9, kMT | kMF | kSK};
    case kFormat:
      return {6, kMF};
    case kSeek:
      return {3, kMT | kMF};  // RELATIVE SEEK: bit 7, and the direction in bit 6
    case kVersion:
      return {1, 0};
    case kDumpreg:
      return {1, 0};
    case kPerpendicular:
      return {2, 0};
    case kConfigure:
      return {4, 0};
    case kLock:
      return {1, kMT};  // bit 7 is the LOCK bit
    case kVerify:
      return {9, kMT | kMF | kSK};
    case kScanEqual:
    case kScanLowOrEqual:
    case kScanHighOrEqual:
      return {9, kMT | kMF | kSK};
    default:
      return {0, 0};
  }
}

inline bool isWrite(uint8_t op) { return op == kWriteData || op == kWriteDeleted; }

inline bool isScan(uint8_t op) {
  return op == kScanEqual || op == kScanLowOrEqual || op == kScanHighOrEqual;
}

// The transfers whose C byte names a cylinder the head must be on.
inline bool takesCylinder(uint8_t op) {
  return op == kReadData || op == kReadDeleted || op == kReadTrack || isWrite(op) ||
         op == kVerify || isScan(op);
}

inline uint32_t sectorLength(uint8_t n) { return 128u << (n > 8 ? 8 : n); }

}  // namespace quorvik::machine::fdcrules
