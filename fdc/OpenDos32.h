// Conventional memory from the 16-bit Windows kernel: DosAlloc and DosFree call
// GlobalDosAlloc and GlobalDosFree of KRNL386.EXE through the kernel32 thunk
// services, loading the module around every single call.
#pragma once

#include <cstdint>

namespace OpenDos32 {

// Refreshed on every call and shared by both routines (not re-entrant).
extern int32_t Kernel16Handle;       // KRNL386.EXE as loaded by the last call
extern uint32_t GlobalDosAllocProc;  // 16:16 address of GlobalDosAlloc, 0 when not found
extern uint32_t GlobalDosFreeProc;   // 16:16 address of GlobalDosFree, 0 when not found

// Allocates `size` bytes below 1 MB. Returns the real-mode segment in the high
// word and the protected-mode selector in the low word; 0 when anything fails.
uint32_t DosAlloc(uint16_t size);

// Releases a block from DosAlloc. Returns 0 on success; the selector itself on
// failure, also when the kernel or its export cannot be reached.
uint16_t DosFree(uint16_t selector);

}  // namespace OpenDos32
