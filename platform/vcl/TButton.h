// Push buttons: TButton with a caption, TBitBtn of the standard kinds (close,
// OK) with their glyphs and modal results, and buttons with a glyph.
#pragma once

#include <string>

#include "platform/vcl/Controls.h"

class QPushButton;
class TForm;

class TButton : public TControl {
 public:
  explicit TButton(TForm* parent, const std::string& caption = {});
  void SetCaption(const std::string& caption) override;
  std::string Caption() const override;
  // The modal result the button gives its form when clicked (0: none).
  int ModalResult = 0;
  // Default: Return in the form clicks this button. Cancel: Escape does.
  void SetDefault(bool d);
  bool Default() const;
  void SetCancel(bool c);
  void Click() override;
  QPushButton* Button() const;

 protected:
  TForm* form_;
};

enum TBitBtnKind { bkCustom, bkOK, bkCancel, bkClose };

class TBitBtn : public TButton {
 public:
  TBitBtn(TForm* parent, TBitBtnKind kind, const std::string& caption = {});
  TBitBtnKind Kind() const { return kind_; }
  // Standard glyph by name: "close", "ok", "disk", "format", "memory", "about".
  void SetGlyph(const std::string& name);
  void Click() override;

 private:
  TBitBtnKind kind_;
};
