#include "controls/HexGoToDialog.h"

THexGoToDialog::THexGoToDialog(QWidget* owner) : TForm(owner) {
  SetCaption("Go to offset");
  SetBorderStyle(bsDialog);
  SetBorderIcons(true, false, false);
  SetPosition(poScreenCenter);
  SetClientSize(300, 92);
  Label1 = new TLabel(this, "Offset (0x1F0 or 496; +n or -n from the caret):");
  Label1->SetBounds(8, 8, 284, 16);
  Edit1 = new TCustomEdit(this);
  Edit1->SetBounds(8, 28, 284, 22);
  OkButton = new TButton(this, "OK");
  OkButton->ModalResult = mrOk;
  OkButton->SetDefault(true);
  OkButton->SetBounds(136, 60, 75, 24);
  CancelButton = new TButton(this, "Cancel");
  CancelButton->ModalResult = mrCancel;
  CancelButton->SetCancel(true);
  CancelButton->SetBounds(217, 60, 75, 24);
}
