// The contents of the first megabyte as a PC leaves them when Windows runs:
// interrupt vectors, the BIOS data area (consistent with the machine: fitted
// drives, 640 KB base memory, diskette bytes), text-mode video memory, a video
// BIOS signature and the system BIOS with its date and reset vector.
#pragma once

#include <array>
#include <cstdint>

#include "machine/DriveType.h"

namespace quorvik::machine {

class Memory;

struct BiosConfig {
  std::array<DriveType, 2> drives{DriveType::HD35, DriveType::HD35};
  uint32_t ramBytes = 16u << 20;
};

// Linear addresses of the BIOS data area bytes the floppy code cares about.
inline constexpr uint32_t kBiosDataArea = 0x400;
inline constexpr uint32_t kDisketteRecalStatus = 0x43E;  // bit 7: diskette interrupt seen
inline constexpr uint32_t kDisketteMotorStatus = 0x43F;
inline constexpr uint32_t kTimerTicks = 0x46C;
inline constexpr char kBiosDate[] = "06/15/98";

void loadBios(Memory& memory, const BiosConfig& config);

// BIOS timer ticks (18.2 a second, 1,193,182 Hz / 65,536) since time 0.
uint64_t biosTimerTicks(uint64_t nowNs);
// Ticks in a day, after which the count at 0x46C starts again from 0 and the
// midnight flag at 0x470 is set.
inline constexpr uint32_t kTicksPerDay = 0x1800B0;

}  // namespace quorvik::machine
