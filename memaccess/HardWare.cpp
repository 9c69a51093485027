#include "memaccess/HardWare.h"

#include <span>

#include "platform/hw/Hardware.h"

namespace HardWare {

int32_t HwInstance = 0;

uint32_t SelAllocProc = 0;
uint32_t SelFreeProc = 0;
uint32_t SelBaseProc = 0;
uint32_t SelLimitProc = 0;
uint32_t ReadMemProc = 0;
uint32_t WriteMemProc = 0;

namespace {

// A 32-bit argument goes to the 16-bit side as two words, high word first,
// so that it lies on the 16-bit stack as one little-endian value.
uint16_t High(uint32_t v) { return uint16_t(v >> 16); }
uint16_t Low(uint32_t v) { return uint16_t(v); }

}  // namespace

uint16_t HwSelAlloc() {
  SelAllocProc = hw::GetProcAddress16(HwInstance, "SELALLOC");
  if (SelAllocProc == 0) return 0;
  return uint16_t(hw::QT_Thunk(SelAllocProc, std::span<const uint16_t>()));
}

uint16_t HwSelFree(uint16_t Selector) {
  SelFreeProc = hw::GetProcAddress16(HwInstance, "SELFREE");
  if (SelFreeProc == 0) return Selector;
  return uint16_t(hw::QT_Thunk(SelFreeProc, {Selector}));
}

uint16_t HwSelBase(uint16_t Selector, uint32_t Base) {
  SelBaseProc = hw::GetProcAddress16(HwInstance, "SELBASE");
  if (SelBaseProc == 0) return 0;
  return uint16_t(hw::QT_Thunk(SelBaseProc, {Selector, High(Base), Low(Base)}));
}

uint16_t HwSelLimit(uint16_t Selector, uint32_t Limit) {
  SelLimitProc = hw::GetProcAddress16(HwInstance, "SELLIMIT");
  if (SelLimitProc == 0) return 0;
  return uint16_t(hw::QT_Thunk(SelLimitProc, {Selector, High(Limit), Low(Limit)}));
}

uint8_t HwReadByte(uint16_t Selector, uint16_t Offset) {
  ReadMemProc = hw::GetProcAddress16(HwInstance, "RMEM");
  if (ReadMemProc == 0) return uint8_t(Selector);
  return uint8_t(hw::QT_Thunk(ReadMemProc, {Selector, Offset}));
}

uint8_t HwWriteByte(uint16_t Selector, uint16_t Offset, uint8_t Value) {
  WriteMemProc = hw::GetProcAddress16(HwInstance, "WMEM");
  if (WriteMemProc == 0) return uint8_t(Selector);
  // The byte travels as a word whose high byte is 0.
  return uint8_t(hw::QT_Thunk(WriteMemProc, {Selector, Offset, uint16_t(Value)}));
}

}  // namespace HardWare
