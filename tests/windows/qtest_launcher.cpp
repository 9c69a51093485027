// The start-up and the launcher: the DMA buffer it sets up, its bar, its menu,
// its size limits, the About window at start, and the release at close.
#include <QApplication>
#include <QTimer>
#include <QtTest>

#include "WindowTestFixture.h"
#include "fdc/DircDrv32.h"
#include "machine/Machine.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/TApplication.h"
#include "windows/AboutD.h"
#include "windows/DemoHd.h"
#include "windows/DiskUtils.h"
#include "windows/FormatMain.h"
#include "windows/MainDemo4.h"
#include "windows/Quorvik.h"

using quorvik::machine::MachineOptions;

class LauncherTest : public QObject {
  Q_OBJECT

  windows_test::WindowMachine pc_;

  void start(bool withKernel = true) {
    MachineOptions o;
    o.drives[0].type = quorvik::machine::DriveType::HD35;
    o.drives[1].type = quorvik::machine::DriveType::HD35;
    pc_.StartProgram(o, withKernel);
  }

 private slots:
  void cleanup() { pc_.Stop(); }

  void creationSetsUpTheDmaBuffer() {
    start();
    using namespace DiskUtils;
    QVERIFY(DosBlock != 0);
    QCOMPARE(DosSelector, uint16_t(DosBlock));
    QCOMPARE(DosSegment, uint16_t(DosBlock >> 16));
    uint32_t start = uint32_t(DosSegment) * 16;
    QCOMPARE(BufferLinear, (start & 0xFC000) + 0x4000);
    QVERIFY(BufferLinear > start && BufferLinear - start <= 16384);
    QCOMPARE(DircDrv32::DmaBuffer, pc_.machine().memory().data() + BufferLinear);
    QCOMPARE(uint32_t(DircDrv32::DmaPage) << 16 | DircDrv32::DmaOffset, BufferLinear);
    QCOMPARE(MainDemo4::DiskDosBlock, DosBlock);
    QCOMPARE(FormatMain::FormatDosBlock, DosBlock);
    // The kernel module is loaded only around the call.
    QCOMPARE(pc_.machine().modules().usage("KRNL386.EXE"), 0);
    QVERIFY(pc_.machine().modules().loadsTotal("KRNL386.EXE") >= 1);
  }

  void failedAllocationLeavesEverythingZero() {
    start(false);
    QCOMPARE(DiskUtils::DosBlock, 0u);
    QCOMPARE(DiskUtils::DosSelector, uint16_t(0));
    QCOMPARE(MainDemo4::DiskDosBlock, 0u);
    QCOMPARE(FormatMain::FormatDosBlock, 0u);
    QVERIFY(DircDrv32::DmaBuffer == nullptr);
    QVERIFY(DiskUtils::DirectMain != nullptr);
  }

  // Without the block, both floppy windows still open and report it once.
  void missingBlockIsReportedByTheWindows() {
    start(false);
    for (auto* button : {DiskUtils::DirectMain->Button1, DiskUtils::DirectMain->Button2}) {
      DialogScript script;
      TForm* shown = nullptr;
      QTimer::singleShot(0, [&] {
        QTRY_VERIFY(QApplication::activeModalWidget() != nullptr);
        shown = dynamic_cast<TForm*>(TControl::FromWidget(QApplication::activeModalWidget()));
        QTRY_COMPARE(int(script.messages.size()), 1);
        QVERIFY(shown && shown->Showing());  // stays open
        shown->Close();
      });
      button->Click();
      QCOMPARE(int(script.messages.size()), 1);
      QCOMPARE(script.messages[0].text, std::string("Can not create memory block. Fatal error"));
    }
  }

  // Escape closes no window; the launcher's close box does.
  void escapeDoesNotClose() {
    start();
    auto* m = DiskUtils::DirectMain;
    m->OnActivate = nullptr;
    m->Show();
    QTest::keyClick(m->Widget(), Qt::Key_Escape);
    QVERIFY(m->Showing());
    m->Widget()->close();
    QVERIFY(!m->Showing());
  }

  void barGeometryCaptionsAndMenu() {
    start();
    auto* m = DiskUtils::DirectMain;
    QVERIFY(m->Caption().rfind("Direct access to FDI & Memory is lower 1 Mbyte only WIN95/98", 0) ==
            0);
    QVERIFY(m->Caption().find("(c) 1998-2026  version 1.2.0.1") != std::string::npos);
    struct B {
      TControl* c;
      const char* caption;
      int l, t, w, h;
    } buttons[] = {{m->Button1, "Study of the diskette", 8, 8, 145, 49},
                   {m->Button2, "Format Track", 152, 8, 145, 49},
                   {m->Button3, "Study of the memory", 296, 8, 145, 49},
                   {m->Button4, "About", 440, 8, 89, 49},
                   {m->BitBtn1, "&Close", 528, 8, 81, 49}};
    for (auto& b : buttons) {
      QCOMPARE(b.c->Caption(), std::string(b.caption));
      QCOMPARE(b.c->Left(), b.l);
      QCOMPARE(b.c->Top(), b.t);
      QCOMPARE(b.c->Width(), b.w);
      QCOMPARE(b.c->Height(), b.h);
    }
    QCOMPARE(m->PopupMenu1->Count(), 2);
    QCOMPARE(m->PopupMenu1->Items(0)->Caption(), std::string("Stay on Top"));
    QVERIFY(m->PopupMenu1->Items(0)->Checked());
    QCOMPARE(m->PopupMenu1->Items(1)->Caption(), std::string("Exit"));
    QCOMPARE(m->FormStyle(), fsStayOnTop);
    m->StayOnTop1->Click();
    QVERIFY(!m->StayOnTop1->Checked());
    QCOMPARE(m->FormStyle(), fsNormal);
    m->StayOnTop1->Click();
    QVERIFY(m->StayOnTop1->Checked());
    QCOMPARE(m->FormStyle(), fsStayOnTop);

    TMinMaxInfo info{};
    info.ptMaxTrackSize = {5000, 5000};
    info.ptMaxSize = {1920, 1080};
    m->GetMinMaxInfo(info);
    QCOMPARE(info.ptMinTrackSize.x, 626);
    QCOMPARE(info.ptMinTrackSize.y, 94);
    QCOMPARE(info.ptMaxTrackSize.y, 94);
    QCOMPARE(info.ptMaxTrackSize.x, 5000);  // kept
    QCOMPARE(info.ptMaxSize.x, 1920);       // kept
    QCOMPARE(info.ptMaxPosition.x, 0);
    QCOMPARE(info.ptMaxPosition.y, 6);
  }

  // The About window comes once at start-up, and again only from its button;
  // closing a modal window does not bring it back. Closing the launcher
  // releases the block.
  void aboutOnceAtStartAndBlockReleasedAtClose() {
    start();
    int aboutShown = 0;
    auto* about = AboutD::AboutDD;
    auto handler = about->OnActivate;
    about->OnActivate = [&](TObject* s) {
      handler(s);
      ++aboutShown;
      QTimer::singleShot(0, [about] { about->BitBtn1->Click(); });
    };
    int inUse = pc_.machine().selectors().inUse();
    DiskUtils::DirectMain->Show();
    QTRY_COMPARE(aboutShown, 1);
    QTest::qWait(50);
    QCOMPARE(aboutShown, 1);
    QTimer::singleShot(0, [] { DiskUtils::DirectMain->Button4->Click(); });
    QTRY_COMPARE(aboutShown, 2);
    QTest::qWait(50);
    QCOMPARE(aboutShown, 2);
    DiskUtils::DirectMain->Close();
    QCOMPARE(pc_.machine().selectors().inUse(), inUse - 1);
    QCOMPARE(pc_.machine().modules().usage("KRNL386.EXE"), 0);
  }
};

QTEST_MAIN(LauncherTest)
#include "qtest_launcher.moc"
