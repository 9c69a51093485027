#include "controls/HexSearchProgress.h"

#include <string>

std::function<void(THexSearchProgress&)> THexSearchProgress::OnShown;

THexSearchProgress::THexSearchProgress(QWidget* owner, const std::string& what)
    : TForm(owner), What(what) {
  SetCaption(what == "Searching..." ? "Find" : "Hex editor");
  SetBorderStyle(bsDialog);
  SetBorderIcons(false, false, false);
  SetPosition(poScreenCenter);
  SetClientSize(260, 70);
  Label1 = new TLabel(this, What);
  Label1->SetBounds(8, 10, 244, 16);
  CancelButton = new TButton(this, "Cancel");
  CancelButton->SetBounds(92, 38, 75, 24);
  CancelButton->OnClick = [this](TObject*) { Cancelled = true; };
}

void THexSearchProgress::SetProgress(int64_t done, int64_t total) {
  int percent = total > 0 ? int(done * 100 / total) : 100;
  Label1->SetCaption(What + " " + std::to_string(percent) + "% (" + std::to_string(done >> 20) +
                     " of " + std::to_string(total >> 20) + " MB)");
}
