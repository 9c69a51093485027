// The machine panel's actions on the drives, through the panel.
#include <sys/stat.h>

#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTextLayout>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "machine/FloppyDrive.h"
#include "machine/HostFloppyController.h"
#include "machine/Machine.h"
#include "panel/MachinePanel.h"

namespace fs = std::filesystem;
using quorvik::machine::Machine;
using quorvik::machine::MachineOptions;

class PanelTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

  std::string rawImage(const char* name) {
    auto p = fs::path(dir_.path().toStdString()) / name;
    std::ofstream(p, std::ios::binary) << std::string(1474560, '\0');
    return p.string();
  }

 private slots:
  void showsAndChangesTheDrives() {
    MachineOptions o;
    o.drives[0].image = rawImage("a.img");
    Machine m(o);
    quorvik::panel::MachinePanel panel(m);

    QVERIFY(QString::fromStdString(panel.fileText(0)).contains("a.img"));
    QCOMPARE(panel.fileText(1), std::string("empty"));
    QVERIFY(QString::fromStdString(panel.stateText(0)).contains("motor off"));
    QVERIFY(QString::fromStdString(panel.stateText(0)).contains("cylinder 0"));

    QCOMPARE(panel.setWriteProtected(0, true), std::string());
    QVERIFY(m.drive(0).writeProtected());
    QCOMPARE(panel.setWriteProtected(0, false), std::string());
    QVERIFY(!m.drive(0).writeProtected());

    QCOMPARE(panel.eject(0), std::string());
    QVERIFY(!m.drive(0).hasDiskette());
    QCOMPARE(panel.fileText(0), std::string("empty"));

    // A file that is not there: the message names it and the drive stays empty.
    auto missing = (fs::path(dir_.path().toStdString()) / "missing.img").string();
    auto msg = panel.insertImage(0, missing);
    QVERIFY2(msg.find("missing.img") != std::string::npos, msg.c_str());
    QVERIFY(!m.drive(0).hasDiskette());

    auto b = rawImage("b.img");
    QCOMPARE(panel.insertImage(1, b), std::string());
    QVERIFY(m.drive(1).hasDiskette());
    QVERIFY(QString::fromStdString(panel.fileText(1)).contains("b.img"));

    auto blank = (fs::path(dir_.path().toStdString()) / "blank.mfi").string();
    QCOMPARE(panel.newBlank(0, "720K", blank), std::string());
    QVERIFY(fs::exists(blank));
    QVERIFY(m.drive(0).hasDiskette());
  }

  // A host drive: its diskette is the real one, so nothing can be changed.
  void showsAHostDriveAsSuch() {
    struct Gone : quorvik::machine::HostFdcLink {
      bool out(uint8_t, uint8_t) override { return false; }
      std::optional<uint8_t> in(uint8_t) override { return std::nullopt; }
      std::optional<Wait> waitStatus(uint8_t, uint8_t, uint16_t) override { return std::nullopt; }
      std::optional<Data> dataPhase(bool, uint32_t, const std::vector<uint8_t>&,
                                    uint16_t) override {
        return std::nullopt;
      }
      std::optional<std::vector<uint8_t>> readResult() override { return std::nullopt; }
      uint8_t servedUnits() const override { return units; }
      uint8_t units = 0x03;
    };
    MachineOptions o;
    o.drives[0].hostUnit = 1;
    {
      // A helper for the host's drive 1 alone: drive B: (its drive 0) has none.
      auto one = std::make_unique<Gone>();
      one->units = 0x02;
      Machine m(o, std::move(one));
      quorvik::panel::MachinePanel panel(m);
      QVERIFY(QString::fromStdString(panel.fileText(0)).contains("the host's drive 1"));
      QCOMPARE(panel.fileText(1),
               std::string("no drive: quorvik-hostfdc does not serve the host's drive 0"));
      QVERIFY(!panel.diskettesChangeable(1));
    }
    Machine m(o, std::make_unique<Gone>());
    quorvik::panel::MachinePanel panel(m);
    for (int d = 0; d < 2; ++d) {
      QVERIFY(!panel.diskettesChangeable(d));
      QVERIFY(QString::fromStdString(panel.fileText(d)).contains("the host's drive"));
    }
    QVERIFY(QString::fromStdString(panel.fileText(0)).contains("drive 1"));
    QVERIFY(QString::fromStdString(panel.fileText(1)).contains("drive 0"));
    QVERIFY(QString::fromStdString(panel.stateText(0)).contains("motor off"));
    // The helper that has gone is said so.
    m.out(0x3F2, 0x1C);
    panel.refresh();
    QCOMPARE(panel.stateText(0), std::string("lost"));
    QVERIFY(QString::fromStdString(panel.noticeText(0)).contains("has gone"));
  }

  // A save that fails after the controller wrote: the panel tells at once,
  // the change stays in memory, "Save as..." keeps it elsewhere, and at exit
  // the user is asked before anything is dropped.
  void aFailedSaveIsToldAtOnceAndCanBeSavedElsewhere() {
    const fs::path root(dir_.path().toStdString());
    fs::create_directories(root / "sub");
    const auto img = root / "sub" / "a.img";
    std::ofstream(img, std::ios::binary) << std::string(1474560, '\0');
    MachineOptions o;
    o.drives[0].image = img.string();
    Machine m(o);
    quorvik::panel::MachinePanel panel(m);
    std::vector<std::string> told;
    std::vector<std::string> asked;
    std::vector<bool> answers;
    std::vector<std::string> files;
    panel.setPrompts({[&](const std::string& q) {
                        asked.push_back(q);
                        bool a = answers.front();
                        answers.erase(answers.begin());
                        return a;
                      },
                      [&](const std::string&) {
                        std::string f = files.front();
                        files.erase(files.begin());
                        return f;
                      },
                      [&](const std::string& t) { told.push_back(t); }});
    auto& drive = m.drive(0);
    // What the controller does at the end of a write: change, then save. The
    // folder has gone, so the save fails.
    auto write = [&](uint8_t value) {
      drive.writableTrack()->bytes[1000] = value;
      drive.writableTrack()->touch();
      drive.markChanged();
      return drive.save();
    };
    fs::rename(root / "sub", root / "gone");
    QVERIFY(!write(0x11));
    QVERIFY(drive.dirty());
    panel.refresh();
    QCOMPARE(told.size(), size_t(1));
    QVERIFY2(told[0].find("Saving failed") != std::string::npos, told[0].c_str());
    QVERIFY2(told[0].find("Save as...") != std::string::npos, told[0].c_str());
    QVERIFY(QString::fromStdString(panel.noticeText(0)).contains("Saving failed"));
    QVERIFY(QString::fromStdString(panel.stateText(0)).contains("unsaved changes"));
    panel.refresh();
    QCOMPARE(told.size(), size_t(1));  // told once per failure, not on every refresh
    QVERIFY(panel.saveAsEnabled(0));

    // Save as: the diskette now lives in the new file, changes and all.
    const auto other = root / "kept.mfi";
    // Bytes changed outside any sector CRC: only MFI holds that.
    QCOMPARE(panel.saveAs(0, other.string()), std::string());
    QVERIFY(!drive.dirty());
    QCOMPARE(drive.filePath(), other);
    QVERIFY(fs::exists(other));
    QVERIFY(QString::fromStdString(panel.fileText(0)).contains("kept.mfi"));

    // At exit: a failed save is asked about; a cancelled file dialog asks
    // again; "Save as..." then saves.
    fs::rename(root, root.string() + "-moved");
    QVERIFY(!write(0x22));
    answers = {true, true};
    files = {"", (root.string() + "-moved") + "/exit.mfi"};
    panel.askAboutUnsavedChanges();
    QCOMPARE(asked.size(), size_t(2));
    QVERIFY(asked[0].find("could not be saved") != std::string::npos);
    QVERIFY(!drive.dirty());
    QVERIFY(fs::exists(root.string() + "-moved/exit.mfi"));
    fs::rename(root.string() + "-moved", root);

    // "Discard" leaves it at that.
    fs::rename(root, root.string() + "-away");
    const bool saved = write(0x33);
    asked.clear();
    answers = {false};
    panel.askAboutUnsavedChanges();
    fs::rename(root.string() + "-away", root);
    QVERIFY(!saved);
    QCOMPARE(asked.size(), size_t(1));
  }

  // An image the user may not write: protected, the switch cannot undo it,
  // and the panel says why.
  void aReadOnlyImageIsShownProtectedWithTheReason() {
    auto p = rawImage("ro.img");
    ::chmod(p.c_str(), 0444);
    MachineOptions o;
    o.drives[0].image = p;
    Machine m(o);
    quorvik::panel::MachinePanel panel(m);
    QVERIFY(m.drive(0).writeProtected());
    QVERIFY(!panel.protectEnabled(0));
    QVERIFY2(QString::fromStdString(panel.noticeText(0)).contains("read-only (mode 0444)"),
             panel.noticeText(0).c_str());
    auto msg = panel.setWriteProtected(0, false);
    QVERIFY2(msg.find("stays write-protected") != std::string::npos, msg.c_str());
    QVERIFY(m.drive(0).writeProtected());
  }

  // The insert dialog opens where the diskette in the drive lives (the
  // default one sits in a hidden data folder), or where the other drive's
  // does, as a user clicking Insert... sees it.
  void insertDialogOpensAtTheImagesFolder() {
    QTemporaryDir other;
    const auto inHidden = fs::path(other.path().toStdString()) / ".hidden";
    fs::create_directories(inHidden);
    const auto image = inHidden / "default.img";
    std::ofstream(image, std::ios::binary) << std::string(1474560, '\0');
    MachineOptions o;
    o.drives[0].image = image.string();
    Machine m(o);
    quorvik::panel::MachinePanel panel(m);
    panel.show();
    QList<QPushButton*> inserts;
    for (auto* b : panel.findChildren<QPushButton*>())
      if (b->text() == "Insert...") inserts << b;
    QCOMPARE(inserts.size(), 2);
    for (int d = 0; d < 2; ++d) {
      QString seen;
      // Asked from a thread through posted calls: a busy file model can keep
      // timers from firing, never posted events.
      std::atomic<bool> done{false};
      std::thread asker([&] {
        for (int i = 0; i < 1500 && !done; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          QMetaObject::invokeMethod(
              qApp,
              [&] {
                if (done) return;
                for (QWidget* w : QApplication::topLevelWidgets())
                  if (auto* dlg = qobject_cast<QFileDialog*>(w); dlg && dlg->isVisible()) {
                    done = true;
                    seen = dlg->directory().absolutePath();
                    dlg->reject();
                    return;
                  }
              },
              Qt::QueuedConnection);
        }
      });
      QTest::mouseClick(inserts[d], Qt::LeftButton);
      done = true;
      asker.join();
      QApplication::processEvents();
      QCOMPARE(seen, QString::fromStdString(inHidden.string()));
    }
  }

  // A diskette its raw image cannot hold is saved as MFI beside it, and the
  // notice names the new file by its whole path, a long word with no blank.
  // The notice is laid out in its label's width: no line may run past it,
  // and the panel stays a reasonable width.
  void aLongNoticeIsReadableWhole() {
    const auto folder = fs::path(dir_.path().toStdString()) /
                        "a-folder-with-a-rather-long-name-for-its-diskette-images" /
                        "and-another-level-below-it-that-is-just-as-long";
    fs::create_directories(folder);
    const auto img = folder / "unusual.img";
    std::ofstream(img, std::ios::binary) << std::string(1474560, '\0');
    MachineOptions o;
    o.drives[0].image = img.string();
    Machine m(o);
    quorvik::panel::MachinePanel panel(m);
    auto& drive = m.drive(0);
    // An unformatted track 0: a raw image has no way to say so.
    drive.writableTrack()->bytes.clear();
    drive.writableTrack()->flags.clear();
    drive.writableTrack()->touch();
    drive.markChanged();
    QVERIFY(drive.save());
    panel.refresh();
    const QString notice = QString::fromStdString(panel.noticeText(0));
    QVERIFY2(notice.contains("saved as") && notice.contains(".mfi"), qPrintable(notice));
    QVERIFY(notice.contains(QString::fromStdString(folder.string())));

    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QLabel* label = nullptr;
    for (QLabel* l : panel.findChildren<QLabel*>())
      if (QString(l->text()).remove(QChar(0x200B)) == notice) label = l;
    QVERIFY(label);
    QVERIFY(panel.width() <= 640);
    const QRect room = label->contentsRect();
    QTextLayout layout(label->text(), label->font());
    QTextOption opt;
    opt.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(opt);
    layout.beginLayout();
    qreal height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(room.width());
      QVERIFY2(line.naturalTextWidth() <= room.width(),
               qPrintable(label->text().mid(line.textStart(), line.textLength())));
      height += line.height();
    }
    layout.endLayout();
    QVERIFY2(height <= room.height() + 1, qPrintable(QString("%1 > %2, panel %3x%4")
                                                         .arg(height)
                                                         .arg(room.height())
                                                         .arg(panel.width())
                                                         .arg(panel.height())));
    // The label sits inside the panel.
    QVERIFY(label->mapTo(&panel, QPoint(label->width(), 0)).x() <= panel.width());
    // The tool tip holds it whole, as written.
    QCOMPARE(label->toolTip(), notice);
  }
};

QTEST_MAIN(PanelTest)
#include "qtest_panel.moc"
