#include "platform/vcl/TTimer.h"

#include <QTimer>

TTimer::TTimer() : timer_(std::make_unique<QTimer>()) {
  timer_->setInterval(interval_);
  QObject::connect(timer_.get(), &QTimer::timeout, [this] { Tick(); });
}
TTimer::~TTimer() = default;

void TTimer::SetEnabled(bool e) {
  enabled_ = e;
  if (e && !timer_->isActive()) timer_->start(interval_);
  if (!e) timer_->stop();
}

void TTimer::SetInterval(int ms) {
  interval_ = ms;
  timer_->setInterval(ms);
}

void TTimer::Tick() {
  if (OnTimer) SafeInvoke([&] { OnTimer(this); });
}
