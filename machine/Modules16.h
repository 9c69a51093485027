// The 16-bit side of the emulated Windows: a descriptor table of selectors,
// a registry of 16-bit modules with named exports reached by 16:16 addresses,
// and the two built-in modules the program calls: KRNL386.EXE (GlobalDosAlloc,
// GlobalDosFree over conventional memory) and HARDWARE.DLL (selector-based
// byte access to physical memory). Tests can remove a module or an export to
// reach the callers' failure paths.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quorvik::machine {

class Memory;

// Local descriptor table: selectors are index * 8 + 7 (table bit, ring 3).
class SelectorTable {
 public:
  static constexpr int kEntries = 8192;
  struct Descriptor {
    bool used = false;
    uint32_t base = 0;
    uint32_t limit = 0;
  };

  SelectorTable();
  // 0 when the table is full.
  uint16_t allocate(uint32_t base = 0, uint32_t limit = 0);
  bool free(uint16_t selector);
  Descriptor* find(uint16_t selector);
  int inUse() const { return inUse_; }

 private:
  std::vector<Descriptor> entries_;
  int inUse_ = 0;
  int next_ = 1;  // entry 0 is never handed out
};

// One 16-bit export: takes the argument words in the order of the 16-bit
// interfaces (first argument first, a 32-bit argument high word first) and
// returns DX:AX (a 16-bit procedure leaves DX at 0).
using Export16 = std::function<uint32_t(std::span<const uint16_t> args)>;

class Module16 {
 public:
  explicit Module16(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  void add(const std::string& exportName, Export16 fn);
  void remove(const std::string& exportName);
  const Export16* find(const std::string& exportName) const;
  int exportIndex(const std::string& exportName) const;  // -1 when missing
  const Export16* byIndex(int index) const;

 private:
  std::string name_;
  std::vector<std::pair<std::string, Export16>> exports_;  // removed ones keep their slot empty
};

class ModuleRegistry {
 public:
  // Windows' LoadLibrary16 error for a file that is not there.
  static constexpr int32_t kFileNotFound = 2;

  void add(std::unique_ptr<Module16> module);
  // Removes a module so that loading it fails (for tests).
  void remove(const std::string& name);
  Module16* module(const std::string& name);

  // Ordinal 35: a handle of 32 or more, or an error code below 32.
  int32_t load(const std::string& fileName);
  // Ordinal 37: the 16:16 address of an export, 0 when there is none.
  uint32_t procAddress(int32_t handle, const std::string& exportName);
  // Ordinal 36.
  void free(int32_t handle);
  // QT_Thunk: calls a 16:16 address; an address that leads nowhere returns 0.
  uint32_t call(uint32_t address, std::span<const uint16_t> args);

  // How often a module is loaded right now (load count minus frees).
  int usage(const std::string& name) const;
  int loadsTotal(const std::string& name) const;

 private:
  struct Entry {
    std::unique_ptr<Module16> module;
    int usage = 0;
    int loads = 0;
    uint16_t handle = 0;
    uint16_t codeSelector = 0;
  };
  Entry* byName(const std::string& name);
  const Entry* byName(const std::string& name) const;
  std::vector<Entry> entries_;
};

// Conventional memory as GlobalDosAlloc hands it out: paragraph-aligned blocks
// between the end of the BIOS data area and 640 KB.
class DosArena {
 public:
  static constexpr uint32_t kStart = 0x00600;
  static constexpr uint32_t kEnd = 0xA0000;
  // Linear start of a free block of at least bytes, or 0 when none fits.
  uint32_t allocate(uint32_t bytes);
  bool release(uint32_t linear);

 private:
  std::map<uint32_t, uint32_t> blocks_;  // start -> size, paragraph multiples
};

// Builds the two built-in modules over the given memory and tables.
std::unique_ptr<Module16> makeKrnl386(Memory& memory, SelectorTable& selectors, DosArena& arena);
std::unique_ptr<Module16> makeHardwareDll(Memory& memory, SelectorTable& selectors);

}  // namespace quorvik::machine
