// Start-up time: from the start of this process to the launcher shown, going
// through the same steps as the program's main (Qt, the emulated PC with the
// default diskette, the five windows, the machine panel). A small timed
// program; run it with -platform offscreen. Goal: under 250 ms.
#include <unistd.h>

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
}  // namespace

int main(int argc, char** argv) {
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
      QTimer::singleShot(0, [launcher] { launcher->Close(); });
    };
    session.application().Run();
  }
  std::filesystem::remove_all(dir);
  std::printf("process start to launcher shown: %.1f ms (goal < 250 ms)\n", shownAt);
  return shownAt >= 0 ? 0 : 1;
}
