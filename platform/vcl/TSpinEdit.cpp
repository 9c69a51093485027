#include "platform/vcl/TSpinEdit.h"

#include <QResizeEvent>
#include <algorithm>
#include <cctype>
#include <climits>

#include "platform/vcl/TForm.h"
#include "platform/vcl/TSpinButton.h"

TSpinEdit::TSpinEdit(QWidget* parent) : TCustomEdit(parent), button_(new TSpinButton(this)) {
  button_->OnUpClick = [this](TObject*) { UpClick(); };
  button_->OnDownClick = [this](TObject*) { DownClick(); };
  button_->setCursor(Qt::ArrowCursor);
  SetText("0");
}

TSpinEdit::TSpinEdit(TForm* parent) : TSpinEdit(parent ? parent->Client() : nullptr) {
  if (parent) SetFont(parent->Font());
}

std::optional<int32_t> TSpinEdit::ParseInt(const std::string& text) {
  size_t i = 0, n = text.size();
  while (i < n && text[i] == ' ') ++i;
  while (n > i && text[n - 1] == ' ') --n;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == n) return std::nullopt;
  int64_t v = 0;
  for (; i < n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    v = v * 10 + (text[i] - '0');
    if (v > int64_t(INT_MAX) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return std::nullopt;
  return int32_t(v);
}

int32_t TSpinEdit::checkValue(int64_t v) const {
  // The minimum is tested first, so crossed bounds give a defined answer.
  if (maxValue_ != minValue_) {
    if (v < minValue_)
      v = minValue_;
    else if (v > maxValue_)
      v = maxValue_;
  }
  return int32_t(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
}

int32_t TSpinEdit::Value() const { return ParseInt(Text()).value_or(minValue_); }

void TSpinEdit::SetValue(int32_t v) { SetText(std::to_string(checkValue(v))); }

void TSpinEdit::UpClick() {
  if (ReadOnly()) return;
  SetText(std::to_string(checkValue(int64_t(Value()) + increment_)));
}

void TSpinEdit::DownClick() {
  if (ReadOnly()) return;
  SetText(std::to_string(checkValue(int64_t(Value()) - increment_)));
}

bool TSpinEdit::IsValidChar(char Key) const {
  return (Key >= '0' && Key <= '9') || Key == '+' || Key == '-' ||
         (uint8_t(Key) < 0x20 && Key != 13);
}

void TSpinEdit::KeyDown(uint16_t& Key, TShiftState Shift) {
  if (Key == VK_UP) {
    UpClick();
  } else if (Key == VK_DOWN) {
    DownClick();
  }
  TCustomEdit::KeyDown(Key, Shift);
}

void TSpinEdit::KeyPress(char& Key) {
  if (!IsValidChar(Key)) Key = 0;
  if (Key != 0) TCustomEdit::KeyPress(Key);
}

void TSpinEdit::CMExit() {
  TCustomEdit::CMExit();
  const int32_t v = Value();
  if (checkValue(v) != v) SetValue(v);
}

void TSpinEdit::resizeEvent(QResizeEvent* e) {
  TCustomEdit::resizeEvent(e);
  // The arrows sit inside the field's right edge, clear of its frame.
  const int frame = 2, w = 15;
  const int h = std::max(4, height() - 2 * frame);
  button_->setGeometry(width() - frame - w, frame, w, h);
  setTextMargins(0, 0, w, 0);
}
