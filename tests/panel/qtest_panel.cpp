// The machine panel's actions on the drives, through the panel.
#include <QtTest>
#include <filesystem>
#include <fstream>

#include "machine/FloppyDrive.h"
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
};

QTEST_MAIN(PanelTest)
#include "qtest_panel.moc"
