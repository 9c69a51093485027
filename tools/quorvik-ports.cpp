// quorvik-ports: a port console on a fresh emulated PC. Reads commands from
// standard input, one a line (out, in, wait, waitirq, peek, poke, save; `#`
// starts a comment), runs them on the machine and prints what they read.
// Scripts rely on the output format: keep it exactly as it is.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "machine/Bios.h"
#include "machine/FloppyDrive.h"
#include "machine/HostFloppyController.h"
#include "machine/Machine.h"
#include "machine/MachineOptions.h"

namespace {

using quorvik::machine::Machine;

// A number: hexadecimal with 0x, otherwise decimal.
std::optional<uint64_t> parseNumber(const std::string& s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  size_t i = 0;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    i = 2;
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    if (v > (UINT64_MAX - uint64_t(d)) / uint64_t(base)) return std::nullopt;
    v = v * uint64_t(base) + uint64_t(d);
  }
  return v;
}

struct ParseError {
  std::string why;
};

uint64_t number(const std::vector<std::string>& w, size_t i, uint64_t max, const char* what) {
  if (i >= w.size()) throw ParseError{std::string("missing ") + what};
  auto v = parseNumber(w[i]);
  if (!v) throw ParseError{"\"" + w[i] + "\" is not a number"};
  if (*v > max) throw ParseError{std::string(what) + " " + w[i] + " is out of range"};
  return *v;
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

// Runs until the BIOS diskette flag is set, or `ms` of machine time passed.
bool waitIrq(Machine& m, uint64_t ms) {
  constexpr uint64_t kSliceNs = 10'000;
  const uint32_t flag = quorvik::machine::kDisketteRecalStatus;
  m.sync();
  for (uint64_t waited = 0;; waited += kSliceNs) {
    uint8_t v = m.memory().read(flag);
    if (v & 0x80) {
      m.memory().write(flag, uint8_t(v & 0x7F));
      return true;
    }
    if (waited >= ms * 1'000'000) return false;
    m.run(kSliceNs);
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
    m.run(us * 1000);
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
    for (const auto& n : h->takeNotices()) std::cerr << "quorvik-ports: " << n << "\n";
}

void reportSaveProblems(Machine& m) {
  for (int u = 0; u < 2; ++u)
    if (!m.drive(u).notice().empty())
      std::cerr << "quorvik-ports: drive " << char('A' + u) << ": " << m.drive(u).notice() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvik::machine;
  ParsedMachineOptions opts;
  try {
    opts = parseMachineOptions(argc, argv, Clock::Kind::Virtual);
  } catch (const OptionError& e) {
    std::cerr << "quorvik-ports: " << e.what() << "\n"
              << machineOptionsHelp("quorvik-ports", Clock::Kind::Virtual);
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
           "  save                  write the diskettes to their files\n";
    return 0;
  }

  std::optional<Machine> machine;
  try {
    machine.emplace(opts.options);
  } catch (const std::exception& e) {
    std::cerr << "quorvik-ports: " << e.what() << "\n";
    return 1;
  }
  Machine& m = *machine;

  bool saveFailed = false;
  std::string line, out;
  for (uint64_t lineNo = 1; std::getline(std::cin, line); ++lineNo) {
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
      std::cerr << "quorvik-ports: line " << lineNo << ": cannot parse \"" << line
                << "\": " << e.why << "\n";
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
