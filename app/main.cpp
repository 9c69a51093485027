// quorvik: the program on its emulated PC. The command line holds the
// machine's options (which image is in which drive, drive types, memory,
// clock); the program itself takes none. With no image for drive A:, it holds
// the default diskette from the user's data folder, created on first start.
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QStandardPaths>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "host/Session.h"
#include "machine/MachineOptions.h"
#include "media/DosFileSystem.h"
#include "windows/Quorvik.h"

using namespace quorvik;

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--help") {
      std::fputs(machine::machineOptionsHelp("quorvik", machine::Clock::Kind::Wall).c_str(),
                 stdout);
      return 0;
    }
  // Qt takes its own arguments (-platform ...) out of argv first.
  QApplication qapp(argc, argv);
  machine::ParsedMachineOptions parsed;
  try {
    parsed = machine::parseMachineOptions(argc, argv, machine::Clock::Kind::Wall);
  } catch (const machine::OptionError& e) {
    std::fprintf(stderr, "quorvik: %s\n(try quorvik --help)\n", e.what());
    return 2;
  }
  QApplication::setApplicationName("Quorvik");
  auto& opts = parsed.options;
  if (opts.drives[0].image.empty() && opts.drives[0].type != machine::DriveType::None) {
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
  session->application().DestroyForms();
  session->saveDrives();
  return rc;
}
