// The progress window of a long search or edit in the hex editor: how far it
// got and a button that cancels it. Shown only once the job has run half a
// second.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/vcl/TButton.h"
#include "platform/vcl/TForm.h"
#include "platform/vcl/TLabel.h"

class THexSearchProgress : public TForm {
 public:
  // Over the window that holds owner, naming its job ("Searching...").
  explicit THexSearchProgress(QWidget* owner = nullptr, const std::string& what = "Searching...");
  void SetProgress(int64_t done, int64_t total);
  bool Cancelled = false;
  std::string What;
  TLabel* Label1;
  TButton* CancelButton;
  // Called with each progress window when it is shown (tests cancel it).
  static std::function<void(THexSearchProgress&)> OnShown;
};
