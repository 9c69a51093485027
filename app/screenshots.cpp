// Takes a picture of every window of the program, as it looks on a fresh
// emulated machine, for the user guide: quorvik-screenshots OUTPUT-FOLDER.
// Runs on any Qt platform; with -platform offscreen no display is needed.
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "fdc/DircDrv32.h"
#include "fdc/OpenDos32.h"
#include "host/Session.h"
#include "media/filesystems/DosFileSystem.h"
#include "panel/DisketteMap.h"
#include "windows/AboutD.h"
#include "windows/DemoHd.h"
#include "windows/DiskUtils.h"
#include "windows/FormatMain.h"
#include "windows/MainDemo4.h"
#include "windows/Quorvik.h"

namespace {

bool save(QWidget* w, const QString& dir, const char* name) {
  QApplication::processEvents();
  QPixmap pm = w->grab();
  QString path = QDir(dir).filePath(name);
  bool ok = pm.save(path, "PNG");
  std::printf("%s %s (%dx%d)\n", ok ? "wrote" : "FAILED", qPrintable(path), pm.width(),
              pm.height());
  return ok;
}

// Shows a form modally, lets it activate, takes its picture and closes it.
bool shoot(TForm* f, const QString& dir, const char* name, std::function<void()> before = {}) {
  bool ok = false;
  QTimer::singleShot(300, [&] {
    if (before) before();
    ok = save(f->Widget(), dir, name);
    f->Close();
  });
  f->ShowModal();
  return ok;
}

// Formats track 5 head 1 as step 5 of the user guide does: nine 1024-byte
// sectors whose IDs say head 0 and sectors 41 to 49, filler E5, gap 3 84,
// 500 kbit/s MFM.
bool formatTheGuidesOddTrack() {
  const uint32_t block = OpenDos32::DosAlloc(0xFFFF);
  if (!block || !DircDrv32::SetupDmaBuffer(block)) return false;
  DircDrv32::FdcReset(0);
  DircDrv32::FdcSeek(0, 5, 1);
  std::vector<uint8_t> ids;
  for (uint8_t k = 0; k < 9; ++k) ids.insert(ids.end(), {5, 0, uint8_t(41 + k), 3});
  const uint16_t st = DircDrv32::FdcFormatTrack(0, 1, 3, 9, 84, 0xE5, 1, 0, ids);
  OpenDos32::DosFree(block);
  return (st >> 8 & 0xC0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  QString out = argc > 1 ? QString::fromLocal8Bit(argv[argc - 1]) : QStringLiteral(".");
  QDir().mkpath(out);
  auto tmp =
      std::filesystem::temp_directory_path() / ("quorvik-shots-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);

  quorvik::machine::MachineOptions o;
  // Work inside the scratch folder so the pictures show a plain file name.
  QDir().mkpath(QDir(out).absolutePath());
  out = QDir(out).absolutePath();
  std::filesystem::current_path(tmp);
  o.drives[0].image = quorvik::media::ensureDefaultDiskette(".").filename().string();
  quorvik::host::Session session(o);
  Quorvik::CreateForms();
  auto& panel = session.panel();

  bool ok = true;
  auto* launcher = DiskUtils::DirectMain;
  launcher->OnActivate = nullptr;  // no About window over the picture
  launcher->Show();
  ok &= save(launcher->Widget(), out, "launcher.png");
  ok &= shoot(AboutD::AboutDD, out, "about.png");
  MainDemo4::DiskDirect->Button3Click(nullptr);
  ok &= shoot(MainDemo4::DiskDirect, out, "floppy-study.png",
              [] { MainDemo4::DiskDirect->Button1Click(nullptr); });
  FormMain->Button4Click(nullptr);
  ok &= shoot(FormMain, out, "track-format.png");
  ok &= shoot(HardForm, out, "memory-study.png");
  panel.show();
  panel.refresh();
  ok &= save(&panel, out, "machine-panel.png");
  // The diskette map after the odd track of the walk-through, that track's
  // details shown as a click on it shows them.
  ok &= formatTheGuidesOddTrack();
  auto* map = panel.openMap(0);
  map->resize(820, 900);
  map->refreshIfChanged();
  map->showTrack(5, 1);
  ok &= save(map, out, "diskette-map.png");
  launcher->Close();
  session.application().DestroyForms();
  std::filesystem::current_path(tmp.parent_path());
  std::filesystem::remove_all(tmp);
  return ok ? 0 : 1;
}
