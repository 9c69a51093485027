// The user guide's first session, replayed step by step through the windows'
// handlers on the emulated PC: the default DOS diskette in drive A:, the
// launcher's buttons opening each window modally, the confirmations answered
// by a dialog script, and every result the guide promises checked where it
// shows: in the status fields, the verdict panel, the editor and the image file.
#include <QApplication>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "WindowTestFixture.h"
#include "controls/HexEditor.h"
#include "controls/HexEdits.h"
#include "fdc/DircDrv32.h"
#include "host/MachineHost.h"
#include "machine/FloppyDrive.h"
#include "machine/Machine.h"
#include "media/filesystems/DosFileSystem.h"
#include "panel/DisketteMap.h"
#include "panel/MachinePanel.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/TApplication.h"
#include "platform/vcl/TButton.h"
#include "platform/vcl/TCheckBox.h"
#include "platform/vcl/TPanel.h"
#include "platform/vcl/TRadioGroup.h"
#include "platform/vcl/TSpinButton.h"
#include "platform/vcl/TSpinEdit.h"
#include "windows/DemoHd.h"
#include "windows/DiskUtils.h"
#include "windows/FormatMain.h"
#include "windows/MainDemo4.h"
#include "windows/Quorvik.h"

namespace fs = std::filesystem;
using quorvik::machine::Machine;
using quorvik::machine::MachineOptions;

namespace {

std::vector<uint8_t> FileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> Document(THexEditor* editor) {
  std::vector<uint8_t> out;
  for (int64_t i = 0; i < editor->DataSize(); ++i) out.push_back(editor->GetMemory(i));
  return out;
}

// CRC-16-CCITT as the controller computes it over a field and its marks.
uint16_t Crc(const std::vector<uint8_t>& bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= uint16_t(b << 8);
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
  if (at + n > v.size()) return {};
  return {v.begin() + std::ptrdiff_t(at), v.begin() + std::ptrdiff_t(at + n)};
}

// The user's hands: every step goes through the mouse and the keyboard, so
// focus moves as it does for a person (and a field clamps its value when the
// focus leaves it, as when the next button is clicked).

// Double-clicks a field, which selects its old value, and types.
void Type(QLineEdit* field, const char* keys) {
  QTest::mouseDClick(field, Qt::LeftButton, {}, field->rect().center());
  QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(field));
  QCOMPARE(field->selectedText(), field->text());
  QTest::keyClicks(field, keys);
}

void Press(TControl* button) {
  QWidget* w = button->Widget();
  QVERIFY(w->isVisible() && w->isEnabled());
  QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

template <class Owned>
void Press(const std::unique_ptr<Owned>& button) {
  Press(button.get());
}

void Choose(TRadioGroup* group, int item) {
  QRadioButton* b = group->Button(item);
  QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(6, b->height() / 2));
  QCOMPARE(group->ItemIndex(), item);
}

void Tick(TCheckBox* box, bool on) {
  if (box->isChecked() != on)
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
  QCOMPARE(box->isChecked(), on);
}

// A right click on `target`, then a click on the menu item of that caption.
void ChooseFromContextMenu(QWidget* target, const QString& item) {
  const QPoint at = target->rect().center();
  QContextMenuEvent ev(QContextMenuEvent::Mouse, at, target->mapToGlobal(at));
  QApplication::sendEvent(target, &ev);
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  QVERIFY2(menu, "no context menu");
  for (QAction* a : menu->actions())
    if (a->text() == item) {
      QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
      return;
    }
  QFAIL(qPrintable("no menu item " + item));
}

std::string Verdict(TPanel* panel) { return panel->Caption(); }

}  // namespace

class UserGuideTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  fs::path image_;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<hw::MachineHost> host_;
  std::unique_ptr<hw::ScopedHost> scoped_;
  std::unique_ptr<TApplication> app_;
  std::unique_ptr<quorvik::panel::MachinePanel> panel_;

  // A button of the machine panel, as the user clicks it.
  void PressPanel(const QString& text, int drive) {
    QList<QPushButton*> found;
    for (auto* b : panel_->findChildren<QPushButton*>())
      if (b->text() == text) found << b;
    QVERIFY(found.size() == 2);
    QTest::mouseClick(found[drive], Qt::LeftButton);
  }
  // Presses a launcher button, runs the steps in the window it shows
  // modally, and leaves it with the window's Exit button.
  void InWindow(TBitBtn* button, TForm* window, const std::function<void()>& steps,
                const std::function<void()>& exit) {
    bool ran = false;
    QTimer::singleShot(0, [&] {
      // Whatever fails below, the window closes, so a failure never hangs.
      struct Closer {
        TForm* w;
        ~Closer() {
          if (w->Showing()) w->Close();
        }
      } closer{window};
      // The user starts once the window is up and its activation has run.
      QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeModalWidget() == window->Widget(), 20000);
      QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeWindow() == window->Widget(), 20000);
      QApplication::processEvents();
      ran = true;
      steps();
      exit();
    });
    Press(button);
    QVERIFY(ran);
    QVERIFY(!window->Showing());
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    windows_test::UseOwnTempFolder();
    // What the program does on its first start: the default diskette in the
    // data folder, in drive A: of the emulated PC, B: fitted and empty.
    image_ = quorvik::media::ensureDefaultDiskette(dir_.path().toStdString());
    QCOMPARE(QString::fromStdString(image_.filename().string()), QString("default.img"));
    MachineOptions options;
    options.drives[0].image = image_.string();
    machine_ = std::make_unique<Machine>(options);
    host_ = std::make_unique<hw::MachineHost>(*machine_);
    scoped_ = std::make_unique<hw::ScopedHost>(host_.get());
    app_ = std::make_unique<TApplication>();
    Quorvik::CreateForms();
    panel_ = std::make_unique<quorvik::panel::MachinePanel>(*machine_);
    QVERIFY(DircDrv32::DmaBuffer != nullptr);
    // On the screen as after start-up; the About window's five seconds are
    // the guide's section 2, which its own tests cover.
    DiskUtils::DirectMain->OnActivate = nullptr;
    DiskUtils::DirectMain->Show();
    panel_->move(0, 140);
    panel_->show();
    QVERIFY(QTest::qWaitForWindowExposed(DiskUtils::DirectMain->Widget()));
  }

  void cleanupTestCase() {
    panel_.reset();
    app_.reset();
    scoped_.reset();
    host_.reset();
    machine_.reset();
    DircDrv32::DmaBuffer = nullptr;
  }

  // 4. Read sector 1 of the default diskette, and the things to try.
  void readTheBootSector() {
    auto* w = MainDemo4::DiskDirect;
    DialogScript script;
    InWindow(
        DiskUtils::DirectMain->Button1, w,
        [&] {
          // The launcher reset the controller: the ST0 field holds the reset
          // word, PCN 0 and the ST0 of the recalibration that follows (seek end).
          QCOMPARE(w->HexEdit1->Value(), 0x20);
          // The settings the guide says to leave as they are.
          QCOMPARE(w->SpinEdit1->Value(), 0);
          QCOMPARE(w->SpinEdit2->Value(), 1);
          QCOMPARE(w->RadioGroup3->ItemIndex(), 0);  // "Up 0"
          QCOMPARE(w->RadioGroup4->ItemIndex(), 0);  // HD
          QCOMPARE(w->RadioGroup5->ItemIndex(), 1);  // MFM
          QCOMPARE(w->RadioGroup1->ItemIndex(), 2);  // 512 bytes
          QCOMPARE(w->RadioGroup2->ItemIndex(), 0);  // drive A:

          Press(w->Button1);
          QCOMPARE(Verdict(w->Panel1), std::string("The operation has passed successfully"));
          QCOMPARE(w->Panel1->Color(), clGreen);
          // ST0 ST1 ST2 of a normal end; C H R N point at the next sector.
          QCOMPARE(w->HexEdit1->Value(), 0x00);
          QCOMPARE(w->HexEdit2->Value(), 0x00);
          QCOMPARE(w->HexEdit3->Value(), 0x00);
          QCOMPARE(w->HexEdit4->Value(), 0x38);  // ST3: ready, track 0, two-sided
          QCOMPARE(w->HexEdit8->Value(), 0);
          QCOMPARE(w->HexEdit5->Value(), 0);
          QCOMPARE(w->HexEdit6->Value(), 2);
          QCOMPARE(w->HexEdit7->Value(), 2);
          auto boot = Document(w->HexEditor1);
          QCOMPARE(int(boot.size()), 512);
          const std::vector<uint8_t> start{0xEB, 0x3C, 0x90, 'M', 'S', 'D',
                                           'O',  'S',  '5',  '.', '0'};
          QVERIFY(Slice(boot, 0, start.size()) == start);
          QCOMPARE(boot[0x1FE], uint8_t(0x55));
          QCOMPARE(boot[0x1FF], uint8_t(0xAA));
          QCOMPARE(Slice(FileBytes(image_), 0, 512), boot);

          // DD: the track was written at 500 kbit/s, so no address mark.
          Choose(w->RadioGroup4, 1);
          Press(w->Button1);
          QCOMPARE(Verdict(w->Panel1), std::string("Error completion of operation"));
          QCOMPARE(w->Panel1->Color(), clPurple);
          QCOMPARE(w->HexEdit2->Value(), 0x01);
          QCOMPARE(w->HexEditor1->DataSize(), int64_t(0));
          Choose(w->RadioGroup4, 0);

          // Edit two bytes of the OEM name, one in each pane, and write.
          Press(w->Button1);
          QCOMPARE(w->HexEditor1->DataSize(), int64_t(512));
          w->HexEditor1->setFocus();
          w->HexEditor1->SetSelStart(3);
          QTest::keyClicks(w->HexEditor1, "EE");  // the hex pane takes no capitals
          QCOMPARE(w->HexEditor1->GetMemory(3), uint8_t('M'));
          QTest::keyClicks(w->HexEditor1, "4e");  // 'M' becomes 'N'
          QCOMPARE(w->HexEditor1->SelStart(), int64_t(4));
          QTest::keyClick(w->HexEditor1, Qt::Key_Tab);
          QTest::keyClicks(w->HexEditor1, "X");  // 'S' becomes 'X' in the character pane
          QCOMPARE(w->HexEditor1->GetMemory(3), uint8_t('N'));
          QCOMPARE(w->HexEditor1->GetMemory(4), uint8_t('X'));
          const auto before = FileBytes(image_);
          script.AnswerMessage(IDOK);
          Press(w->Button4);
          QCOMPARE(int(script.messages.size()), 1);
          QCOMPARE(script.messages[0].caption,
                   std::string("ATTENTION DANGER !!!! ATTENTION DANGER !!!!"));
          QCOMPARE(Verdict(w->Panel1), std::string("The operation has passed successfully"));
          const auto after = FileBytes(image_);
          QCOMPARE(after.size(), before.size());
          QCOMPARE(after[3], uint8_t('N'));
          QCOMPARE(after[4], uint8_t('X'));
          int differing = 0;
          for (size_t i = 0; i < after.size(); ++i) differing += after[i] != before[i];
          QCOMPARE(differing, 2);

          // The editor's bytes to a .BIN file and back.
          const std::string bin = dir_.filePath("BOOT.BIN").toStdString();
          script.AnswerFile(bin);
          ChooseFromContextMenu(w->HexEditor1, "Write buffer to file");
          QCOMPARE(Slice(FileBytes(bin), 0, 512), Slice(after, 0, 512));
          QCOMPARE(FileBytes(bin).size(), size_t(512));
          w->NewEditClick(nullptr);
          QCOMPARE(w->HexEditor1->GetMemory(3), uint8_t(0));
          script.AnswerFile(bin);
          ChooseFromContextMenu(w->HexEditor1, "Load buffer from file");
          QCOMPARE(Document(w->HexEditor1), Slice(after, 0, 512));

          // No diskette: red, whatever the controller could not say.
          PressPanel("Eject", 0);
          QVERIFY(!machine_->drive(0).hasDiskette());
          Press(w->Button1);
          QCOMPARE(Verdict(w->Panel1), std::string("The diskette in the drive is not present"));
          QCOMPARE(w->Panel1->Color(), clRed);
          // Insert... opens a file dialog (its folder is tested with the
          // panel); the choice itself is made through the panel's action.
          QCOMPARE(panel_->insertImage(0, image_.string()), std::string());
          QVERIFY(machine_->drive(0).hasDiskette());
          Press(w->Button1);
          QCOMPARE(Verdict(w->Panel1), std::string("The operation has passed successfully"));
        },
        [&] { Press(w->Button2); });
  }

  // 5. Format track 5 head 1 with IDs of one's own and read it back raw.
  void formatAndReadTheTrackRaw() {
    auto* f = FormMain;
    DialogScript script;
    InWindow(
        DiskUtils::DirectMain->Button2, f,
        [&] {
          Type(f->SpinEdit1, "5");
          Choose(f->RadioGroup2, 1);  // "Down  1"
          Type(f->SpinEdit2, "9");
          Choose(f->RadioGroup5, 3);  // 1024
          for (int k = 1; k <= FormatMain::IdCount; ++k) QCOMPARE(int(FormatMain::IdSize[k]), 3);
          QCOMPARE(f->HexEdit4->Value(), 3);
          // Each entry: track number 5, head number 0, sector numbers 41..49.
          // The fields take two digits.
          for (int k = 1; k <= 9; ++k) {
            Type(f->SpinEdit3, std::to_string(k).c_str());
            Type(f->HexEdit2, "0");
            Type(f->HexEdit3, std::to_string(40 + k).c_str());
          }
          Type(f->HexEdit3, "101");
          QCOMPARE(f->HexEdit3->Value(), 10);  // a third digit does not go in
          Type(f->HexEdit3, "49");
          for (int k = 1; k <= 9; ++k) {
            QCOMPARE(int(FormatMain::IdTrack[k]), 5);
            QCOMPARE(int(FormatMain::IdHead[k]), 0);
            QCOMPARE(int(FormatMain::IdSector[k]), 40 + k);
            QCOMPARE(int(FormatMain::IdSize[k]), 3);
          }
          Type(f->HexEdit9, "E5");
          QCOMPARE(f->HexEdit9->Value(), 0xE5);
          Type(f->SpinEdit4, "84");
          QCOMPARE(f->RadioGroup3->ItemIndex(), 0);  // HD
          QCOMPARE(f->RadioGroup4->ItemIndex(), 1);  // MFM
          script.AnswerMessage(IDOK);
          Press(f->Button1);
          QCOMPARE(int(script.messages.size()), 1);
          QCOMPARE(
              script.messages[0].text,
              std::string("The information on a track5, head 1, will be destroyed. To continue?"));
          QCOMPARE(Verdict(f->Panel1.get()), std::string("Formatting successfully"));
          QCOMPARE(f->Panel1->Color(), clGreen);
        },
        [&] { Press(f->Button2); });

    // A raw image cannot hold that track: default.img stays as it was, the
    // diskette goes on in default.mfi beside it, and the panel says so.
    auto& drive = machine_->drive(0);
    QCOMPARE(QString::fromStdString(drive.filePath().filename().string()), QString("default.mfi"));
    QVERIFY(fs::exists(image_.parent_path() / "default.mfi"));
    panel_->refresh();
    QVERIFY(panel_->noticeText(0).find("default.mfi") != std::string::npos);
    QVERIFY(panel_->fileText(0).find("default.mfi") != std::string::npos);

    auto* w = MainDemo4::DiskDirect;
    InWindow(
        DiskUtils::DirectMain->Button1, w,
        [&] {
          Type(w->SpinEdit1, "5");
          Choose(w->RadioGroup3, 1);  // "Down 1"
          Choose(w->RadioGroup1, 3);  // 1024 bytes
          Tick(w->CheckBox2, true);   // "Read with GPL"
          Press(w->Button6);
          QCOMPARE(Verdict(w->Panel1), std::string("The outcome is not certain"));
          QCOMPARE(w->Panel1->Color(), clBlack);
          const auto raw = Document(w->HexEditor1);
          QCOMPARE(int(raw.size()), 13312);
          // The first sector's data field, then what lies behind it on the
          // track up to the next sector's data.
          std::vector<uint8_t> field(4 + 1024, 0xE5);
          field[0] = field[1] = field[2] = 0xA1;
          field[3] = 0xFB;
          QCOMPARE(Slice(raw, 0, 1024), std::vector<uint8_t>(1024, 0xE5));
          const uint16_t dataCrc = Crc(field);
          QCOMPARE(raw[1024], uint8_t(dataCrc >> 8));
          QCOMPARE(raw[1025], uint8_t(dataCrc));
          QCOMPARE(Slice(raw, 1026, 84), std::vector<uint8_t>(84, 0x4E));
          QCOMPARE(Slice(raw, 1110, 12), std::vector<uint8_t>(12, 0x00));
          const std::vector<uint8_t> id{0xA1, 0xA1, 0xA1, 0xFE, 5, 0, 42, 3};
          QCOMPARE(Slice(raw, 1122, 8), id);
          const uint16_t idCrc = Crc(id);
          QCOMPARE(raw[1130], uint8_t(idCrc >> 8));
          QCOMPARE(raw[1131], uint8_t(idCrc));

          // A normal read of one of them: its ID's track and sector number,
          // and the head byte 0 although the head is 1.
          Tick(w->CheckBox2, false);
          Type(w->SpinEdit2, "42");
          Press(w->Button1);
          QCOMPARE(Verdict(w->Panel1), std::string("Error completion of operation"));
          QCOMPARE(w->HexEdit2->Value(), 0x04);  // no ID with head byte 1
          Tick(w->CheckBox1, true);              // "The head as Up 0"
          Press(w->Button1);
          QCOMPARE(Verdict(w->Panel1), std::string("The operation has passed successfully"));
          QCOMPARE(Document(w->HexEditor1), std::vector<uint8_t>(1024, 0xE5));
          QCOMPARE(w->HexEdit6->Value(), 43);  // R of the next sector
          Tick(w->CheckBox1, false);
        },
        [&] { Press(w->Button2); });

    // The track on the diskette map: nine sectors on 5.1 whose IDs say head
    // 0, drawn out of place, at the offsets the guide quotes; the other
    // tracks the DOS ones.
    auto* map = panel_->openMap(0);
    QVERIFY(map->isWindow() && !map->isModal());
    const auto& report = map->view()->report();
    const auto* t = report.find(5, 1);
    QVERIFY(t);
    QCOMPARE(int(t->sectors.size()), 9);
    QCOMPARE(t->sectors[0].idOffset, 158u);
    QCOMPARE(t->sectors[1].idOffset, 1328u);
    for (const auto& s : t->sectors) QCOMPARE(s.state, quorvik::media::SectorState::WrongPlace);
    QCOMPARE(report.find(5, 0)->standard, std::string("1.44M"));
    QCOMPARE(report.totals.good, 159 * 18);
    map->showTrack(5, 1);
    QVERIFY(map->detailsText().find("layout not standard") != std::string::npos);
    QVERIFY(map->detailsText().find(" 29 03 ") != std::string::npos);
    QVERIFY(map->detailsText().find(" 31 03 ") != std::string::npos);
    map->close();
  }

  // 6. The BIOS data area in the memory window.
  void lookAtTheBiosDataArea() {
    auto* h = HardForm;
    DialogScript script;
    InWindow(
        DiskUtils::DirectMain->Button3, h,
        [&] {
          QTRY_COMPARE(h->HexEditor1->DataSize(), int64_t(256));
          QCOMPARE(h->HexEdit1->Value(), 0x400);
          auto block = Document(h->HexEditor1);
          // Equipment word: diskette drives fitted (bit 0), two of them (bits 7-6 = 01).
          const int equipment = block[0x10] | block[0x11] << 8;
          QCOMPARE(equipment & 0x01, 0x01);
          QCOMPARE((equipment >> 6) & 3, 1);
          QCOMPARE(block[0x10], uint8_t(0x63));
          QCOMPARE(block[0x11], uint8_t(0x44));
          QCOMPARE(block[0x13], uint8_t(0x80));  // 640 KB
          QCOMPARE(block[0x14], uint8_t(0x02));
          QCOMPARE(block[0x3E], machine_->memory().read(0x43E));

          // The arrows step by 256; a typed address and Enter jump.
          h->SpinButton1UpClick(nullptr);
          QCOMPARE(h->HexEdit1->Value(), 0x500);
          h->SpinButton1DownClick(nullptr);
          QCOMPARE(h->HexEdit1->Value(), 0x400);
          Type(h->HexEdit1, "B8000");
          QTest::keyClick(h->HexEdit1, Qt::Key_Return);
          block = Document(h->HexEditor1);
          const std::string title = "Quorvik emulated PC";
          for (size_t i = 0; i < title.size(); ++i) QCOMPARE(block[2 * i], uint8_t(title[i]));

          // Write of the block, after the confirmation.
          h->HexEditor1->setFocus();
          h->HexEditor1->SetSelStart(0);
          QTest::keyClicks(h->HexEditor1, "71");
          script.AnswerMessage(IDOK);
          Press(h->Button1);
          QCOMPARE(int(script.messages.size()), 1);
          QCOMPARE(machine_->memory().read(0xB8000), uint8_t(0x71));
        },
        [&] { Press(h->Button2); });
  }
};

QTEST_MAIN(UserGuideTest)
#include "qtest_userguide.moc"
