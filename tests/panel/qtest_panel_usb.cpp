// The machine panel with a drive on a USB flux reader (the simulated one):
// "USB drive", the device's model and firmware, and no image choices.
#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include "machine/FloppyDrive.h"
#include "machine/Machine.h"
#include "media/layouts/StandardLayout.h"
#include "panel/MachinePanel.h"
#include "tools/gwsim/GwSimulator.h"

using quorvik::machine::Machine;
using quorvik::machine::MachineOptions;

class PanelUsbTest : public QObject {
  Q_OBJECT

 private slots:
  void showsTheUsbDriveAndOffersNoImageChoices() {
    const auto* l = quorvik::media::findLayoutByName("720K");
    quorvik::fluxdev::SimOptions so;
    so.speed = 0;
    so.model = 4;
    so.submodel = 2;
    so.major = 1;
    so.minor = 2;
    quorvik::fluxdev::GwSimulator sim(l->buildDiskette(std::vector<uint8_t>(l->imageBytes, 0x11)), so);
    sim.start();
    MachineOptions o;
    o.drives[1].usb = true;
    o.drives[1].usbDevice = sim.path();
    o.drives[1].usbDrive = std::string(1, 'B');
    Machine m(o);
    quorvik::panel::MachinePanel panel(m);
    QVERIFY(!panel.diskettesChangeable(1));
    QVERIFY(panel.diskettesChangeable(0));
    const QString file = QString::fromStdString(panel.fileText(1));
    QVERIFY2(file.contains("Greaseweazle V4.1, firmware 1.2"), qPrintable(file));
    QVERIFY2(file.contains(QString("%1, drive B").arg(sim.path().c_str())), qPrintable(file));
    QVERIFY(QString::fromStdString(panel.stateText(1)).contains("cylinder 0"));
    int titles = 0;
    for (auto* label : panel.findChildren<QLabel*>()) titles += label->text() == "USB drive";
    QCOMPARE(titles, 1);
    // The map stays: it studies the real diskette.
    int maps = 0;
    for (auto* b : panel.findChildren<QPushButton*>()) maps += b->text() == "Map..." && b->isEnabled();
    QCOMPARE(maps, 2);
    // The operations themselves refuse, naming why.
    QVERIFY(QString::fromStdString(panel.setWriteProtected(1, true)).contains("own tab"));
    QVERIFY(QString::fromStdString(panel.insertImage(1, "x.img")).contains("USB drive"));
  }
};

QTEST_MAIN(PanelUsbTest)
#include "qtest_panel_usb.moc"
