// Conversions with quorvik-image against the peers that make the same ones,
// timed in the same run: raw to and from IMD and Extended DSK (libdsk's
// dsktrans, and MAME's floptool where it can), raw to MFI and MFI, HFE, D88
// and DMK to raw (floptool), `info` on an MFI (floptool reading the same
// flux into sectors), and the flux captures: raw to SCP and SCP and KryoFlux
// to raw against the Greaseweazle tools' `gw convert` (found in the shared
// tools beside the source tree, QUORVIK_SHARED_DIR or QUORVIK_SOURCE_DIR;
// it also makes the KryoFlux input, which we do not write). Each command is
// a process of its own, run several times; the median run counts, with the
// load average printed beside the figures. Sizes of 720K, 1.44M and 2.88M
// show how the time grows. A small timed program: peers not installed are
// left out.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

constexpr int kRuns = 5;

bool installed(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The median of kRuns runs of `command`, in milliseconds; the outputs of
// the run before are removed first, untimed. Negative when the command failed.
double medianRun(const std::string& command, const fs::path& output) {
  std::vector<double> runs;
  for (int i = 0; i < kRuns; ++i) {
    std::error_code ec;
    for (const char* ext : {".img", ".imd", ".mfi", ".edsk", ".dsk", ".scp"})
      fs::remove(output.string() + ext, ec);
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
    const auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) return -1;
    runs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

// The Greaseweazle tools of the shared folder beside the source tree, or
// nothing.
std::string greaseweazle() {
  const char* shared = std::getenv("QUORVIK_SHARED_DIR");
  const char* src = std::getenv("QUORVIK_SOURCE_DIR");
  const fs::path gw = (shared ? fs::path(shared)
                              : fs::path(src ? src : QUORVIK_SOURCE_TREE).parent_path() / "shared") /
                      "tools" / "gw";
  std::error_code ec;
  return fs::exists(gw, ec) ? gw.string() : std::string();
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Size {
  const char* name;
  uint32_t bytes;
  const char* dsk;  // dsktrans format, or null
  const char* gw;   // gw convert --format, or null
};

}  // namespace

int main() {
  const std::string ours = QUORVIK_IMAGE_TOOL;
  const bool haveDsk = installed("dsktrans");
  const bool haveFlop = installed("floptool");
  const std::string gw = greaseweazle();
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("load average %.2f %.2f %.2f; medians of %d runs%s\n", load[0], load[1], load[2],
              kRuns, gw.empty() ? "; gw not found, no flux rows against it" : "");
  const fs::path dir =
      fs::temp_directory_path() / ("quorvik-bench-convert-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::vector<Size> sizes = {
      {"720K", 737'280, "ibm720", "ibm.720"},
      {"1.44M", 1'474'560, "ibm1440", "ibm.1440"},
      {"2.88M", 2'949'120, nullptr, nullptr}};
  std::printf("%-16s %-6s %10s %10s %10s %10s %8s\n", "conversion", "size", "ours_ms", "dsktrans",
              "floptool", "gw", "ratio");
  std::map<std::string, std::vector<std::pair<uint32_t, double>>> growth;
  for (const Size& s : sizes) {
    const fs::path img = dir / (std::string("in-") + s.name + ".img");
    {
      std::vector<char> bytes(s.bytes);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + (i >> 9));
      std::ofstream(img, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    // The inputs in every other format, made by our own tool; a format that
    // cannot hold the diskette (IMD and D88 keep no 1000 kbit/s tracks) has
    // no cases at that size.
    std::map<std::string, fs::path> in;
    for (const char* ext : {"imd", "mfi", "edsk", "hfe", "d88", "dmk", "scp"}) {
      const fs::path p = dir / (std::string("in-") + s.name + "." + ext);
      if (std::system((quote(ours) + " convert " + quote(img) + " " + quote(p) +
                       " >/dev/null 2>&1")
                          .c_str()) == 0)
        in[ext] = p;
    }
    if (!in.count("mfi")) {
      std::fprintf(stderr, "could not make the %s inputs\n", s.name);
      std::error_code ec;
      fs::remove_all(dir, ec);
      return 1;
    }
    // A KryoFlux set of the same diskette, as the Greaseweazle tools write it.
    const fs::path kf = dir / (std::string("kf-") + s.name);
    if (!gw.empty() && s.gw) {
      fs::create_directories(kf);
      if (std::system((quote(gw) + " convert --format " + s.gw + " " + quote(img) + " " +
                       quote((kf / "track00.0.raw").string()) + " >/dev/null 2>&1")
                          .c_str()) == 0)
        in["kryoflux"] = kf;
    }
    const fs::path out = dir / "out";
    struct Case {
      std::string name;
      std::string oursCmd;
      std::string dskCmd;
      std::string flopCmd;
      std::string gwCmd = {};
    };
    const std::string fmt = s.dsk ? std::string(" -format ") + s.dsk : "";
    const std::string o = out.string();
    auto oursConvert = [&](const std::string& from, const std::string& ext) {
      return quote(ours) + " convert " + quote(from) + " " + quote(o + ext);
    };
    auto dsktrans = [&](const char* itype, const std::string& from, const char* otype,
                        const std::string& ext) {
      return s.dsk ? std::string("dsktrans -itype ") + itype + " -otype " + otype + fmt + " " +
                         quote(from) + " " + quote(o + ext)
                   : std::string();
    };
    auto floptool = [&](const char* from, const std::string& file, const char* to,
                        const std::string& ext) {
      return std::string("floptool flopconvert ") + from + " " + to + " " + quote(file) + " " +
             quote(o + ext);
    };
    const std::string raw = img.string();
    auto input = [&](const char* ext) { return in.count(ext) ? in[ext].string() : std::string(); };
    auto gwConvert = [&](const std::string& from, const std::string& ext) {
      return !gw.empty() && s.gw ? quote(gw) + " convert --format " + s.gw + " " + quote(from) +
                                       " " + quote(o + ext)
                                 : std::string();
    };
    std::vector<Case> cases = {
        {"raw->IMD", oursConvert(raw, ".imd"), dsktrans("raw", raw, "imd", ".imd"), ""},
        {"IMD->raw", oursConvert(input("imd"), ".img"), dsktrans("imd", input("imd"), "raw", ".img"),
         floptool("imd", input("imd"), "pc", ".img")},
        {"raw->MFI", oursConvert(raw, ".mfi"), "", floptool("pc", raw, "mfi", ".mfi")},
        {"MFI->raw", oursConvert(input("mfi"), ".img"), "",
         floptool("mfi", input("mfi"), "pc", ".img")},
        {"info MFI", quote(ours) + " info " + quote(input("mfi")), "",
         floptool("mfi", input("mfi"), "pc", ".img")},
        {"raw->EDSK", oursConvert(raw, ".edsk"), dsktrans("raw", raw, "edsk", ".dsk"), ""},
        {"EDSK->raw", oursConvert(input("edsk"), ".img"),
         dsktrans("edsk", input("edsk"), "raw", ".img"), ""},
        {"HFE->raw", oursConvert(input("hfe"), ".img"), "",
         floptool("hfe", input("hfe"), "pc", ".img")},
        {"D88->raw", oursConvert(input("d88"), ".img"), "",
         floptool("d88", input("d88"), "pc", ".img")},
        {"DMK->raw", oursConvert(input("dmk"), ".img"), "",
         floptool("dmk", input("dmk"), "pc", ".img")},
        {"raw->SCP", oursConvert(raw, ".scp"), "", "", gwConvert(raw, ".scp")},
        {"SCP->raw", oursConvert(input("scp"), ".img"), "", "", gwConvert(input("scp"), ".img")},
        {"KryoFlux->raw", oursConvert(input("kryoflux"), ".img"), "", "",
         gwConvert(input("kryoflux").empty() ? "" : input("kryoflux") + "/track00.0.raw", ".img")},
    };
    // A case whose input could not be made is left out.
    std::erase_if(cases, [&](const Case& c) {
      for (const char* ext : {"IMD", "EDSK", "HFE", "D88", "DMK", "SCP", "KryoFlux"})
        if ((c.name.starts_with(std::string(ext) + "->") || c.name == std::string("raw->") + ext) &&
            !in.count(lower(ext)))
          return true;
      return false;
    });
    for (const Case& c : cases) {
      const double t = medianRun(c.oursCmd, out);
      const double d = haveDsk && !c.dskCmd.empty() ? medianRun(c.dskCmd, out) : -1;
      const double f = haveFlop && !c.flopCmd.empty() ? medianRun(c.flopCmd, out) : -1;
      const double g = !c.gwCmd.empty() ? medianRun(c.gwCmd, out) : -1;
      double peer = -1;
      for (double v : {d, f, g})
        if (v > 0 && (peer < 0 || v < peer)) peer = v;
      auto show = [](double v) {
        return v < 0 ? std::string("-") : std::to_string(v).substr(0, 6);
      };
      std::printf("%-16s %-6s %10s %10s %10s %10s %8s\n", c.name.c_str(), s.name, show(t).c_str(),
                  show(d).c_str(), show(f).c_str(), show(g).c_str(),
                  peer > 0 && t > 0 ? show(t / peer).c_str() : "-");
      if (t > 0) growth[c.name].push_back({s.bytes, t});
    }
  }
  std::printf("\ngrowth (ours, ms per MB from the smallest to the largest size):\n");
  for (const auto& [name, points] : growth) {
    std::printf("%-16s", name.c_str());
    for (const auto& [bytes, ms] : points) std::printf(" %8.2f", ms / (bytes / 1048576.0));
    std::printf("\n");
  }
  std::printf("ratio: ours / the fastest peer that makes the conversion (goal: at most 1; raw->SCP\n"
              "at most 0.1 of gw)\n");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
