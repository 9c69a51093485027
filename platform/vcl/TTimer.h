// A timer that calls OnTimer every Interval milliseconds while Enabled.
// A new timer is disabled.
#pragma once

#include <memory>

#include "platform/vcl/Controls.h"

class QTimer;

class TTimer : public TObject {
 public:
  TTimer();
  ~TTimer() override;
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool e);
  int Interval() const { return interval_; }
  void SetInterval(int ms);
  TNotifyEvent OnTimer;
  // What one tick does (tests drive the countdown through it).
  void Tick();

 private:
  std::unique_ptr<QTimer> timer_;
  bool enabled_ = false;
  int interval_ = 1000;
};
