// A static text. "&&" in a caption shows one ampersand; a single "&" marks an
// accelerator and is not shown.
#pragma once

#include <string>

#include "platform/vcl/Controls.h"

class QLabel;
class QWidget;
class TForm;

class TLabel : public TControl {
 public:
  explicit TLabel(QWidget* parent, const std::string& caption = {});
  TLabel(TForm* parent, const std::string& caption = {});
  void SetCaption(const std::string& caption) override;
  std::string Caption() const override { return caption_; }
  // The text as shown.
  std::string DisplayText() const;
  // Sizes the label to its text (AutoSize), keeping its top-left corner.
  void AdjustSize();
  bool AutoSize = true;
  void SetFont(const TFont& font) override;
  void SetAlignmentCenter(bool center);
  QLabel* Label() const;

 private:
  std::string caption_;
};
