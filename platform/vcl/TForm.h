// A window of the program: a top-level Qt dialog with a client area in which
// the controls are placed at their client pixel coordinates. Shown modally, a
// form blocks only the window that owns it (the launcher), so other top-level
// windows such as the machine panel stay usable. OnActivate runs once for each
// showing, when the window first becomes active; focus coming back from a
// closed modal child is not a new activation.
#pragma once

#include <string>

#include "platform/vcl/Controls.h"

class QDialog;
class TFormWidget;

enum TModalResult {
  mrNone = 0,
  mrOk = 1,
  mrCancel = 2,
  mrAbort = 3,
  mrRetry = 4,
  mrIgnore = 5,
  mrYes = 6,
  mrNo = 7
};
enum TFormStyle { fsNormal, fsStayOnTop };
enum TFormBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog };
enum TPosition { poDesigned, poScreenCenter };

struct TPoint {
  int x = 0;
  int y = 0;
};
// The system's minimum/maximum-size record, in outer window pixels.
struct TMinMaxInfo {
  TPoint ptMaxSize;
  TPoint ptMaxPosition;
  TPoint ptMinTrackSize;
  TPoint ptMaxTrackSize;
};

class TButton;

class TForm : public TControl {
 public:
  TForm();
  // A form owned by the window that holds `owner` (a dialog of a control):
  // it stands over that window, and that window gets the activation back
  // when the form closes. Without an owner, the launcher owns it.
  explicit TForm(QWidget* owner);
  ~TForm() override;

  // The widget controls are placed in.
  QWidget* Client() const;
  QDialog* Dialog() const;

  int ShowModal();
  void Show();
  // Ends a modal showing (ModalResult mrCancel unless set) or hides the window.
  void Close();
  int ModalResult() const { return modalResult_; }
  void SetModalResult(int r);
  bool Showing() const;

  void SetClientSize(int width, int height);
  int ClientWidth() const;
  int ClientHeight() const;

  void SetBorderStyle(TFormBorderStyle s);
  // System menu / close box, minimise and maximise boxes.
  void SetBorderIcons(bool systemMenu, bool minimize, bool maximize);
  void SetPosition(TPosition p) { position_ = p; }
  void SetFormStyle(TFormStyle s);
  TFormStyle FormStyle() const { return style_; }

  // The outer size limits, applied in client pixels after subtracting the
  // frame the window system reports. Override to change the record.
  virtual void GetMinMaxInfo(TMinMaxInfo& info);

  // Shown without blocking its owner (before Show): a tool window such as a
  // find dialog, which stays open while the user works in its owner.
  void SetModeless(bool modeless);

  // The button Escape clicks (a button's Cancel property); none by default,
  // so that the program's windows close only through their own controls.
  TButton* CancelButton() const { return cancel_; }
  void SetCancelButton(TButton* b) { cancel_ = b; }

  TNotifyEvent OnActivate;
  TNotifyEvent OnClose;
  TNotifyEvent OnShow;

  // Frame sizes assumed before the window system has reported real ones
  // (the classic platform's caption and border).
  static constexpr int kFrameWidth = 8;
  static constexpr int kFrameHeight = 27;

 private:
  friend class TFormWidget;
  void activated();
  void closing();
  void applyLimits();

  TFormWidget* w_;
  TButton* cancel_ = nullptr;
  int modalResult_ = mrNone;
  bool activatedThisShowing_ = false;
  bool restyling_ = false;
  TPosition position_ = poDesigned;
  TFormStyle style_ = fsNormal;
  TFormBorderStyle border_ = bsSizeable;
  bool sysMenu_ = true, minBox_ = true, maxBox_ = true;
};
