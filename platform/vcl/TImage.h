// A picture in a rectangle.
#pragma once

#include "platform/vcl/Controls.h"

class QWidget;
class QPixmap;

class TImage : public TControl {
 public:
  explicit TImage(QWidget* parent);
  void SetPicture(const QPixmap& picture);
};
