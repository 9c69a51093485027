// The track format window's handlers against a scripted controller: the
// activation defaults and caption, the group actions on the ID list, the
// entry editor, the confirmation, the verdict, the seek before a format on
// another cylinder, the reset, the missing memory block, and the layout.
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>
#include <algorithm>
#include <deque>
#include <vector>

#include "WindowTestFixture.h"
#include "chips/Fdc765.h"
#include "controls/HexEdits.h"
#include "fdc/DircDrv32.h"
#include "platform/hw/Hardware.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/TApplication.h"
#include "platform/vcl/TButton.h"
#include "platform/vcl/TPanel.h"
#include "platform/vcl/TRadioGroup.h"
#include "platform/vcl/TSpinEdit.h"
#include "windows/FormatMain.h"

using namespace FormatMain;
using namespace quorvik::fdc765;

namespace {

using windows_test::CheckFieldFitsHexDigits;

// A controller that is always ready, answers the sense commands and the
// format's result phase from its settings, and records every port access with
// the tick count of that moment. The tick count moves on by 1 ms a reading.
class ScriptedFdc : public hw::Host {
 public:
  // One port access in either direction; the value is the byte sent or the byte handed back.
  struct Access {
    bool out;
    uint16_t port;
    uint8_t value;
    uint32_t tick;
  };
  // Both directions share one list in order of time, which lets a test find what came between two
  // accesses, such as the pause in seekOnlyWhenTheCylinderDiffers.
  std::vector<Access> log;
  // The bytes given to the sense commands. A test changes them before it calls a handler, because
  // they are copied into the answer queue when the command is complete.
  uint8_t senseSt0 = kSE, pcn = 0, st3 = kRY | kT0 | kTS;
  std::array<uint8_t, 7> formatResult{0x01, 0x20, 0x00, 0, 0, 0, 2};
  uint32_t tick = 0;
  // One megabyte of memory. init points DmaBuffer into this vector, so it must not be resized
  // while a test runs.
  std::vector<uint8_t> ram = std::vector<uint8_t>(1 << 20, 0);

  // The command bytes written to the data register, one vector a command.
  std::vector<std::vector<uint8_t>> commands;

  // The status port reports ready at every reading, so the driver does not wait there. The data
  // port hands out queued answers one at a time and gives 0 when none are left; other ports read
  // as 0xFF.
  uint8_t portIn(uint16_t port) override {
    uint8_t v = 0xFF;
    if (port == 0x3F4) v = kMsrRqm;
    if (port == 0x3F5) {
      v = 0;
      if (!answers_.empty()) {
        v = answers_.front();
        answers_.pop_front();
      }
    }
    log.push_back({false, port, v, tick});
    return v;
  }
  // Splits the bytes sent to the data port into commands. The first byte opens a command and sets
  // how many parameters follow: a format is one opcode and five parameters, and the sixth byte
  // queues its seven result bytes. Other ports are just logged.
  void portOut(uint16_t port, uint8_t value) override {
    log.push_back({true, port, value, tick});
    if (port != 0x3F5) return;
    if (remaining_ == 0) {
      commands.push_back({value});
      // The opcode is masked first, because flags share its byte: a format is sent as kMF |
      // kFormat.
      remaining_ = paramsOf(value & kCommandMask);
    } else {
      commands.back().push_back(value);
      --remaining_;
    }
    // Tested after both branches, so a command without parameters is answered as soon as its
    // opcode arrives.
    if (remaining_ == 0) answer(commands.back()[0] & kCommandMask);
  }
  // Gives null for a block that runs past the megabyte; one that ends exactly at its end is still
  // allowed.
  uint8_t* linear(uint32_t a, uint32_t n) override {
    return a + n <= ram.size() ? ram.data() + a : nullptr;
  }
  uint8_t readSel40(uint16_t) override { return 0x80; }  // the interrupt has come
  void writeSel40(uint16_t, uint8_t) override {}
  // Time passes only through these calls, so a loop that waits for the tick count to advance ends
  // quickly and the measured delays are the same in every run.
  uint32_t tickCount() override { return ++tick; }
  int32_t loadLibrary16(const char*) override { return 2; }
  void freeLibrary16(int32_t) override {}
  uint32_t getProcAddress16(int32_t, const char*) override { return 0; }
  uint32_t thunk(uint32_t, std::span<const uint16_t>) override { return 0; }

  bool sent(uint8_t opcode) const {
    for (auto& c : commands)
      if ((c[0] & kCommandMask) == opcode) return true;
    return false;
  }
  // Searches from the newest command backwards and returns null if there is none. The pointer goes
  // into commands, so it is no longer valid once that list is cleared or another command is added.
  const std::vector<uint8_t>* last(uint8_t opcode) const {
    for (auto it = commands.rbegin(); it != commands.rend(); ++it)
      if (((*it)[0] & kCommandMask) == opcode) return &*it;
    return nullptr;
  }

 private:
  // The number of bytes after the opcode. An opcode not listed here counts as a complete command
  // by itself, which is right for the sense-interrupt command; a new command with parameters must
  // be added or its parameters would be taken for opcodes.
  static int paramsOf(uint8_t op) {
    switch (op) {
      case kSpecify:
        return 2;
      case kSenseDrive:
      case kRecalibrate:
        return 1;
      case kSeek:
        return 2;
      case kFormat:
        return 5;
      default:
        return 0;
    }
  }
  // Queues the result bytes of a completed command. Seek, recalibrate and specify queue nothing;
  // the outcome of a seek is fetched afterwards with the sense-interrupt command, which returns
  // senseSt0 and pcn.
  void answer(uint8_t op) {
    if (op == kSenseInterrupt) answers_.insert(answers_.end(), {senseSt0, pcn});
    if (op == kSenseDrive) answers_.push_back(st3);
    if (op == kFormat) answers_.insert(answers_.end(), formatResult.begin(), formatResult.end());
  }
  std::deque<uint8_t> answers_;
  int remaining_ = 0;
};

// Compares the text as displayed, so the number base and any leading zeros count, which a
// comparison of values would miss.
QString Shown(THexEdit* e) { return QString::fromStdString(e->Text()); }

}  // namespace

// Calls the form's handlers directly or through its controls and checks three things: the ID list
// variables of FormatMain, the form's fields, and the bytes that reached the scripted controller.
// The list, LastCylinder and the DMA variables outlive the form, so init gives them known values
// or the test runs FormActivate first.
class FormatMainTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TFormMain> form;
  std::unique_ptr<ScriptedFdc> fdc;
  hw::Host* previousHost = nullptr;
  TFormMain* f() { return form.get(); }

 private slots:
  // The scripted host is installed before the form is created, so port accesses from the form go
  // to it from the start.
  void init() {
    fdc = std::make_unique<ScriptedFdc>();
    previousHost = hw::SetHost(fdc.get());
    // Any value other than 0 means that the memory block was obtained; noMemoryBlock sets 0 for
    // the opposite case.
    FormatDosBlock = 0x12340008;
    FormatWindowUsed = false;
    LastCylinder = 0;
    IdEntry = 0;
    // The same place in two forms: page 2 with offset 0 is linear address 0x20000, where the
    // pointer leads in the host's memory. The three have to agree.
    DircDrv32::DmaBuffer = fdc->ram.data() + 0x20000;
    DircDrv32::DmaOffset = 0;
    DircDrv32::DmaPage = 2;
    form = std::make_unique<TFormMain>();
    QCOMPARE(FormMain, form.get());
  }
  void cleanup() {
    // The form goes while its host is still installed, and its destruction clears the FormMain
    // pointer. The previous host is put back after that, before the next init replaces the
    // scripted one.
    form.reset();
    QVERIFY(FormMain == nullptr);
    hw::SetHost(previousHost);
    DircDrv32::DmaBuffer = nullptr;
  }

  void activationDefaults() {
    // Puts a wrong size into every entry, so that the check below shows the activation writing the
    // whole list. The ID arrays are used from index 1.
    for (int k = 1; k <= IdCount; ++k) IdSize[k] = 9;
    f()->FormActivate(nullptr);
    QVERIFY(FormatWindowUsed);
    for (int k = 1; k <= IdCount; ++k) {
      QCOMPARE(IdTrack[k], 0);
      QCOMPARE(IdHead[k], 0);
      QCOMPARE(IdSector[k], k);
      QCOMPARE(IdSize[k], 2);
    }
    QCOMPARE(IdEntry, 1);
    QCOMPARE(Shown(f()->HexEdit1), QString("0"));
    QCOMPARE(Shown(f()->HexEdit2), QString("0"));
    QCOMPARE(Shown(f()->HexEdit3), QString("1"));
    QCOMPARE(Shown(f()->HexEdit4), QString("2"));
    QCOMPARE(Shown(f()->HexEdit9), QString("F6"));
    QCOMPARE(f()->SpinEdit3->MinValue(), 1);
    QCOMPARE(f()->SpinEdit3->MaxValue(), 18);
    // The same year notice as every other window of the program.
    const std::string caption = "Format Util  Floppy Track (c) 1998-2026 only WINDOWS 95/98";
    QCOMPARE(f()->Caption(), caption);
    // A second activation must not add to the caption again.
    f()->FormActivate(nullptr);
    QCOMPARE(f()->Caption(), caption);
    QCOMPARE(f()->RadioGroup5->ItemIndex(), 2);
    QCOMPARE(f()->RadioGroup4->ItemIndex(), 1);
    QCOMPARE(f()->RadioGroup3->ItemIndex(), 0);
    QCOMPARE(f()->SpinEdit4->Value(), 80);
  }

  // Showing the window runs the activation through the form's event.
  void activationOnShow() {
    DialogScript script;
    f()->Show();
    QTRY_VERIFY(FormatWindowUsed);
    QVERIFY(QString::fromStdString(f()->Caption()).startsWith("Format Util  Floppy Track"));
    QVERIFY(script.messages.empty());
    f()->Button2Click(nullptr);
    QVERIFY(!f()->Showing());
  }

  // No control is named as the active one: the first in the tab order, the
  // drive selection, takes the focus (on its chosen item).
  void driveSelectionHasTheFocusWhenShown() {
    DialogScript script;
    f()->Show();
    QTRY_VERIFY(FormatWindowUsed);
    QTRY_VERIFY(QApplication::focusWidget() != nullptr);
    QCOMPARE(QApplication::focusWidget(),
             static_cast<QWidget*>(f()->RadioGroup1->Button(f()->RadioGroup1->ItemIndex())));
    f()->Button2Click(nullptr);
  }

  void noMemoryBlock() {
    FormatDosBlock = 0;
    // A mark in the list: the activation has to fail before it sets the list to its defaults, so
    // the 7 must survive.
    IdSize[3] = 7;
    const std::string caption = f()->Caption();
    QCOMPARE(caption, std::string("Format Util (c) 1998-2026 only WINDOWS 95/98"));
    // Called directly, the handler lets its exception through to the test. The same error raised
    // by a button's Click further down ends up in a message box instead.
    try {
      f()->FormActivate(nullptr);
      QFAIL("no error raised");
    } catch (const Exception& e) {
      QCOMPARE(QString::fromStdString(e.Message()),
               QString("Can not create memory block. Fatal error"));
    }
    QVERIFY(FormatWindowUsed);
    QCOMPARE(IdSize[3], 7);
    QCOMPARE(f()->Caption(), caption);
    // Nothing drives the controller without the buffer.
    DialogScript script;
    for (auto* b : {f()->Button1.get(), f()->Button3.get(), f()->Button4.get()}) b->Click();
    QCOMPARE(int(script.messages.size()), 3);
    for (auto& m : script.messages)
      QCOMPARE(QString::fromStdString(m.text), QString("Can not create memory block. Fatal error"));
    // No port was touched at all, so each of the three buttons checks for the block before it
    // starts on the controller.
    QVERIFY(fdc->log.empty());
  }

  void groupActions() {
    f()->FormActivate(nullptr);
    f()->SpinEdit1->SetValue(5);
    f()->RadioGroup2->SetItemIndex(1);
    f()->RadioGroup5->SetItemIndex(3);
    for (int k = 1; k <= IdCount; ++k) {
      // The track and head actions fill the first 22 entries and leave the others at 0, while the
      // size action changes the whole list.
      QCOMPARE(IdTrack[k], k <= 22 ? 5 : 0);
      QCOMPARE(IdHead[k], k <= 22 ? 1 : 0);
      QCOMPARE(IdSize[k], 3);
    }
    QCOMPARE(Shown(f()->HexEdit1), QString("5"));
    QCOMPARE(Shown(f()->HexEdit2), QString("1"));
    QCOMPARE(Shown(f()->HexEdit4), QString("3"));
    // An emptied track field changes nothing.
    f()->SpinEdit1->SetText("");
    QCOMPARE(IdTrack[1], 5);

    // Format 30 sectors on track 5: the table carries the list as it is.
    f()->SpinEdit1->SetValue(5);
    // Equal to the track in the field, so the format starts without a seek.
    LastCylinder = 5;
    f()->SpinEdit2->SetValue(30);
    DialogScript script;
    f()->Button1Click(nullptr);
    QCOMPARE(int(script.messages.size()), 1);
    const auto* cmd = fdc->last(kFormat);
    QVERIFY(cmd);
    // MFM, head 1 drive 0, N 3, 30 sectors, gap 80, filler F6.
    QCOMPARE(*cmd, (std::vector<uint8_t>{kMF | kFormat, kHeadSelect | 0, 3, 30, 80, 0xF6}));
    for (int k = 1; k <= 30; ++k) {
      // The table holds four bytes per sector in the order track, head, sector, size. Entry k
      // starts at 4 * (k - 1), so entry 30 is at offset 116. Entries 23 to 30 still carry track 0
      // and head 0, because the group actions did not reach them.
      const uint8_t* id = DircDrv32::DmaBuffer + 4 * (k - 1);
      QCOMPARE(id[0], k <= 22 ? 5 : 0);
      QCOMPARE(id[1], k <= 22 ? 1 : 0);
      QCOMPARE(id[2], k);
      QCOMPARE(id[3], 3);
      QCOMPARE(IdTable[size_t(4 * (k - 1) + 2)], k);
    }
  }

  // Lowering the count does three things at once: it numbers the sectors from 1 again, lowers the
  // selector's maximum, and moves a selector that is now too high, which stores the entry shown
  // before and loads the new one.
  void lowerSectorCountMovesSelector() {
    f()->FormActivate(nullptr);
    f()->SpinEdit3->SetValue(12);
    QCOMPARE(IdEntry, 12);
    QCOMPARE(Shown(f()->HexEdit3), QString("12"));
    // A changed number within the new count; it has to be back at 9 after the renumbering.
    IdSector[9] = 77;
    f()->HexEdit1->SetValue(7);  // shown, not yet stored
    f()->SpinEdit2->SetValue(9);
    for (int k = 1; k <= 9; ++k) QCOMPARE(IdSector[k], k);
    QCOMPARE(f()->SpinEdit3->MaxValue(), 9);
    QCOMPARE(f()->SpinEdit3->Value(), 9);
    QCOMPARE(IdEntry, 9);
    QCOMPARE(IdTrack[12], 7);  // the shown values went into entry 12
    // The value typed for entry 12 is kept there and not carried over to entry 9, whose track
    // still shows 0.
    QCOMPARE(IdSector[12], 12);
    QCOMPARE(Shown(f()->HexEdit1), QString("0"));
    QCOMPARE(Shown(f()->HexEdit3), QString("9"));
    // A count typed on its way to another number never runs past the list.
    f()->SpinEdit2->SetText("99");
    QCOMPARE(IdSector[40], 40);
  }

  void keyReleaseStoresEntry() {
    f()->FormActivate(nullptr);
    f()->SpinEdit3->SetValue(4);
    f()->HexEdit2->SetValue(1);  // shown only
    // Selected so that the two digits replace the 4 shown there instead of being added to it.
    f()->HexEdit3->SelectAll();
    QTest::keyClick(f()->HexEdit3, '3');
    QTest::keyClick(f()->HexEdit3, '3');
    // The entry fields are decimal: typing 33 stores 33, not 0x33. The status fields and the
    // filler byte show hexadecimal.
    QCOMPARE(IdSector[4], 33);
    QCOMPARE(IdHead[4], 1);
    // Any key at all, even one the field refuses.
    f()->HexEdit4->SetValue(6);
    // The field refuses the letter, but the key release still stores all four fields, including a
    // size set in a different one.
    QTest::keyClick(f()->HexEdit1, 'z');
    QCOMPARE(IdSize[4], 6);
    // Punctuation and the like too: every key release counts.
    for (char key : {'-', '.', ',', '/', ';'}) {
      // Raises the size by one before each key, from 6 up to 11, so every key has a new value to
      // store and a skipped release would show.
      f()->HexEdit4->SetValue(IdSize[4] + 1);
      QTest::keyClick(f()->HexEdit3, key);
      QCOMPARE(IdSize[4], f()->HexEdit4->Value());
    }
    // Selecting another entry stores too, and loads that one.
    f()->HexEdit1->SetValue(44);
    // The change first stores the shown fields in entry 4 and then loads entry 5. The other way
    // round, the 44 would be overwritten before it was kept.
    f()->SpinEdit3->SetValue(5);
    QCOMPARE(IdTrack[4], 44);
    QCOMPARE(Shown(f()->HexEdit3), QString("5"));
    f()->SpinEdit3->SetValue(4);
    QCOMPARE(Shown(f()->HexEdit1), QString("44"));
    QCOMPARE(Shown(f()->HexEdit3), QString("33"));
  }

  void entryNumbersOutsideTheList() {
    f()->FormActivate(nullptr);
    f()->SpinEdit3->SetValue(3);
    f()->HexEdit1->SetValue(8);
    // Numbers typed outside the valid range leave the selection and the shown fields alone, so the
    // list is not indexed with them. The next valid number stores entry 3 as usual.
    for (const char* t : {"0", "99", "-1", "41"}) {
      f()->SpinEdit3->SetText(t);
      QCOMPARE(IdEntry, 3);
      QCOMPARE(Shown(f()->HexEdit3), QString("3"));
    }
    QCOMPARE(IdTrack[3], 8);
    f()->SpinEdit3->SetText("2");
    QCOMPARE(IdEntry, 2);
    QCOMPARE(Shown(f()->HexEdit1), QString("0"));
  }

  void cancelSendsNothing() {
    f()->FormActivate(nullptr);
    f()->SpinEdit1->SetValue(5);
    f()->RadioGroup2->SetItemIndex(1);
    // Left over as if from an earlier format. The click must clear the old verdict even though the
    // question is then answered with Cancel.
    f()->Panel1->SetColor(clGreen);
    f()->Panel1->SetCaption("Formatting successfully");
    // Drops earlier accesses, so an empty log afterwards speaks for this click alone.
    fdc->log.clear();
    DialogScript script;
    script.AnswerMessage(IDCANCEL);
    f()->Button1Click(nullptr);
    QCOMPARE(int(script.messages.size()), 1);
    const auto& m = script.messages[0];
    QCOMPARE(QString::fromStdString(m.text),
             QString("The information on a track5, head 1, will be destroyed. To continue?"));
    QCOMPARE(QString::fromStdString(m.caption),
             QString("ATTENTION DANGER !!!! ATTENTION DANGER !!!!"));
    QCOMPARE(m.flags, MB_OKCANCEL | MB_ICONEXCLAMATION);
    QVERIFY(!m.owned);  // a box of its own, without owner window
    QVERIFY(fdc->log.empty());
    QCOMPARE(f()->Panel1->Color(), RGB(0xC0, 0xC0, 0xC0));
    QCOMPARE(QString::fromStdString(f()->Panel1->Caption()), QString());
  }

  // The verdict follows ST1 alone, and its bit 0x20 does not count as an error. So 0x00 and 0x20
  // are good and 0x02, 0x80 and 0xFF are bad, while ST0 = 0xC0 with a zero ST1 still passes.
  void verdict_data() {
    QTest::addColumn<int>("st0");
    QTest::addColumn<int>("st1");
    QTest::addColumn<bool>("good");
    QTest::newRow("clean") << 0x00 << 0x00 << true;
    QTest::newRow("end of cylinder bit") << 0x01 << 0x20 << true;
    QTest::newRow("ST0 plays no part") << 0xC0 << 0x00 << true;
    QTest::newRow("not writable") << 0x40 << 0x02 << false;
    QTest::newRow("end of track") << 0x40 << 0x80 << false;
    QTest::newRow("time-out") << 0xFF << 0xFF << false;
  }
  void verdict() {
    QFETCH(int, st0);
    QFETCH(int, st1);
    QFETCH(bool, good);
    f()->FormActivate(nullptr);
    // ST2 is 0x04 in every row, the good ones included, so it has no part in the verdict either;
    // it is merely displayed.
    fdc->formatResult = {uint8_t(st0), uint8_t(st1), 0x04, 0, 0, 1, 2};
    DialogScript script;
    f()->Button1Click(nullptr);
    QCOMPARE(f()->Panel1->Color(), good ? RGB(0, 0x80, 0) : RGB(0x80, 0, 0x80));
    QCOMPARE(QString::fromStdString(f()->Panel1->Caption()),
             QString(good ? "Formatting successfully" : "Error of formatting"));
    QCOMPARE(f()->HexEdit5->Value(), st0);
    QCOMPARE(f()->HexEdit6->Value(), st1);
    QCOMPARE(Shown(f()->HexEdit7), QString("4"));
    // This comes from the sense-drive command and not from the format's result: 38 is the default
    // st3 in hexadecimal.
    QCOMPARE(Shown(f()->HexEdit8), QString("38"));
  }

  void seekOnlyWhenTheCylinderDiffers() {
    f()->FormActivate(nullptr);
    DialogScript script;
    // Same cylinder: no recalibration, no seek.
    f()->Button1Click(nullptr);
    QVERIFY(fdc->sent(kFormat));
    QVERIFY(!fdc->sent(kSeek));
    QVERIFY(!fdc->sent(kRecalibrate));

    // Another cylinder: seek there first, then 25 ms, then the format.
    fdc->commands.clear();
    fdc->log.clear();
    f()->SpinEdit1->SetValue(7);
    f()->Button1Click(nullptr);
    const auto* seek = fdc->last(kSeek);
    QVERIFY(seek);
    // The bytes of a seek are the opcode, the head and drive, and the cylinder, so index 2 is the
    // target.
    QCOMPARE((*seek)[2], 7);
    QCOMPARE(LastCylinder, 7);
    // The seek ends by switching the motors off; the format starts by
    // choosing the data rate.
    uint32_t seekEnd = 0, formatStart = 0;
    // Keeps the last motor-off write before the first data rate write that follows one. Zero means
    // not found yet, and once formatStart is set neither value changes any more.
    for (auto& a : fdc->log) {
      if (a.out && a.port == 0x3F2 && a.value == 0 && !formatStart) seekEnd = a.tick;
      if (a.out && a.port == 0x3F7 && seekEnd && !formatStart) formatStart = a.tick;
    }
    QVERIFY(seekEnd > 0);
    QVERIFY2(formatStart >= seekEnd + 25,
             qPrintable(QString("%1 %2").arg(seekEnd).arg(formatStart)));
    // The status fields end with the format's bytes.
    QCOMPARE(f()->HexEdit6->Value(), 0x20);

    // A track beyond 82 is formatted as 82; the seek goes where the field says.
    fdc->commands.clear();
    f()->SpinEdit1->SetText("90");
    f()->Button1Click(nullptr);
    QCOMPARE((*fdc->last(kSeek))[2], 90);
    QCOMPARE(LastCylinder, 82);
    QCOMPARE(QString::fromStdString(script.messages.back().text),
             QString("The information on a track90, head 0, will be destroyed. To continue?"));
  }

  void positionOfTheHead() {
    f()->FormActivate(nullptr);
    fdc->st3 = 0x28;
    f()->SpinEdit1->SetValue(12);
    f()->RadioGroup1->SetItemIndex(1);
    f()->RadioGroup2->SetItemIndex(1);
    f()->Button3Click(nullptr);
    const auto* seek = fdc->last(kSeek);
    QVERIFY(seek);
    // Drive 1 and head 1 share the second byte; the third is the cylinder from the track field.
    QCOMPARE(*seek, (std::vector<uint8_t>{kSeek, kHeadSelect | 1, 12}));
    QCOMPARE(LastCylinder, 12);
    QCOMPARE(Shown(f()->HexEdit5), QString("20"));
    QCOMPARE(Shown(f()->HexEdit8), QString("28"));
  }

  void resetController() {
    f()->FormActivate(nullptr);
    f()->SpinEdit1->SetValue(9);
    LastCylinder = 9;
    // A mark in a field the reset does not use: it must still read 11 afterwards.
    f()->HexEdit6->SetValue(0x11);
    fdc->senseSt0 = 0x23;
    fdc->pcn = 1;
    f()->Button4Click(nullptr);
    // The field shows both sense bytes as one word with the cylinder in the high byte: 1 * 0x100 +
    // 0x23 is 0x123.
    QCOMPARE(Shown(f()->HexEdit5), QString("123"));
    QCOMPARE(Shown(f()->HexEdit6), QString("11"));
    // The track field goes back to 0, and entry 1 and LastCylinder follow, so a format right after
    // the reset would need no seek on track 0.
    QCOMPARE(QString::fromStdString(f()->SpinEdit1->Text()), QString("0"));
    QCOMPARE(IdTrack[1], 0);
    QCOMPARE(Shown(f()->HexEdit1), QString("0"));
    QCOMPARE(LastCylinder, 0);
  }

  // Settings persist between showings, the list does not.
  void reopenAfterLargeSectors() {
    f()->FormActivate(nullptr);
    f()->RadioGroup5->SetItemIndex(3);
    f()->FormActivate(nullptr);
    QCOMPARE(f()->RadioGroup5->ItemIndex(), 3);
    QCOMPARE(Shown(f()->HexEdit4), QString("3"));
    // The second activation puts the list back to size 2, but the field was filled from the
    // group's setting and shows 3. The two disagree until a key is released in an entry field,
    // which stores the 3 in entry 1 alone.
    QCOMPARE(IdSize[1], 2);
    QTest::keyClick(f()->HexEdit4, Qt::Key_End);
    QCOMPARE(IdSize[1], 3);
    QCOMPARE(IdSize[2], 2);
  }

  // ST0 also shows the reset word, up to four hex digits.
  void statusFieldsAreLegible() {
    CheckFieldFitsHexDigits(f()->HexEdit5, 4, f()->Font().Height());
    for (THexEdit* e : {f()->HexEdit6, f()->HexEdit7, f()->HexEdit8})
      CheckFieldFitsHexDigits(e, 2, f()->Font().Height());
  }

  void layout() {
    QCOMPARE(f()->ClientWidth(), 328);
    QCOMPARE(f()->ClientHeight(), 349);
    f()->Show();
    QWidget* client = f()->Client();
    const QRect area = client->rect();
    QList<QWidget*> controls;
    // Only direct children count, and popups and other windows of their own are left out. The
    // radio buttons sit inside their group boxes and are checked there.
    for (QObject* o : client->children())
      if (auto* w = qobject_cast<QWidget*>(o); w && !w->isWindow()) controls << w;
    // A control added to the form or taken from it changes this number, so the test has to be
    // adjusted along with the design.
    QCOMPARE(controls.size(), 37);
    for (QWidget* w : controls) {
      QVERIFY2(area.contains(w->geometry()), qPrintable(w->metaObject()->className()));
      for (QWidget* v : controls)
        if (v != w)
          QVERIFY2(
              !w->geometry().intersects(v->geometry()),
              qPrintable(QString("%1 overlaps %2")
                             .arg(w->metaObject()->className(), v->metaObject()->className())));
      // Texts fit their controls.
      if (auto* l = qobject_cast<QLabel*>(w))
        QVERIFY2(l->fontMetrics().horizontalAdvance(l->text()) <= l->width(),
                 qPrintable(l->text()));
      if (auto* b = qobject_cast<QPushButton*>(w))
        QVERIFY2(b->sizeHint().width() <= b->width() && b->fontMetrics().height() < b->height(),
                 qPrintable(b->text()));
      // The title gets 16 pixels of room for the frame. Each radio button must be wide enough for
      // its text and stay inside its group.
      if (auto* g = qobject_cast<QGroupBox*>(w)) {
        QVERIFY2(g->fontMetrics().horizontalAdvance(g->title()) + 16 <= g->width(),
                 qPrintable(g->title()));
        for (auto* r : g->findChildren<QRadioButton*>()) {
          QVERIFY2(r->sizeHint().width() <= r->width(), qPrintable(r->text()));
          QVERIFY2(g->rect().contains(r->geometry()), qPrintable(r->text()));
        }
      }
    }
    f()->Button2Click(nullptr);
  }
};

// Supplies main with the application object that the widgets need, then runs the private slots one
// after another.
QTEST_MAIN(FormatMainTest)
#include "qtest_formatmain.moc"
