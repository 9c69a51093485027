#include "platform/vcl/Controls.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>

#include "platform/vcl/TPopupMenu.h"

namespace {
const char* kControlProperty = "quorvik_tcontrol";
}

uint16_t VirtualKeyFromQt(int k) {
  if (k >= Qt::Key_0 && k <= Qt::Key_9) return uint16_t('0' + (k - Qt::Key_0));
  if (k >= Qt::Key_A && k <= Qt::Key_Z) return uint16_t('A' + (k - Qt::Key_A));
  if (k >= Qt::Key_F1 && k <= Qt::Key_F24) return uint16_t(VK_F1 + (k - Qt::Key_F1));
  switch (k) {
    case Qt::Key_Backspace:
      return VK_BACK;
    case Qt::Key_Tab:
      return VK_TAB;
    case Qt::Key_Backtab:
      return VK_TAB;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return VK_RETURN;
    case Qt::Key_Shift:
      return VK_SHIFT;
    case Qt::Key_Control:
      return VK_CONTROL;
    case Qt::Key_Alt:
      return VK_MENU;
    case Qt::Key_Escape:
      return VK_ESCAPE;
    case Qt::Key_Space:
      return VK_SPACE;
    case Qt::Key_PageUp:
      return VK_PRIOR;
    case Qt::Key_PageDown:
      return VK_NEXT;
    case Qt::Key_End:
      return VK_END;
    case Qt::Key_Home:
      return VK_HOME;
    case Qt::Key_Left:
      return VK_LEFT;
    case Qt::Key_Up:
      return VK_UP;
    case Qt::Key_Right:
      return VK_RIGHT;
    case Qt::Key_Down:
      return VK_DOWN;
    case Qt::Key_Insert:
      return VK_INSERT;
    case Qt::Key_Delete:
      return VK_DELETE;
    // Shifted digits on a US keyboard still are the digit keys.
    case Qt::Key_Exclam:
      return '1';
    case Qt::Key_At:
      return '2';
    case Qt::Key_NumberSign:
      return '3';
    case Qt::Key_Dollar:
      return '4';
    case Qt::Key_Percent:
      return '5';
    case Qt::Key_AsciiCircum:
      return '6';
    case Qt::Key_Ampersand:
      return '7';
    case Qt::Key_Asterisk:
      return '8';
    case Qt::Key_ParenLeft:
      return '9';
    case Qt::Key_ParenRight:
      return '0';
    default:
      return 0;
  }
}

int QtKeyFromVirtualKey(uint16_t vk) {
  if (vk >= '0' && vk <= '9') return Qt::Key_0 + (vk - '0');
  if (vk >= 'A' && vk <= 'Z') return Qt::Key_A + (vk - 'A');
  if (vk >= VK_F1 && vk < VK_F1 + 24) return Qt::Key_F1 + (vk - VK_F1);
  switch (vk) {
    case VK_BACK:
      return Qt::Key_Backspace;
    case VK_TAB:
      return Qt::Key_Tab;
    case VK_RETURN:
      return Qt::Key_Return;
    case VK_SHIFT:
      return Qt::Key_Shift;
    case VK_CONTROL:
      return Qt::Key_Control;
    case VK_MENU:
      return Qt::Key_Alt;
    case VK_ESCAPE:
      return Qt::Key_Escape;
    case VK_SPACE:
      return Qt::Key_Space;
    case VK_PRIOR:
      return Qt::Key_PageUp;
    case VK_NEXT:
      return Qt::Key_PageDown;
    case VK_END:
      return Qt::Key_End;
    case VK_HOME:
      return Qt::Key_Home;
    case VK_LEFT:
      return Qt::Key_Left;
    case VK_UP:
      return Qt::Key_Up;
    case VK_RIGHT:
      return Qt::Key_Right;
    case VK_DOWN:
      return Qt::Key_Down;
    case VK_INSERT:
      return Qt::Key_Insert;
    case VK_DELETE:
      return Qt::Key_Delete;
    default:
      return 0;
  }
}

TShiftState ShiftFromQt(int mods, int buttons) {
  TShiftState s = 0;
  if (mods & Qt::ShiftModifier) s |= ssShift;
  if (mods & Qt::ControlModifier) s |= ssCtrl;
  if (mods & Qt::AltModifier) s |= ssAlt;
  if (buttons & Qt::LeftButton) s |= ssLeft;
  if (buttons & Qt::RightButton) s |= ssRight;
  if (buttons & Qt::MiddleButton) s |= ssMiddle;
  return s;
}

// Turns the wrapped widget's Qt events into the component's events. It is a
// child of the widget, so it dies with it; a component that only wraps the
// widget (a separate object) is then deleted too. A component that is the
// widget itself (a subclass of both) has already detached in ~TControl.
class TControlBridge : public QObject {
 public:
  explicit TControlBridge(TControl* c) : QObject(c->Widget()), c_(c) {}
  ~TControlBridge() override {
    if (TControl* c = c_) {
      c_ = nullptr;
      c->bridge_ = nullptr;
      c->widget_ = nullptr;
      delete c;
    }
  }
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (!c_ || obj != c_->Widget()) return false;
    return c_->BridgeEvent(e);
  }
  TControl* c_;
};

TControl::TControl(QWidget* widget) : widget_(widget) {
  widget_->setProperty(kControlProperty, QVariant::fromValue<void*>(this));
  bridge_ = new TControlBridge(this);
  widget_->installEventFilter(bridge_);
}

TControl::~TControl() { DetachWidget(); }

void TControl::DetachWidget() {
  if (bridge_) {
    auto* b = static_cast<TControlBridge*>(bridge_);
    b->c_ = nullptr;
    if (widget_) widget_->removeEventFilter(b);
    bridge_ = nullptr;
  }
  if (widget_) {
    widget_->setProperty(kControlProperty, QVariant());
    widget_ = nullptr;
  }
}

TControl* TControl::FromWidget(const QWidget* w) {
  for (; w; w = w->parentWidget()) {
    auto v = w->property(kControlProperty);
    if (v.isValid()) return static_cast<TControl*>(v.value<void*>());
  }
  return nullptr;
}

bool TControl::BridgeEvent(QEvent* e) {
  switch (e->type()) {
    case QEvent::KeyPress: {
      auto* k = static_cast<QKeyEvent*>(e);
      if (!OnKeyDown) return false;
      uint16_t key = VirtualKeyFromQt(k->key());
      auto shift = ShiftFromQt(int(k->modifiers()));
      bool consumed = false;
      SafeInvoke([&] {
        OnKeyDown(this, key, shift);
        consumed = key == 0;
      });
      return consumed;
    }
    case QEvent::KeyRelease: {
      auto* k = static_cast<QKeyEvent*>(e);
      if (k->isAutoRepeat() || !OnKeyUp) return false;
      uint16_t key = VirtualKeyFromQt(k->key());
      auto shift = ShiftFromQt(int(k->modifiers()));
      SafeInvoke([&] { OnKeyUp(this, key, shift); });
      return false;
    }
    case QEvent::FocusIn:
      if (OnEnter) SafeInvoke([&] { OnEnter(this); });
      return false;
    case QEvent::FocusOut:
      if (OnExit) SafeInvoke([&] { OnExit(this); });
      return false;
    case QEvent::MouseButtonPress: {
      auto* m = static_cast<QMouseEvent*>(e);
      if (OnMouseDown) {
        auto b = m->button() == Qt::RightButton    ? mbRight
                 : m->button() == Qt::MiddleButton ? mbMiddle
                                                   : mbLeft;
        auto p = m->position().toPoint();
        SafeInvoke([&] {
          OnMouseDown(this, b, ShiftFromQt(int(m->modifiers()), int(m->buttons())), p.x(), p.y());
        });
      }
      return false;
    }
    case QEvent::MouseButtonDblClick:
      if (OnDblClick) SafeInvoke([&] { OnDblClick(this); });
      return false;
    case QEvent::ContextMenu:
      if (popup_) {
        auto* c = static_cast<QContextMenuEvent*>(e);
        popup_->Popup(c->globalPos().x(), c->globalPos().y());
        return true;
      }
      return false;
    default:
      return false;
  }
}

void TControl::Click() {
  if (OnClick) SafeInvoke([&] { OnClick(this); });
}

void TControl::SetBounds(int l, int t, int w, int h) { widget_->setGeometry(l, t, w, h); }
int TControl::Left() const { return widget_->x(); }
int TControl::Top() const { return widget_->y(); }
int TControl::Width() const { return widget_->width(); }
int TControl::Height() const { return widget_->height(); }
void TControl::SetLeft(int v) { widget_->move(v, widget_->y()); }
void TControl::SetTop(int v) { widget_->move(widget_->x(), v); }
void TControl::SetWidth(int v) { widget_->resize(v, widget_->height()); }
void TControl::SetHeight(int v) { widget_->resize(widget_->width(), v); }

void TControl::SetCaption(const std::string& caption) {
  widget_->setWindowTitle(QString::fromStdString(caption));
}
std::string TControl::Caption() const { return widget_->windowTitle().toStdString(); }

void TControl::SetFont(const TFont& font) {
  font_ = font;
  widget_->setFont(font.ToQFont());
  if (font.Color != clWindowText) {
    QPalette p = widget_->palette();
    p.setColor(QPalette::WindowText, ToQColor(font.Color));
    p.setColor(QPalette::Text, ToQColor(font.Color));
    p.setColor(QPalette::ButtonText, ToQColor(font.Color));
    widget_->setPalette(p);
  }
}

void TControl::SetColor(TColor c) {
  color_ = c;
  QPalette p = widget_->palette();
  p.setColor(QPalette::Window, ToQColor(c));
  p.setColor(QPalette::Base, ToQColor(c));
  widget_->setPalette(p);
  widget_->setAutoFillBackground(true);
}

bool TControl::Visible() const { return widget_->isVisible() || !widget_->isHidden(); }
void TControl::SetVisible(bool v) { widget_->setVisible(v); }
bool TControl::Enabled() const { return widget_->isEnabled(); }
void TControl::SetEnabled(bool e) { widget_->setEnabled(e); }
void TControl::SetFocus() { widget_->setFocus(Qt::OtherFocusReason); }
bool TControl::Focused() const { return widget_->hasFocus(); }
void TControl::SetTabStop(bool t) { widget_->setFocusPolicy(t ? Qt::StrongFocus : Qt::NoFocus); }
void TControl::SetPopupMenu(TPopupMenu* menu) {
  popup_ = menu;
}
void TControl::Repaint() { widget_->repaint(); }
void TControl::Invalidate() { widget_->update(); }
