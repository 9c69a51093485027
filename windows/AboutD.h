// The About window: names the program and its version and closes itself after
// a visible five-second countdown; a click on the panel starts it again.
#pragma once

#include "platform/vcl/TButton.h"
#include "platform/vcl/TForm.h"
#include "platform/vcl/TImage.h"
#include "platform/vcl/TLabel.h"
#include "platform/vcl/TPanel.h"
#include "platform/vcl/TTimer.h"

class TAboutDD : public TForm {
 public:
  TAboutDD();

  TPanel* Panel1;
  TImage* Image1;
  TLabel* Label1;
  TLabel* Label3;
  TLabel* Label4;
  TLabel* Label5;
  TBitBtn* BitBtn1;
  TTimer* Timer1;

  void FormActivate(TObject* Sender);
  void Panel1Click(TObject* Sender);
  void Timer1Timer(TObject* Sender);

 private:
  TTimer timer_;
};

namespace AboutD {
extern TAboutDD* AboutDD;
}
