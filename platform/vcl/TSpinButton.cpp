#include "platform/vcl/TSpinButton.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>

#include "platform/vcl/TForm.h"
#include "platform/vcl/TTimer.h"

TSpinButton::TSpinButton(QWidget* parent) : QWidget(parent), TControl(this), timer_(new TTimer) {
  setFocusPolicy(Qt::NoFocus);
  timer_->OnTimer = [this](TObject*) { repeat(); };
  resize(15, 25);
}

TSpinButton::TSpinButton(TForm* parent) : TSpinButton(parent ? parent->Client() : nullptr) {}

TSpinButton::~TSpinButton() { delete timer_; }

void TSpinButton::UpClick() {
  if (OnUpClick) SafeInvoke([&] { OnUpClick(this); });
}

void TSpinButton::DownClick() {
  if (OnDownClick) SafeInvoke([&] { OnDownClick(this); });
}

int TSpinButton::arrowAt(const QPoint& p) const {
  if (!rect().contains(p)) return 0;
  return p.y() < height() / 2 ? 1 : -1;
}

void TSpinButton::repeat() {
  timer_->SetInterval(RepeatInterval);
  if (!held_ || !over_) return;
  held_ > 0 ? UpClick() : DownClick();
}

void TSpinButton::stop() {
  held_ = 0;
  over_ = false;
  timer_->SetEnabled(false);
  update();
}

void TSpinButton::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !isEnabled()) return;
  held_ = arrowAt(e->position().toPoint());
  if (!held_) return;
  over_ = true;
  update();
  timer_->SetEnabled(false);
  timer_->SetInterval(RepeatDelay);
  timer_->SetEnabled(true);
  held_ > 0 ? UpClick() : DownClick();
}

void TSpinButton::mouseMoveEvent(QMouseEvent* e) {
  if (!held_) return;
  const bool over = arrowAt(e->position().toPoint()) == held_;
  if (over != over_) {
    over_ = over;
    update();
  }
}

void TSpinButton::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) stop();
}

void TSpinButton::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Up) {
    UpClick();
  } else if (e->key() == Qt::Key_Down) {
    DownClick();
  } else {
    QWidget::keyPressEvent(e);
  }
}

bool TSpinButton::BridgeEvent(QEvent* e) {
  if (e->type() == QEvent::Hide) stop();
  return TControl::BridgeEvent(e);
}

void TSpinButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int h = height() / 2;
  for (int arrow : {1, -1}) {
    const QRect r = arrow > 0 ? QRect(0, 0, width(), h) : QRect(0, h, width(), height() - h);
    const bool down = held_ == arrow && over_;
    p.fillRect(r, QColor(192, 192, 192));
    DrawBevel(p, r, down);
    // A small filled triangle in the middle of the half.
    const int cx = r.center().x() + (down ? 1 : 0), cy = r.center().y() + (down ? 1 : 0);
    const int s = std::max(2, std::min(r.width(), r.height()) / 4);
    QPolygon tri;
    if (arrow > 0)
      tri << QPoint(cx - s, cy + s / 2) << QPoint(cx + s, cy + s / 2) << QPoint(cx, cy - s / 2 - 1);
    else
      tri << QPoint(cx - s, cy - s / 2) << QPoint(cx + s, cy - s / 2) << QPoint(cx, cy + s / 2 + 1);
    p.setPen(Qt::NoPen);
    p.setBrush(isEnabled() ? Qt::black : Qt::gray);
    p.drawPolygon(tri);
  }
}
