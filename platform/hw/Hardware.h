// What a Windows 95/98 process may do with the hardware, as plain functions:
// port input and output, the first megabyte (and the rest of RAM) at its linear
// addresses, the byte at selector 0x40, and the 16-bit kernel services of
// kernel32 (ordinals 35, 36, 37 and QT_Thunk). Every call first lets the
// machine behind it catch up to the current time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

namespace hw {

uint8_t PortIn(uint16_t port);
void PortOut(uint16_t port, uint8_t value);

// A pointer to linear address `linear` valid for `length` bytes, or nullptr
// when that range is not all RAM.
uint8_t* LinearAddress(uint32_t linear, uint32_t length = 1);

// The BIOS data area through the predefined selector 0x40 (base linear 0x400).
uint8_t ReadSelector40(uint16_t offset);
void WriteSelector40(uint16_t offset, uint8_t value);

// Milliseconds since the machine started.
uint32_t TickCount();

// 16-bit kernel services.
int32_t LoadLibrary16(const char* fileName);                        // ordinal 35
void FreeLibrary16(int32_t module);                                 // ordinal 36
uint32_t GetProcAddress16(int32_t module, const char* exportName);  // ordinal 37
// Calls a 16:16 address with 16-bit argument words in the order of the 16-bit
// interfaces (a 32-bit argument as high word, then low word); returns DX:AX.
uint32_t QT_Thunk(uint32_t procedure, std::span<const uint16_t> args);
inline uint32_t QT_Thunk(uint32_t procedure, std::initializer_list<uint16_t> args) {
  return QT_Thunk(procedure, std::span<const uint16_t>(args.begin(), args.size()));
}

// What the functions above are forwarded to. The program runs on a Machine;
// driver tests install a recording port bus instead.
class Host {
 public:
  virtual ~Host() = default;
  virtual uint8_t portIn(uint16_t port) = 0;
  virtual void portOut(uint16_t port, uint8_t value) = 0;
  virtual uint8_t* linear(uint32_t address, uint32_t length) = 0;
  virtual uint8_t readSel40(uint16_t offset) = 0;
  virtual void writeSel40(uint16_t offset, uint8_t value) = 0;
  virtual uint32_t tickCount() = 0;
  virtual int32_t loadLibrary16(const char* fileName) = 0;
  virtual void freeLibrary16(int32_t module) = 0;
  virtual uint32_t getProcAddress16(int32_t module, const char* exportName) = 0;
  virtual uint32_t thunk(uint32_t procedure, std::span<const uint16_t> args) = 0;
};

// Installs the host; returns the previous one. With no host installed, ports
// read 0xFF, memory is absent, and every module load fails.
Host* SetHost(Host* host);
Host* CurrentHost();

// Installs a host for the lifetime of a scope (tests, tools).
class ScopedHost {
 public:
  explicit ScopedHost(Host* h) : previous_(SetHost(h)) {}
  ~ScopedHost() { SetHost(previous_); }
  ScopedHost(const ScopedHost&) = delete;
  ScopedHost& operator=(const ScopedHost&) = delete;

 private:
  Host* previous_;
};

}  // namespace hw
