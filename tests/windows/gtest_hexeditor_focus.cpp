// The hex editor's dialogs under a real window manager (Xvfb with openbox),
// in the floppy study window shown modally as the launcher shows it: after
// the find dialog, the go-to dialog and the "Cannot find" box close, the
// study window is the active one again and its editor has the focus, so F3
// and typing go on at once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <QtTest>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "WindowTestFixture.h"
#include "common/DesktopTest.h"
#include "common/XDesktop.h"
#include "controls/HexEditor.h"
#include "controls/HexFindDialog.h"
#include "platform/vcl/Dialogs.h"
#include "windows/MainDemo4.h"

namespace {

using quorvik::testsupport::Desktop;
using quorvik::testsupport::have;

// Runs the event loop until `done` holds or `ms` pass.
bool waitFor(const std::function<bool()>& done, int ms = 3000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Answers the next modal window (a message box or the go-to dialog) once it
// is up and active: keys typed into its focused control.
void answerModal(const std::string& typed, Qt::Key last) {
  auto poll = std::make_shared<std::function<void()>>();
  auto tries = std::make_shared<int>(0);
  *poll = [=] {
    QWidget* m = QApplication::activeModalWidget();
    QWidget* f = m && m->isActiveWindow() ? m->focusWidget() : nullptr;
    if (!f) {
      if (++*tries < 200) QTimer::singleShot(20, *poll);
      return;
    }
    if (!typed.empty()) QTest::keyClicks(f, QString::fromStdString(typed));
    QTest::keyClick(f, last);
  };
  QTimer::singleShot(20, *poll);
}

class HexEditorFocusTest : public quorvik::testsupport::DesktopTest {};

TEST_F(HexEditorFocusTest, TheStudyWindowAndItsEditorGetTheFocusBackAfterEachDialog) {
  windows_test::WindowMachine pc;
  pc.StartProgram();
  TForm* launcher = Application->MainForm();
  ASSERT_NE(launcher, nullptr);
  // The launcher's first activation shows the About window: closed here.
  auto script = std::make_unique<DialogScript>();
  script->AnswerForm([](TForm&) { return int(mrOk); });
  launcher->Show();
  ASSERT_TRUE(waitFor([&] { return launcher->Widget()->isVisible(); }));
  launcher->Widget()->activateWindow();
  waitFor([&] { return launcher->Widget()->isActiveWindow(); });
  script.reset();  // from here on every box and dialog is real
  TDiskDirect* form = MainDemo4::DiskDirect;
  ASSERT_NE(form, nullptr);
  THexEditor* ed = form->HexEditor1;
  QWidget* study = form->Widget();
  auto editorHasTheFocus = [&] {
    return waitFor([&] { return QApplication::activeWindow() == study && ed->hasFocus(); });
  };
  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };

  QTimer::singleShot(200, [&] {
    std::vector<uint8_t> b(512, 0);
    b[100] = 0x55;
    b[101] = 0xAA;
    ed->NewFile("aa");
    ed->InsertBuffer(b.data(), 512, 0);
    ed->SetSelStart(0);
    ed->SetFocus();
    check(editorHasTheFocus(), "the editor has the focus at the start");

    // Ctrl+F, type, Return: found, the dialog stays; Escape: back to the editor.
    QTest::keyClick(ed, Qt::Key_F, Qt::ControlModifier);
    THexFindDialog* find = ed->FindForm();
    check(find && waitFor([&] { return find->Dialog()->isActiveWindow(); }), "find is active");
    if (find) {
      QWidget* field = QApplication::focusWidget();
      check(field == find->Edit1, "the find text has the focus");
      if (field) {
        QTest::keyClicks(field, "55 aa");
        QTest::keyClick(field, Qt::Key_Return);
      }
      check(ed->SelFirst() == 100, "Return found the bytes");
      check(find->Showing(), "find stays open");
      if (field) QTest::keyClick(field, Qt::Key_Escape);
      check(waitFor([&] { return !find->Showing(); }), "Escape closed find");
    }
    check(editorHasTheFocus(), "the editor has the focus after find");

    // F3 for bytes that are not there: the box, then the editor again.
    ed->SetSearch(ed->ParsePattern("12 34 56", true), "12 34 56");
    answerModal("", Qt::Key_Return);
    QTest::keyClick(ed, Qt::Key_F3);
    check(editorHasTheFocus(), "the editor has the focus after the not-found box");

    // Ctrl+G, an offset, Return.
    answerModal("0x1F0", Qt::Key_Return);
    QTest::keyClick(ed, Qt::Key_G, Qt::ControlModifier);
    check(ed->CaretPos().Index == 0x1F0, "Return in go to moved the caret");
    check(editorHasTheFocus(), "the editor has the focus after go to");
    // Typing goes on at once.
    QTest::keyClicks(ed, "ab");
    check(ed->GetMemory(0x1F0) == 0xAB, "typing reached the editor");
    form->Close();
  });
  form->ShowModal();
  for (const std::string& f : failures) ADD_FAILURE() << f;
  EXPECT_TRUE(failures.empty());
  pc.Stop();
}

}  // namespace
