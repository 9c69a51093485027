#include "controls/HexFindDialog.h"

THexFindDialog::THexFindDialog(QWidget* owner) : TForm(owner) {
  SetCaption("Find");
  SetBorderStyle(bsDialog);
  SetBorderIcons(true, false, false);
  SetPosition(poScreenCenter);
  SetModeless(true);
  SetClientSize(420, 214);
  Label1 = new TLabel(this, "Find (hex bytes such as 55 AA, ?? for any byte, or text):");
  Label1->SetBounds(8, 8, 314, 16);
  Edit1 = new TCustomEdit(this);
  Edit1->SetBounds(8, 26, 314, 22);
  Label2 = new TLabel(this, "Replace with:");
  Label2->SetBounds(8, 54, 314, 16);
  Edit2 = new TCustomEdit(this);
  Edit2->SetBounds(8, 72, 314, 22);
  KindGroup = new TRadioGroup(this);
  KindGroup->SetCaption("Look for");
  KindGroup->SetItems({"Hex bytes", "Text"});
  KindGroup->SetItemIndex(0);
  KindGroup->SetBounds(8, 102, 150, 56);
  DirectionGroup = new TRadioGroup(this);
  DirectionGroup->SetCaption("Direction");
  DirectionGroup->SetItems({"Forward", "Backward"});
  DirectionGroup->SetItemIndex(0);
  DirectionGroup->SetBounds(172, 102, 150, 56);
  MatchCase = new TCheckBox(this, "Match case");
  MatchCase->SetBounds(8, 164, 150, 20);
  MatchCase->SetChecked(false);
  StatusLabel = new TLabel(this, "");
  StatusLabel->SetBounds(8, 190, 404, 16);
  FindButton = new TButton(this, "Find next");
  FindButton->SetBounds(330, 26, 82, 24);
  FindButton->SetDefault(true);
  ReplaceButton = new TButton(this, "Replace");
  ReplaceButton->SetBounds(330, 56, 82, 24);
  ReplaceAllButton = new TButton(this, "Replace all");
  ReplaceAllButton->SetBounds(330, 86, 82, 24);
  CloseButton = new TButton(this, "Close");
  CloseButton->SetBounds(330, 134, 82, 24);
  CloseButton->SetCancel(true);
  CloseButton->OnClick = [this](TObject*) { Close(); };
  KindGroup->OnClick = [this](TObject*) { UpdateOptions(); };
  UpdateOptions();
}

void THexFindDialog::UpdateOptions() { MatchCase->SetEnabled(!HexBytes()); }
