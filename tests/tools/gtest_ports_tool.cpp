// quorvik-ports as scripts use it: the exact output of each command, the
// parse error that stops it, the same output on every run, and the
// diskettes saved at the end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "machine/FdcHarness.h"
#include "machine/ScratchDir.h"

namespace quorvik::machine::test {
namespace {

struct ToolRun {
  int status;
  std::string out, err;
};

class PortsTool : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("QUORVIK_BINARY_DIR");
    if (!bin) GTEST_SKIP() << "QUORVIK_BINARY_DIR not set (run through ctest)";
    tool = std::filesystem::path(bin) / "tools" / "quorvik-ports";
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << "quorvik-ports not built";
  }
  ToolRun run(const std::string& script, const std::string& args = "") {
    writeText(dir / "script.txt", script);
    std::string cmd = quoted(tool) + " " + args + " < " + quoted(dir / "script.txt") + " > " +
                      quoted(dir / "out") + " 2> " + quoted(dir / "err");
    int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readText(dir / "out"), readText(dir / "err")};
  }

  ScratchDir dir;
  std::filesystem::path tool;
};

// Reset, take the polls, read sector `r` of cylinder 0 into 0x10000 and
// print the result bytes and the sector's first 32 bytes.
std::string readSectorScript(int r) {
  return "out 0x3f2 0x00\nout 0x3f2 0x1c\nwaitirq\n"
         "out 0x3f5 8\nin 0x3f5\nin 0x3f5\n"
         "out 0x3f7 0\n"
         "out 0x0a 6\nout 0x0c 0\nout 0x0b 0x46\nout 0x04 0\nout 0x04 0\nout 0x81 1\nout 0x05 "
         "0xff\nout 0x05 1\n"
         "out 0x0a 2\n"
         "out 0x3f5 0x46\nout 0x3f5 0\nout 0x3f5 0\nout 0x3f5 0\nout 0x3f5 " +
         std::to_string(r) +
         "\nout 0x3f5 2\nout 0x3f5 18\nout 0x3f5 0x1b\nout 0x3f5 0xff\n"
         "waitirq\n"
         "in 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\n"
         "out 0x3f5 0x4a\nout 0x3f5 0\nwaitirq\n"
         "in 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\n"
         "peek 0x10000 32\n";
}

TEST_F(PortsTool, ExactOutputOfASmallScript) {
  ToolRun r =
      run("# reset, the first poll, VERSION, memory and an idle bus\n"
          "out 0x3f2 0\n"
          "out 0x3f2 0x1c   # out of reset\n"
          "waitirq\n"
          "out 0x3f5 8\n"
          "in 0x3f5\n"
          "in 0x3f5\n"
          "\n"
          "out 0x3F5 0x10\n"
          "in 0x3f4\n"
          "in 1013\n"
          "in 0x3f4\n"
          "poke 0x600 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 0xa0 255\n"
          "peek 0x600 18\n"
          "peek 0x602\n"
          "waitirq 10\n"
          "wait 100\n"
          "in 0x1234\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "irq\nc0\n00\nd0\n90\n80\n"
            "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\na0 ff\n"
            "02\n"
            "timeout\nff\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(PortsTool, AnUnparsableLineStopsWithItsNumber) {
  ToolRun r = run("in 0x3f4\n# fine\nbogus 1\nin 0x3f4\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "80\n") << "what came before still ran";
  EXPECT_NE(r.err.find("line 3"), std::string::npos) << r.err;
  for (const char* bad : {"out 0x3f2 256", "in 0x10000", "peek", "out 0x3f2 0x1g", "poke 0x500",
                          "out 0x3f2", "in 0x3f4 5", "waitirq soon", "wait -1", "save now"}) {
    ToolRun b = run(std::string(bad) + "\n");
    EXPECT_EQ(b.status, 2) << bad;
    EXPECT_NE(b.err.find("line 1"), std::string::npos) << bad << ": " << b.err;
  }
  ToolRun o = run("", "--drive-c x.img");
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("--drive-c"), std::string::npos);
}

TEST_F(PortsTool, SameScriptSameOutput) {
  auto img = dir / "a.img";
  writeFile(img, patternImage(1'474'560));
  ToolRun a = run(readSectorScript(5), "--drive-a " + quoted(img));
  ToolRun b = run(readSectorScript(5), "--drive-a " + quoted(img));
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
  // It read what the image holds.
  auto img5 = patternImage(1'474'560);
  std::string first;
  for (int i = 0; i < 32; ++i) {
    char h[4];
    std::snprintf(h, sizeof h, "%02x%c", img5[size_t(4 * 512 + i)], i % 16 == 15 ? '\n' : ' ');
    first += h;
  }
  EXPECT_NE(a.out.find("irq\n00\n00\n00\n00\n00\n06\n02\n"), std::string::npos) << a.out;
  EXPECT_EQ(a.out.substr(a.out.size() - first.size()), first);
}

// --seed moves where the diskette stands when the motor starts: a status read
// 100 ms into the sector read finds it still executing for some seeds and done
// for others, while the bytes read are the same for all.
TEST_F(PortsTool, SeedMovesTheLatencyNotTheResult) {
  auto img = dir / "a.img";
  writeFile(img, patternImage(1'474'560));
  std::string script = readSectorScript(5);
  // Without its READ ID, whose answer is whichever ID comes next.
  const std::string readId = "out 0x3f5 0x4a\nout 0x3f5 0\nwaitirq\n";
  const std::string sevenIns =
      "in 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\nin 0x3f5\n";
  script.erase(script.find(readId), readId.size() + sevenIns.size());
  const std::string lastByte = "out 0x3f5 0xff\n";
  script.insert(script.find(lastByte) + lastByte.size(), "wait 100000\nin 0x3f4\n");
  std::set<std::string> status;
  std::string rest;
  for (int seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    ToolRun r = run(script, "--seed " + std::to_string(seed) + " --drive-a " + quoted(img));
    ASSERT_EQ(r.status, 0) << r.err;
    // irq, two sense bytes, then the status read.
    size_t at = r.out.find('\n', r.out.find('\n', r.out.find('\n') + 1) + 1) + 1;
    status.insert(r.out.substr(at, 3));
    std::string others = r.out.substr(0, at) + r.out.substr(at + 3);
    if (rest.empty()) rest = others;
    EXPECT_EQ(others, rest);
  }
  EXPECT_EQ(status, (std::set<std::string>{"10\n", "d0\n"}));
  ToolRun bad = run("", "--seed x");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--seed"), std::string::npos) << bad.err;
}

TEST_F(PortsTool, ChangedDiskettesAreSavedAtTheEnd) {
  auto img = dir / "a.img";
  writeFile(img, std::vector<uint8_t>(1'474'560, 0xF6));
  const std::string write =
      "out 0x3f2 0x00\nout 0x3f2 0x1c\nwaitirq\nout 0x3f7 0\n"
      // The reset's interrupt answered, so that the write's own can come.
      "out 0x3f5 8\nin 0x3f5\nin 0x3f5\n"
      "poke 0x20000 0x11 0x22 0x33 0x44\n"
      "out 0x0a 6\nout 0x0c 0\nout 0x0b 0x4a\nout 0x04 0\nout 0x04 0\nout 0x81 2\nout 0x05 "
      "0xff\nout 0x05 1\n"
      "out 0x0a 2\n"
      "out 0x3f5 0x45\nout 0x3f5 0\nout 0x3f5 0\nout 0x3f5 0\nout 0x3f5 1\nout 0x3f5 2\nout 0x3f5 "
      "18\n"
      "out 0x3f5 0x1b\nout 0x3f5 0xff\nwaitirq\nin 0x3f5\nin 0x3f5\n";
  ToolRun p = run(write, "--protect-a --drive-a " + quoted(img));
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "irq\nc0\n00\nirq\n40\n02\n") << "NW";
  EXPECT_EQ(readFile(img), std::vector<uint8_t>(1'474'560, 0xF6));
  ToolRun r = run(write, "--drive-a " + quoted(img));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "irq\nc0\n00\nirq\n00\n00\n");
  auto file = readFile(img);
  EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 4),
            (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));

  // Another program truncates the image while the console runs: the write
  // is not saved into what is left, and the console ends with status 1 and
  // the reason.
  writeFile(img, std::vector<uint8_t>(1'474'560, 0xF6));
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  const std::string errFile = (dir / "err").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (!::freopen(errFile.c_str(), "w", stderr)) ::_exit(126);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(tool.c_str(), tool.c_str(), "--drive-a", img.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The first answer shows the image is open; then the other program acts.
  const std::string first = "in 0x3f4\n";
  ASSERT_EQ(::write(in[1], first.data(), first.size()), ssize_t(first.size()));
  std::string got;
  char c;
  while (got.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) got += c;
  EXPECT_EQ(got, "80\n");
  std::filesystem::resize_file(img, 0);
  ASSERT_EQ(::write(in[1], write.data(), write.size()), ssize_t(write.size()));
  ::close(in[1]);
  while (::read(out[0], &c, 1) == 1) got += c;
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(got, "80\nirq\nc0\n00\nirq\n00\n00\n") << "the write itself went well";
  const std::string err = readText(dir / "err");
  EXPECT_NE(err.find("drive A: Saving failed"), std::string::npos) << err;
  EXPECT_NE(err.find("another program truncated the file"), std::string::npos) << err;
  EXPECT_EQ(std::filesystem::file_size(img), 0u) << "a sector was written into the truncated file";
}

}  // namespace
}  // namespace quorvik::machine::test

namespace quorvik::machine::test {
namespace {

TEST_F(PortsTool, AFifoAsADriveImageIsAnErrorNotAHang) {
  const auto fifo = dir / "pipe.img";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // `timeout` ends a tool that waits on the FIFO with status 124.
  std::string cmd = "timeout 10 " + quoted(tool) + " --drive-a " + quoted(fifo) +
                    " </dev/null >/dev/null 2> " + quoted(dir / "err");
  int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 1);
  EXPECT_NE(readText(dir / "err").find("pipe.img: not a regular file"), std::string::npos)
      << readText(dir / "err");
}

TEST_F(PortsTool, WaitIrqRefusesCountsBeyondAnHour) {
  ToolRun r = run("waitirq 17592186044416\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("milliseconds 17592186044416 is out of range"), std::string::npos) << r.err;
  r = run("waitirq 3600001\n");
  EXPECT_EQ(r.status, 2);
  r = run("waitirq 3600000\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "timeout\n");
}

// wait has the same hour as waitirq, in its own unit; a count past it stops
// the script instead of running the machine on for longer than anyone asked.
TEST_F(PortsTool, WaitRefusesCountsBeyondAnHour) {
  for (const char* count : {"3600000001", "0xffffffffffffffff", "18446744073709551"}) {
    ToolRun r = run(std::string("wait ") + count + "\nin 0x3f4\n");
    EXPECT_EQ(r.status, 2) << count;
    EXPECT_EQ(r.out, "") << count;
    EXPECT_NE(r.err.find(std::string("line 1: cannot parse \"wait ") + count + "\": microseconds " +
                         count + " is out of range"),
              std::string::npos)
        << r.err;
  }
  // An hour is allowed, and the machine is still there after it.
  ToolRun r = run("wait 3600000000\nin 0x3f4\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), 3u) << r.out;
}

// Numbers that do not fit are refused, however many digits they have,
// never wrapped round to a value that fits.
TEST_F(PortsTool, NumbersThatWouldWrapAreRefused) {
  for (const char* line : {"in 0x100000000000003f4", "in 18446744073709617140", "out 0x3f2 0x10000000000000000",
                           "wait 18446744073709551617", "peek 0x10000000000000000",
                           "poke 0 0x100000000000000001", "waitirq 18446744073709551621"}) {
    ToolRun r = run(std::string(line) + "\n");
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_NE(r.err.find("is out of range"), std::string::npos) << line << ": " << r.err;
  }
}

// File names and script lines reach the terminal escaped, in every message.
TEST_F(PortsTool, MessagesShowNamesAndLinesEscaped) {
  struct Case {
    std::string script, args, shown;
  };
  const std::string title = "\x1b]0;owned\x07";
  const std::vector<Case> cases = {
      {"bogus" + title + " 1\n", "", "cannot parse \"bogus\\x1B]0;owned\\x07 1\""},
      {"in 0x3f4" + title + "\n", "", "\"0x3f4\\x1B]0;owned\\x07\" is not a number"},
      {"", "--drive-a " + quoted(dir / ("no" + title + ".img")), "no\\x1B]0;owned\\x07.img"},
      {"", "--drive-a-type " + quoted(std::filesystem::path("x" + title)), "x\\x1B]0;owned\\x07"},
  };
  for (const Case& c : cases) {
    ToolRun r = run(c.script, c.args);
    EXPECT_NE(r.status, 0) << c.shown;
    EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "an escape reached the terminal: " << r.err;
  }
}

// A script line longer than any command needs stops the console at once,
// without holding the whole line; what was changed before is still saved.
TEST_F(PortsTool, AnOverlongLineIsRefusedWithItsNumber) {
  ToolRun r = run("in 0x3f4\npoke 0x500 " + std::string(200'000, '1') + "\nin 0x3f4\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "80\n");
  EXPECT_NE(r.err.find("line 2: longer than 65536 characters"), std::string::npos) << r.err;
  // A long line within the limit is a line like any other.
  std::string poke = "poke 0x500";
  for (int i = 0; i < 4096; ++i) poke += " 0x5a";
  r = run(poke + "\npeek 0x14ff 2\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "5a 00\n");
}

// On the wall clock, wait and waitirq take the real time they name.
TEST_F(PortsTool, OnTheWallClockWaitsTakeRealTime) {
  using Clock = std::chrono::steady_clock;
  for (const char* script : {"wait 150000\n", "waitirq 150\n"}) {
    const auto start = Clock::now();
    ToolRun r = run(script, "--wall-clock");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(took.count(), 150) << script;
    if (std::string(script).starts_with("waitirq")) {
      EXPECT_EQ(r.out, "timeout\n");
    }
  }
}

}  // namespace
}  // namespace quorvik::machine::test
