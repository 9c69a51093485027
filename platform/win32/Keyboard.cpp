#include "platform/win32/Keyboard.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QObject>
#include <QPointer>

#include "platform/vcl/Controls.h"

namespace {

// Qt updates its own modifier and button state only for input coming from the
// window system; events delivered straight to a widget (as a test delivers
// them) are seen here as well.
class InputStateTracker : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::KeyPress:
      case QEvent::KeyRelease: {
        auto* k = static_cast<QKeyEvent*>(e);
        mods = k->modifiers();
        bool down = e->type() == QEvent::KeyPress;
        auto set = [&](Qt::KeyboardModifier m) {
          if (down)
            mods |= m;
          else
            mods &= ~m;
        };
        if (k->key() == Qt::Key_Shift) set(Qt::ShiftModifier);
        if (k->key() == Qt::Key_Control) set(Qt::ControlModifier);
        if (k->key() == Qt::Key_Alt) set(Qt::AltModifier);
        seen = true;
        break;
      }
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseMove: {
        auto* m = static_cast<QMouseEvent*>(e);
        buttons = m->buttons();
        mods = m->modifiers();
        seen = true;
        break;
      }
      default:
        break;
    }
    return false;
  }
  Qt::KeyboardModifiers mods;
  Qt::MouseButtons buttons;
  bool seen = false;
};

QPointer<InputStateTracker> g_tracker;

}  // namespace

void InstallInputStateTracker() {
  if (g_tracker || !QCoreApplication::instance()) return;
  g_tracker = new InputStateTracker;
  g_tracker->setParent(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(g_tracker);
}

int16_t GetAsyncKeyState(int vk) {
  Qt::KeyboardModifiers mods;
  Qt::MouseButtons buttons;
  if (g_tracker && g_tracker->seen) {
    mods = g_tracker->mods;
    buttons = g_tracker->buttons;
  } else if (qGuiApp) {
    mods = QGuiApplication::queryKeyboardModifiers();
    buttons = QGuiApplication::mouseButtons();
  }
  bool down = false;
  switch (vk) {
    case VK_SHIFT:
      down = mods & Qt::ShiftModifier;
      break;
    case VK_CONTROL:
      down = mods & Qt::ControlModifier;
      break;
    case VK_MENU:
      down = mods & Qt::AltModifier;
      break;
    case VK_LBUTTON:
      down = buttons & Qt::LeftButton;
      break;
    case VK_RBUTTON:
      down = buttons & Qt::RightButton;
      break;
    case VK_MBUTTON_CODE:
      down = buttons & Qt::MiddleButton;
      break;
    default:
      break;
  }
  return down ? int16_t(0x8000) : int16_t(0);
}
