// The hex editor's go-to dialog: an offset in hex (0x1F0, 1F0h) or decimal,
// absolute or relative to the caret (+/-).
#pragma once

#include "platform/vcl/TButton.h"
#include "platform/vcl/TCustomEdit.h"
#include "platform/vcl/TForm.h"
#include "platform/vcl/TLabel.h"

class THexGoToDialog : public TForm {
 public:
  // Owned by the window that holds `owner` (the editor).
  explicit THexGoToDialog(QWidget* owner = nullptr);
  TLabel* Label1;
  TCustomEdit* Edit1;
  TButton* OkButton;
  TButton* CancelButton;
};
