// GetTickCount: milliseconds since the (emulated) system started, from the
// machine's clock.
#pragma once

#include <cstdint>

#include "platform/hw/Hardware.h"

inline uint32_t GetTickCount() { return hw::TickCount(); }
