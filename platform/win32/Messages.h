// Posted window messages: a message (msg, wParam, lParam) posted to a control
// arrives later, from the message loop, as a Qt event of its own type. Each
// post is delivered once; posts are never merged.
#pragma once

#include <cstdint>

class QObject;
class QEvent;

inline constexpr uint32_t WM_USER = 0x0400;

struct TMessage {
  uint32_t Msg = 0;
  intptr_t WParam = 0;
  intptr_t LParam = 0;
};

// Queues the message for target; false when there is no target.
bool PostMessage(QObject* target, uint32_t msg, intptr_t wParam, intptr_t lParam);

// When e is a posted message, fills m and returns true.
bool PostedMessage(const QEvent* e, TMessage& m);
