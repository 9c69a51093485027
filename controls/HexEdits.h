// THexEdit: a one-line field holding one non-negative integer, shown in
// hexadecimal, decimal, octal or binary. Optional bounds, and a keyboard
// filter that lets no keystroke leave a text that is not a valid number in the
// current base (changes that do not come from the keyboard are not filtered).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/vcl/TCustomEdit.h"

enum TEditBase : uint8_t { ebHex, ebDec, ebOct, ebBin };

namespace HexEdits {

int Radix(TEditBase base);

// Text to number: each character c adds (c - '0', less 7 above 10) in the
// radix, modulo 2^32, the result read as signed 32-bit. No sign, prefix or
// blank is known; the empty text gives 0. At most the first 255 characters
// are read.
int32_t TextToValue(std::string_view text, int radix);

// Number to text for v >= 0: upper-case digits, no leading zeros, '0' for 0.
// A negative v gives "0".
std::string ValueToText(int32_t v, int radix);

}  // namespace HexEdits

class THexEdit : public TCustomEdit {
 public:
  explicit THexEdit(QWidget* parent = nullptr);
  explicit THexEdit(TForm* parent);

  TEditBase NumBase() const { return FNumBase; }
  // The value is kept: it reappears written in the new base.
  void SetNumBase(TEditBase base);

  // Bounds, never negative (a negative assignment stores 0); enforced only
  // while Validate is on. Each change rewrites the value into the bounds.
  int32_t MinValue() const { return FMinValue; }
  void SetMinValue(int32_t v);
  int32_t MaxValue() const { return FMaxValue; }
  void SetMaxValue(int32_t v);
  bool Validate() const { return FValidate; }
  void SetValidate(bool v);

  // Read from the text as it stands (no bounds applied); writing shows the
  // clamped value in canonical form.
  int32_t Value() const;
  void SetValue(int32_t v);

  // May this character, typed at the caret, be accepted? Digits and the
  // letters 'A'-'F' are tried in place of the selection, Backspace as the
  // deletion it makes; everything else is refused.
  virtual bool IsValidChar(char Key);

 protected:
  void KeyDown(uint16_t& Key, TShiftState Shift) override;
  void KeyPress(char& Key) override;
  void CMEnter() override;
  void CMExit() override;

  // The one test behind every keyboard check: digits of the current base only,
  // and within the bounds when Validate is on.
  bool IsValidText(const std::string& candidate) const;
  bool CanCut() const;
  bool CanDelete() const;
  bool CanPaste() const;
  bool CanCopy() const { return true; }

 private:
  int32_t ClampValue(int32_t v) const;
  int radix() const { return HexEdits::Radix(FNumBase); }
  // The text before the selection and after it (at most 255 characters).
  std::string before() const;
  std::string after() const;

  int32_t FMinValue = 0;
  int32_t FMaxValue = 0;
  bool FValidate = false;
  TEditBase FNumBase = ebHex;
};
