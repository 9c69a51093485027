// The track format window end to end on the emulated machine: the DMA buffer
// set up as the launcher does, a track formatted through the window's
// handlers with IDs edited in the window, and the result checked on the
// diskette model and in the image file.
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <iterator>

#include "controls/HexEdits.h"
#include "fdc/DircDrv32.h"
#include "fdc/OpenDos32.h"
#include "machine/FloppyDrive.h"
#include "machine/Machine.h"
#include "media/TrackScan.h"
#include "host/MachineHost.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/TPanel.h"
#include "platform/vcl/TRadioGroup.h"
#include "platform/vcl/TSpinEdit.h"
#include "windows/FormatMain.h"

using namespace FormatMain;

namespace {
std::vector<char> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

class FormatMainMachineTest : public QObject {
  Q_OBJECT

 private slots:
  void formatsEditedIdsOnTheDiskette() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string image = dir.filePath("blank.img").toStdString();
    quorvik::machine::Machine m;
    m.drive(0).newBlank("720K", image);
    hw::MachineHost host(m);
    hw::ScopedHost scoped(&host);

    // What the launcher does at its creation.
    const uint32_t block = OpenDos32::DosAlloc(0xFFFF);
    QVERIFY(block != 0);
    QVERIFY(DircDrv32::SetupDmaBuffer(block));
    FormatDosBlock = block;
    LastCylinder = 0;
    const auto before = FileBytes(image);

    TFormMain form;
    form.Button4Click(nullptr);
    form.FormActivate(nullptr);
    // Cylinder 5, head 1, six 1024-byte sectors at DD in MFM (a DD track at
    // 300 RPM holds about 7,500 bytes), filler E5.
    form.SpinEdit1->SetValue(5);
    form.RadioGroup2->SetItemIndex(1);
    form.RadioGroup5->SetItemIndex(3);
    form.RadioGroup3->SetItemIndex(1);
    form.RadioGroup4->SetItemIndex(1);
    form.SpinEdit2->SetValue(6);
    form.HexEdit9->SetValue(0xE5);
    // Sector numbers edited entry by entry: 31, 36, 41, ... (interleaved ids
    // no standard layout would give), entry 3 on a different head byte.
    for (int k = 1; k <= 6; ++k) {
      form.SpinEdit3->SetValue(k);
      form.HexEdit3->SetValue(26 + 5 * k);
      if (k == 3) form.HexEdit2->SetValue(7);
      QTest::keyClick(form.HexEdit3, Qt::Key_End);  // the key release stores the entry
    }
    DialogScript script;
    script.AnswerMessage(IDOK);
    form.Button1Click(nullptr);
    QCOMPARE(int(script.messages.size()), 1);
    QCOMPARE(QString::fromStdString(form.Panel1->Caption()), QString("Formatting successfully"));
    QCOMPARE(LastCylinder, 5);

    // The track under the head carries exactly those IDs and the filler.
    auto& drive = m.drive(0);
    QCOMPARE(drive.cylinder(), 5);
    QCOMPARE(drive.head(), 1);
    const auto* track = drive.track();
    QVERIFY(track && track->formatted());
    const auto ids = quorvik::media::scanTrack(*track);
    QCOMPARE(int(ids.size()), 6);
    for (int k = 1; k <= 6; ++k) {
      const auto& id = ids[size_t(k - 1)];
      QCOMPARE(id.c, 5);
      QCOMPARE(id.h, k == 3 ? 7 : 1);
      QCOMPARE(id.r, 26 + 5 * k);
      QCOMPARE(id.n, 3);
      QVERIFY(id.crcOk);
      QVERIFY(id.data.found);
      const auto data = quorvik::media::readTrackBytes(*track, id.data.dataPos, 1024);
      QCOMPARE(int(std::count(data.begin(), data.end(), uint8_t(0xE5))), 1024);
      QVERIFY(quorvik::media::dataCrcOk(*track, id.data, 1024));
    }
    // And the change reached the disk: a raw 720K image cannot hold 1024-byte
    // sectors, so the diskette is kept in the lossless file beside it.
    const std::string kept = drive.filePath().string();
    QVERIFY(!kept.empty());
    if (kept == image) {
      QVERIFY(FileBytes(image) != before);
    } else {
      QCOMPARE(FileBytes(image), before);
      QVERIFY(!FileBytes(kept).empty());
    }
    DircDrv32::DmaBuffer = nullptr;
  }
};

QTEST_MAIN(FormatMainMachineTest)
#include "qtest_formatmain_machine.moc"
