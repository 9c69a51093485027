#include "platform/win32/Messages.h"

#include <QCoreApplication>
#include <QEvent>

namespace {

const QEvent::Type kMessageEvent = QEvent::Type(QEvent::registerEventType());

class TMessageEvent : public QEvent {
 public:
  explicit TMessageEvent(const TMessage& m) : QEvent(kMessageEvent), message(m) {}
  TMessage message;
};

}  // namespace

bool PostMessage(QObject* target, uint32_t msg, intptr_t wParam, intptr_t lParam) {
  if (!target) return false;
  // Qt merges nothing but its own compressible events, so every post arrives.
  QCoreApplication::postEvent(target, new TMessageEvent(TMessage{msg, wParam, lParam}));
  return true;
}

bool PostedMessage(const QEvent* e, TMessage& m) {
  if (!e || e->type() != kMessageEvent) return false;
  m = static_cast<const TMessageEvent*>(e)->message;
  return true;
}
