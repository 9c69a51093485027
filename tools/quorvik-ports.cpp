// quorvik-ports: a port console on a fresh emulated PC. Reads commands from
// standard input, one a line (out, in, wait, waitirq, peek, poke, save; `#`
// starts a comment), runs them on the machine and prints what they read.
// Scripts rely on the output format: keep it exactly as it is.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machine/Bios.h"
#include "machine/FloppyDrive.h"
#include "machine/HostFloppyController.h"
#include "machine/Machine.h"
#include "machine/MachineOptions.h"
#include "media/UserText.h"
#include "tools/CommandLine.h"

namespace {

using quorvik::printable;
using quorvik::machine::Machine;

// Every message goes out escaped: file names and script lines may hold
// anything, and none of it may drive the terminal.
void say(const std::string& message) { std::cerr << "quorvik-ports: " << printable(message) << "\n"; }

struct ParseError {
  std::string why;
};

uint64_t number(const std::vector<std::string>& w, size_t i, uint64_t max, const char* what) {
  if (i >= w.size()) throw ParseError{std::string("missing ") + what};
  const quorvik::UserNumber v = parseUserNumber(w[i], max, quorvik::NumberBase::DecimalOrHex);
  if (v.kind == quorvik::UserNumber::NotANumber) throw ParseError{"\"" + w[i] + "\" is not a number"};
  if (!v) throw ParseError{std::string(what) + " " + w[i] + " is out of range"};
  return v.value;
}

void expectEnd(const std::vector<std::string>& w, size_t n) {
  if (w.size() > n) throw ParseError{"unexpected \"" + w[n] + "\""};
}

const char kHex[] = "0123456789abcdef";

std::string hexByte(uint8_t b) { return {kHex[b >> 4], kHex[b & 15]}; }

// The longest waitirq: an hour of machine time, which takes about a second
// and a half of real time to run through.
constexpr uint64_t kMaxWaitIrqMs = 3'600'000;
// The longest wait, the same hour: a larger count is a slip in a script, and
// the machine would otherwise run for as long as it asks.
constexpr uint64_t kMaxWaitUs = kMaxWaitIrqMs * 1000;

// Lets `ns` of machine time pass. On the wall clock machine time is real
// time: the console sleeps, and the devices catch up when it wakes.
void letRun(Machine& m, uint64_t ns) {
  if (m.clock().isVirtual()) {
    m.run(ns);
    return;
  }
  std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
  m.sync();
}

// Takes the BIOS diskette flag when it is set.
bool takeIrqFlag(Machine& m) {
  const uint32_t flag = quorvik::machine::kDisketteRecalStatus;
  const uint8_t v = m.memory().read(flag);
  if (!(v & 0x80)) return false;
  m.memory().write(flag, uint8_t(v & 0x7F));
  return true;
}

// Runs until the BIOS diskette flag is set, or `ms` of machine time passed.
bool waitIrq(Machine& m, uint64_t ms) {
  m.sync();
  if (!m.clock().isVirtual()) {
    // Real time: look at the flag every millisecond until the time is up.
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (takeIrqFlag(m)) return true;
      const auto now = steady_clock::now();
      if (now >= deadline) return false;
      std::this_thread::sleep_for(std::min<steady_clock::duration>(deadline - now,
                                                                   std::chrono::milliseconds(1)));
      m.sync();
    }
  }
  constexpr uint64_t kSliceNs = 10'000;
  for (uint64_t waited = 0;; waited += kSliceNs) {
    if (takeIrqFlag(m)) return true;
    if (waited >= ms * 1'000'000) return false;
    m.run(kSliceNs);
  }
}

// The longest script line: room for a poke of several sectors' bytes, far
// below what would make reading a line a memory hazard.
constexpr size_t kMaxLineBytes = 64 * 1024;

enum class LineRead { Line, End, TooLong };

// The next line of `in` without its end; a line longer than kMaxLineBytes is
// not kept (TooLong), however long it goes on.
LineRead readLine(std::istream& in, std::string& line) {
  line.clear();
  std::streambuf* sb = in.rdbuf();
  bool any = false;
  for (;;) {
    const int c = sb->sbumpc();
    if (c == std::char_traits<char>::eof()) return any ? LineRead::Line : LineRead::End;
    any = true;
    if (c == '\n') return LineRead::Line;
    if (line.size() == kMaxLineBytes) return LineRead::TooLong;
    line.push_back(char(c));
  }
}

// Runs one line; returns false on a save that failed.
bool runLine(Machine& m, const std::vector<std::string>& w, std::string& out) {
  const std::string& cmd = w[0];
  if (cmd == "out") {
    uint16_t port = uint16_t(number(w, 1, 0xFFFF, "port"));
    uint8_t value = uint8_t(number(w, 2, 0xFF, "byte"));
    expectEnd(w, 3);
    m.out(port, value);
  } else if (cmd == "in") {
    uint16_t port = uint16_t(number(w, 1, 0xFFFF, "port"));
    expectEnd(w, 2);
    out += hexByte(m.in(port));
    out += '\n';
  } else if (cmd == "wait") {
    uint64_t us = number(w, 1, kMaxWaitUs, "microseconds");
    expectEnd(w, 2);
    letRun(m, us * 1000);
  } else if (cmd == "waitirq") {
    uint64_t ms = w.size() > 1 ? number(w, 1, kMaxWaitIrqMs, "milliseconds") : 5000;
    expectEnd(w, 2);
    out += waitIrq(m, ms) ? "irq\n" : "timeout\n";
  } else if (cmd == "peek") {
    uint64_t addr = number(w, 1, 0xFFFFFFFFull, "address");
    uint64_t count = w.size() > 2 ? number(w, 2, 0x1000000, "count") : 1;
    expectEnd(w, 3);
    m.sync();
    m.refreshBios();
    for (uint64_t i = 0; i < count; ++i) {
      out += hexByte(m.memory().read(addr + i));
      out += (i % 16 == 15 || i + 1 == count) ? '\n' : ' ';
    }
  } else if (cmd == "poke") {
    uint64_t addr = number(w, 1, 0xFFFFFFFFull, "address");
    if (w.size() < 3) throw ParseError{"missing byte"};
    std::vector<uint8_t> bytes;
    for (size_t i = 2; i < w.size(); ++i) bytes.push_back(uint8_t(number(w, i, 0xFF, "byte")));
    m.sync();
    for (size_t i = 0; i < bytes.size(); ++i) m.memory().write(addr + i, bytes[i]);
  } else if (cmd == "save") {
    expectEnd(w, 1);
    return m.saveDiskettes();
  } else {
    throw ParseError{"unknown command \"" + cmd + "\""};
  }
  return true;
}

// What the host's drive had to say (time-outs, a helper gone), as it happens.
void reportHostNotices(Machine& m) {
  if (auto* h = m.hostFdc())
    for (const auto& n : h->takeNotices()) say(n);
}

void reportSaveProblems(Machine& m) {
  for (int u = 0; u < 2; ++u)
    if (!m.drive(u).notice().empty())
      say(std::string("drive ") + char('A' + u) + ": " + m.drive(u).notice());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvik::machine;
  ParsedMachineOptions opts;
  // The script: standard input, named "-" as the last argument or after
  // "--", or a FILE after "--".
  std::vector<std::string> args(argv + 1, argv + argc);
  const size_t end = quorvik::tools::takeEndOfOptions(args);
  std::vector<std::string> scripts(args.begin() + long(end), args.end());
  args.resize(end);
  if (!args.empty() && args.back() == "-" && scripts.empty()) {
    scripts.push_back("-");
    args.pop_back();
  }
  try {
    opts = parseMachineOptions(args, Clock::Kind::Virtual);
    if (scripts.size() > 1 && !opts.help && !opts.version)
      throw OptionError("one SCRIPT only (or - for standard input)");
  } catch (const OptionError& e) {
    say(e.what());
    std::cerr << machineOptionsHelp("quorvik-ports", Clock::Kind::Virtual);
    return 2;
  }
  if (opts.version) {
    std::cout << "quorvik-ports " QUORVIK_VERSION "\n" QUORVIK_NOTICE;
    return 0;
  }
  if (opts.help) {
    std::cout
        << machineOptionsHelp("quorvik-ports", Clock::Kind::Virtual)
        << "Commands on standard input, one a line (# starts a comment; numbers are decimal "
           "or 0x hex):\n"
           "  out PORT BYTE         write a byte to an I/O port\n"
           "  in PORT               read a byte; prints it as two hex digits\n"
           "  wait MICROSECONDS     let the machine run (at most 3600000000, an hour)\n"
           "  waitirq [MS]          run until the diskette interrupt (default 5000 ms, at most "
           "3600000); prints irq or timeout\n"
           "  peek ADDRESS [COUNT]  print physical memory, 16 bytes a line\n"
           "  poke ADDRESS BYTE...  write physical memory\n"
           "  save                  write the diskettes to their files\n"
           "The commands come from standard input, or from SCRIPT given after --\n"
           "(quorvik-ports [options] -- SCRIPT); - names standard input.\n";
    return 0;
  }
  std::ifstream scriptFile;
  if (!scripts.empty() && scripts[0] != "-") {
    scriptFile.open(scripts[0], std::ios::binary);
    if (!scriptFile) {
      say(scripts[0] + ": cannot read the script");
      return 1;
    }
  }
  std::istream& script = scriptFile.is_open() ? static_cast<std::istream&>(scriptFile) : std::cin;

  std::optional<Machine> machine;
  try {
    machine.emplace(opts.options);
  } catch (const std::exception& e) {
    say(e.what());
    return 1;
  }
  Machine& m = *machine;

  bool saveFailed = false;
  std::string line, out;
  for (uint64_t lineNo = 1;; ++lineNo) {
    const LineRead got = readLine(script, line);
    if (got == LineRead::End) break;
    if (got == LineRead::TooLong) {
      std::cout << std::flush;
      say("line " + std::to_string(lineNo) + ": longer than " + std::to_string(kMaxLineBytes) +
          " characters, which no command needs");
      if (!m.saveDiskettes()) reportSaveProblems(m);
      return 2;
    }
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.empty()) continue;
    out.clear();
    try {
      if (!runLine(m, w, out)) saveFailed = true;
    } catch (const ParseError& e) {
      std::cout << std::flush;
      say("line " + std::to_string(lineNo) + ": cannot parse \"" + line + "\": " + e.why);
      // What changed so far is still saved.
      if (!m.saveDiskettes()) reportSaveProblems(m);
      return 2;
    }
    std::cout << out;
    if (out.find('\n') != std::string::npos) std::cout.flush();
    reportHostNotices(m);
    if (auto* h = m.hostFdc(); h && h->lostDrive()) {
      // The rest of the script would only meet a controller that is not
      // ready: the one message said, the console ends.
      std::cout.flush();
      if (!m.saveDiskettes()) reportSaveProblems(m);
      return 3;
    }
  }
  if (!m.saveDiskettes()) saveFailed = true;
  reportSaveProblems(m);
  std::cout.flush();
  return saveFailed ? 1 : 0;
}
