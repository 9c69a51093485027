// Start-up time: from the start of a process to the launcher's first frame
// drawn on a real X server, going through the same steps as the program's
// main (Qt, the emulated PC with the default diskette, the five windows, the
// machine panel). A small timed program: it starts an Xvfb server of its own
// (a free display), starts itself again as a child there several times and
// times each child from before its start to the moment the launcher's first
// paint has been flushed and the server has taken it (FirstFrame.h; the
// child reports through a pipe). The anchor, timed alike in the same run
// and in turn with it, is a program of its own, linked with Qt alone, that
// shows one bare window (bench/bare). Refuses to run without Xvfb.
// Goal: under 100 ms.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "FirstFrame.h"
#include "host/Session.h"
#include "media/filesystems/DosFileSystem.h"
#include "windows/DiskUtils.h"
#include "windows/Quorvik.h"

namespace {
// The program's start-up up to the launcher shown; writes one byte to `report`
// at that moment.
int startProgram(int argc, char** argv, int report) {
  QApplication qapp(argc, argv);
  auto dir =
      std::filesystem::temp_directory_path() / ("quorvik-startup-" + std::to_string(getpid()));
  quorvik::machine::MachineOptions o;
  o.clock = quorvik::machine::Clock::Kind::Wall;
  o.drives[0].image = quorvik::media::ensureDefaultDiskette(dir).string();
  bool shown = false;
  {
    quorvik::host::Session session(o);
    session.panel().show();
    Quorvik::CreateForms();
    auto* launcher = DiskUtils::DirectMain;
    quorvik::bench::FirstFrame frame(launcher->Widget(), report, [&](bool reported) {
      shown = reported;
      QTimer::singleShot(0, [launcher] { launcher->Close(); });
    });
    session.application().Run();
  }
  std::filesystem::remove_all(dir);
  return shown ? 0 : 1;
}

// Milliseconds from just before the child `mode` starts to its report; -1
// when it failed.
double timeChild(const char* program, const char* mode) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    if (mode)
      execl(program, program, mode, fd.c_str(), static_cast<char*>(nullptr));
    else
      execl(program, program, fd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char c = 0;
  const bool reported = read(fds[0], &c, 1) == 1;
  const auto t1 = std::chrono::steady_clock::now();
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!reported || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// An Xvfb server on a display it picks itself; its number, or -1.
int startXvfb(pid_t& pid) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  return number.empty() ? -1 : std::stoi(number);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--program") {
    int one = 1;
    return startProgram(one, argv, std::stoi(argv[2]));
  }
  pid_t xvfb = -1;
  const int display = startXvfb(xvfb);
  if (display < 0) {
    std::fprintf(stderr, "bench_startup: cannot start Xvfb (install the xvfb package)\n");
    if (xvfb > 0) waitpid(xvfb, nullptr, 0);
    return 1;
  }
  setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // A runtime folder of the children's own, as a desktop session gives.
  const std::filesystem::path runtime =
      std::filesystem::temp_directory_path() / ("quorvik-startup-run-" + std::to_string(getpid()));
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  constexpr int kRuns = 9;
  std::vector<double> program, bare;
  bool failed = false;
  for (int i = 0; i < kRuns && !failed; ++i) {
    // Alternating, so that a busy moment of the machine weighs on both.
    bare.push_back(timeChild(QUORVIK_STARTUP_BARE, nullptr));
    program.push_back(timeChild("/proc/self/exe", "--program"));
    failed = bare.back() < 0 || program.back() < 0;
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(runtime, ec);
  if (failed) {
    std::fprintf(stderr, "a child failed to start or to draw its window\n");
    return 1;
  }
  std::vector<double> ratio;
  for (int i = 0; i < kRuns; ++i) ratio.push_back(program[size_t(i)] / bare[size_t(i)]);
  std::sort(program.begin(), program.end());
  std::sort(bare.begin(), bare.end());
  std::sort(ratio.begin(), ratio.end());
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("Xvfb :%d, load average %.2f %.2f %.2f, %d runs each\n", display, load[0], load[1],
              load[2], kRuns);
  std::printf("start to the launcher's first frame: fastest %.1f ms, median %.1f ms (goal < 100 ms)\n",
              program.front(), program[kRuns / 2]);
  std::printf("anchor, a bare Qt program to its window's first frame: fastest %.1f ms, median %.1f ms\n",
              bare.front(), bare[kRuns / 2]);
  std::printf("ratio program / anchor, pair by pair: median %.2f\n", ratio[kRuns / 2]);
  return 0;
}
