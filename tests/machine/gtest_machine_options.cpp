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
                  "--drive-b-type", "1.2M", "--protect-b", "--memory", "32", "--wall-clock"});
  const auto& o = r.options;
  EXPECT_EQ(o.drives[0].image, "a.img");
  EXPECT_EQ(o.drives[1].image, "b.mfi");
  EXPECT_EQ(o.drives[0].type, DriveType::DD35);
  EXPECT_EQ(o.drives[1].type, DriveType::HD525);
  EXPECT_FALSE(o.drives[0].writeProtected);
  EXPECT_TRUE(o.drives[1].writeProtected);
  EXPECT_EQ(o.ramBytes, 32u << 20);
  EXPECT_EQ(o.clock, Clock::Kind::Wall);
  EXPECT_FALSE(r.help);
}

TEST(MachineOptionsParser, DefaultsAndClockChoice) {
  auto r = parse({});
  EXPECT_EQ(r.options.clock, Clock::Kind::Virtual);
  EXPECT_EQ(r.options.ramBytes, 16u << 20);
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
      {{"--memory"}, "--memory"},
      {{"--floppy", "x"}, "--floppy"},
      {{"stray"}, "stray"},
      {{"--drive-a", "a.img", "--drive-a-type", "none"}, "--drive-a"},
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

TEST(MachineOptionsParser, HelpListsEveryOptionAndTheDefaultClock) {
  std::string h = machineOptionsHelp("quorvik-ports", Clock::Kind::Virtual);
  for (const char* o : {"--drive-a", "--drive-b", "--drive-a-type", "--drive-b-type", "--protect-a",
                        "--protect-b", "--memory", "--wall-clock", "--virtual-clock", "--help"})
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
