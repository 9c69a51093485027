// The hex editor's commands beyond typing, with real key events, both in a
// plain editor and in the floppy study window's editor: undo and redo, find,
// go to an offset, copy, paste, select all, and the caret's place in the
// context menu's header.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialog>
#include <QMenu>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "WindowTestFixture.h"
#include "controls/HexEditor.h"
#include "controls/HexFindDialog.h"
#include "controls/HexGoToDialog.h"
#include "fdc/DircDrv32.h"
#include "machine/FloppyDrive.h"
#include "media/filesystems/DosFileSystem.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/TApplication.h"
#include "platform/vcl/TButton.h"
#include "platform/vcl/TLabel.h"
#include "platform/vcl/TPanel.h"
#include "platform/vcl/TPopupMenu.h"
#include "windows/MainDemo4.h"

namespace {

std::vector<uint8_t> bootSector() {
  std::vector<uint8_t> b(512);
  for (int i = 0; i < 512; ++i) b[size_t(i)] = uint8_t(i * 13 + 1);
  b[0] = 0xEB;
  b[1] = 0x3C;
  b[2] = 0x90;
  b[200] = 0x55;
  b[201] = 0xAA;
  b[400] = 0x55;
  b[401] = 0xAA;
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

std::vector<uint8_t> bytesOf(THexEditor* ed) {
  std::vector<uint8_t> v;
  for (int64_t i = 0; i < ed->DataSize(); ++i) v.push_back(ed->GetMemory(i));
  return v;
}

std::vector<int64_t> marksOf(THexEditor* ed) {
  std::vector<int64_t> m;
  for (int64_t i = 0; i < ed->DataSize(); ++i)
    if (ed->IsChanged(i)) m.push_back(i);
  return m;
}

}  // namespace

class TestHexEditorCommands : public QObject {
  Q_OBJECT

 private:
  windows_test::WindowMachine pc_;
  TDiskDirect* form_ = nullptr;
  std::unique_ptr<QWidget> plainHost_;
  THexEditor* plain_ = nullptr;
  THexEditor* ed = nullptr;

  void key(Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) { QTest::keyClick(ed, k, m); }
  // The buffer as the windows put it in after a read.
  void load() {
    auto b = bootSector();
    ed->NewFile("aa");
    ed->InsertBuffer(b.data(), 512, 0);
    ed->SetSelStart(0);
    ed->SetFocus();
    QTRY_VERIFY(ed->hasFocus());
    if (ed->CaretPos().CharPane) key(Qt::Key_Tab);  // start in the hex pane
  }
  void selectRight(int n) {
    QTest::keyPress(ed, Qt::Key_Shift);
    for (int i = 0; i < n; ++i) key(Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyRelease(ed, Qt::Key_Shift);
  }
  static std::function<int(TForm&)> find(const std::string& text, bool hex, bool backward) {
    return [=](TForm& f) {
      auto& d = dynamic_cast<THexFindDialog&>(f);
      d.Edit1->SetText(text);
      d.KindGroup->SetItemIndex(hex ? 0 : 1);
      d.DirectionGroup->SetItemIndex(backward ? 1 : 0);
      return int(mrOk);
    };
  }
  static std::function<int(TForm&)> goTo(const std::string& text) {
    return [=](TForm& f) {
      dynamic_cast<THexGoToDialog&>(f).Edit1->SetText(text);
      return int(mrOk);
    };
  }

 private slots:
  void initTestCase() {
    form_ = pc_.StartFloppyStudy();
    QVERIFY2(form_ != nullptr, "no DOS block set up as the DMA buffer");
    form_->Show();
    QVERIFY(QTest::qWaitForWindowExposed(form_->Client()->window()));
    plainHost_ = std::make_unique<QWidget>();
    plainHost_->resize(720, 400);
    plain_ = new THexEditor(plainHost_.get());
    plain_->SetBounds(0, 0, 720, 400);
  }
  void cleanupTestCase() {
    plainHost_.reset();
    form_->Close();
    pc_.Stop();
  }

  // Every test runs in the plain editor and in the floppy window's editor.
  void initTestCase_data() {
    QTest::addColumn<bool>("window");
    QTest::newRow("plain editor") << false;
    QTest::newRow("floppy window") << true;
  }
  void init() {
    QFETCH_GLOBAL(bool, window);
    if (window) {
      ed = form_->HexEditor1;
      form_->Client()->window()->activateWindow();
    } else {
      ed = plain_;
      plainHost_->show();
      QVERIFY(QTest::qWaitForWindowExposed(plainHost_.get()));
      plainHost_->activateWindow();
    }
    load();
  }
  void cleanup() { plainHost_->hide(); }

  // Every edit kind undone gives back the exact document, marks and modified
  // flag, with the caret and selection of before; redone, the edited one.
  void undoAndRedo() {
    auto original = bytesOf(ed);
    QVERIFY(ed->Modified());  // by the insertion
    ed->SetSelStart(3);
    QTest::keyClicks(ed, "ab");
    QCOMPARE(ed->GetMemory(3), uint8_t(0xAB));
    QCOMPARE(marksOf(ed), std::vector<int64_t>{3});
    auto typed = bytesOf(ed);
    // The menu says what will be undone.
    QCOMPARE(QString::fromStdString(ed->ContextMenu()->Items(1)->Caption()),
             QString("Undo Byte changed\tCtrl+Z"));
    // The byte's two digits were one typing: one undo step takes both back.
    key(Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(bytesOf(ed), original);
    QVERIFY(marksOf(ed).empty());
    QCOMPARE(ed->CaretPos(), (THexPos{3, false}));
    QVERIFY(!THexLayout::IsLowDigit(ed->Col()));
    QVERIFY(ed->Modified());
    key(Qt::Key_Y, Qt::ControlModifier);
    QCOMPARE(bytesOf(ed), typed);
    QCOMPARE(marksOf(ed), std::vector<int64_t>{3});
    key(Qt::Key_Z, Qt::ControlModifier);
    key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(bytesOf(ed), typed);
    QCOMPARE(marksOf(ed), std::vector<int64_t>{3});
    // Deleting a selection, undone: bytes, marks, caret and selection back.
    // (The floppy window's buffer keeps its size: there the key is refused.)
    ed->SetSelStart(2);
    selectRight(5);  // bytes 2 .. 4
    QCOMPARE(ed->SelFirst(), int64_t(2));
    QCOMPARE(ed->SelLast(), int64_t(4));
    key(Qt::Key_Delete, Qt::ControlModifier);
    if (ed->FixedSize()) {
      QCOMPARE(bytesOf(ed), typed);
      QVERIFY(ed->StatusText().find("keeps its size") != std::string::npos);
    } else {
      QCOMPARE(ed->DataSize(), int64_t(509));
      QVERIFY(marksOf(ed).empty());
      key(Qt::Key_Z, Qt::ControlModifier);
      QCOMPARE(bytesOf(ed), typed);
      QCOMPARE(marksOf(ed), std::vector<int64_t>{3});
      QCOMPARE(ed->SelFirst(), int64_t(2));
      QCOMPARE(ed->SelLast(), int64_t(4));
      QCOMPARE(ed->SelAnchor(), int64_t(2));
    }
    // A new edit clears what could be redone.
    key(Qt::Key_Z, Qt::ControlModifier);
    QVERIFY(ed->CanRedo());
    ed->SetSelStart(10);
    QTest::keyClicks(ed, "f");
    QVERIFY(!ed->CanRedo());
    key(Qt::Key_Y, Qt::ControlModifier);
    QCOMPARE(ed->GetMemory(3), original[3]);
    // Undo stops at the document as it was read: more Ctrl+Z than edits
    // leave it whole, and the journal keeps the read's entry.
    for (int i = 0; i < 4; ++i) key(Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(bytesOf(ed), original);
    QVERIFY(ed->Modified());
    QCOMPARE(ed->UndoDescription(), std::string("Insert Buffer"));
    QCOMPARE(ed->UndoCount(), 1);
    QVERIFY(!ed->CanUndoEdit());
    QVERIFY(!ed->ContextMenu()->Items(1)->Enabled());
  }

  void findForwardBackwardAndWrap() {
    DialogScript script;
    script.AnswerForm(find("55 AA", true, false));
    key(Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(ed->SelFirst(), int64_t(200));
    QCOMPARE(ed->SelLast(), int64_t(201));
    QCOMPARE(ed->SelStart(), int64_t(200));
    key(Qt::Key_F3);
    QCOMPARE(ed->SelFirst(), int64_t(400));
    key(Qt::Key_F3);
    QCOMPARE(ed->SelFirst(), int64_t(510));
    QVERIFY(script.messages.empty());
    key(Qt::Key_F3);  // wraps round to the start
    QCOMPARE(ed->SelFirst(), int64_t(200));
    QCOMPARE(script.messages.size(), size_t(1));
    QCOMPARE(script.messages[0].caption, std::string("Find"));
    key(Qt::Key_F3, Qt::ShiftModifier);  // backward: wraps to the end
    QCOMPARE(ed->SelFirst(), int64_t(510));
    key(Qt::Key_F3, Qt::ShiftModifier);
    QCOMPARE(ed->SelFirst(), int64_t(400));
    // Wildcards, and text in the editor's character set.
    script.AnswerForm(find("EB ?? 90", true, false));
    ed->SetSelStart(100);
    key(Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(ed->SelFirst(), int64_t(0));
    ed->SetSelStart(0);
    auto b = bootSector();
    b[300] = 'F';
    b[301] = 'A';
    b[302] = 'T';
    ed->NewFile("aa");
    ed->InsertBuffer(b.data(), 512, 0);
    ed->SetSelStart(0);
    script.AnswerForm(find("FAT", false, false));
    key(Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(ed->SelFirst(), int64_t(300));
    QCOMPARE(ed->SelLast(), int64_t(302));
    // Not there: a message, nothing moves.
    size_t before = script.messages.size();
    script.AnswerForm(find("12 34 56 78", true, false));
    key(Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(script.messages.size(), before + 1);
    QVERIFY(script.messages.back().text.find("Cannot find") != std::string::npos);
    QCOMPARE(ed->SelFirst(), int64_t(300));
  }

  void goToOffsets() {
    DialogScript script;
    script.AnswerForm(goTo("0x1F0"));
    key(Qt::Key_G, Qt::ControlModifier);
    QCOMPARE(ed->SelStart(), int64_t(0x1F0));
    script.AnswerForm(goTo("+16"));
    key(Qt::Key_G, Qt::ControlModifier);
    QCOMPARE(ed->SelStart(), int64_t(0x200 - 1));  // 0x200 clamped to the last byte
    QCOMPARE(script.messages.size(), size_t(1));
    script.AnswerForm(goTo("-0x10"));
    key(Qt::Key_G, Qt::ControlModifier);
    QCOMPARE(ed->SelStart(), int64_t(0x1EF));
    script.AnswerForm(goTo("100"));
    key(Qt::Key_G, Qt::ControlModifier);
    QCOMPARE(ed->SelStart(), int64_t(100));
    script.AnswerForm(goTo("1F0h"));
    key(Qt::Key_G, Qt::ControlModifier);
    QCOMPARE(ed->SelStart(), int64_t(0x1F0));
    script.AnswerForm(goTo("-99999"));
    key(Qt::Key_G, Qt::ControlModifier);
    QCOMPARE(ed->SelStart(), int64_t(0));
    QCOMPARE(script.messages.size(), size_t(2));
    script.AnswerForm(goTo("twelve"));
    key(Qt::Key_G, Qt::ControlModifier);
    QCOMPARE(ed->SelStart(), int64_t(0));
    QCOMPARE(script.messages.size(), size_t(3));
    script.AnswerForm([](TForm&) { return int(mrCancel); });
    key(Qt::Key_G, Qt::ControlModifier);
    QCOMPARE(script.messages.size(), size_t(3));
  }

  void copyPasteAndSelectAll() {
    DialogScript script;
    selectRight(5);  // bytes 0 .. 2
    key(Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QString("EB 3C 90"));
    // The text pane copies characters (in the window's character set).
    ed->SetSelStart(300);
    key(Qt::Key_Tab);
    QTest::keyClicks(ed, "Ab");
    ed->SetSelStart(300);  // still in the character pane
    QVERIFY(ed->CaretPos().CharPane);
    selectRight(1);
    key(Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QString("Ab"));
    // Pasting hex text overwrites at the caret; what does not fit is cut.
    QApplication::clipboard()->setText("DE AD BE EF");
    ed->SetSelStart(510);
    key(Qt::Key_Tab);  // back to the hex pane
    key(Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(ed->DataSize(), int64_t(512));
    QCOMPARE(ed->GetMemory(510), uint8_t(0xDE));
    QCOMPARE(ed->GetMemory(511), uint8_t(0xAD));
    QCOMPARE(script.messages.size(), size_t(1));
    QCOMPARE(script.messages[0].caption, std::string("Paste"));
    QVERIFY(ed->IsChanged(510) && ed->IsChanged(511));
    key(Qt::Key_Z, Qt::ControlModifier);  // one undo step for the paste
    QCOMPARE(ed->GetMemory(510), uint8_t(0x55));
    QVERIFY(!ed->IsChanged(510));
    // Raw text in the character pane.
    QApplication::clipboard()->setText("Hello");
    ed->SetSelStart(20);
    key(Qt::Key_Tab);
    key(Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(ed->GetMemory(20), uint8_t('H'));
    QCOMPARE(ed->GetMemory(24), uint8_t('o'));
    QCOMPARE(ed->DataSize(), int64_t(512));
    key(Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(ed->SelFirst(), int64_t(0));
    QCOMPARE(ed->SelLast(), int64_t(511));
    QCOMPARE(ed->GetMemory(0), uint8_t(0xEB));  // Ctrl+A typed nothing
    // The context menu's text copy.
    ed->SetSelStart(20);
    selectRight(4);  // the character pane: one byte a step
    TPopupMenu* m = ed->ContextMenu();
    for (int i = 0; i < m->Count(); ++i)
      if (m->Items(i)->Caption() == "Copy as text") m->Items(i)->Click();
    QCOMPARE(QApplication::clipboard()->text(), QString("Hello"));
  }

  // A buffer file the user may not write is not replaced, and the window says
  // so with its own box. Run in a child without root's rights, so that the
  // refusal can be seen also when the tests run as root.
  void saveRefusedWhereTheUserMayNotWrite() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ::chmod(dir.path().toLocal8Bit().constData(), 0777);
    std::string target = (dir.path() + "/theirs.bin").toStdString();
    {
      std::ofstream f(target, std::ios::binary);
      f << "keep";
    }
    ::chmod(target.c_str(), ::geteuid() == 0 ? 0644 : 0444);
    QFETCH_GLOBAL(bool, window);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::geteuid() == 0) {
        struct passwd* pw = ::getpwnam("nobody");
        if (!pw || ::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 ||
            ::setuid(pw->pw_uid) != 0)
          ::_exit(3);
      }
      bool ok = false;
      if (window) {
        DialogScript script;
        script.AnswerFile(target);
        form_->N1Click(nullptr);
        ok = script.messages.size() == 1 && script.messages[0].caption == "ERROR SAVE FILE" &&
             script.messages[0].text == "Cannot save file\r\n" + target;
      } else {
        ok = !ed->SaveToFile(target) && ed->Modified();
      }
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    std::ifstream f(target, std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(f)), {});
    QCOMPARE(kept, std::string("keep"));
  }

  // Ctrl+F opens the find dialog beside the editor: owned by its window, not
  // modal, Return finds, F3 and clicks in the editor work while it is open,
  // Escape closes it, and it comes back with its pattern and options.
  void findDialogStaysOpenAndAnswersTheKeyboard() {
    DialogScript script;  // the wrap-around note is answered
    key(Qt::Key_F, Qt::ControlModifier);
    THexFindDialog* d = ed->FindForm();
    QVERIFY(d && d->Showing());
    QCOMPARE(d->Dialog()->parentWidget(), ed->window());
    QCOMPARE(d->Dialog()->windowModality(), Qt::NonModal);
    d->Edit1->SetText("");
    QTest::keyClicks(d->Edit1, "55 aa");
    QTest::keyClick(d->Edit1, Qt::Key_Return);
    QCOMPARE(ed->SelFirst(), int64_t(200));
    QCOMPARE(ed->SelLast(), int64_t(201));
    QVERIFY(d->Showing());
    key(Qt::Key_F3);
    QCOMPARE(ed->SelFirst(), int64_t(400));
    key(Qt::Key_F3, Qt::ShiftModifier);
    QCOMPARE(ed->SelFirst(), int64_t(200));
    const int64_t row = ed->TopRow() + 1;
    TRect r = ed->CellRect(2, row);
    QTest::mouseClick(ed->viewport(), Qt::LeftButton, {}, QPoint(r.Left + 2, r.Top + 2));
    QCOMPARE(ed->CaretPos().Index, row * 16);
    QVERIFY(d->Showing());
    // Text, Match case and Backward are kept from one opening to the next.
    d->KindGroup->SetItemIndex(1);
    d->MatchCase->SetChecked(true);
    d->DirectionGroup->SetItemIndex(1);
    QTest::keyClick(d->Edit1, Qt::Key_Escape);
    QVERIFY(!d->Showing());
    key(Qt::Key_F, Qt::ControlModifier);
    QVERIFY(d->Showing());
    QCOMPARE(ed->FindForm(), d);
    QCOMPARE(d->Edit1->Text(), std::string("55 aa"));
    QCOMPARE(d->KindGroup->ItemIndex(), 1);
    QVERIFY(d->MatchCase->Checked());
    QCOMPARE(d->DirectionGroup->ItemIndex(), 1);
    d->KindGroup->SetItemIndex(0);
    d->DirectionGroup->SetItemIndex(0);
    d->MatchCase->SetChecked(false);
    QTest::keyClick(d->Edit1, Qt::Key_Escape);
    QVERIFY(!d->Showing());
  }

  // Text matches either case unless "Match case" is ticked (it starts off).
  void textSearchMatchesEitherCase() {
    std::string text = "Boot MSDOS5.0 and msdos again";
    std::vector<uint8_t> b(text.begin(), text.end());
    b.resize(512, 0);
    ed->NewFile("aa");
    ed->InsertBuffer(b.data(), 512, 0);
    ed->SetSelStart(0);
    key(Qt::Key_F, Qt::ControlModifier);
    THexFindDialog* d = ed->FindForm();
    QVERIFY(!d->MatchCase->Checked());
    d->KindGroup->SetItemIndex(1);
    QVERIFY(d->MatchCase->Enabled());
    d->Edit1->SetText("");
    QTest::keyClicks(d->Edit1, "msdos");
    QTest::keyClick(d->Edit1, Qt::Key_Return);
    QCOMPARE(ed->SelFirst(), int64_t(5));
    ed->SetSelStart(0);
    QTest::mouseClick(d->MatchCase, Qt::LeftButton);
    QVERIFY(d->MatchCase->Checked());
    QTest::keyClick(d->Edit1, Qt::Key_Return);
    QCOMPARE(ed->SelFirst(), int64_t(18));
    d->MatchCase->SetChecked(false);
    d->KindGroup->SetItemIndex(0);
    QVERIFY(!d->MatchCase->Enabled());
    QTest::keyClick(d->Edit1, Qt::Key_Escape);
  }

  // Replace and Replace all: one undo step each; another length only where
  // the buffer may change size (the floppy window's keeps its size).
  void replaceAndReplaceAll() {
    DialogScript script;
    auto original = bytesOf(ed);
    key(Qt::Key_F, Qt::ControlModifier);
    THexFindDialog* d = ed->FindForm();
    d->KindGroup->SetItemIndex(0);
    d->Edit1->SetText("55 AA");
    d->Edit2->SetText("66 BB");
    ed->SetSelStart(0);
    QTest::mouseClick(d->ReplaceButton->Widget(), Qt::LeftButton);  // finds the first
    QCOMPARE(ed->SelFirst(), int64_t(200));
    QCOMPARE(ed->GetMemory(200), uint8_t(0x55));
    QTest::mouseClick(d->ReplaceButton->Widget(), Qt::LeftButton);  // replaces it, finds the next
    QCOMPARE(ed->GetMemory(200), uint8_t(0x66));
    QCOMPARE(ed->GetMemory(201), uint8_t(0xBB));
    QCOMPARE(ed->SelFirst(), int64_t(400));
    key(Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(bytesOf(ed), original);
    QTest::mouseClick(d->ReplaceAllButton->Widget(), Qt::LeftButton);
    QCOMPARE(d->StatusLabel->Caption(), std::string("3 matches replaced."));
    for (int at : {200, 400, 510}) QCOMPARE(ed->GetMemory(at + 1), uint8_t(0xBB));
    QCOMPARE(ed->DataSize(), int64_t(512));
    key(Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(bytesOf(ed), original);
    // Another length.
    d->Edit2->SetText("11 22 33");
    script.messages.clear();
    QTest::mouseClick(d->ReplaceAllButton->Widget(), Qt::LeftButton);
    if (ed->FixedSize()) {
      QCOMPARE(bytesOf(ed), original);
      QCOMPARE(script.messages.size(), size_t(1));
      QVERIFY(script.messages[0].text.find("keeps its size") != std::string::npos);
    } else {
      QCOMPARE(ed->DataSize(), int64_t(515));
      QCOMPARE(ed->GetMemory(202), uint8_t(0x33));
      QCOMPARE(ed->UndoDescription(), std::string("Replace selection"));
      key(Qt::Key_Z, Qt::ControlModifier);
      QCOMPARE(bytesOf(ed), original);
    }
    QTest::keyClick(d->Edit1, Qt::Key_Escape);
  }

  // The go-to dialog: Return goes, Escape closes without moving.
  void goToDialogAnswersReturnAndEscape() {
    ed->SetSelStart(5);
    auto answer = [](const char* text, Qt::Key k) {
      // Typed into the dialog's field once it is up and has the focus.
      auto poll = std::make_shared<std::function<void()>>();
      *poll = [=] {
        QWidget* m = QApplication::activeModalWidget();
        QWidget* f = m ? m->focusWidget() : nullptr;
        if (!f) {
          QTimer::singleShot(20, *poll);
          return;
        }
        QTest::keyClicks(f, text);
        QTest::keyClick(f, k);
      };
      QTimer::singleShot(20, *poll);
      // Should the keys not close it, the test still ends.
      QTimer::singleShot(3000, [] {
        if (auto* m = qobject_cast<QDialog*>(QApplication::activeModalWidget())) m->done(0);
      });
    };
    answer("0x20", Qt::Key_Return);
    key(Qt::Key_G, Qt::ControlModifier);
    QCOMPARE(ed->CaretPos().Index, int64_t(0x20));
    answer("0x40", Qt::Key_Escape);
    key(Qt::Key_G, Qt::ControlModifier);
    QCOMPARE(ed->CaretPos().Index, int64_t(0x20));
  }

  // Each typed byte is one undo step, where typing began on its high digit
  // or on its low one.
  void oneUndoStepPerByteTyped() {
    struct Case {
      bool startOnLowDigit;
      const char* typed;
      std::vector<int64_t> bytesBack;  // after each Ctrl+Z, the byte restored
    };
    const Case cases[] = {{false, "abcd", {4, 3}}, {true, "abc", {4, 3}}, {true, "a", {3}}};
    for (const Case& c : cases) {
      load();
      auto original = bytesOf(ed);
      ed->SetSelStart(3);
      if (c.startOnLowDigit) key(Qt::Key_Right);
      QTest::keyClicks(ed, c.typed);
      auto typed = bytesOf(ed);
      for (int64_t b : c.bytesBack) {
        auto before = bytesOf(ed);
        key(Qt::Key_Z, Qt::ControlModifier);
        auto after = bytesOf(ed);
        for (int64_t i = 0; i < int64_t(after.size()); ++i)
          QCOMPARE(after[size_t(i)], i == b ? original[size_t(i)] : before[size_t(i)]);
      }
      QCOMPARE(bytesOf(ed), original);
      QVERIFY(!ed->CanUndoEdit());
    }
  }

  // Tab keeps the selection; a right click outside it moves the caret first;
  // a copy from the character pane gives the characters the pane shows.
  void tabRightClickAndCopyOfTheCharacterPane() {
    ed->SetSelStart(16);
    selectRight(5);  // bytes 16 .. 18
    key(Qt::Key_Tab);
    QVERIFY(ed->CaretPos().CharPane);
    QCOMPARE(ed->SelFirst(), int64_t(16));
    QCOMPARE(ed->SelLast(), int64_t(18));
    // A right click inside the selection leaves it.
    auto rightClick = [&](int col, int64_t row) {
      TRect r = ed->CellRect(col, row);
      QTimer::singleShot(0, [] {
        if (QWidget* p = QApplication::activePopupWidget()) p->close();
      });
      QTest::mouseClick(ed->viewport(), Qt::RightButton, {}, QPoint(r.Left + 2, r.Top + 2));
      if (QWidget* p = QApplication::activePopupWidget()) p->close();
    };
    THexCell in = ed->Layout().IndexToCell(17, true);
    rightClick(in.Col, in.Row);
    QCOMPARE(ed->SelFirst(), int64_t(16));
    QCOMPARE(ed->SelLast(), int64_t(18));
    THexCell out = ed->Layout().IndexToCell(0x45, false);
    rightClick(out.Col, out.Row);
    QCOMPARE(ed->CaretPos(), (THexPos{0x45, false}));
    QCOMPARE(ed->SelAnchor(), int64_t(-1));
    // Control bytes copy as the dots the pane draws.
    std::vector<uint8_t> b{0x00, 0x09, 'A', 0x1F, 'b'};
    b.resize(512, 0x20);
    ed->NewFile("aa");
    ed->InsertBuffer(b.data(), 512, 0);
    ed->SetSelStart(0);
    if (!ed->CaretPos().CharPane) key(Qt::Key_Tab);
    selectRight(4);
    key(Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), QString("..A.b"));
  }

  // The position: offset in hex and decimal, the byte, the selection's start
  // and length; in the floppy window on its line above the editor, and as
  // the tool tip of the byte under the mouse.
  void positionIsShown() {
    ed->SetSelStart(0x1FE);
    std::string expect = "Offset 0x1FE (510)   Byte 0x55 (85)   No selection";
    QCOMPARE(ed->StatusText(), expect);
    ed->SetSelStart(0x1F0);
    selectRight(3);
    std::string withSel = "Offset 0x1F1 (497)   Byte 0x";
    QVERIFY2(ed->StatusText().find("Selection 0x1F0 (496), 2 bytes") != std::string::npos,
             ed->StatusText().c_str());
    QFETCH_GLOBAL(bool, window);
    if (window) QTRY_COMPARE(form_->PositionLabel->Caption(), ed->StatusText());
    THexCell c = ed->Layout().IndexToCell(0x1FE, false);
    TRect r = ed->CellRect(c.Col, c.Row);
    std::string tip = ed->PlaceText(r.Left + 2, r.Top + 2);
    QVERIFY2(tip.find("Offset 0x1FE (510), byte 0x55 (85)") != std::string::npos, tip.c_str());
    QVERIFY2(tip.find("Selection 0x1F0 (496), 2 bytes") != std::string::npos, tip.c_str());
  }

  // The floppy window: undo stops at the sector as read (or the new sector,
  // or the buffer file loaded), the buffer keeps its size, and Write of a
  // sector then writes it.
  void floppyBufferStopsUndoAndKeepsItsSize() {
    QFETCH_GLOBAL(bool, window);
    if (!window) QSKIP("the floppy window's buffer");
    QTemporaryDir dir;
    const std::string file = (dir.path() + "/sector.bin").toStdString();
    pc_.machine().drive(0).insert(quorvik::media::ensureDefaultDiskette(dir.path().toStdString()));
    {
      std::vector<char> b(512, 0x5A);
      std::ofstream(file, std::ios::binary).write(b.data(), 512);
    }
    struct Case {
      const char* how;
      std::function<void()> start;
    };
    DialogScript script;
    const Case cases[] = {
        {"read", [&] { form_->Button1Click(form_); }},
        {"new sector", [&] { form_->NewEditClick(form_); }},
        {"loaded",
         [&] {
           script.AnswerFile(file);
           form_->N2Click(form_);
         }},
    };
    for (const Case& c : cases) {
      c.start();
      QCOMPARE(ed->DataSize(), int64_t(512));
      auto start = bytesOf(ed);
      ed->SetFocus();
      ed->SetSelStart(0);
      if (ed->CaretPos().CharPane) key(Qt::Key_Tab);
      QTest::keyClicks(ed, "12");
      for (int i = 0; i < 3; ++i) key(Qt::Key_Z, Qt::ControlModifier);
      QVERIFY2(bytesOf(ed) == start, c.how);
      // The buffer keeps its size, and says why.
      key(Qt::Key_A, Qt::ControlModifier);
      key(Qt::Key_Delete, Qt::ControlModifier);
      QCOMPARE(ed->DataSize(), int64_t(512));
      QTRY_VERIFY2(form_->PositionLabel->Caption().find("keeps its size") != std::string::npos,
                   form_->PositionLabel->Caption().c_str());
      key(Qt::Key_Right);
      QTRY_VERIFY(form_->PositionLabel->Caption().rfind("Offset", 0) == 0);
      // Delete and Insert say so too, and change nothing.
      for (Qt::Key k : {Qt::Key_Delete, Qt::Key_Insert}) {
        key(k);
        QCOMPARE(ed->DataSize(), int64_t(512));
        QTRY_VERIFY(form_->PositionLabel->Caption().find("keeps its size") != std::string::npos);
        key(Qt::Key_Left);
        QTRY_VERIFY(form_->PositionLabel->Caption().rfind("Offset", 0) == 0);
      }
      script.AnswerMessage(IDOK);
      script.messages.clear();
      form_->Button4Click(form_);
      QCOMPARE(form_->Panel1->Caption(), std::string("The operation has passed successfully"));
    }
  }

  void whereAmIInTheMenuHeader() {
    ed->SetSelStart(0);
    std::string h = ed->ContextMenu()->Items(0)->Caption();
    QVERIFY2(h.find("Offset 0x0 (0)") != std::string::npos, h.c_str());
    QVERIFY2(h.find("byte 0xEB = 235 = -21 = 11101011b") != std::string::npos, h.c_str());
    QVERIFY(!ed->ContextMenu()->Items(0)->Enabled());
    ed->SetSelStart(0x1F0);
    selectRight(7);
    h = ed->ContextMenu()->Items(0)->Caption();
    QVERIFY2(h.find("Offset 0x1F3 (499), 4 bytes selected") != std::string::npos, h.c_str());
    // A right click opens it.
    TRect r = ed->CellRect(ed->Col(), ed->Row());
    QPoint at(r.Left + 2, r.Top + 2);
    QContextMenuEvent click(QContextMenuEvent::Mouse, at, ed->viewport()->mapToGlobal(at));
    QApplication::sendEvent(ed->viewport(), &click);
    QTRY_VERIFY(QApplication::activePopupWidget() != nullptr);
    auto* shown = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    QVERIFY(shown);
    QVERIFY(shown->actions().value(0)->text().startsWith("Offset 0x1F3"));
    shown->close();
    // The window's own items follow the editor's.
    QFETCH_GLOBAL(bool, window);
    if (window) {
      QMenu* menu = ed->ContextMenu()->Menu();
      QStringList texts;
      for (QAction* a : menu->actions()) texts << a->text();
      QVERIFY(texts.contains("Write buffer to file"));
      QVERIFY(texts.contains("Exit"));
      QCOMPARE(ed->PopupMenu(), form_->PopupMenu1);
    }
  }
};

QTEST_MAIN(TestHexEditorCommands)
#include "qtest_hexeditor_commands.moc"
