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
#include <QMenu>
#include <QTemporaryDir>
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
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/TApplication.h"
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
