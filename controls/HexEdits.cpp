#include "controls/HexEdits.h"

#include "platform/vcl/TClipboard.h"
#include "platform/vcl/TForm.h"

namespace HexEdits {

int Radix(TEditBase base) {
  switch (base) {
    case ebDec:
      return 10;
    case ebOct:
      return 8;
    case ebBin:
      return 2;
    case ebHex:
    default:
      return 16;
  }
}

int32_t TextToValue(std::string_view text, int radix) {
  // Unsigned arithmetic: the wrap modulo 2^32 is the defined behaviour here.
  uint32_t r = 0;
  const size_t n = std::min<size_t>(text.size(), 255);
  for (size_t i = 0; i < n; ++i) {
    int32_t d = int32_t(uint8_t(text[i])) - '0';
    if (d > 10) d -= 7;
    r = r * uint32_t(radix) + uint32_t(d);
  }
  return int32_t(r);
}

std::string ValueToText(int32_t v, int radix) {
  if (v < 0) v = 0;
  std::string s;
  do {
    const int d = int(v % radix);
    s.insert(s.begin(), char(d <= 9 ? '0' + d : 'A' + (d - 10)));
    v /= radix;
  } while (v != 0);
  return s;
}

}  // namespace HexEdits

using HexEdits::TextToValue;
using HexEdits::ValueToText;

THexEdit::THexEdit(QWidget* parent) : TCustomEdit(parent) { SetValue(0); }

THexEdit::THexEdit(TForm* parent) : TCustomEdit(parent) { SetValue(0); }

int32_t THexEdit::Value() const { return TextToValue(Text(), radix()); }

void THexEdit::SetValue(int32_t v) { SetText(ValueToText(ClampValue(v), radix())); }

void THexEdit::SetNumBase(TEditBase base) {
  const int32_t v = Value();
  FNumBase = base;
  SetValue(v);
}

void THexEdit::SetMinValue(int32_t v) {
  FMinValue = v < 0 ? 0 : v;
  SetValue(Value());
}

void THexEdit::SetMaxValue(int32_t v) {
  FMaxValue = v < 0 ? 0 : v;
  SetValue(Value());
}

void THexEdit::SetValidate(bool v) {
  FValidate = v;
  SetValue(Value());
}

int32_t THexEdit::ClampValue(int32_t v) const {
  if (v < 0) v = 0;
  if (!FValidate) return v;
  // The minimum is tested first, so with MinValue above MaxValue everything
  // not below the minimum gives the maximum.
  if (v < FMinValue) return FMinValue;
  if (v > FMaxValue) return FMaxValue;
  return v;
}

bool THexEdit::IsValidText(const std::string& candidate) const {
  const int r = radix();
  for (char ch : candidate) {
    const bool digit = ch >= '0' && ch <= '9';
    const bool letter = ch >= 'A' && ch <= 'F';
    if (!digit && !letter) return false;
    const int d = digit ? ch - '0' : ch - 'A' + 10;
    if (d >= r) return false;
  }
  if (FValidate) {
    const int32_t v = TextToValue(candidate, r);
    if (v < FMinValue || v > FMaxValue) return false;
  }
  return true;
}

std::string THexEdit::before() const { return text().left(SelStart()).toStdString(); }

std::string THexEdit::after() const {
  return text().mid(SelStart() + SelLength(), 255).toStdString();
}

bool THexEdit::IsValidChar(char Key) {
  if ((Key >= '0' && Key <= '9') || (Key >= 'A' && Key <= 'F'))
    return IsValidText(before() + Key + after());
  if (Key == char(8)) {
    if (SelLength() > 0) return IsValidText(before() + after());
    const int s = SelStart();
    QString t = text();
    if (s > 0) t.remove(s - 1, 1);
    return IsValidText(t.toStdString());
  }
  return false;
}

bool THexEdit::CanCut() const { return IsValidText(before() + after()); }

bool THexEdit::CanDelete() const {
  if (SelLength() > 0) return IsValidText(before() + after());
  QString t = text();
  const int s = SelStart();
  if (s < t.size()) t.remove(s, 1);
  return IsValidText(t.toStdString());
}

bool THexEdit::CanPaste() const {
  // Nothing to paste, nothing to allow: the key would change nothing anyway.
  if (!Clipboard()->HasFormat(CF_TEXT)) return false;
  // The selected text stays in the candidate, as the check was designed.
  return IsValidText(before() + Clipboard()->AsText() + text().mid(SelStart()).toStdString());
}

void THexEdit::KeyPress(char& Key) {
  switch (Key) {
    case 3:  // Ctrl+C
      if (!CanCopy()) Key = 0;
      break;
    case 22:  // Ctrl+V
      if (!CanPaste()) Key = 0;
      break;
    case 24:  // Ctrl+X
      if (!CanCut()) Key = 0;
      break;
    default:
      if (Key >= 'a' && Key <= 'z') Key = char(Key - 'a' + 'A');
      if (!IsValidChar(Key)) Key = 0;
      break;
  }
  if (Key != 0) TCustomEdit::KeyPress(Key);
}

void THexEdit::KeyDown(uint16_t& Key, TShiftState Shift) {
  if (Shift & ssShift) {
    if ((Key == VK_INSERT && !CanPaste()) || (Key == VK_DELETE && !CanCut())) Key = 0;
  } else if (Shift & ssCtrl) {
    if ((Key == VK_INSERT && !CanCopy()) || (Key == VK_DELETE && !CanDelete())) Key = 0;
  } else if (Key == VK_DELETE && !CanDelete()) {
    Key = 0;
  }
  TCustomEdit::KeyDown(Key, Shift);
}

void THexEdit::CMEnter() {
  if (AutoSelect && !LeftButtonDownOnControl()) SelectAll();
  TCustomEdit::CMEnter();
}

void THexEdit::CMExit() {
  TCustomEdit::CMExit();
  // Canonical form: leading zeros dropped, '0' for nothing, bounds applied.
  SetValue(Value());
}
