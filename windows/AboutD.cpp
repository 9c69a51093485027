#include "windows/AboutD.h"

#include <QPainter>
#include <QPixmap>
#include <string>

#include "windows/Version.h"

namespace AboutD {
TAboutDD* AboutDD = nullptr;
}

namespace {

// The program's icon: a 3.5-inch diskette in the 16 colours of the era, drawn
// at 32 x 32.
QPixmap diskIcon() {
  QPixmap pm(32, 32);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setPen(QColor(0, 0, 0));
  p.setBrush(QColor(0, 0, 128));
  p.drawRect(2, 2, 27, 27);
  p.setBrush(QColor(192, 192, 192));
  p.drawRect(9, 2, 13, 9);  // shutter
  p.setBrush(QColor(0, 0, 0));
  p.drawRect(17, 4, 3, 5);  // window in the shutter
  p.setBrush(QColor(255, 255, 255));
  p.drawRect(6, 16, 19, 13);  // label
  p.setPen(QColor(128, 0, 0));
  for (int y = 19; y < 28; y += 3) p.drawLine(8, y, 23, y);
  return pm;
}

TFont boldSystem() {
  TFont f;
  f.Name = "System";
  f.SetSize(8);
  f.Bold = true;
  f.Charset = RUSSIAN_CHARSET;
  return f;
}

}  // namespace

TAboutDD::TAboutDD() {
  Name = "AboutDD";
  TFont font;
  font.Name = "MS Sans Serif";
  font.SetSize(8);
  SetFont(font);
  SetCaption("About");
  SetBorderStyle(bsDialog);
  SetBorderIcons(true, false, false);
  SetPosition(poScreenCenter);
  SetClientSize(304, 220);

  Panel1 = new TPanel(this);
  Panel1->Name = "Panel1";
  Panel1->SetSingleBorder(true);
  Panel1->SetBounds(8, 8, 289, 153);
  Panel1->OnClick = [this](TObject* s) { Panel1Click(s); };

  Image1 = new TImage(Panel1->Widget());
  Image1->SetBounds(8, 8, 41, 41);
  Image1->SetPicture(diskIcon());

  Label1 = new TLabel(Panel1->Widget(), "Quorvik ver. " + std::string(Version::kVersion));
  Label1->SetFont(boldSystem());
  Label1->SetBounds(64, 16, 200, 16);
  Label1->AdjustSize();

  Label3 = new TLabel(Panel1->Widget(), "5");
  TFont big;
  big.Name = "MS Sans Serif";
  big.SetSize(14);
  big.Bold = true;
  Label3->AutoSize = false;
  Label3->SetFont(big);
  Label3->SetBounds(0, 52, 289, 28);
  Label3->SetAlignmentCenter(true);

  Label4 = new TLabel(Panel1->Widget(), "Program for study of the diskettes &&");
  Label4->AutoSize = false;
  Label4->SetFont(boldSystem());
  Label4->SetBounds(0, 92, 289, 18);
  Label4->SetAlignmentCenter(true);
  Label5 = new TLabel(Panel1->Widget(), "the memory.");
  Label5->AutoSize = false;
  Label5->SetFont(boldSystem());
  Label5->SetBounds(0, 112, 289, 18);
  Label5->SetAlignmentCenter(true);

  BitBtn1 = new TBitBtn(this, bkOK);
  BitBtn1->Name = "BitBtn1";
  BitBtn1->SetBounds((304 - 75) / 2, 176, 75, 25);

  Timer1 = &timer_;
  Timer1->SetEnabled(false);
  Timer1->SetInterval(1000);
  Timer1->OnTimer = [this](TObject* s) { Timer1Timer(s); };

  OnActivate = [this](TObject* s) { FormActivate(s); };
}

void TAboutDD::FormActivate(TObject*) {
  Timer1->SetEnabled(true);
  Label3->SetCaption("5");
}

void TAboutDD::Panel1Click(TObject*) { Label3->SetCaption("5"); }

void TAboutDD::Timer1Timer(TObject*) {
  int n = 0;
  try {
    n = std::stoi(Label3->Caption());
  } catch (...) {
    n = 0;
  }
  // The count is kept as an unsigned 16-bit value: 0 - 1 wraps to 65535.
  auto m = uint16_t(n - 1);
  Label3->SetCaption(std::to_string(m));
  if (m == 0) Close();
}
