// The first megabyte as the machine leaves it, and the BIOS timer count kept
// current on every way of reading memory.
#include <gtest/gtest.h>

#include <array>

#include "machine/Machine.h"
#include "host/MachineHost.h"

namespace quorvik::machine {
namespace {

struct BdaCase {
  DriveType a, b;
  uint16_t equipment;  // low byte: diskette present, drive count - 1 in bits 6-7
};

class BiosDataArea : public ::testing::TestWithParam<BdaCase> {};

TEST_P(BiosDataArea, MatchesTheMachine) {
  MachineOptions o;
  o.drives[0].type = GetParam().a;
  o.drives[1].type = GetParam().b;
  Machine m(o);
  auto& mem = m.memory();
  EXPECT_EQ(mem.read16(0x410) & 0xC1, GetParam().equipment);
  EXPECT_EQ(mem.read16(0x413), 640);            // base memory in KB
  EXPECT_EQ(mem.read(0x43E) & 0x80, 0);         // no diskette interrupt yet
  EXPECT_EQ(mem.read(0x449), 3);                // text mode 3
  EXPECT_EQ(mem.read16(0x44A), 80);             // columns
  EXPECT_EQ(mem.read16(0x0E * 4 + 2), 0xF000);  // diskette vector into the BIOS
}

INSTANTIATE_TEST_SUITE_P(Drives, BiosDataArea,
                         ::testing::Values(BdaCase{DriveType::HD35, DriveType::HD35, 0x41},
                                           BdaCase{DriveType::HD35, DriveType::None, 0x01},
                                           BdaCase{DriveType::HD525, DriveType::DD35, 0x41},
                                           BdaCase{DriveType::None, DriveType::None, 0x00}));

TEST(Bios, RomsAndScreen) {
  Machine m;
  auto& mem = m.memory();
  EXPECT_EQ(mem.read(0xC0000), 0x55);
  EXPECT_EQ(mem.read(0xC0001), 0xAA);
  EXPECT_EQ(mem.read(0xFFFF0), 0xEA);  // JMP F000:E05B
  EXPECT_EQ(mem.read16(0xFFFF1), 0xE05B);
  EXPECT_EQ(mem.read16(0xFFFF3), 0xF000);
  std::string date;
  for (int i = 0; i < 8; ++i) date += char(mem.read(0xFFFF5 + i));
  EXPECT_EQ(date, kBiosDate);
  std::string title;
  for (int i = 0; i < 7; ++i) title += char(mem.read(0xB8000 + i * 2));
  EXPECT_EQ(title, "Quorvik");
  EXPECT_EQ(mem.read(0xB8001), 0x07);  // grey on black
}

TEST(Bios, TimerCountFollowsTheClockOnEveryRead) {
  Machine m;
  m.run(2'000'000'000ull);  // two seconds: 36 ticks
  // Through selector 0x40.
  uint32_t viaSel40 = m.readSel40(0x6C) | m.readSel40(0x6D) << 8;
  EXPECT_GE(viaSel40, 36u);
  EXPECT_LE(viaSel40, 37u);
  // Through HARDWARE.DLL and the thunk, as the memory window reads it.
  m.run(1'000'000'000ull);
  hw::MachineHost host(m);
  int32_t h = host.loadLibrary16("HARDWARE.DLL");
  auto call = [&](const char* name, std::initializer_list<uint16_t> args) {
    return host.thunk(host.getProcAddress16(h, name),
                      std::span<const uint16_t>(args.begin(), args.size()));
  };
  auto sel = uint16_t(call("SELALLOC", {}));
  call("SELBASE", {sel, 0, 0x400});
  call("SELLIMIT", {sel, 0, 0x200});
  uint32_t viaDll = call("RMEM", {sel, 0x6C}) | call("RMEM", {sel, 0x6D}) << 8;
  EXPECT_GE(viaDll, 54u);
  EXPECT_LE(viaDll, 55u);
  call("SELFREE", {sel});
  host.freeLibrary16(h);
  // And a direct look at physical memory.
  m.run(1'000'000'000ull);
  uint8_t* p = host.linear(0x46C, 2);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(uint32_t(p[0] | p[1] << 8), 72u);
}

}  // namespace
}  // namespace quorvik::machine

namespace quorvik::machine {
namespace {

TEST(Bios, AWrittenTimerCountGoesOnCountingAndWrapsAtMidnight) {
  Machine m;
  m.run(1'000'000'000ull);
  m.refreshBios();
  m.memory().write32(kTimerTicks, kTicksPerDay - 2);
  m.run(1'000'000'000ull);  // 18 more ticks: past midnight
  m.refreshBios();
  uint32_t count = m.memory().read32(kTimerTicks);
  EXPECT_GE(count, 15u);
  EXPECT_LE(count, 17u);
  EXPECT_EQ(m.memory().read(0x470), 1);
}

}  // namespace
}  // namespace quorvik::machine
