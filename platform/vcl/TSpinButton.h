// The spin button: a pair of arrows, up above down. Pressing an arrow with the
// left button clicks it at once; held down over the arrow it clicks again
// after RepeatDelay ms and then every RepeatInterval ms until released.
#pragma once

#include <QWidget>

#include "platform/vcl/Controls.h"

class TForm;
class TTimer;

class TSpinButton : public QWidget, public TControl {
 public:
  explicit TSpinButton(QWidget* parent = nullptr);
  explicit TSpinButton(TForm* parent);
  ~TSpinButton() override;

  static constexpr int RepeatDelay = 400;
  static constexpr int RepeatInterval = 100;

  TNotifyEvent OnUpClick;
  TNotifyEvent OnDownClick;

  void UpClick();
  void DownClick();

  // The repeat timer (tests drive it through Tick()).
  TTimer* RepeatTimer() const { return timer_; }
  // 1: up arrow held, -1: down arrow held, 0: none.
  int Held() const { return held_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool BridgeEvent(QEvent* e) override;

 private:
  int arrowAt(const QPoint& p) const;
  void repeat();
  void stop();

  TTimer* timer_;
  int held_ = 0;
  bool over_ = false;  // the pointer is over the held arrow
};
