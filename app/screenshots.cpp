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

#include "host/Session.h"
#include "media/DosFileSystem.h"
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
  launcher->Close();
  session.application().DestroyForms();
  std::filesystem::current_path(tmp.parent_path());
  std::filesystem::remove_all(tmp);
  return ok ? 0 : 1;
}
