#include "windows/DiskUtils.h"

#include "fdc/DircDrv32.h"
#include "fdc/OpenDos32.h"
#include "windows/AboutD.h"
#include "windows/DemoHd.h"
#include "windows/FormatMain.h"
#include "windows/MainDemo4.h"
#include "windows/Version.h"

namespace DiskUtils {
TDirectMain* DirectMain = nullptr;
uint32_t DosBlock = 0;
uint16_t DosSelector = 0;
uint16_t DosSegment = 0;
uint32_t BufferLinear = 0;
}  // namespace DiskUtils

using namespace DiskUtils;

const std::string TDirectMain::kCaption =
    "Direct access to FDI & Memory is lower 1 Mbyte only WIN95/98  " +
    std::string(Version::kYearNotice) + "  version " + std::string(Version::kVersion);

TDirectMain::TDirectMain() {
  Name = "DirectMain";
  DirectMain = this;
  TFont font;
  font.Name = "MS Sans Serif";
  font.SetHeight(11);
  SetFont(font);
  SetCaption(kCaption);
  // 626 x 94 outer pixels with the classic frame.
  SetClientSize(626 - kFrameWidth, 94 - kFrameHeight);
  Widget()->move(0, 6);

  Button1 = new TBitBtn(this, bkCustom, "Study of the diskette");
  Button1->SetGlyph("disk");
  Button1->SetBounds(8, 8, 145, 49);
  Button2 = new TBitBtn(this, bkCustom, "Format Track");
  Button2->SetGlyph("format");
  Button2->SetBounds(152, 8, 145, 49);
  Button3 = new TBitBtn(this, bkCustom, "Study of the memory");
  Button3->SetGlyph("memory");
  Button3->SetBounds(296, 8, 145, 49);
  Button4 = new TBitBtn(this, bkCustom, "About");
  Button4->SetGlyph("about");
  Button4->SetBounds(440, 8, 89, 49);
  BitBtn1 = new TBitBtn(this, bkCustom, "&Close");
  BitBtn1->SetGlyph("close");
  BitBtn1->SetBounds(528, 8, 81, 49);

  Button1->OnClick = [this](TObject* s) { Button1Click(s); };
  Button2->OnClick = [this](TObject* s) { Button2Click(s); };
  Button3->OnClick = [this](TObject* s) { Button3Click(s); };
  Button4->OnClick = [this](TObject* s) { Button4Click(s); };
  BitBtn1->OnClick = [this](TObject* s) { BitBtn1Click(s); };

  PopupMenu1 = &menu_;
  StayOnTop1 = PopupMenu1->Add("Stay on Top", [this](TObject* s) { StayOnTop1Click(s); });
  StayOnTop1->SetChecked(true);
  Exit1 = PopupMenu1->Add("Exit", [this](TObject* s) { Exit1Click(s); });
  SetPopupMenu(PopupMenu1);

  SetFormStyle(fsStayOnTop);
  OnActivate = [this](TObject* s) { FormActivate(s); };
  OnClose = [this](TObject* s) { FormClose(s); };
  FormCreate(this);
}

void TDirectMain::FormCreate(TObject*) {
  DosBlock = OpenDos32::DosAlloc(0xFFFF);
  if (DosBlock == 0) return;
  FormatMain::FormatWindowUsed = false;
  DosSelector = uint16_t(DosBlock);
  DosSegment = uint16_t(DosBlock >> 16);
  // The driver places its buffer where no transfer crosses a 64 KB boundary.
  DircDrv32::SetupDmaBuffer(DosBlock);
  BufferLinear = (uint32_t(DircDrv32::DmaPage) << 16) | DircDrv32::DmaOffset;
  MainDemo4::DiskDosBlock = DosBlock;
  FormatMain::FormatDosBlock = DosBlock;
}

void TDirectMain::FormActivate(TObject*) {
  if (AboutD::AboutDD) AboutD::AboutDD->ShowModal();
}

void TDirectMain::FormClose(TObject*) {
  // The block is released on every close, also after the format window was
  // used: nothing depends on it surviving the launcher.
  OpenDos32::DosFree(DosSelector);
}

// Each tool window opens on a freshly reset controller. Without the memory
// block the reset would only report the missing block, which the window
// itself reports when it is activated, so it is not run then.
void TDirectMain::Button1Click(TObject*) {
  if (MainDemo4::DiskDosBlock != 0) MainDemo4::DiskDirect->Button3Click(nullptr);
  MainDemo4::DiskDirect->ShowModal();
}

void TDirectMain::Button2Click(TObject*) {
  if (FormatMain::FormatDosBlock != 0) FormMain->Button4Click(nullptr);
  FormMain->ShowModal();
}

void TDirectMain::Button3Click(TObject*) { HardForm->ShowModal(); }

void TDirectMain::Button4Click(TObject*) { AboutD::AboutDD->ShowModal(); }

void TDirectMain::BitBtn1Click(TObject*) { Close(); }

void TDirectMain::Exit1Click(TObject*) { Close(); }

void TDirectMain::StayOnTop1Click(TObject*) {
  StayOnTop1->SetChecked(!StayOnTop1->Checked());
  SetFormStyle(StayOnTop1->Checked() ? fsStayOnTop : fsNormal);
}

void TDirectMain::GetMinMaxInfo(TMinMaxInfo& info) {
  info.ptMinTrackSize.x = 626;
  info.ptMinTrackSize.y = 94;
  info.ptMaxTrackSize.y = 94;
  info.ptMaxPosition.x = 0;
  info.ptMaxPosition.y = 6;
}
