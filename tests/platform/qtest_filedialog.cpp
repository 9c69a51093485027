// The file dialogs never open a file to list it: a folder like /proc, where
// reading some files waits for ever, must not freeze the program. Checked
// with inotify on a folder of files whose names do not tell their type (the
// kind the MIME database would read), and a FIFO, whose opening would block.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <set>

#include "platform/vcl/Dialogs.h"
#include "platform/vcl/FileDialog.h"

class FileDialogTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  int watch_ = -1;

  // The names of files inside the folder that something opened or read.
  std::set<std::string> opened() {
    std::set<std::string> names;
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(watch_, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && !(e->mask & IN_ISDIR)) names.insert(e->name);
        p += sizeof(inotify_event) + e->len;
      }
    return names;
  }

  // While a dialog is up: the detail view (which shows each file's type),
  // some time for the folder to be listed, a name typed for the completer,
  // then cancel.
  static void driveDialogThenCancel(const QString& typed) {
    QTimer::singleShot(100, [typed] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog) {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) dialog = d;
      }
      if (!dialog) return;
      dialog->setViewMode(QFileDialog::Detail);
      QTest::qWait(800);
      if (auto* edit = dialog->findChild<QLineEdit*>()) QTest::keyClicks(edit, typed);
      QTest::qWait(800);
      dialog->reject();
    });
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    const std::string d = dir_.path().toStdString();
    std::ofstream(d + "/data") << std::string(4096, 'x');
    std::ofstream(d + "/script") << "#!/bin/sh\necho hello\n";
    std::ofstream(d + "/picture") << "\x89PNG\r\n\x1a\n";
    QCOMPARE(::mkfifo((d + "/pipe").c_str(), 0644), 0);
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch_ >= 0);
    QVERIFY(::inotify_add_watch(watch_, d.c_str(), IN_OPEN | IN_ACCESS) >= 0);
  }

  void cleanupTestCase() {
    if (watch_ >= 0) ::close(watch_);
  }

  void theProgramsDialogsOpenNoFile() {
    for (bool save : {false, true}) {
      opened();
      std::unique_ptr<TOpenDialog> dialog(save ? new TSaveDialog : new TOpenDialog);
      dialog->FileName = dir_.path().toStdString() + "/";
      dialog->Filter = "All files|*";
      driveDialogThenCancel("p");
      QVERIFY(!dialog->Execute());
      const auto names = opened();
      QVERIFY2(names.empty(),
               ("opened: " + (names.empty() ? std::string() : *names.begin())).c_str());
    }
  }

  void theMachinePanelsDialogOpensNoFile() {
    opened();
    driveDialogThenCancel("d");
    QCOMPARE(RunFileDialog(nullptr, false, "Insert a diskette image", dir_.path(), "All files (*)"),
             QString());
    const auto names = opened();
    QVERIFY2(names.empty(),
             ("opened: " + (names.empty() ? std::string() : *names.begin())).c_str());
  }

  // The folder itself: listed, a name typed, and the dialog comes back.
  void procDoesNotFreezeTheDialog() {
    if (!QFileInfo("/proc/self").exists()) QSKIP("no /proc");
    QElapsedTimer clock;
    clock.start();
    driveDialogThenCancel("/proc/k");
    QCOMPARE(RunFileDialog(nullptr, false, "Insert a diskette image", "/proc", "All files (*)"),
             QString());
    QVERIFY(clock.elapsed() < 20000);
  }

  void typesComeFromTheNameAlone() {
    TNameOnlyIconProvider p;
    QCOMPARE(p.type(QFileInfo(dir_.path() + "/data")), QString("File"));
    QCOMPARE(p.type(QFileInfo(dir_.path() + "/pipe")), QString("Special file"));
    QCOMPARE(p.type(QFileInfo(dir_.path())), QString("Folder"));
    QCOMPARE(p.type(QFileInfo("/x/a.img")), QString("IMG file"));
    QVERIFY(opened().empty());
  }
};

QTEST_MAIN(FileDialogTest)
#include "qtest_filedialog.moc"
