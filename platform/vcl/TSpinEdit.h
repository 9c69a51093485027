// The spin edit: a number field with up and down arrows. Reading Value gives
// the typed number, or MinValue when the text is not one; writing it clamps
// into MinValue..MaxValue unless the two are equal, and leaving the field
// clamps what was typed. The arrows and the Up and Down keys step the value by
// Increment. OnChange fires on every change of the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/vcl/TCustomEdit.h"

class TSpinButton;

class TSpinEdit : public TCustomEdit {
 public:
  explicit TSpinEdit(QWidget* parent = nullptr);
  explicit TSpinEdit(TForm* parent);

  int32_t MinValue() const { return minValue_; }
  void SetMinValue(int32_t v) { minValue_ = v; }
  int32_t MaxValue() const { return maxValue_; }
  void SetMaxValue(int32_t v) { maxValue_ = v; }
  int32_t Increment() const { return increment_; }
  void SetIncrement(int32_t v) { increment_ = v; }

  int32_t Value() const;
  void SetValue(int32_t v);

  void UpClick();
  void DownClick();

  TSpinButton* Button() const { return button_; }

  // The text read as a decimal integer (blanks around it and a sign allowed);
  // nothing when it is not one or does not fit in 32 bits.
  static std::optional<int32_t> ParseInt(const std::string& text);

 protected:
  // Digits, signs and control characters only (no Enter).
  virtual bool IsValidChar(char Key) const;
  void KeyDown(uint16_t& Key, TShiftState Shift) override;
  void KeyPress(char& Key) override;
  void CMExit() override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  int32_t checkValue(int64_t v) const;

  TSpinButton* button_;
  int32_t minValue_ = 0;
  int32_t maxValue_ = 0;
  int32_t increment_ = 1;
};
