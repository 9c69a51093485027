// Forms under a real window manager: a private X server (Xvfb) with openbox,
// which offers minimise and maximise on every window whatever the window
// asks for. A form without those boxes comes straight back when the window
// manager minimises or maximises it, a modal one included, so its owner is
// never left disabled with nothing to return to; a form that has the box
// stays minimised (which shows the window manager really did it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/DesktopTest.h"
#include "common/XDesktop.h"
#include "platform/vcl/TApplication.h"
#include "platform/vcl/TForm.h"

namespace {

using quorvik::testsupport::Desktop;
using quorvik::testsupport::have;

// Runs the event loop until `done` holds or `ms` pass.
template <class F>
bool waitFor(F done, int ms = 3000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class WindowManagerTest : public quorvik::testsupport::DesktopTest {};

TEST_F(WindowManagerTest, AFormWithoutTheBoxComesBackAndOneWithItStaysMinimised) {
  TApplication application;
  TForm plain, boxed;
  plain.SetBorderStyle(bsSingle);
  plain.SetBorderIcons(false, false, false);
  boxed.SetBorderIcons(true, true, true);
  for (TForm* f : {&plain, &boxed}) {
    f->SetClientSize(240, 120);
    f->Show();
    ASSERT_TRUE(
        waitFor([f] { return f->Widget()->windowHandle() && f->Widget()->isActiveWindow(); }) ||
        f->Widget()->isVisible());
  }
  boxed.Widget()->showMinimized();
  plain.Widget()->showMinimized();
  ASSERT_TRUE(waitFor([&] { return boxed.Widget()->isMinimized(); }))
      << "openbox did not minimise the window that asked for it";
  // Give the window manager time to act on the other one too, then look.
  waitFor([] { return false; }, 600);
  EXPECT_FALSE(plain.Widget()->isMinimized());
  EXPECT_TRUE(plain.Widget()->isVisible());
  EXPECT_TRUE(boxed.Widget()->isMinimized());

  plain.Widget()->showMaximized();
  waitFor([] { return false; }, 600);
  EXPECT_FALSE(plain.Widget()->isMaximized());
  EXPECT_EQ(plain.Widget()->size(), QSize(240, 120));
  plain.Close();
  boxed.Close();
}

TEST_F(WindowManagerTest, AMinimisedModalWindowComesBackAndItsOwnerIsUsableAgain) {
  TApplication application;
  auto* owner = application.CreateForm<TForm>();
  owner->SetClientSize(300, 80);
  owner->Show();
  ASSERT_TRUE(waitFor([&] { return owner->Widget()->isVisible(); }));
  // Owned by the launcher-like form, as the program's tool windows are.
  auto* tool = application.CreateForm<TForm>();
  tool->SetBorderStyle(bsSingle);
  tool->SetBorderIcons(false, false, false);
  tool->SetClientSize(200, 100);
  ASSERT_EQ(tool->Widget()->parentWidget(), owner->Widget());
  bool sawRestored = false;
  QTimer::singleShot(300, [&] {
    tool->Widget()->showMinimized();
    sawRestored =
        waitFor([&] { return tool->Widget()->isVisible() && !tool->Widget()->isMinimized(); });
    waitFor([] { return false; }, 400);
    sawRestored = sawRestored && !tool->Widget()->isMinimized();
    tool->Close();
  });
  tool->ShowModal();
  EXPECT_TRUE(sawRestored);
  EXPECT_FALSE(tool->Widget()->isVisible());
  EXPECT_TRUE(owner->Widget()->isEnabled());
  application.DestroyForms();
}

}  // namespace
