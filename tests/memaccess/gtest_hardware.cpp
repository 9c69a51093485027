// The HARDWARE.DLL wrappers on an emulated machine: block transfers through
// the library's selectors, the argument words each export receives, the
// fallback values of missing exports, and the lookup made on every call.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/Machine.h"
#include "memaccess/HardWare.h"
#include "host/MachineHost.h"

using namespace HardWare;
using quorvik::machine::Machine;
using quorvik::machine::Module16;

namespace {

// Forwards to the machine and counts the lookups and thunked calls.
class CountingHost : public hw::MachineHost {
 public:
  using hw::MachineHost::MachineHost;
  uint32_t getProcAddress16(int32_t module, const char* exportName) override {
    lookups.push_back(exportName);
    return hw::MachineHost::getProcAddress16(module, exportName);
  }
  uint32_t thunk(uint32_t procedure, std::span<const uint16_t> args) override {
    ++thunks;
    return hw::MachineHost::thunk(procedure, args);
  }
  std::vector<std::string> lookups;
  int thunks = 0;
};

class HardWareTest : public ::testing::Test {
 protected:
  void SetUp() override { Load(); }
  void TearDown() override {
    if (HwInstance >= 32) hw::FreeLibrary16(HwInstance);
    HwInstance = 0;
  }
  void Load() { HwInstance = hw::LoadLibrary16("HARDWARE.DLL"); }
  void Reload() {
    TearDown();
    Load();
  }

  // One transfer of a block at linear address a, as the memory window makes it.
  std::vector<uint8_t> ReadBlock(uint32_t a) {
    uint16_t s = HwSelAlloc();
    HwSelBase(s, a);
    HwSelLimit(s, 512);
    std::vector<uint8_t> out(256);
    for (uint16_t i = 0; i < 256; ++i) out[i] = HwReadByte(s, i);
    HwSelFree(s);
    return out;
  }
  void WriteBlock(uint32_t a, const std::vector<uint8_t>& bytes) {
    uint16_t s = HwSelAlloc();
    HwSelBase(s, a);
    HwSelLimit(s, 512);
    for (uint16_t i = 0; i < 256; ++i) HwWriteByte(s, i, bytes[i]);
    HwSelFree(s);
  }

  Machine machine;
  CountingHost host{machine};
  hw::ScopedHost scoped{&host};
};

TEST_F(HardWareTest, BlockReadGivesTheBytesAtTheAddressInOrder) {
  ASSERT_GE(HwInstance, 32);
  // Conventional memory, the top of the first megabyte, and above it.
  for (uint32_t a : {0x0u, 0x1234u, 0x9FF00u, 0xFFFF0u, 0x800000u, 0xFFFE00u}) {
    SCOPED_TRACE(a);
    for (uint32_t i = 0; i < 256; ++i) machine.memory().write(a + i, uint8_t(i * 7 + (a >> 8)));
    auto block = ReadBlock(a);
    for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(block[i], machine.memory().read(a + i)) << i;
  }
}

TEST_F(HardWareTest, BlockReadOfTheBiosDataAreaMatchesTheMachine) {
  auto block = ReadBlock(0x400);
  EXPECT_EQ(block[0x13] | block[0x14] << 8, 640);
  uint16_t equipment = uint16_t(block[0x10] | block[0x11] << 8);
  EXPECT_EQ(equipment & 1, 1);         // diskette drives fitted
  EXPECT_EQ((equipment >> 6) & 3, 1);  // two of them
}

TEST_F(HardWareTest, BlockBeyondRamReadsAsFF) {
  size_t ram = machine.memory().size();
  auto block = ReadBlock(uint32_t(ram) - 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[size_t(i)], machine.memory().read(ram - 16 + i));
  for (int i = 16; i < 256; ++i) EXPECT_EQ(block[size_t(i)], 0xFF) << i;
}

TEST_F(HardWareTest, BlockWriteReachesMemoryAndReadsBack) {
  std::vector<uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[size_t(i)] = uint8_t(255 - i);
  machine.memory().write(0x800FF + 1, 0x42);
  WriteBlock(0x80000, bytes);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(machine.memory().read(0x80000 + i), bytes[size_t(i)]);
  EXPECT_EQ(machine.memory().read(0x80100), 0x42);  // nothing past the block
  EXPECT_EQ(ReadBlock(0x80000), bytes);
}

TEST_F(HardWareTest, FreedSelectorsCanBeAllocatedAgainWithoutEnd) {
  int before = machine.selectors().inUse();
  // More allocations than the selector table has entries.
  for (int n = 0; n < quorvik::machine::SelectorTable::kEntries + 10; ++n) {
    uint16_t s = HwSelAlloc();
    ASSERT_NE(s, 0) << n;
    HwSelFree(s);
  }
  EXPECT_EQ(machine.selectors().inUse(), before);
  ReadBlock(0x400);
  EXPECT_EQ(machine.selectors().inUse(), before);
}

TEST_F(HardWareTest, EveryCallLooksItsExportUpByName) {
  host.lookups.clear();
  host.thunks = 0;
  ReadBlock(0x400);
  ASSERT_EQ(host.lookups.size(), 260u);
  EXPECT_EQ(host.thunks, 260);
  EXPECT_EQ(host.lookups[0], "SELALLOC");
  EXPECT_EQ(host.lookups[1], "SELBASE");
  EXPECT_EQ(host.lookups[2], "SELLIMIT");
  for (size_t i = 3; i < 259; ++i) ASSERT_EQ(host.lookups[i], "RMEM") << i;
  EXPECT_EQ(host.lookups[259], "SELFREE");
  host.lookups.clear();
  WriteBlock(0x500, std::vector<uint8_t>(256, 0));
  ASSERT_EQ(host.lookups.size(), 260u);
  EXPECT_EQ(host.lookups[3], "WMEM");
}

TEST_F(HardWareTest, AnExportRemovedBetweenCallsIsNotCalledAgain) {
  // No address survives from one call to the next: the second call sees the
  // library as it is now.
  uint16_t s = HwSelAlloc();
  HwSelBase(s, 0x400);
  HwSelLimit(s, 512);
  EXPECT_EQ(HwReadByte(s, 0x13), 640 & 0xFF);
  machine.modules().module("HARDWARE.DLL")->remove("RMEM");
  host.thunks = 0;
  EXPECT_EQ(HwReadByte(s, 0x13), uint8_t(s));
  EXPECT_EQ(host.thunks, 0);
  EXPECT_EQ(ReadMemProc, 0u);
  HwSelFree(s);
}

TEST_F(HardWareTest, WithoutRmemEveryByteIsTheSelectorsLowByte) {
  machine.modules().module("HARDWARE.DLL")->remove("RMEM");
  uint16_t s = HwSelAlloc();
  ASSERT_NE(s, 0);
  HwSelBase(s, 0x400);
  HwSelLimit(s, 512);
  for (uint16_t i = 0; i < 256; ++i) ASSERT_EQ(HwReadByte(s, i), uint8_t(s)) << i;
  HwSelFree(s);
  // The same through a whole transfer, whatever selector it got.
  auto block = ReadBlock(0x400);
  for (int i = 1; i < 256; ++i) EXPECT_EQ(block[size_t(i)], block[0]);
  EXPECT_EQ(block[0] & 7, 7);  // the low byte of a table selector
}

TEST_F(HardWareTest, WithoutSelfreeTheSelectorComesBackAndStaysInUse) {
  machine.modules().module("HARDWARE.DLL")->remove("SELFREE");
  int before = machine.selectors().inUse();
  uint16_t s = HwSelAlloc();
  ASSERT_NE(s, 0);
  EXPECT_EQ(machine.selectors().inUse(), before + 1);
  EXPECT_EQ(HwSelFree(s), s);
  EXPECT_EQ(machine.selectors().inUse(), before + 1);
  EXPECT_NE(machine.selectors().find(s), nullptr);
}

TEST_F(HardWareTest, MissingExportsGiveTheirFallbackValues) {
  struct Case {
    const char* exportName;
    uint32_t (*call)(uint16_t sel);
    uint32_t (*expected)(uint16_t sel);
  };
  const Case cases[] = {
      {"SELALLOC", [](uint16_t) -> uint32_t { return HwSelAlloc(); },
       [](uint16_t) -> uint32_t { return 0; }},
      {"SELFREE", [](uint16_t s) -> uint32_t { return HwSelFree(s); },
       [](uint16_t s) -> uint32_t { return s; }},
      {"SELBASE", [](uint16_t s) -> uint32_t { return HwSelBase(s, 0x12345678); },
       [](uint16_t) -> uint32_t { return 0; }},
      {"SELLIMIT", [](uint16_t s) -> uint32_t { return HwSelLimit(s, 0x200); },
       [](uint16_t) -> uint32_t { return 0; }},
      {"RMEM", [](uint16_t s) -> uint32_t { return HwReadByte(s, 3); },
       [](uint16_t s) -> uint32_t { return uint8_t(s); }},
      {"WMEM", [](uint16_t s) -> uint32_t { return HwWriteByte(s, 3, 0x5A); },
       [](uint16_t s) -> uint32_t { return uint8_t(s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exportName);
    machine.modules().remove("HARDWARE.DLL");
    machine.modules().add(quorvik::machine::makeHardwareDll(machine.memory(), machine.selectors()));
    Reload();
    uint16_t s = HwSelAlloc();
    HwSelBase(s, 0x600);
    HwSelLimit(s, 512);
    uint8_t at = machine.memory().read(0x603);
    machine.modules().module("HARDWARE.DLL")->remove(c.exportName);
    host.thunks = 0;
    EXPECT_EQ(c.call(s), c.expected(s));
    EXPECT_EQ(host.thunks, 0);  // the export is not called
    EXPECT_EQ(machine.memory().read(0x603), at);
  }
}

TEST_F(HardWareTest, WithoutTheLibraryEveryWrapperFallsBack) {
  TearDown();  // HwInstance 0: no lookup can succeed
  host.thunks = 0;
  EXPECT_EQ(HwSelAlloc(), 0);
  EXPECT_EQ(HwSelFree(0x1F), 0x1F);
  EXPECT_EQ(HwSelBase(0x1F, 0x400), 0);
  EXPECT_EQ(HwSelLimit(0x1F, 512), 0);
  EXPECT_EQ(HwReadByte(0x1F, 0), 0x1F);
  EXPECT_EQ(HwWriteByte(0x1F, 0, 0), 0x1F);
  EXPECT_EQ(host.thunks, 0);
}

// A stand-in library that records the argument words of every call and
// returns results wider than the wrappers pass on.
class RecordingLibraryTest : public HardWareTest {
 protected:
  struct Call {
    std::string name;
    std::vector<uint16_t> args;
  };
  void SetUp() override {
    machine.modules().remove("HARDWARE.DLL");
    auto m = std::make_unique<Module16>("HARDWARE.DLL");
    auto record = [this](const char* name, uint32_t result) {
      return [this, name, result](std::span<const uint16_t> a) -> uint32_t {
        calls.push_back({name, {a.begin(), a.end()}});
        return result;
      };
    };
    m->add("SELALLOC", record("SELALLOC", 0xBEEF0A2Fu));
    m->add("SELFREE", record("SELFREE", 0x00010000u));
    m->add("SELBASE", record("SELBASE", 0x11112222u));
    m->add("SELLIMIT", record("SELLIMIT", 0x33334444u));
    m->add("RMEM", record("RMEM", 0x0000AB5Cu));
    m->add("WMEM", record("WMEM", 0x000012F0u));
    machine.modules().add(std::move(m));
    Load();
  }
  std::vector<Call> calls;
};

TEST_F(RecordingLibraryTest, ArgumentsGoInInterfaceOrderHighWordFirst) {
  ASSERT_GE(HwInstance, 32);
  EXPECT_EQ(HwSelAlloc(), 0x0A2F);
  EXPECT_EQ(HwSelBase(0x0A2F, 0x00FEDCBA), 0x2222);
  EXPECT_EQ(HwSelLimit(0x0A2F, 0x00010200), 0x4444);
  EXPECT_EQ(HwReadByte(0x0A2F, 0x00FF), 0x5C);
  EXPECT_EQ(HwWriteByte(0x0A2F, 0x0100, 0xC3), 0xF0);
  EXPECT_EQ(HwSelFree(0x0A2F), 0x0000);

  ASSERT_EQ(calls.size(), 6u);
  const std::vector<Call> expected = {
      {"SELALLOC", {}},
      {"SELBASE", {0x0A2F, 0x00FE, 0xDCBA}},
      {"SELLIMIT", {0x0A2F, 0x0001, 0x0200}},
      {"RMEM", {0x0A2F, 0x00FF}},
      {"WMEM", {0x0A2F, 0x0100, 0x00C3}},
      {"SELFREE", {0x0A2F}},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(calls[i].name, expected[i].name);
    EXPECT_EQ(calls[i].args, expected[i].args) << expected[i].name;
  }
}

TEST_F(RecordingLibraryTest, BlockTransferFollowsTheLibraryContract) {
  ReadBlock(0x000B8000);
  ASSERT_EQ(calls.size(), 260u);
  EXPECT_EQ(calls[0].name, "SELALLOC");
  EXPECT_EQ(calls[1].args, (std::vector<uint16_t>{0x0A2F, 0x000B, 0x8000}));
  EXPECT_EQ(calls[2].args, (std::vector<uint16_t>{0x0A2F, 0x0000, 0x0200}));
  for (uint16_t i = 0; i < 256; ++i) {
    ASSERT_EQ(calls[3 + i].name, "RMEM");
    ASSERT_EQ(calls[3 + i].args, (std::vector<uint16_t>{0x0A2F, i}));
  }
  EXPECT_EQ(calls[259].name, "SELFREE");
  EXPECT_EQ(calls[259].args, (std::vector<uint16_t>{0x0A2F}));
}

}  // namespace
