// The progress window of a long search in the hex editor: how far it got and
// a button that cancels it. Shown only once a search has run half a second.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/vcl/TButton.h"
#include "platform/vcl/TForm.h"
#include "platform/vcl/TLabel.h"

class THexSearchProgress : public TForm {
 public:
  THexSearchProgress();
  void SetProgress(int64_t done, int64_t total);
  bool Cancelled = false;
  TLabel* Label1;
  TButton* CancelButton;
  // Called with each progress window when it is shown (tests cancel it).
  static std::function<void(THexSearchProgress&)> OnShown;
};
