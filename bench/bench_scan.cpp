// The scan of collections, each against its anchor in the same run:
//   one IMD (1.44M) scanned by `quorvik-image scan` against libdsk's
//   `dskscan` on the same file (goal: a ratio of at most 1);
//   a folder of 1,000 mixed images (raw, IMD, Extended DSK, SCP) scanned by
//   one `quorvik-image scan FOLDER --jsonl` against a shell loop of single
//   scans of the same files (goal: at least the processor count times
//   faster);
//   100,000 small images (160K raw, IMD and Extended DSK) in one run (goal:
//   under ten minutes), with the cost per file.
// Each command is a process of its own; the first two alternate, our run
// and its anchor, and report the median of each and of the ratios pair by
// pair, so that a figure holds on a busy machine. The images of the two
// folders are hard links to a few files of each kind, which spares the
// disk (the 100,000 would be 16 GB); after the first pass they are read
// from the page cache, as a collection scanned twice is.
// Arguments: the number of pairs (default 5); "--no-100k" leaves the large
// run out.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool installed(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

struct Timing {
  double wallS = -1, cpuS = -1;  // negative: the command failed
};

// One run of a shell command; its children's CPU time counted.
Timing timeOnce(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", (command + " >/dev/null 2>&1 </dev/null").c_str(),
            (char*)nullptr);
    ::_exit(127);
  }
  int st = 0;
  rusage ru{};
  ::wait4(pid, &st, 0, &ru);
  const auto t1 = std::chrono::steady_clock::now();
  Timing t;
  // The scan's exit status 3 (damage found) is a result, not a failure.
  if (WIFEXITED(st) && (WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == 3)) {
    t.wallS = std::chrono::duration<double>(t1 - t0).count();
    t.cpuS = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  return t;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// `ours` and `anchor` in turn, `pairs` times after one untimed run of each.
void compare(const char* name, const std::string& ours, const std::string& anchor, int pairs,
             const char* goal) {
  timeOnce(ours);
  timeOnce(anchor);
  std::vector<double> a, b, ac, bc, ratio;
  for (int i = 0; i < pairs; ++i) {
    const Timing x = timeOnce(ours), y = timeOnce(anchor);
    if (x.wallS < 0 || y.wallS < 0) {
      std::printf("%-28s a command failed: %s\n", name, x.wallS < 0 ? ours.c_str() : anchor.c_str());
      return;
    }
    a.push_back(x.wallS), b.push_back(y.wallS), ac.push_back(x.cpuS), bc.push_back(y.cpuS);
    ratio.push_back(x.wallS / y.wallS);
  }
  std::printf("%-28s %10.4f %10.4f %10.4f %10.4f %8.3f   %s\n", name, median(a), median(ac),
              median(b), median(bc), median(ratio), goal);
}

void run(const std::string& tool, const std::string& args) {
  if (std::system((quote(tool) + " " + args + " >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "failed: quorvik-image %s\n", args.c_str());
    std::exit(1);
  }
}

// `count` images in `dir`, in folders of 1,000: hard links to `sources`
// in turn.
void linkTree(const fs::path& dir, const std::vector<fs::path>& sources, int count) {
  for (int i = 0; i < count; ++i) {
    const fs::path& src = sources[size_t(i) % sources.size()];
    const fs::path sub = dir / ("box" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(sub);
    char name[32];
    std::snprintf(name, sizeof name, "disk%06d", i);
    fs::create_hard_link(src, sub / (name + src.extension().string()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 5;
  bool large = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-100k") == 0)
      large = false;
    else
      pairs = std::max(1, std::atoi(argv[i]));
  }
  const std::string tool = QUORVIK_IMAGE_TOOL;
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  const fs::path dir = fs::temp_directory_path() / ("quorvik-bench-scan-" + std::to_string(getpid()));
  fs::create_directories(dir / "src");
  const std::string t = quote(tool);
  double load[3] = {};
  ::getloadavg(load, 3);
  std::printf("%u processors, load average %.2f %.2f %.2f; medians of %d pairs\n", cpus, load[0],
              load[1], load[2], pairs);
  std::printf("%-28s %10s %10s %10s %10s %8s\n", "case", "ours_s", "ours_cpu", "anchor_s",
              "anchor_cpu", "ratio");

  // One 1.44M IMD, as a format of ours and dskscan both read.
  const fs::path src = dir / "src";
  run(tool, "create " + quote((src / "d144.img").string()) + " --geometry 1.44M --dos DATA");
  run(tool, "convert " + quote((src / "d144.img").string()) + " " + quote((src / "d144.imd").string()));
  if (installed("dskscan"))
    compare("scan IMD 1.44M", t + " scan " + quote((src / "d144.imd").string()),
            "dskscan " + quote((src / "d144.imd").string()), pairs * 4, "goal: at most 1");
  else
    std::printf("%-28s dskscan not installed (libdsk-utils)\n", "scan IMD 1.44M");

  // A few images of each kind, at the small sizes a collection holds most.
  std::vector<fs::path> mixed, small;
  const char* sizes[] = {"160K", "360K", "720K"};
  for (int k = 0; k < 3; ++k) {
    const std::string base = (src / ("m" + std::to_string(k))).string();
    run(tool, "create " + quote(base + ".img") + " --geometry " + sizes[k] + " --dos M" +
                  std::to_string(k));
    for (const char* ext : {".imd", ".edsk", ".scp"})
      run(tool, "convert " + quote(base + ".img") + " " + quote(base + ext));
    for (const char* ext : {".img", ".imd", ".edsk", ".scp"}) mixed.push_back(base + ext);
    if (k == 0)
      for (const char* ext : {".img", ".imd", ".edsk"}) small.push_back(base + ext);
  }
  const fs::path thousand = dir / "thousand";
  linkTree(thousand, mixed, 1000);
  const std::string loop = "for f in " + quote(thousand.string()) + "/*/*; do " + t +
                           " scan \"$f\" --json; done";
  compare("1,000 mixed: one run", t + " scan " + quote(thousand.string()) + " --jsonl", loop,
          pairs, ("goal: at most 1/" + std::to_string(cpus)).c_str());

  if (large) {
    const fs::path many = dir / "many";
    linkTree(many, small, 100000);
    timeOnce(t + " scan " + quote(many.string()) + " --jsonl");  // the walk's folders cached
    const Timing x = timeOnce(t + " scan " + quote(many.string()) + " --jsonl");
    if (x.wallS < 0) {
      std::printf("%-28s failed\n", "100,000 small");
    } else {
      std::printf("%-28s %10.2f %10.2f %21s   goal: under 600 s\n", "100,000 small", x.wallS,
                  x.cpuS, "");
      std::printf("  per file: %.3f ms of the run, %.3f ms of processor time\n",
                  x.wallS * 1000 / 100000, x.cpuS * 1000 / 100000);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
