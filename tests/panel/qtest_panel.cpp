// The machine panel's actions on the drives, through the panel.
#include <QtTest>
#include <filesystem>
#include <fstream>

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
    };
    MachineOptions o;
    o.drives[0].hostUnit = 1;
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
    QCOMPARE(panel.stateText(0), std::string("not connected"));
    QVERIFY(QString::fromStdString(panel.noticeText(0)).contains("has gone"));
  }
};

QTEST_MAIN(PanelTest)
#include "qtest_panel.moc"
