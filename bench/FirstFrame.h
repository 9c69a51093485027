// The moment a window's first frame is on the screen, for the start-up
// benchmark and its anchor: after the first paint of the window (or of a
// widget in it) has been drawn and flushed to the window system, and the
// X server has taken it (a round trip), one byte goes to a pipe.
#pragma once

#include <unistd.h>

#include <functional>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace quorvik::bench {

class FirstFrame : public QObject {
 public:
  // Watches `window` (null: the next window that paints), reports on `fd`
  // and then calls `done`.
  FirstFrame(QWidget* window, int fd, std::function<void(bool reported)> done)
      : window_(window), fd_(fd), done_(std::move(done)) {
    qApp->installEventFilter(this);
  }
  void watch(QWidget* window) { window_ = window; }

 protected:
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (!fired_ && window_ && e->type() == QEvent::Paint && obj->isWidgetType() &&
        static_cast<QWidget*>(obj)->window() == window_) {
      fired_ = true;
      // A zero timer runs once this round of painting, and the flush of the
      // window's backing store that ends it, is over.
      QTimer::singleShot(0, this, [this] {
        QGuiApplication::sync();
        const bool ok = ::write(fd_, "f", 1) == 1;
        done_(ok);
      });
    }
    return false;
  }

 private:
  QPointer<QWidget> window_;
  int fd_;
  std::function<void(bool)> done_;
  bool fired_ = false;
};

}  // namespace quorvik::bench
