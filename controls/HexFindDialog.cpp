#include "controls/HexFindDialog.h"

THexFindDialog::THexFindDialog() {
  SetCaption("Find");
  SetBorderStyle(bsDialog);
  SetBorderIcons(true, false, false);
  SetPosition(poScreenCenter);
  SetClientSize(330, 150);
  Label1 = new TLabel(this, "Find (hex bytes such as 55 AA, ?? for any byte, or text):");
  Label1->SetBounds(8, 8, 314, 16);
  Edit1 = new TCustomEdit(this);
  Edit1->SetBounds(8, 28, 314, 22);
  KindGroup = new TRadioGroup(this);
  KindGroup->SetCaption("Look for");
  KindGroup->SetItems({"Hex bytes", "Text"});
  KindGroup->SetItemIndex(0);
  KindGroup->SetBounds(8, 58, 150, 56);
  DirectionGroup = new TRadioGroup(this);
  DirectionGroup->SetCaption("Direction");
  DirectionGroup->SetItems({"Forward", "Backward"});
  DirectionGroup->SetItemIndex(0);
  DirectionGroup->SetBounds(172, 58, 150, 56);
  OkButton = new TButton(this, "OK");
  OkButton->ModalResult = mrOk;
  OkButton->SetBounds(166, 120, 75, 24);
  CancelButton = new TButton(this, "Cancel");
  CancelButton->ModalResult = mrCancel;
  CancelButton->SetBounds(247, 120, 75, 24);
}
