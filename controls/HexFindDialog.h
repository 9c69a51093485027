// The hex editor's find and replace dialog: what to look for (hex bytes with
// ?? for any byte, or text in the editor's character set, with or without
// regard to letter case), what to put in its place, and in which direction.
// It stays open beside the editor, which keeps one for its lifetime, so the
// pattern and the options are there again the next time it is opened.
#pragma once

#include <functional>
#include <string>

#include "platform/vcl/TButton.h"
#include "platform/vcl/TCheckBox.h"
#include "platform/vcl/TCustomEdit.h"
#include "platform/vcl/TForm.h"
#include "platform/vcl/TLabel.h"
#include "platform/vcl/TRadioGroup.h"

class THexFindDialog : public TForm {
 public:
  // Owned by the window that holds `owner` (the editor).
  explicit THexFindDialog(QWidget* owner = nullptr);
  TLabel* Label1;
  TCustomEdit* Edit1;  // what to find
  TLabel* Label2;
  TCustomEdit* Edit2;           // what to put in its place
  TRadioGroup* KindGroup;       // 0 hex bytes, 1 text
  TRadioGroup* DirectionGroup;  // 0 forward, 1 backward
  TCheckBox* MatchCase;         // text only; off: "a" finds "A" too
  TLabel* StatusLabel;          // what the last replace all did
  TButton* FindButton;          // "Find next", the default button
  TButton* ReplaceButton;
  TButton* ReplaceAllButton;
  TButton* CloseButton;  // Escape

  bool HexBytes() const { return KindGroup->ItemIndex() != 1; }
  bool Backward() const { return DirectionGroup->ItemIndex() == 1; }
  // The case option applies to text only.
  void UpdateOptions();
};
