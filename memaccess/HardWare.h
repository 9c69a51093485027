// Access to memory at any 32-bit linear address through the 16-bit library
// HARDWARE.DLL: one wrapper per export, each looking its export up afresh and
// calling it through the thunk service. The unit never loads the library; the
// memory study window does and keeps the handle in HwInstance.
#pragma once

#include <cstdint>

namespace HardWare {

// HARDWARE.DLL as the 16-bit loader returned it; below 32 it is the loader's
// failure code, not a handle.
extern int32_t HwInstance;

// 16:16 address from the last lookup of each export, 0 when it was not found.
// Each is written and read only by its own wrapper, and refreshed on every
// call, so no address outlives the call that looked it up.
extern uint32_t SelAllocProc;
extern uint32_t SelFreeProc;
extern uint32_t SelBaseProc;
extern uint32_t SelLimitProc;
extern uint32_t ReadMemProc;
extern uint32_t WriteMemProc;

// A fresh selector (SELALLOC); 0 without the export.
uint16_t HwSelAlloc();
// Releases a selector (SELFREE); without the export, the selector itself.
uint16_t HwSelFree(uint16_t Selector);
// Sets the selector's base linear address (SELBASE); 0 without the export.
uint16_t HwSelBase(uint16_t Selector, uint32_t Base);
// Sets the selector's limit (SELLIMIT); 0 without the export.
uint16_t HwSelLimit(uint16_t Selector, uint32_t Limit);
// The byte at Offset of the selector (RMEM); without the export, the
// selector's low byte.
uint8_t HwReadByte(uint16_t Selector, uint16_t Offset);
// Stores Value at Offset of the selector (WMEM) and returns the low byte of
// the export's result; without the export, the selector's low byte.
uint8_t HwWriteByte(uint16_t Selector, uint16_t Offset, uint8_t Value);

}  // namespace HardWare
