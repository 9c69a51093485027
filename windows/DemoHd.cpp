#include "windows/DemoHd.h"

#include <string>

#include "memaccess/HardWare.h"
#include "platform/hw/Hardware.h"
#include "platform/vcl/TApplication.h"
#include "windows/Version.h"

using namespace HardWare;

THardForm* HardForm = nullptr;

namespace DemoHd {

std::array<uint8_t, 256> BlockBuffer{};
int32_t BlockAddress = 0;
uint16_t BlockSelector = 0;
bool LibraryMissing = false;

}  // namespace DemoHd

using namespace DemoHd;

namespace {

// The library's selectors are given twice the block's size as their limit.
constexpr uint32_t kSelectorLimit = 512;
// Stepping up stops at the first address of 8 MB or more; typing goes on to
// 0xFFFFFF.
constexpr int32_t kStepUpLimit = 0x800000;
constexpr int32_t kStep = 0x100;

TFont sansFont(int points) {
  TFont f;
  f.Name = "MS Sans Serif";
  f.SetSize(points);
  return f;
}

// Allocates BlockSelector for one transfer at BlockAddress.
void OpenBlockSelector() {
  BlockSelector = HwSelAlloc();
  HwSelBase(BlockSelector, uint32_t(BlockAddress));
  HwSelLimit(BlockSelector, kSelectorLimit);
}

}  // namespace

THardForm::THardForm() {
  Name = "HardForm";
  HardForm = this;
  SetFont(sansFont(10));
  // Activation keeps the first 30 characters and puts its own suffix after them.
  SetCaption("Util ReadWrite RAM HEX ADDRESS " + std::string(Version::kYearNotice));
  SetBorderStyle(bsSingle);
  SetBorderIcons(false, false, false);
  SetPosition(poScreenCenter);
  SetClientSize(525, 386);

  // The address line.
  Label3 = new TLabel(this, "0x");
  Label3->Name = "Label3";
  Label3->SetBounds(8, 11, 14, 16);
  Label3->AdjustSize();

  HexEdit1 = new THexEdit(this);
  HexEdit1->Name = "HexEdit1";
  HexEdit1->SetNumBase(ebHex);
  HexEdit1->SetMaxLength(6);
  HexEdit1->SetMinValue(0);
  HexEdit1->SetMaxValue(0x9FFFFF);
  HexEdit1->SetValidate(false);
  HexEdit1->SetValue(0x400);
  HexEdit1->setFrame(false);
  HexEdit1->SetFont(sansFont(8));
  HexEdit1->SetBounds(24, 9, 60, 19);
  HexEdit1->OnClick = [this](TObject* s) { HexEdit1Click(s); };
  HexEdit1->OnKeyDown = [this](TObject* s, uint16_t& k, TShiftState sh) {
    HexEdit1KeyDown(s, k, sh);
  };

  SpinButton1 = new TSpinButton(this);
  SpinButton1->Name = "SpinButton1";
  SpinButton1->SetBounds(86, 6, 18, 25);
  SpinButton1->OnDownClick = [this](TObject* s) { SpinButton1DownClick(s); };
  SpinButton1->OnUpClick = [this](TObject* s) { SpinButton1UpClick(s); };

  Label2 = new TLabel(this, "Base address of the block of 256 bytes");
  Label2->Name = "Label2";
  Label2->SetBounds(110, 11, 230, 16);
  Label2->AdjustSize();

  Button1 = new TButton(this, "Write of the block");
  Button1->Name = "Button1";
  Button1->SetBounds(348, 6, 116, 25);
  Button1->SetEnabled(false);
  Button1->OnClick = [this](TObject* s) { Button1Click(s); };

  Button2 = new TButton(this, "Exit");
  Button2->Name = "Button2";
  Button2->SetBounds(470, 6, 47, 25);
  Button2->OnClick = [this](TObject* s) { Button2Click(s); };

  // The warning lines.
  Label4 = new TLabel(
      this, "The attempt of access to some addresses is higher 1 Mbyte RAM can reduce to");
  Label4->Name = "Label4";
  Label4->SetBounds(8, 40, 500, 16);
  Label4->AdjustSize();
  Label5 = new TLabel(
      this, "failure even for want of reading, since these addresses virtual also can not have");
  Label5->Name = "Label5";
  Label5->SetBounds(8, 56, 500, 16);
  Label5->AdjustSize();
  Label6 = new TLabel(this, " physical map in RAM.");
  Label6->Name = "Label6";
  Label6->SetBounds(8, 72, 500, 16);
  Label6->AdjustSize();

  // The column header above the editor.
  // The blanks put each word over its part of the editor: the offsets, the
  // hex digits and the characters.
  Label1 = new TLabel(this, "Displacement:" + std::string(27, ' ') + "16x16 byte" +
                                std::string(50, ' ') + "symbols");
  Label1->Name = "Label1";
  Label1->SetFont(sansFont(10));
  Label1->SetBounds(2, 102, 500, 16);
  Label1->AdjustSize();

  // The editor fills the lower part of the window.
  HexEditor1 = new THexEditor(Client());
  HexEditor1->Name = "HexEditor1";
  HexEditor1->AlignToBottom(264);
  HexEditor1->SetBytesPerLine(16);
  HexEditor1->SetBytesPerColumn(1);
  HexEditor1->SetOffsetDisplay(odHex);
  HexEditor1->SetOffsetSeparator(':');
  HexEditor1->SetOEMTranslate(false);
  HexEditor1->BackupExtension = ".bak";
  // The block keeps its size (a write takes 256 bytes); the editor's own
  // footer, in the room below the block's sixteen rows, shows the position.
  HexEditor1->SetFixedSize(true);
  HexEditor1->SetShowFooter(true);
  HexEditor1->SetFocusFrame(true);
  TColors& colors = HexEditor1->Colors();
  colors.SetBackground(clWindow);
  colors.SetPositionBackground(clMaroon);
  colors.SetPositionText(clWhite);
  colors.SetChangedBackground(RGB(0xFF, 0xFF, 0xA8));
  colors.SetChangedText(clMaroon);
  colors.SetCursorFrame(clNavy);
  colors.SetOffset(clBlack);
  colors.SetOddColumn(clBlue);
  colors.SetEvenColumn(clNavy);
  TFont editorFont;
  editorFont.Name = "Courier New Cyr";
  editorFont.SetSize(8);
  editorFont.Charset = RUSSIAN_CHARSET;
  HexEditor1->SetFont(editorFont);

  PopupMenu1 = &popupMenu_;
  Writebuffertofile1 =
      PopupMenu1->Add("Write buffer to file", [this](TObject* s) { Writebuffertofile1Click(s); });
  Writebuffertofile1->Name = "Writebuffertofile1";
  Loadbufferfromfile1 =
      PopupMenu1->Add("Load buffer from file", [this](TObject* s) { Loadbufferfromfile1Click(s); });
  Loadbufferfromfile1->Name = "Loadbufferfromfile1";
  Exit1 = PopupMenu1->Add("Exit", [this](TObject* s) { Exit1Click(s); });
  Exit1->Name = "Exit1";
  HexEditor1->SetPopupMenu(PopupMenu1);

  SaveDialog1 = &saveDialog_;
  SaveDialog1->Filter = "*.BIN|*.BIN";
  SaveDialog1->DefaultExt = "*.BIN";
  OpenDialog1 = &openDialog_;
  OpenDialog1->Filter = "*.BIN|*.BIN";

  OnActivate = [this](TObject* s) { FormActivate(s); };
  OnClose = [this](TObject* s) { FormClose(s); };
}

THardForm::~THardForm() {
  if (HardForm == this) HardForm = nullptr;
}

void THardForm::FormActivate(TObject*) {
  // A failed load at the last showing closes this one, but only once the
  // activation has run its course (another load attempt included), so that
  // the closing frees whatever this activation loaded.
  if (LibraryMissing) {
    SafeInvoke([this] { ActivateSteps(); });
    Close();
    return;
  }
  ActivateSteps();
}

void THardForm::ActivateSteps() {
  LibraryMissing = false;
  HwInstance = hw::LoadLibrary16("HARDWARE.DLL");
  if (HwInstance < 32) {
    LibraryMissing = true;
    throw Exception(kLibraryMissingMessage);
  }
  SetCaption(Caption().substr(0, 30) + " " + kCaptionSuffix);
  Button3Click(this);
}

void THardForm::FormClose(TObject*) {
  if (HwInstance >= 32) hw::FreeLibrary16(HwInstance);
}

void THardForm::Button3Click(TObject*) {
  if (LibraryMissing) {
    Close();
    return;
  }
  BlockAddress = HexEdit1->Value();
  OpenBlockSelector();
  for (uint16_t i = 0; i < 256; ++i) BlockBuffer[i] = HwReadByte(BlockSelector, i);
  HwSelFree(BlockSelector);

  // The new document replaces the old one and any edits in it.
  HexEditor1->NewFile("aa");
  HexEditor1->InsertBuffer(BlockBuffer.data(), int(BlockBuffer.size()), 0);
  HexEditor1->SetSelStart(0);
  Button1->SetEnabled(true);
}

void THardForm::Button1Click(TObject*) {
  if (LibraryMissing) {
    Close();
    return;
  }
  if (OwnerlessMessageBox(kWriteQuestion, kDangerTitle, MB_OKCANCEL | MB_ICONEXCLAMATION) != IDOK)
    return;
  // The address as it stands now, which need not be the one the block came from.
  BlockAddress = HexEdit1->Value();
  OpenBlockSelector();
  try {
    // A document shorter than the block fails here, before any byte is written.
    for (int i = 0; i < 256; ++i) BlockBuffer[size_t(i)] = HexEditor1->GetMemory(i);
  } catch (...) {
    HwSelFree(BlockSelector);
    throw;
  }
  for (uint16_t i = 0; i < 256; ++i) HwWriteByte(BlockSelector, i, BlockBuffer[i]);
  HwSelFree(BlockSelector);
}

void THardForm::Button2Click(TObject*) { Close(); }

void THardForm::HexEdit1Click(TObject* Sender) { Button3Click(Sender); }

void THardForm::HexEdit1KeyDown(TObject* Sender, uint16_t& Key, TShiftState) {
  if (Key == VK_RETURN) Button3Click(Sender);
}

void THardForm::SpinButton1DownClick(TObject* Sender) {
  // Below 0 the field shows 0.
  if (HexEdit1->Value() != 0) HexEdit1->SetValue(HexEdit1->Value() - kStep);
  Button3Click(Sender);
}

void THardForm::SpinButton1UpClick(TObject* Sender) {
  if (HexEdit1->Value() < kStepUpLimit) HexEdit1->SetValue(HexEdit1->Value() + kStep);
  Button3Click(Sender);
}

void THardForm::Writebuffertofile1Click(TObject*) {
  if (!SaveDialog1->Execute()) return;
  const std::string name = SaveDialog1->FileName;
  if (!HexEditor1->SaveToFile(name))
    OwnerlessMessageBox("Cannot save file\r\n" + name, kSaveErrorTitle, MB_OK | MB_ICONSTOP);
}

void THardForm::Loadbufferfromfile1Click(TObject*) {
  // A file that cannot be loaded is not reported.
  if (OpenDialog1->Execute()) HexEditor1->LoadFromFile(OpenDialog1->FileName);
}

void THardForm::Exit1Click(TObject*) { Close(); }
