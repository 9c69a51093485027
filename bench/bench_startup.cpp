// Start-up time: from the start of a process to the launcher shown, going
// through the same steps as the program's main (Qt, the emulated PC with the
// default diskette, the five windows, the machine panel). A small timed
// program: it starts itself again as a child several times and times each
// child from before its start to the moment it reports the launcher shown
// (through a pipe, to the microsecond). The anchor, timed alike in the same
// run, is a child that shows one bare Qt window. Runs on the offscreen
// platform unless QT_QPA_PLATFORM says otherwise. Goal: under 100 ms.
#include <sys/wait.h>
#include <unistd.h>

#include <QWidget>
#include <algorithm>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/Session.h"
#include "media/DosFileSystem.h"
#include "windows/DiskUtils.h"
#include "windows/Quorvik.h"

namespace {
// Milliseconds since this process started, from the kernel's record of it.
double msSinceProcessStart() {
  std::ifstream stat("/proc/self/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  auto close = s.rfind(')');
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  unsigned long long start = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start = std::stoull(field);
  std::ifstream up("/proc/uptime");
  double uptime = 0;
  up >> uptime;
  return (uptime - double(start) / double(sysconf(_SC_CLK_TCK))) * 1000.0;
}

// The program's start-up up to the launcher shown; writes one byte to `report`
// at that moment.
int startProgram(int argc, char** argv, int report) {
  QApplication qapp(argc, argv);
  auto dir =
      std::filesystem::temp_directory_path() / ("quorvik-startup-" + std::to_string(getpid()));
  quorvik::machine::MachineOptions o;
  o.clock = quorvik::machine::Clock::Kind::Wall;
  o.drives[0].image = quorvik::media::ensureDefaultDiskette(dir).string();
  double shownAt = -1;
  {
    quorvik::host::Session session(o);
    session.panel().show();
    Quorvik::CreateForms();
    auto* launcher = DiskUtils::DirectMain;
    launcher->OnActivate = [&](TObject*) {
      shownAt = msSinceProcessStart();
      if (write(report, "s", 1) != 1) shownAt = -1;
      QTimer::singleShot(0, [launcher] { launcher->Close(); });
    };
    session.application().Run();
  }
  std::filesystem::remove_all(dir);
  return shownAt >= 0 ? 0 : 1;
}

// The anchor: Qt started and one bare window shown.
int startBare(int argc, char** argv, int report) {
  QApplication qapp(argc, argv);
  QWidget w;
  w.resize(300, 200);
  w.show();
  QTimer::singleShot(0, [&] {
    if (write(report, "s", 1) != 1) qapp.exit(1);
    qapp.quit();
  });
  return qapp.exec();
}

// Milliseconds from just before the child `mode` starts to its report; -1
// when it failed.
double timeChild(const char* self, const char* mode) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execl(self, self, mode, fd.c_str(), static_cast<char*>(nullptr));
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

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (argc == 3 && std::string(argv[1]) == "--program") {
    int one = 1;
    return startProgram(one, argv, std::stoi(argv[2]));
  }
  if (argc == 3 && std::string(argv[1]) == "--bare") {
    int one = 1;
    return startBare(one, argv, std::stoi(argv[2]));
  }
  constexpr int kRuns = 7;
  std::vector<double> program, bare;
  for (int i = 0; i < kRuns; ++i) {
    // Alternating, so that a busy moment of the machine weighs on both.
    bare.push_back(timeChild("/proc/self/exe", "--bare"));
    program.push_back(timeChild("/proc/self/exe", "--program"));
    if (bare.back() < 0 || program.back() < 0) {
      std::fprintf(stderr, "a child failed to start\n");
      return 1;
    }
  }
  std::sort(program.begin(), program.end());
  std::sort(bare.begin(), bare.end());
  std::printf("start to launcher shown: fastest %.1f ms, median %.1f ms (goal < 100 ms)\n",
              program.front(), program[kRuns / 2]);
  std::printf("anchor, start to a bare Qt window shown: fastest %.1f ms, median %.1f ms\n",
              bare.front(), bare[kRuns / 2]);
  std::printf("ratio program / anchor: %.2f (fastest), %.2f (median)\n",
              program.front() / bare.front(), program[kRuns / 2] / bare[kRuns / 2]);
  return 0;
}
