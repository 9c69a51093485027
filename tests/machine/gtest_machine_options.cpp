// The machine's command line: what each option sets, the defaults of the
// two programs, and errors that name the bad option.
#include <gtest/gtest.h>

#include "machine/MachineOptions.h"

namespace quorvik::machine::test {
namespace {

ParsedMachineOptions parse(std::vector<std::string> a, Clock::Kind def = Clock::Kind::Virtual) {
  return parseMachineOptions(a, def);
}

TEST(MachineOptionsParser, EveryOption) {
  auto r = parse({"--drive-a", "a.img", "--drive-b", "b.mfi", "--drive-a-type", "720K",
                  "--drive-b-type", "1.2M", "--protect-b", "--memory", "32", "--wall-clock",
                  "--seed", "18446744073709551615"});
  const auto& o = r.options;
  EXPECT_EQ(o.drives[0].image, "a.img");
  EXPECT_EQ(o.drives[1].image, "b.mfi");
  EXPECT_EQ(o.drives[0].type, DriveType::DD35);
  EXPECT_EQ(o.drives[1].type, DriveType::HD525);
  EXPECT_FALSE(o.drives[0].writeProtected);
  EXPECT_TRUE(o.drives[1].writeProtected);
  EXPECT_EQ(o.ramBytes, 32u << 20);
  EXPECT_EQ(o.clock, Clock::Kind::Wall);
  EXPECT_EQ(o.seed, 18446744073709551615ull);
  EXPECT_FALSE(r.help);
}

TEST(MachineOptionsParser, DefaultsAndClockChoice) {
  auto r = parse({});
  EXPECT_EQ(r.options.clock, Clock::Kind::Virtual);
  EXPECT_EQ(r.options.ramBytes, 16u << 20);
  EXPECT_EQ(r.options.seed, Random::kDefaultSeed) << "fixed, so runs repeat";
  EXPECT_EQ(parse({"--seed", "0"}).options.seed, 0u);
  for (auto& d : r.options.drives) {
    EXPECT_EQ(d.type, DriveType::HD35);
    EXPECT_TRUE(d.image.empty());
  }
  EXPECT_EQ(parse({}, Clock::Kind::Wall).options.clock, Clock::Kind::Wall);
  EXPECT_EQ(parse({"--virtual-clock"}, Clock::Kind::Wall).options.clock, Clock::Kind::Virtual);
  EXPECT_EQ(parse({"--drive-b-type", "none"}).options.drives[1].type, DriveType::None);
  EXPECT_TRUE(parse({"--help"}).help);
}

TEST(MachineOptionsParser, ErrorsNameTheOption) {
  struct Case {
    std::vector<std::string> args;
    std::string mentions;
  } cases[] = {
      {{"--drive-a"}, "--drive-a"},
      {{"--drive-b-type", "2.88M"}, "--drive-b-type"},
      {{"--memory", "0"}, "--memory"},
      {{"--memory", "12x"}, "--memory"},
      {{"--memory", "99999"}, "--memory"},
      {{"--memory", "18446744073709551648"}, "--memory"},  // 2^64 + 32 must not read as 32
      {{"--memory", "+32"}, "--memory"},
      {{"--memory"}, "--memory"},
      {{"--seed"}, "--seed"},
      {{"--seed", "-1"}, "--seed"},
      {{"--seed", "0x10"}, "--seed"},
      {{"--seed", ""}, "--seed"},
      {{"--seed", "18446744073709551616"}, "--seed"},
      {{"--floppy", "x"}, "--floppy"},
      {{"stray"}, "stray"},
      {{"--drive-a", "a.img", "--drive-a-type", "none"}, "--drive-a"},
      // The host's drive: the other drive goes through the same controller.
      {{"--drive-a", "host", "--drive-b", "b.img"}, "--drive-b: drive B: cannot hold an image"},
      {{"--drive-a", "host", "--drive-b", "host"}, "cannot both be the host's drive 0"},
      {{"--drive-a", "host", "--protect-a"}, "--protect-a"},
      {{"--drive-b", "host:1", "--drive-b-type", "none"}, "--drive-b"},
      // Only the host's drives 0 and 1; a file of that name is ./host:N.
      {{"--drive-a", "host:2"}, "--drive-a: \"host:2\": the host's drive is host:0 (or host) or host:1"},
      {{"--drive-b", "host:"}, "an image file of that name is ./host:"},
      {{"--drive-b", "host:01"}, "./host:01"},
  };
  for (const auto& c : cases) {
    try {
      parse(c.args);
      ADD_FAILURE() << "accepted " << c.args[0];
    } catch (const OptionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
}

TEST(MachineOptionsParser, HostDrives) {
  auto a = parse({"--drive-a", "host"}).options;
  EXPECT_EQ(a.drives[0].hostUnit, 0);
  EXPECT_TRUE(a.drives[0].image.empty());
  EXPECT_EQ(a.drives[1].hostUnit, -1);
  EXPECT_EQ(a.hostDrive(), 0);
  auto b = parse({"--drive-b", "host:1"}).options;
  EXPECT_EQ(b.drives[1].hostUnit, 1);
  EXPECT_EQ(b.hostDrive(), 1);
  auto both = parse({"--drive-a", "host:1", "--drive-b", "host:0"}).options;
  EXPECT_EQ(both.drives[0].hostUnit, 1);
  EXPECT_EQ(both.drives[1].hostUnit, 0);
  // A file of that name is still an image, given with a path.
  EXPECT_EQ(parse({"--drive-a", "./host"}).options.drives[0].image, "./host");
  EXPECT_EQ(parse({"--drive-a", "./host"}).options.hostDrive(), -1);
  // The last --drive-a holds.
  EXPECT_EQ(parse({"--drive-a", "host", "--drive-a", "a.img"}).options.hostDrive(), -1);
  EXPECT_EQ(parse({}).options.hostDrive(), -1);
}

TEST(MachineOptionsParser, HelpListsEveryOptionAndTheDefaultClock) {
  std::string h = machineOptionsHelp("quorvik-ports", Clock::Kind::Virtual);
  for (const char* o : {"--drive-a", "--drive-b", "--drive-a-type", "--drive-b-type", "--protect-a",
                        "--protect-b", "--memory", "--seed", "--wall-clock", "--virtual-clock",
                        "--help"})
    EXPECT_NE(h.find(o), std::string::npos) << o;
  EXPECT_NE(h.find("quorvik-ports"), std::string::npos);
  auto line = [](const std::string& text, const std::string& opt) {
    size_t at = text.find("  " + opt + " ");
    return text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_NE(line(h, "--virtual-clock").find("(default)"), std::string::npos);
  EXPECT_EQ(line(h, "--wall-clock").find("(default)"), std::string::npos);
  std::string w = machineOptionsHelp("quorvik", Clock::Kind::Wall);
  EXPECT_NE(line(w, "--wall-clock").find("(default)"), std::string::npos);
  EXPECT_EQ(line(w, "--virtual-clock").find("(default)"), std::string::npos);
}

TEST(MachineOptionsParser, ArgvForm) {
  const char* argv[] = {"prog", "--protect-a", "--drive-a", "x.img"};
  auto r = parseMachineOptions(4, argv);
  EXPECT_TRUE(r.options.drives[0].writeProtected);
  EXPECT_EQ(r.options.drives[0].image, "x.img");
}

}  // namespace
}  // namespace quorvik::machine::test
