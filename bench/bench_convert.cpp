// Conversions with quorvik-image against the peers that make the same ones,
// timed in the same run: raw to IMD and IMD to raw (libdsk's dsktrans, and
// MAME's floptool where it can), MFI to raw (floptool), and `info` on an MFI
// (floptool reading the same flux into sectors). Each command is a process
// of its own, run several times; the fastest run counts. Sizes of 720K,
// 1.44M and 2.88M show how the time grows. A small timed program: peers not
// installed are left out.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 7;

bool installed(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The fastest of kRuns runs of `command`, in milliseconds; the outputs of
// the run before are removed first, untimed. Negative when the command failed.
double fastest(const std::string& command, const fs::path& output) {
  double best = 1e18;
  for (int i = 0; i < kRuns; ++i) {
    std::error_code ec;
    fs::remove(output.string() + ".img", ec);
    fs::remove(output.string() + ".imd", ec);
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
    const auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) return -1;
    best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return best;
}

struct Size {
  const char* name;
  uint32_t bytes;
  const char* dsk;  // dsktrans format, or null
};

}  // namespace

int main() {
  const std::string ours = QUORVIK_IMAGE_TOOL;
  const bool haveDsk = installed("dsktrans");
  const bool haveFlop = installed("floptool");
  const fs::path dir = fs::temp_directory_path() / ("quorvik-bench-convert-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::vector<Size> sizes = {{"720K", 737'280, "ibm720"},
                                   {"1.44M", 1'474'560, "ibm1440"},
                                   {"2.88M", 2'949'120, nullptr}};
  std::printf("%-16s %-6s %10s %10s %10s %8s\n", "conversion", "size", "ours_ms", "dsktrans",
              "floptool", "ratio");
  std::map<std::string, std::vector<std::pair<uint32_t, double>>> growth;
  for (const Size& s : sizes) {
    const fs::path img = dir / (std::string("in-") + s.name + ".img");
    {
      std::vector<char> bytes(s.bytes);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + (i >> 9));
      std::ofstream(img, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    const fs::path imd = dir / (std::string("in-") + s.name + ".imd");
    const fs::path mfi = dir / (std::string("in-") + s.name + ".mfi");
    // IMD keeps no 1000 kbit/s tracks: the 2.88M diskette has no IMD cases.
    const bool haveImd =
        std::system((quote(ours) + " convert " + quote(img) + " " + quote(imd) + " >/dev/null 2>&1").c_str()) == 0;
    if (std::system((quote(ours) + " convert " + quote(img) + " " + quote(mfi) + " >/dev/null").c_str()) != 0) {
      std::fprintf(stderr, "could not make the %s inputs\n", s.name);
      std::error_code ec;
      fs::remove_all(dir, ec);
      return 1;
    }
    const fs::path out = dir / "out";
    struct Case {
      std::string name;
      std::string oursCmd;
      std::string dskCmd;
      std::string flopCmd;
    };
    const std::string fmt = s.dsk ? std::string(" -format ") + s.dsk : "";
    const std::vector<Case> cases = {
        {"raw->IMD", quote(ours) + " convert " + quote(img) + " " + quote(out.string() + ".imd"),
         s.dsk ? "dsktrans -itype raw -otype imd" + fmt + " " + quote(img) + " " + quote(out.string() + ".imd") : "",
         ""},
        {"IMD->raw", quote(ours) + " convert " + quote(imd) + " " + quote(out.string() + ".img"),
         s.dsk ? "dsktrans -itype imd -otype raw" + fmt + " " + quote(imd) + " " + quote(out.string() + ".img") : "",
         "floptool flopconvert imd pc " + quote(imd) + " " + quote(out.string() + ".img")},
        {"MFI->raw", quote(ours) + " convert " + quote(mfi) + " " + quote(out.string() + ".img"),
         "",
         "floptool flopconvert mfi pc " + quote(mfi) + " " + quote(out.string() + ".img")},
        {"info MFI", quote(ours) + " info " + quote(mfi), "",
         "floptool flopconvert mfi pc " + quote(mfi) + " " + quote(out.string() + ".img")},
    };
    for (const Case& c : cases) {
      if (!haveImd && c.name.find("IMD") != std::string::npos) continue;
      const double t = fastest(c.oursCmd, out);
      const double d = haveDsk && !c.dskCmd.empty() ? fastest(c.dskCmd, out) : -1;
      const double f = haveFlop && !c.flopCmd.empty() ? fastest(c.flopCmd, out) : -1;
      double peer = -1;
      for (double v : {d, f})
        if (v > 0 && (peer < 0 || v < peer)) peer = v;
      auto show = [](double v) { return v < 0 ? std::string("-") : std::to_string(v).substr(0, 6); };
      std::printf("%-16s %-6s %10s %10s %10s %8s\n", c.name.c_str(), s.name, show(t).c_str(),
                  show(d).c_str(), show(f).c_str(), peer > 0 && t > 0 ? show(t / peer).c_str() : "-");
      growth[c.name].push_back({s.bytes, t});
    }
  }
  std::printf("\ngrowth (ours, ms per MB from the smallest to the largest size):\n");
  for (const auto& [name, points] : growth) {
    std::printf("%-16s", name.c_str());
    for (const auto& [bytes, ms] : points) std::printf(" %8.2f", ms / (bytes / 1048576.0));
    std::printf("\n");
  }
  std::printf("ratio: ours / the fastest peer that makes the conversion (goal: at most 1)\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
