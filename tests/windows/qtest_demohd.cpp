// The memory study window on an emulated machine: what its handlers read and
// write, the library's lifetime across showings, a missing library and missing
// exports, the address stepping rules, the buffer file commands, and a layout
// in which nothing is clipped.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <string>
#include <vector>

#include "WindowTestFixture.h"
#include "host/MachineHost.h"
#include "machine/Machine.h"
#include "memaccess/HardWare.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/TApplication.h"
#include "platform/vcl/TTimer.h"
#include "windows/DemoHd.h"

using quorvik::machine::Machine;

namespace {

const std::string kShownCaption = "Util ReadWrite RAM HEX ADDRESS for only WINDOWS 95/98";

// A byte for every address that differs between neighbouring blocks.
uint8_t Pattern(uint32_t address) { return uint8_t((address * 2654435761u) >> 24); }

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 3);
  return v;
}

}  // namespace

class DemoHdTest : public QObject {
  Q_OBJECT

  std::unique_ptr<Machine> machine_;
  std::unique_ptr<hw::MachineHost> host_;
  std::unique_ptr<hw::ScopedHost> scoped_;
  std::unique_ptr<TApplication> app_;
  std::unique_ptr<DialogScript> script_;
  std::unique_ptr<QTemporaryDir> dir_;
  THardForm* form_ = nullptr;
  int activations_ = 0;

  Machine& machine() { return *machine_; }
  quorvik::machine::ModuleRegistry& modules() { return machine_->modules(); }

  void makeWindow(const quorvik::machine::MachineOptions& options = {}) {
    // The window first, then the host, then the machine behind it.
    app_.reset();
    scoped_.reset();
    host_.reset();
    machine_ = std::make_unique<Machine>(options);
    host_ = std::make_unique<hw::MachineHost>(*machine_);
    scoped_ = std::make_unique<hw::ScopedHost>(host_.get());
    app_ = std::make_unique<TApplication>();
    form_ = app_->CreateForm<THardForm>();
    auto handler = form_->OnActivate;
    form_->OnActivate = [this, handler](TObject* s) {
      ++activations_;  // first: the handler may raise
      handler(s);
    };
    activations_ = 0;
  }

  // Shows the window (not modally) and waits for its activation.
  bool show() {
    int before = activations_;
    form_->Show();
    return QTest::qWaitFor([&] { return activations_ > before; }, 2000);
  }

  // What the editor holds, read through its document interface.
  std::vector<uint8_t> shown() {
    std::vector<uint8_t> v;
    for (int i = 0; i < form_->HexEditor1->DataSize(); ++i)
      v.push_back(form_->HexEditor1->GetMemory(i));
    return v;
  }
  std::vector<uint8_t> memoryAt(uint32_t a, size_t n = 256) {
    std::vector<uint8_t> v(n);
    machine().memory().readBlock(a, v.data(), n);
    return v;
  }
  void fillPattern(uint32_t from, uint32_t to) {
    for (uint32_t a = from; a < to; ++a) machine().memory().write(a, Pattern(a));
  }
  std::vector<uint8_t> patternAt(uint32_t a) {
    std::vector<uint8_t> v(256);
    for (uint32_t i = 0; i < 256; ++i) v[i] = Pattern(a + i);
    return v;
  }

  std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    QString path = dir_->filePath(QString::fromStdString(name));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
    return path.toStdString();
  }
  void loadFile(const std::string& path) {
    script_->AnswerFile(path);
    form_->Loadbufferfromfile1->Click();
  }
  // Types into the address field as a user does: select all, type, maybe Enter.
  void typeAddress(const char* digits, bool enter) {
    form_->HexEdit1->SetFocus();
    form_->HexEdit1->SelectAll();
    QTest::keyClicks(form_->HexEdit1, digits);
    if (enter) QTest::keyClick(form_->HexEdit1, Qt::Key_Return);
  }
  // The scripted answers to the write confirmation.
  void writeBlock(int answer = IDOK) {
    script_->AnswerMessage(answer);
    QTest::mouseClick(form_->Button1->Button(), Qt::LeftButton);
  }
  std::vector<MessageBoxCall> errorsShown() {
    std::vector<MessageBoxCall> out;
    for (auto& m : script_->messages)
      if (m.caption == app_->Title) out.push_back(m);
    return out;
  }

 private slots:
  void init() {
    DemoHd::LibraryMissing = false;
    windows_test::UseOwnTempFolder();
    HardWare::HwInstance = 0;
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    script_ = std::make_unique<DialogScript>();
    makeWindow();
  }
  void cleanup() {
    app_.reset();
    script_.reset();
    scoped_.reset();
    host_.reset();
    machine_.reset();
    dir_.reset();
    DemoHd::LibraryMissing = false;
    HardWare::HwInstance = 0;
  }

  void designState() {
    QCOMPARE(form_->Caption(), std::string("Util ReadWrite RAM HEX ADDRESS (c) 1998-2026"));
    QVERIFY(!form_->Button1->Enabled());
    QCOMPARE(form_->HexEdit1->Value(), 0x400);
    QCOMPARE(form_->HexEdit1->Text(), std::string("400"));
    QCOMPARE(form_->HexEdit1->MaxLength(), 6);
    QCOMPARE(form_->HexEdit1->MaxValue(), 0x9FFFFF);
    QVERIFY(!form_->HexEdit1->Validate());
    QCOMPARE(form_->ClientWidth(), 525);
    QCOMPARE(form_->ClientHeight(), 386);
    QCOMPARE(form_->HexEditor1->Height(), 264);
    QCOMPARE(form_->HexEditor1->Top() + form_->HexEditor1->Height(), 386);
    QCOMPARE(form_->HexEditor1->BytesPerLine(), 16);
    QCOMPARE(form_->HexEditor1->BytesPerColumn(), 1);
    QCOMPARE(form_->HexEditor1->PopupMenu(), form_->PopupMenu1);
    QCOMPARE(form_->PopupMenu1->Count(), 3);
    QCOMPARE(form_->PopupMenu1->Items(0)->Caption(), std::string("Write buffer to file"));
    QCOMPARE(form_->PopupMenu1->Items(1)->Caption(), std::string("Load buffer from file"));
    QCOMPARE(form_->PopupMenu1->Items(2)->Caption(), std::string("Exit"));
    QCOMPARE(form_->SaveDialog1->Filter, std::string("*.BIN|*.BIN"));
    QCOMPARE(form_->SaveDialog1->DefaultExt, std::string("*.BIN"));
    QCOMPARE(form_->OpenDialog1->Filter, std::string("*.BIN|*.BIN"));
    QCOMPARE(HardForm, form_);
  }

  void firstShowingShowsTheBiosDataArea_data() {
    QTest::addColumn<bool>("secondDrive");
    QTest::newRow("two drives") << true;
    QTest::newRow("drive A only") << false;
  }
  void firstShowingShowsTheBiosDataArea() {
    QFETCH(bool, secondDrive);
    quorvik::machine::MachineOptions options;
    if (!secondDrive) options.drives[1].type = quorvik::machine::DriveType::None;
    makeWindow(options);

    QVERIFY(show());
    QCOMPARE(form_->Caption(), kShownCaption);
    QVERIFY(form_->Button1->Enabled());
    QCOMPARE(DemoHd::BlockAddress, 0x400);
    auto block = shown();
    QCOMPARE(block.size(), size_t(256));
    QCOMPARE(block, memoryAt(0x400));
    uint16_t equipment = uint16_t(block[0x10] | block[0x11] << 8);
    QCOMPARE(equipment & 1, 1);
    QCOMPARE((equipment >> 6) & 3, secondDrive ? 1 : 0);
    QCOMPARE(block[0x13] | block[0x14] << 8, 640);
    QCOMPARE(block[0x90], uint8_t(0x17));  // drive A: 1.44M media established
    QCOMPARE(std::vector<uint8_t>(DemoHd::BlockBuffer.begin(), DemoHd::BlockBuffer.end()), block);
    // The transfer gave its selector back.
    QCOMPARE(machine().selectors().inUse(), 0);
  }

  void libraryLivesForOneShowing() {
    QVERIFY(show());
    QCOMPARE(modules().usage("HARDWARE.DLL"), 1);
    form_->Button2->Click();
    QVERIFY(!form_->Showing());
    QCOMPARE(modules().usage("HARDWARE.DLL"), 0);

    // The write button stays enabled, and the field keeps its address: the
    // next showing reads there with a fresh load.
    QVERIFY(form_->Button1->Enabled());
    form_->HexEdit1->SetValue(0x500);
    QVERIFY(show());
    QCOMPARE(modules().usage("HARDWARE.DLL"), 1);
    QCOMPARE(modules().loadsTotal("HARDWARE.DLL"), 2);
    QCOMPARE(form_->Caption(), kShownCaption);  // repeated activations, same caption
    QCOMPARE(shown(), memoryAt(0x500));
    form_->Exit1->Click();
    QVERIFY(!form_->Showing());
    QCOMPARE(modules().usage("HARDWARE.DLL"), 0);
    QVERIFY(errorsShown().empty());
  }

  void modalShowingEndsWithExit() {
    QTimer::singleShot(0, [&] {
      QTRY_VERIFY(activations_ == 1);
      form_->Button2->Click();
    });
    form_->ShowModal();
    QCOMPARE(activations_, 1);
    QCOMPARE(modules().usage("HARDWARE.DLL"), 0);
  }

  void writtenBlockReachesMemoryAndReadsBack() {
    QVERIFY(show());
    // Edit the first two bytes in the editor as the user does.
    form_->HexEditor1->SetFocus();
    QTest::keyClicks(form_->HexEditor1, "4142");
    auto edited = memoryAt(0x400);
    edited[0] = 0x41;
    edited[1] = 0x42;
    QCOMPARE(shown(), edited);

    const int undo = form_->HexEditor1->UndoCount();
    writeBlock(IDOK);
    QCOMPARE(script_->messages.size(), size_t(1));
    QCOMPARE(script_->messages[0].text,
             std::string("You accept responsibility for consequences of a "
                         "modification of memory! Continue?"));
    QCOMPARE(script_->messages[0].caption,
             std::string("ATTENTION DANGER !!!! ATTENTION DANGER !!!!"));
    QCOMPARE(script_->messages[0].flags, MB_OKCANCEL | MB_ICONEXCLAMATION);
    QVERIFY(!script_->messages[0].owned);  // without owner window
    QCOMPARE(memoryAt(0x400), edited);
    QCOMPARE(machine().selectors().inUse(), 0);
    // Nothing else happens: the editor keeps its document and its marks.
    QVERIFY(form_->HexEditor1->IsChanged(0));
    QCOMPARE(form_->HexEditor1->UndoCount(), undo);

    QTest::keyClick(form_->HexEdit1, Qt::Key_Return);
    QCOMPARE(shown(), edited);
    QVERIFY(!form_->HexEditor1->IsChanged(0));
  }

  // The block keeps its size: Ctrl+A, Ctrl+Delete remove nothing and the
  // footer says why; undo stops at the block as read; the footer shows the
  // caret's offset, byte and selection, and the block's sixteen rows still
  // show whole above it.
  void blockKeepsItsSizeAndShowsThePosition() {
    QVERIFY(show());
    THexEditor* ed = form_->HexEditor1;
    QVERIFY(ed->ShowFooter());
    ed->SetFocus();
    auto read = shown();
    QTest::keyClicks(ed, "41");
    for (int i = 0; i < 3; ++i) QTest::keyClick(ed, Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(shown(), read);
    QTest::keyClick(ed, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(ed, Qt::Key_Delete, Qt::ControlModifier);
    QCOMPARE(ed->DataSize(), int64_t(256));
    QTRY_VERIFY2(ed->FooterText().find("keeps its size (256 bytes)") != std::string::npos,
                 ed->FooterText().c_str());
    ed->SetSelStart(0x3E);
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02X", read[0x3E]);
    QTRY_VERIFY2(ed->FooterText().rfind("Offset 0x3E (62)   Byte " + std::string(byte), 0) == 0,
                 ed->FooterText().c_str());
    // The rows end above the footer and all sixteen are in view.
    QVERIFY(ed->VisibleRowCount() >= 16);
    writeBlock(IDOK);
    QVERIFY(errorsShown().empty());
    QCOMPARE(memoryAt(0x400), read);
  }

  void cancelledWriteWritesNothing() {
    QVERIFY(show());
    auto before = memoryAt(0x400);
    loadFile(writeFile("ones.bin", std::vector<uint8_t>(256, 0x11)));
    writeBlock(IDCANCEL);
    QCOMPARE(script_->messages.size(), size_t(1));
    QCOMPARE(memoryAt(0x400), before);
    QCOMPARE(machine().selectors().inUse(), 0);
  }

  void typedAddressWithoutEnterIsWhereTheWriteGoes() {
    QVERIFY(show());
    auto block = memoryAt(0x400);
    fillPattern(0x500, 0x800);
    typeAddress("600", false);
    QCOMPARE(shown(), block);  // no read yet
    writeBlock(IDOK);
    QCOMPARE(DemoHd::BlockAddress, 0x600);
    QCOMPARE(memoryAt(0x600), block);
    QCOMPARE(memoryAt(0x500), patternAt(0x500));  // neighbours untouched
    QCOMPARE(memoryAt(0x700, 1), std::vector<uint8_t>{Pattern(0x700)});
  }

  void clickIntoTheAddressFieldDiscardsEdits() {
    QVERIFY(show());
    form_->HexEditor1->SetFocus();
    QTest::keyClicks(form_->HexEditor1, "ee");
    QCOMPARE(shown()[0], uint8_t(0xEE));
    QTest::mouseClick(form_->HexEdit1, Qt::LeftButton);
    QCOMPARE(shown(), memoryAt(0x400));
    QVERIFY(!form_->HexEditor1->IsChanged(0));
    QVERIFY(memoryAt(0x400)[0] != 0xEE);
  }

  void steppingTheAddress_data() {
    QTest::addColumn<int>("start");
    QTest::addColumn<bool>("up");
    QTest::addColumn<int>("shownAfter");
    QTest::newRow("0 down stays 0") << 0 << false << 0;
    QTest::newRow("0x80 down gives 0") << 0x80 << false << 0;
    QTest::newRow("0x400 down") << 0x400 << false << 0x300;
    QTest::newRow("0x400 up") << 0x400 << true << 0x500;
    QTest::newRow("0x7FFF00 up reaches 0x800000") << 0x7FFF00 << true << 0x800000;
    QTest::newRow("0x800000 up stays") << 0x800000 << true << 0x800000;
    QTest::newRow("0x7FFF80 up passes the limit once") << 0x7FFF80 << true << 0x800080;
    QTest::newRow("0x800080 up stays") << 0x800080 << true << 0x800080;
    QTest::newRow("0xFFFF00 up stays") << 0xFFFF00 << true << 0xFFFF00;
    QTest::newRow("0xFFFF00 down") << 0xFFFF00 << false << 0xFFFE00;
  }
  void steppingTheAddress() {
    QFETCH(int, start);
    QFETCH(bool, up);
    QFETCH(int, shownAfter);
    QVERIFY(show());
    auto s = uint32_t(std::max(0, start - 0x200));
    fillPattern(s, uint32_t(start + 0x300));
    form_->HexEdit1->SetValue(start);
    if (up)
      form_->SpinButton1->UpClick();
    else
      form_->SpinButton1->DownClick();
    QCOMPARE(form_->HexEdit1->Value(), shownAfter);
    QCOMPARE(DemoHd::BlockAddress, shownAfter);
    QCOMPARE(shown(), patternAt(uint32_t(shownAfter)));
  }

  void repeatedUpArrowStopsAtTheLimit() {
    QVERIFY(show());
    form_->HexEdit1->SetValue(0x7FFD00);
    for (int i = 0; i < 6; ++i) form_->SpinButton1->UpClick();
    QCOMPARE(form_->HexEdit1->Value(), 0x800000);
    QCOMPARE(form_->HexEdit1->Text(), std::string("800000"));
    QCOMPARE(modules().loadsTotal("HARDWARE.DLL"), 1);
    QCOMPARE(machine().selectors().inUse(), 0);
  }

  void heldArrowRepeatsTheStep() {
    QVERIFY(show());
    fillPattern(0x000, 0x900);
    QWidget* spin = form_->SpinButton1->Widget();
    const QPoint upper(spin->width() / 2, 2), lower(spin->width() / 2, spin->height() - 3);
    QTest::mousePress(spin, Qt::LeftButton, {}, upper);
    QCOMPARE(form_->HexEdit1->Value(), 0x500);
    form_->SpinButton1->RepeatTimer()->Tick();
    form_->SpinButton1->RepeatTimer()->Tick();
    QTest::mouseRelease(spin, Qt::LeftButton, {}, upper);
    QCOMPARE(form_->HexEdit1->Value(), 0x700);
    QCOMPARE(shown(), patternAt(0x700));

    QTest::mousePress(spin, Qt::LeftButton, {}, lower);
    for (int i = 0; i < 10; ++i) form_->SpinButton1->RepeatTimer()->Tick();
    QTest::mouseRelease(spin, Qt::LeftButton, {}, lower);
    QCOMPARE(form_->HexEdit1->Value(), 0);
    QCOMPARE(shown(), patternAt(0));
    QCOMPARE(machine().selectors().inUse(), 0);
  }

  void sixDigitAddressesBeyondRam() {
    QVERIFY(show());
    // Above the field's MaxValue (bounds are off) and above the end of RAM.
    typeAddress("ffffff", true);
    QCOMPARE(form_->HexEdit1->Value(), 0xFFFFFF);
    QCOMPARE(DemoHd::BlockAddress, 0xFFFFFF);
    auto block = shown();
    QCOMPARE(block.size(), size_t(256));
    QCOMPARE(block[0], machine().memory().read(0xFFFFFF));
    QCOMPARE(std::vector<uint8_t>(block.begin() + 1, block.end()), std::vector<uint8_t>(255, 0xFF));
    // A seventh digit does not fit.
    QTest::keyClicks(form_->HexEdit1, "1");
    QCOMPARE(form_->HexEdit1->Value(), 0xFFFFFF);

    // A block across the end of RAM: RAM first, then nothing.
    fillPattern(0xFFFF80, 0x1000000);
    typeAddress("FFFF80", true);
    block = shown();
    for (int i = 0; i < 128; ++i) QCOMPARE(block[size_t(i)], Pattern(0xFFFF80u + uint32_t(i)));
    for (int i = 128; i < 256; ++i) QCOMPARE(block[size_t(i)], uint8_t(0xFF));
    // Writing there drops the bytes beyond RAM without harm.
    writeBlock(IDOK);
    QCOMPARE(memoryAt(0xFFFF80, 128), std::vector<uint8_t>(block.begin(), block.begin() + 128));
  }

  void otherKeysInTheAddressFieldDoNotRead() {
    QVERIFY(show());
    fillPattern(0x400, 0x700);
    auto before = shown();
    typeAddress("6", false);
    QTest::keyClick(form_->HexEdit1, Qt::Key_Left);
    QTest::keyClick(form_->HexEdit1, Qt::Key_Escape);
    QCOMPARE(shown(), before);
    QCOMPARE(DemoHd::BlockAddress, 0x400);
    QTest::keyClick(form_->HexEdit1, Qt::Key_Enter);  // the keypad's Enter reads too
    QCOMPARE(DemoHd::BlockAddress, 0x6);
  }

  void loadedFileShorterThanTheBlockCannotBeWritten() {
    QVERIFY(show());
    fillPattern(0x400, 0x500);
    loadFile(writeFile("short.bin", Bytes(10, 0x30)));
    QCOMPARE(shown(), Bytes(10, 0x30));
    writeBlock(IDOK);
    auto errors = errorsShown();
    QCOMPARE(errors.size(), size_t(1));
    QCOMPARE(errors[0].text, std::string("Invalid GetMemory index"));
    QCOMPARE(memoryAt(0x400), patternAt(0x400));
    QCOMPARE(machine().selectors().inUse(), 0);  // the selector was freed all the same
    QVERIFY(form_->Showing());
  }

  void loadedLongFileWritesItsFirstBlock() {
    QVERIFY(show());
    fillPattern(0x400, 0x600);
    auto bytes = Bytes(1000, 0x50);
    loadFile(writeFile("long.bin", bytes));
    QCOMPARE(shown().size(), size_t(1000));
    writeBlock(IDOK);
    QVERIFY(errorsShown().empty());
    QCOMPARE(memoryAt(0x400), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 256));
    QCOMPARE(memoryAt(0x500), patternAt(0x500));
  }

  void bufferFiles() {
    QVERIFY(show());
    // Save: the raw bytes of the editor, no header.
    script_->AnswerFile(dir_->filePath("saved.BIN").toStdString());
    form_->Writebuffertofile1->Click();
    QCOMPARE(script_->files.size(), size_t(1));
    QVERIFY(script_->files[0].save);
    QCOMPARE(script_->files[0].filter, std::string("*.BIN|*.BIN"));
    QCOMPARE(script_->files[0].defaultExt, std::string("*.BIN"));
    QVERIFY(script_->messages.empty());
    QFile saved(dir_->filePath("saved.BIN"));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QByteArray data = saved.readAll();
    QCOMPARE(std::vector<uint8_t>(data.begin(), data.end()), memoryAt(0x400));

    // A name without extension gets the default one.
    script_->AnswerFile(dir_->filePath("plain").toStdString());
    form_->Writebuffertofile1->Click();
    QVERIFY(QFile::exists(dir_->filePath("plain.BIN")));

    // Cancelled dialogs do nothing.
    script_->AnswerFile(std::nullopt);
    form_->Writebuffertofile1->Click();
    script_->AnswerFile(std::nullopt);
    form_->Loadbufferfromfile1->Click();
    QVERIFY(script_->messages.empty());
    QCOMPARE(shown(), memoryAt(0x400));

    // A load that fails is not reported.
    script_->AnswerFile(dir_->filePath("missing.BIN").toStdString());
    form_->Loadbufferfromfile1->Click();
    QVERIFY(script_->messages.empty());
    QVERIFY(!script_->files.back().save);
    QCOMPARE(script_->files.back().filter, std::string("*.BIN|*.BIN"));
  }

  void failedSaveNamesTheFile() {
    QVERIFY(show());
    std::string name = dir_->filePath("no such folder/block.BIN").toStdString();
    script_->AnswerFile(name);
    form_->Writebuffertofile1->Click();
    QCOMPARE(script_->messages.size(), size_t(1));
    QCOMPARE(script_->messages[0].text, "Cannot save file\r\n" + name);
    QCOMPARE(script_->messages[0].caption, std::string("ERROR SAVE FILE"));
    QCOMPARE(script_->messages[0].flags, MB_OK | MB_ICONSTOP);
    QVERIFY(!script_->messages[0].owned);
    QVERIFY(form_->Showing());
    // The document is still there to be saved elsewhere.
    QCOMPARE(shown(), memoryAt(0x400));
  }

  // With no document at all (the library was missing, so nothing was read),
  // a save is still a failed save, reported in the window's own box.
  void saveWithoutADocumentIsAFailedSave() {
    modules().remove("HARDWARE.DLL");
    QVERIFY(show());
    const int errors = app_->ExceptionsShown();
    script_->messages.clear();
    std::string name = dir_->filePath("block.BIN").toStdString();
    script_->AnswerFile(name);
    form_->Writebuffertofile1->Click();
    QCOMPARE(app_->ExceptionsShown(), errors);
    if (QFile::exists(QString::fromStdString(name))) {
      QCOMPARE(QFileInfo(QString::fromStdString(name)).size(), qint64(0));
      QVERIFY(script_->messages.empty());
    } else {
      QCOMPARE(script_->messages.size(), size_t(1));
      QCOMPARE(script_->messages[0].caption, std::string("ERROR SAVE FILE"));
      QCOMPARE(script_->messages[0].text, "Cannot save file\r\n" + name);
    }
    form_->Button2Click(nullptr);
  }

  // The address field is the first control that takes the focus.
  void addressFieldHasTheFocusWhenShown() {
    QVERIFY(show());
    QTRY_VERIFY(form_->HexEdit1->Focused());
  }

  void missingLibrary_data() {
    QTest::addColumn<QString>("request");
    for (const char* r : {"Enter", "click", "up", "down", "write"}) QTest::newRow(r) << QString(r);
  }
  void missingLibrary() {
    QFETCH(QString, request);
    modules().remove("HARDWARE.DLL");
    QVERIFY(show());
    auto errors = errorsShown();
    QCOMPARE(errors.size(), size_t(1));
    QCOMPARE(errors[0].text, std::string("Can not load hardware.dll. Fatal error"));
    QCOMPARE(errors[0].flags & 0xF0u, MB_ICONSTOP);
    // The window stays open, unchanged.
    QVERIFY(form_->Showing());
    QVERIFY(DemoHd::LibraryMissing);
    QCOMPARE(form_->Caption().substr(0, 30), std::string("Util ReadWrite RAM HEX ADDRESS"));
    QVERIFY(form_->Caption() != kShownCaption);
    QVERIFY(!form_->Button1->Enabled());
    QCOMPARE(form_->HexEditor1->DataSize(), 0);

    // From now on every read request, and the write, closes the window.
    size_t messages = script_->messages.size();
    if (request == "Enter") {
      QTest::keyClick(form_->HexEdit1, Qt::Key_Return);
    } else if (request == "click") {
      QTest::mouseClick(form_->HexEdit1, Qt::LeftButton);
    } else if (request == "up") {
      form_->SpinButton1->UpClick();
    } else if (request == "down") {
      form_->SpinButton1->DownClick();
    } else {
      // The button is still disabled; its handler closes all the same.
      form_->Button1Click(form_->Button1);
    }
    QVERIFY(!form_->Showing());
    QCOMPARE(script_->messages.size(), messages);  // no question, no error
    QCOMPARE(form_->HexEditor1->DataSize(), 0);
  }

  void nextShowingAfterAMissingLibraryClosesAtOnce() {
    modules().remove("HARDWARE.DLL");
    QVERIFY(show());
    form_->Button2->Click();
    QVERIFY(!form_->Showing());

    // Shown modally, the window closes by itself after another load attempt.
    bool timedOut = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
      timedOut = true;
      form_->Close();
    });
    guard.start(3000);
    form_->ShowModal();
    QVERIFY(!timedOut);
    QCOMPARE(activations_, 2);
    QCOMPARE(errorsShown().size(), size_t(2));
    QVERIFY(DemoHd::LibraryMissing);

    // With the library back, the showing after a failed one still closes at
    // once, but what it loaded is freed again.
    modules().add(quorvik::machine::makeHardwareDll(machine().memory(), machine().selectors()));
    guard.start(3000);
    form_->ShowModal();
    QVERIFY(!timedOut);
    QCOMPARE(errorsShown().size(), size_t(2));
    QVERIFY(!DemoHd::LibraryMissing);
    QCOMPARE(modules().loadsTotal("HARDWARE.DLL"), 1);
    QCOMPARE(modules().usage("HARDWARE.DLL"), 0);

    // And the one after that works normally.
    QVERIFY(show());
    QVERIFY(form_->Showing());
    QCOMPARE(form_->Caption(), kShownCaption);
    QCOMPARE(shown(), memoryAt(0x400));
    form_->Button2->Click();
    QCOMPARE(modules().usage("HARDWARE.DLL"), 0);
  }

  void readWithoutRmemShowsTheSelectorsLowByte() {
    modules().module("HARDWARE.DLL")->remove("RMEM");
    QVERIFY(show());
    auto block = shown();
    QCOMPARE(block.size(), size_t(256));
    QCOMPARE(block, std::vector<uint8_t>(256, block[0]));
    QCOMPARE(block[0], uint8_t(DemoHd::BlockSelector));
    QVERIFY(DemoHd::BlockSelector != 0);
  }

  void withoutSelfreeNothingIsFreed() {
    modules().module("HARDWARE.DLL")->remove("SELFREE");
    QVERIFY(show());
    QCOMPARE(machine().selectors().inUse(), 1);
    QCOMPARE(shown(), memoryAt(0x400));
    form_->SpinButton1->UpClick();
    QCOMPARE(machine().selectors().inUse(), 2);
    writeBlock(IDOK);
    QCOMPARE(machine().selectors().inUse(), 3);
  }

  void writeWithoutWmemChangesNothing() {
    modules().module("HARDWARE.DLL")->remove("WMEM");
    QVERIFY(show());
    auto before = memoryAt(0x400);
    loadFile(writeFile("ones.bin", std::vector<uint8_t>(256, 0x11)));
    writeBlock(IDOK);
    QCOMPARE(memoryAt(0x400), before);
    QVERIFY(errorsShown().empty());
  }

  void layoutClipsNothing() {
    QVERIFY(show());
    QWidget* client = form_->Client();
    QCOMPARE(client->size(), QSize(525, 386));
    const QRect area(0, 0, 525, 386);
    std::vector<TControl*> controls = {form_->Label3, form_->HexEdit1,  form_->SpinButton1,
                                       form_->Label2, form_->Button1,   form_->Button2,
                                       form_->Label4, form_->Label5,    form_->Label6,
                                       form_->Label1, form_->HexEditor1};
    for (size_t i = 0; i < controls.size(); ++i) {
      QWidget* w = controls[i]->Widget();
      QVERIFY2(area.contains(w->geometry()), qPrintable(QString::fromStdString(controls[i]->Name)));
      for (size_t j = i + 1; j < controls.size(); ++j)
        QVERIFY2(!w->geometry().intersects(controls[j]->Widget()->geometry()),
                 qPrintable(QString::fromStdString(controls[i]->Name + " / " + controls[j]->Name)));
    }
    // Texts fit their controls.
    for (TLabel* l : {form_->Label1, form_->Label2, form_->Label3, form_->Label4, form_->Label5,
                      form_->Label6}) {
      QFontMetrics m(l->Label()->font());
      QVERIFY2(m.horizontalAdvance(l->Label()->text()) <= l->Width(),
               qPrintable(l->Label()->text()));
      QVERIFY(m.height() <= l->Height());
    }
    for (TButton* b : {form_->Button1, form_->Button2}) {
      QFontMetrics m(b->Button()->font());
      QVERIFY(m.horizontalAdvance(b->Button()->text()) + 8 <= b->Width());
    }
    {
      typeAddress("FFFFFF", false);
      QFontMetrics m(form_->HexEdit1->font());
      QVERIFY(m.horizontalAdvance("FFFFFF") + 4 <= form_->HexEdit1->width());
    }
    QImage shot = client->grab().toImage();
    QCOMPARE(shot.size(), QSize(525, 386));
    // For a look by eye: QUORVIK_SCREENSHOT_DIR=<folder> saves the picture.
    QByteArray folder = qgetenv("QUORVIK_SCREENSHOT_DIR");
    if (!folder.isEmpty())
      QVERIFY(shot.save(QDir(QString::fromLocal8Bit(folder)).filePath("demohd.png")));
  }
};

QTEST_MAIN(DemoHdTest)
#include "qtest_demohd.moc"
