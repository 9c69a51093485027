// The hex editor's find dialog: what to look for (hex bytes with ?? for any
// byte, or text in the editor's character set) and in which direction.
#pragma once

#include <string>

#include "platform/vcl/TButton.h"
#include "platform/vcl/TCustomEdit.h"
#include "platform/vcl/TForm.h"
#include "platform/vcl/TLabel.h"
#include "platform/vcl/TRadioGroup.h"

class THexFindDialog : public TForm {
 public:
  THexFindDialog();
  TLabel* Label1;
  TCustomEdit* Edit1;
  TRadioGroup* KindGroup;       // 0 hex bytes, 1 text
  TRadioGroup* DirectionGroup;  // 0 forward, 1 backward
  TButton* OkButton;
  TButton* CancelButton;
};
