// Scratch files of the machine tests: a fresh temporary folder for one test's
// files, removed afterwards, whole-file reads and writes, and shell quoting.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/ScratchDir.h"

namespace quorvik::machine::test {

using testsupport::quoted;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

inline void writeText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace quorvik::machine::test
