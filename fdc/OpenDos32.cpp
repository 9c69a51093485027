#include "fdc/OpenDos32.h"

#include "platform/hw/Hardware.h"

namespace OpenDos32 {

int32_t Kernel16Handle = 0;
uint32_t GlobalDosAllocProc = 0;
uint32_t GlobalDosFreeProc = 0;

namespace {
const char kKernelName[] = "KRNL386.EXE";

// A 16-bit module handle below 32 is one of the loader's error codes.
bool Loaded(int32_t handle) { return handle >= 32; }
}  // namespace

uint32_t DosAlloc(uint16_t size) {
  Kernel16Handle = hw::LoadLibrary16(kKernelName);
  if (!Loaded(Kernel16Handle)) return 0;
  GlobalDosAllocProc = hw::GetProcAddress16(Kernel16Handle, "GlobalDosAlloc");
  if (GlobalDosAllocProc == 0) {
    hw::FreeLibrary16(Kernel16Handle);
    return 0;
  }
  // One DWORD byte count, pushed high word first.
  uint32_t result = hw::QT_Thunk(GlobalDosAllocProc, {uint16_t(0), size});
  hw::FreeLibrary16(Kernel16Handle);
  return result;
}

uint16_t DosFree(uint16_t selector) {
  Kernel16Handle = hw::LoadLibrary16(kKernelName);
  if (!Loaded(Kernel16Handle)) return selector;
  GlobalDosFreeProc = hw::GetProcAddress16(Kernel16Handle, "GlobalDosFree");
  if (GlobalDosFreeProc == 0) {
    hw::FreeLibrary16(Kernel16Handle);
    return selector;
  }
  auto result = uint16_t(hw::QT_Thunk(GlobalDosFreeProc, {selector}));
  hw::FreeLibrary16(Kernel16Handle);
  return result;
}

}  // namespace OpenDos32
