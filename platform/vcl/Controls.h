// The base of every component: TObject, the event types, the shift state and
// virtual-key codes of the original platform, and TControl, which owns or
// wraps one Qt widget and gives it the component properties the windows use
// (bounds in client pixels, caption, font, colour, visibility, focus, events).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/vcl/Graphics.h"

class QWidget;
class QObject;
class QEvent;
class TPopupMenu;

class TObject {
 public:
  virtual ~TObject() = default;
};

// Shift state bits.
using TShiftState = uint32_t;
inline constexpr TShiftState ssShift = 0x01;
inline constexpr TShiftState ssAlt = 0x02;
inline constexpr TShiftState ssCtrl = 0x04;
inline constexpr TShiftState ssLeft = 0x08;
inline constexpr TShiftState ssRight = 0x10;
inline constexpr TShiftState ssMiddle = 0x20;
inline constexpr TShiftState ssDouble = 0x40;

enum TMouseButton { mbLeft, mbRight, mbMiddle };

// Virtual-key codes.
inline constexpr uint16_t VK_LBUTTON = 0x01;
inline constexpr uint16_t VK_RBUTTON = 0x02;
inline constexpr uint16_t VK_BACK = 0x08;
inline constexpr uint16_t VK_TAB = 0x09;
inline constexpr uint16_t VK_RETURN = 0x0D;
inline constexpr uint16_t VK_SHIFT = 0x10;
inline constexpr uint16_t VK_CONTROL = 0x11;
inline constexpr uint16_t VK_MENU = 0x12;
inline constexpr uint16_t VK_ESCAPE = 0x1B;
inline constexpr uint16_t VK_SPACE = 0x20;
inline constexpr uint16_t VK_PRIOR = 0x21;
inline constexpr uint16_t VK_NEXT = 0x22;
inline constexpr uint16_t VK_END = 0x23;
inline constexpr uint16_t VK_HOME = 0x24;
inline constexpr uint16_t VK_LEFT = 0x25;
inline constexpr uint16_t VK_UP = 0x26;
inline constexpr uint16_t VK_RIGHT = 0x27;
inline constexpr uint16_t VK_DOWN = 0x28;
inline constexpr uint16_t VK_INSERT = 0x2D;
inline constexpr uint16_t VK_DELETE = 0x2E;
inline constexpr uint16_t VK_F1 = 0x70;

// Translation from Qt's key and modifier values (ints, so no Qt type is needed
// here). 0 when the key has no virtual-key code.
uint16_t VirtualKeyFromQt(int qtKey);
int QtKeyFromVirtualKey(uint16_t vk);
TShiftState ShiftFromQt(int keyboardModifiers, int mouseButtons = 0);

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TKeyEvent = std::function<void(TObject* Sender, uint16_t& Key, TShiftState Shift)>;
using TKeyPressEvent = std::function<void(TObject* Sender, char& Key)>;
using TMouseEvent =
    std::function<void(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y)>;

class TControl : public TObject {
 public:
  // Wraps `widget` and installs the event bridge. A component that is a
  // separate object from its widget lives as long as the widget: it is
  // deleted when Qt deletes the widget with its parent. A component that is
  // the widget itself (a class deriving from both) is deleted as the widget.
  // A form owns its window and detaches from it before deleting it.
  explicit TControl(QWidget* widget);
  ~TControl() override;
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;

  QWidget* Widget() const { return widget_; }

  std::string Name;

  void SetBounds(int left, int top, int width, int height);
  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  void SetLeft(int v);
  void SetTop(int v);
  void SetWidth(int v);
  void SetHeight(int v);

  virtual void SetCaption(const std::string& caption);
  virtual std::string Caption() const;

  TFont& Font() { return font_; }
  const TFont& Font() const { return font_; }
  // Applies Font to the widget; call after changing it.
  virtual void SetFont(const TFont& font);

  TColor Color() const { return color_; }
  virtual void SetColor(TColor c);

  bool Visible() const;
  void SetVisible(bool v);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  bool Enabled() const;
  void SetEnabled(bool e);

  void SetFocus();
  bool Focused() const;
  void SetTabStop(bool t);

  void SetPopupMenu(TPopupMenu* menu);
  TPopupMenu* PopupMenu() const { return popup_; }

  void Repaint();
  void Invalidate();

  // Events. Each runs inside the application's exception guard, so an
  // exception escaping a handler is shown in the standard error box and the
  // window stays open.
  TNotifyEvent OnClick;
  TNotifyEvent OnDblClick;
  TNotifyEvent OnEnter;
  TNotifyEvent OnExit;
  TKeyEvent OnKeyDown;
  TKeyEvent OnKeyUp;
  TKeyPressEvent OnKeyPress;
  TMouseEvent OnMouseDown;
  TMouseEvent OnMouseUp;

  // Runs the control's click: what a user's click does (used by tests and by
  // the bridge).
  virtual void Click();

  // The component that wraps a widget, if any.
  static TControl* FromWidget(const QWidget* w);

  // Forgets the widget (it is about to be deleted by its owner).
  void DetachWidget();

 protected:
  // The bridge calls these; subclasses override to take over an event.
  // Return true when the event is consumed.
  virtual bool BridgeEvent(QEvent* e);

 private:
  friend class TControlBridge;
  QWidget* widget_;
  QObject* bridge_ = nullptr;
  TFont font_;
  TColor color_ = clBtnFace;
  TPopupMenu* popup_ = nullptr;
};

// Runs fn; an exception escaping it is shown in the application's standard
// error box (TApplication::ShowException) instead of ending the program.
void SafeInvoke(const std::function<void()>& fn);
