#include "platform/vcl/TLabel.h"

#include <QLabel>

#include "platform/vcl/TForm.h"

TLabel::TLabel(QWidget* parent, const std::string& caption) : TControl(new QLabel(parent)) {
  Label()->setTextFormat(Qt::PlainText);
  SetCaption(caption);
}

TLabel::TLabel(TForm* parent, const std::string& caption) : TLabel(parent->Client(), caption) {
  SetFont(parent->Font());
}

QLabel* TLabel::Label() const { return static_cast<QLabel*>(Widget()); }

std::string TLabel::DisplayText() const {
  std::string out;
  for (size_t i = 0; i < caption_.size(); ++i) {
    if (caption_[i] == '&') {
      if (i + 1 < caption_.size() && caption_[i + 1] == '&') {
        out += '&';
        ++i;
      }
      continue;
    }
    out += caption_[i];
  }
  return out;
}

void TLabel::SetCaption(const std::string& caption) {
  caption_ = caption;
  Label()->setText(QString::fromStdString(DisplayText()));
  if (AutoSize) AdjustSize();
}

void TLabel::SetFont(const TFont& font) {
  TControl::SetFont(font);
  if (AutoSize) AdjustSize();
}

void TLabel::AdjustSize() {
  auto pos = Label()->pos();
  Label()->adjustSize();
  Label()->move(pos);
}

void TLabel::SetAlignmentCenter(bool center) {
  Label()->setAlignment(center ? Qt::AlignCenter : (Qt::AlignLeft | Qt::AlignVCenter));
}
