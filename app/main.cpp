// quorvik: the program on its emulated PC. The command line holds the
// machine's options (which image is in which drive, drive types, memory,
// clock); the program itself takes none. With no image for drive A:, it holds
// the default diskette from the user's data folder, created on first start.
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QStandardPaths>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/Session.h"
#include "machine/MachineOptions.h"
#include "media/filesystems/DosFileSystem.h"
#include "windows/Quorvik.h"

using namespace quorvik;

namespace {

// Qt's own command-line options, which QApplication takes out of argv: those
// followed by a value, and plain switches. Qt accepts them with one dash or two.
bool isQtOption(std::string_view a, bool& takesValue) {
  static constexpr std::string_view kWithValue[] = {
      "platform",        "platformpluginpath", "platformtheme", "plugin",
      "qwindowgeometry", "qwindowicon",        "qwindowtitle",  "session",
      "display",         "geometry",           "title",         "name",
      "style",           "stylesheet"};
  static constexpr std::string_view kSwitches[] = {"reverse", "widgetcount", "nograb", "dograb",
                                                   "sync"};
  if (a.size() < 2 || a[0] != '-') return false;
  a.remove_prefix(a[1] == '-' ? 2 : 1);
  if (a.starts_with("qmljsdebugger=")) return takesValue = false, true;
  for (auto o : kWithValue)
    if (a == o) return takesValue = true, true;
  for (auto o : kSwitches)
    if (a == o) return takesValue = false, true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The machine's options are read before Qt starts, so that a wrong one is
  // reported (exit status 2) even where there is no display to start Qt on.
  std::vector<std::string> ours;
  bool platformGiven = std::getenv("QT_QPA_PLATFORM") != nullptr;
  for (int i = 1; i < argc; ++i) {
    bool takesValue = false;
    std::string_view a = argv[i];
    if (isQtOption(a, takesValue)) {
      if (a.ends_with("platform")) platformGiven = true;
      if (takesValue) ++i;
      continue;
    }
    ours.emplace_back(a);
  }
  machine::ParsedMachineOptions parsed;
  try {
    parsed = machine::parseMachineOptions(ours, machine::Clock::Kind::Wall);
  } catch (const machine::OptionError& e) {
    std::fprintf(stderr, "quorvik: %s\n(try quorvik --help)\n", e.what());
    return 2;
  }
  if (parsed.help) {
    std::fputs(machine::machineOptionsHelp("quorvik", machine::Clock::Kind::Wall).c_str(), stdout);
    return 0;
  }
  if (parsed.version) {
    std::printf("quorvik %s\n%s", QUORVIK_VERSION, QUORVIK_NOTICE);
    return 0;
  }
  if (!platformGiven && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::fputs(
        "quorvik: no display (DISPLAY and WAYLAND_DISPLAY are unset); "
        "start it on a desktop, or with -platform offscreen\n",
        stderr);
    return 1;
  }
  QApplication qapp(argc, argv);
  QApplication::setApplicationName("Quorvik");
  auto& opts = parsed.options;
  if (opts.drives[0].image.empty() && opts.drives[0].type != machine::DriveType::None &&
      opts.hostDrive() < 0 && !opts.drives[0].usb) {
    try {
      auto dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation).toStdString();
      opts.drives[0].image = media::ensureDefaultDiskette(dir).string();
    } catch (const std::exception& e) {
      // Without it drive A: starts empty; the panel can insert another.
      std::fprintf(stderr, "quorvik: no default diskette: %s\n", e.what());
    }
  }

  std::unique_ptr<host::Session> session;
  try {
    session = std::make_unique<host::Session>(opts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvik: %s\n", e.what());
    QMessageBox::critical(nullptr, "Quorvik", QString::fromStdString(e.what()));
    return 1;
  }
  session->panel().show();
  int rc = Quorvik::Run();
  // Changes that could not be saved are not dropped without asking.
  session->panel().askAboutUnsavedChanges();
  session->application().DestroyForms();
  session->saveDrives();
  return rc;
}
