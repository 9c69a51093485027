#include "machine/Modules16.h"

#include <algorithm>
#include <cctype>

#include "machine/Memory.h"

namespace quorvik::machine {

SelectorTable::SelectorTable() : entries_(kEntries) {}

uint16_t SelectorTable::allocate(uint32_t base, uint32_t limit) {
  // Round-robin from the last one handed out, so a freed selector is not
  // immediately reused (as the real LDT behaves) yet any number of
  // allocate/free pairs can follow one another.
  for (int n = 0; n < kEntries - 1; ++n) {
    int i = next_;
    next_ = next_ + 1 >= kEntries ? 1 : next_ + 1;
    if (!entries_[i].used) {
      entries_[i] = {true, base, limit};
      ++inUse_;
      return uint16_t(i * 8 + 7);
    }
  }
  return 0;
}

SelectorTable::Descriptor* SelectorTable::find(uint16_t selector) {
  if ((selector & 7) != 7) return nullptr;
  int i = selector >> 3;
  if (i <= 0 || i >= kEntries || !entries_[i].used) return nullptr;
  return &entries_[i];
}

bool SelectorTable::free(uint16_t selector) {
  auto* d = find(selector);
  if (!d) return false;
  *d = {};
  --inUse_;
  return true;
}

void Module16::add(const std::string& exportName, Export16 fn) {
  for (auto& e : exports_)
    if (e.first == exportName) {
      e.second = std::move(fn);
      return;
    }
  exports_.emplace_back(exportName, std::move(fn));
}

void Module16::remove(const std::string& exportName) {
  for (auto& e : exports_)
    if (e.first == exportName) e.second = nullptr;
}

int Module16::exportIndex(const std::string& exportName) const {
  for (size_t i = 0; i < exports_.size(); ++i)
    if (exports_[i].first == exportName && exports_[i].second) return int(i);
  return -1;
}

const Export16* Module16::find(const std::string& exportName) const {
  int i = exportIndex(exportName);
  return i < 0 ? nullptr : &exports_[size_t(i)].second;
}

const Export16* Module16::byIndex(int index) const {
  if (index < 0 || size_t(index) >= exports_.size() || !exports_[size_t(index)].second)
    return nullptr;
  return &exports_[size_t(index)].second;
}

static std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void ModuleRegistry::add(std::unique_ptr<Module16> module) {
  Entry e;
  // Module handles and code selectors are fixed per slot, like selectors of
  // the 16-bit loader: always 32 or more.
  auto slot = uint16_t(entries_.size());
  e.handle = uint16_t(0x0117 + slot * 0x100);
  e.codeSelector = uint16_t(0x0127 + slot * 0x100);
  e.module = std::move(module);
  entries_.push_back(std::move(e));
}

void ModuleRegistry::remove(const std::string& name) {
  if (auto* e = byName(name)) e->module.reset();
}

ModuleRegistry::Entry* ModuleRegistry::byName(const std::string& name) {
  auto n = upper(name);
  for (auto& e : entries_)
    if (e.module && upper(e.module->name()) == n) return &e;
  return nullptr;
}
const ModuleRegistry::Entry* ModuleRegistry::byName(const std::string& name) const {
  return const_cast<ModuleRegistry*>(this)->byName(name);
}

Module16* ModuleRegistry::module(const std::string& name) {
  auto* e = byName(name);
  return e ? e->module.get() : nullptr;
}

int32_t ModuleRegistry::load(const std::string& fileName) {
  // The 16-bit loader takes a file name; a path part is ignored here.
  auto base = fileName.substr(
      fileName.find_last_of("\\/:") == std::string::npos ? 0 : fileName.find_last_of("\\/:") + 1);
  auto* e = byName(base);
  if (!e) return kFileNotFound;
  ++e->usage;
  ++e->loads;
  return e->handle;
}

uint32_t ModuleRegistry::procAddress(int32_t handle, const std::string& exportName) {
  for (auto& e : entries_) {
    if (!e.module || e.handle != handle || e.usage <= 0) continue;
    int i = e.module->exportIndex(exportName);
    if (i < 0) return 0;
    return uint32_t(e.codeSelector) << 16 | uint32_t(0x10 + i * 0x10);
  }
  return 0;
}

void ModuleRegistry::free(int32_t handle) {
  for (auto& e : entries_)
    if (e.module && e.handle == handle && e.usage > 0) --e.usage;
}

uint32_t ModuleRegistry::call(uint32_t address, std::span<const uint16_t> args) {
  auto sel = uint16_t(address >> 16);
  auto off = uint16_t(address);
  for (auto& e : entries_) {
    if (!e.module || e.codeSelector != sel || e.usage <= 0) continue;
    if (off < 0x10 || off % 0x10) return 0;
    if (auto* fn = e.module->byIndex(off / 0x10 - 1)) return (*fn)(args);
    return 0;
  }
  return 0;
}

int ModuleRegistry::usage(const std::string& name) const {
  auto* e = byName(name);
  return e ? e->usage : 0;
}

int ModuleRegistry::loadsTotal(const std::string& name) const {
  auto* e = byName(name);
  return e ? e->loads : 0;
}

uint32_t DosArena::allocate(uint32_t bytes) {
  uint32_t need = (std::max<uint32_t>(bytes, 1) + 15) & ~15u;
  uint32_t at = kStart;
  for (auto& [start, size] : blocks_) {
    if (start >= at + need) break;
    at = std::max(at, start + size);
  }
  if (at + need > kEnd) return 0;
  blocks_[at] = need;
  return at;
}

bool DosArena::release(uint32_t linear) { return blocks_.erase(linear) > 0; }

namespace {
uint32_t arg32(std::span<const uint16_t> a, size_t i) {
  return i + 1 < a.size() ? uint32_t(a[i]) << 16 | a[i + 1] : 0;
}
uint16_t arg16(std::span<const uint16_t> a, size_t i) { return i < a.size() ? a[i] : 0; }
}  // namespace

std::unique_ptr<Module16> makeKrnl386(Memory&, SelectorTable& selectors, DosArena& arena) {
  auto m = std::make_unique<Module16>("KRNL386.EXE");
  // GlobalDosAlloc(DWORD bytes): segment in the high word, selector in the low word.
  m->add("GlobalDosAlloc", [&selectors, &arena](std::span<const uint16_t> a) -> uint32_t {
    uint32_t bytes = arg32(a, 0);
    if (bytes == 0 || bytes > 0xFFFF0) return 0;
    uint32_t linear = arena.allocate(bytes);
    if (!linear) return 0;
    uint16_t sel = selectors.allocate(linear, bytes - 1);
    if (!sel) {
      arena.release(linear);
      return 0;
    }
    return uint32_t(linear >> 4) << 16 | sel;
  });
  // GlobalDosFree(WORD selector): 0 on success, the selector when it is unknown.
  m->add("GlobalDosFree", [&selectors, &arena](std::span<const uint16_t> a) -> uint32_t {
    uint16_t sel = arg16(a, 0);
    auto* d = selectors.find(sel);
    if (!d || !arena.release(d->base)) return sel;
    selectors.free(sel);
    return 0;
  });
  return m;
}

std::unique_ptr<Module16> makeHardwareDll(Memory& memory, SelectorTable& selectors) {
  auto m = std::make_unique<Module16>("HARDWARE.DLL");
  m->add("SELALLOC",
         [&selectors](std::span<const uint16_t>) -> uint32_t { return selectors.allocate(); });
  m->add("SELFREE", [&selectors](std::span<const uint16_t> a) -> uint32_t {
    uint16_t sel = arg16(a, 0);
    return selectors.free(sel) ? 0 : sel;
  });
  // SELBASE(sel, DWORD base) and SELLIMIT(sel, DWORD limit): the selector on
  // success, 0 for a selector the table does not know.
  m->add("SELBASE", [&selectors](std::span<const uint16_t> a) -> uint32_t {
    auto* d = selectors.find(arg16(a, 0));
    if (!d) return 0;
    d->base = arg32(a, 1);
    return arg16(a, 0);
  });
  m->add("SELLIMIT", [&selectors](std::span<const uint16_t> a) -> uint32_t {
    auto* d = selectors.find(arg16(a, 0));
    if (!d) return 0;
    d->limit = arg32(a, 1);
    return arg16(a, 0);
  });
  // RMEM(sel, offset): the byte at base + offset, 0xFF outside the limit or RAM.
  m->add("RMEM", [&memory, &selectors](std::span<const uint16_t> a) -> uint32_t {
    auto* d = selectors.find(arg16(a, 0));
    uint16_t off = arg16(a, 1);
    if (!d || off > d->limit) return 0xFF;
    return memory.read(uint64_t(d->base) + off);
  });
  // WMEM(sel, offset, value): stores the byte; returns it, or 0 when nothing was written.
  m->add("WMEM", [&memory, &selectors](std::span<const uint16_t> a) -> uint32_t {
    auto* d = selectors.find(arg16(a, 0));
    uint16_t off = arg16(a, 1);
    auto v = uint8_t(arg16(a, 2));
    uint64_t addr = d ? uint64_t(d->base) + off : 0;
    if (!d || off > d->limit || addr >= memory.size()) return 0;
    memory.write(addr, v);
    return v;
  });
  return m;
}

}  // namespace quorvik::machine
