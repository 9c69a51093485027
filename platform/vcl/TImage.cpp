#include "platform/vcl/TImage.h"

#include <QLabel>
#include <QPixmap>

TImage::TImage(QWidget* parent) : TControl(new QLabel(parent)) {
  static_cast<QLabel*>(Widget())->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void TImage::SetPicture(const QPixmap& picture) {
  static_cast<QLabel*>(Widget())->setPixmap(picture);
}
