#include "windows/FormatMain.h"

#include <algorithm>
#include <string>

#include "controls/HexEdits.h"
#include "fdc/DircDrv32.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/TApplication.h"
#include "platform/vcl/TButton.h"
#include "platform/vcl/TLabel.h"
#include "platform/vcl/TPanel.h"
#include "platform/vcl/TRadioGroup.h"
#include "platform/vcl/TSpinEdit.h"
#include "windows/Version.h"

namespace FormatMain {

std::array<uint8_t, IdCount + 1> IdTrack{};
std::array<uint8_t, IdCount + 1> IdHead{};
std::array<uint8_t, IdCount + 1> IdSector{};
std::array<uint8_t, IdCount + 1> IdSize{};
uint8_t IdEntry = 0;
std::array<uint8_t, 257> IdTable{};
uint8_t LastCylinder = 0;
uint32_t FormatDosBlock = 0;
bool FormatWindowUsed = false;

namespace {

// The caption keeps its first 11 characters ("Format Util") on activation.
const std::string kDesignCaption =
    "Format Util " + std::string(Version::kYearNotice) + " only WINDOWS 95/98";
const std::string kCaptionSuffix =
    " Floppy Track " + std::string(Version::kYearNotice) + " only WINDOWS 95/98";
const char* const kDangerTitle = "ATTENTION DANGER !!!! ATTENTION DANGER !!!!";
const char* const kNoMemoryBlock = "Can not create memory block. Fatal error";

bool ValidEntry(int e) { return e >= 1 && e <= IdCount; }

}  // namespace
}  // namespace FormatMain

using namespace FormatMain;
using namespace DircDrv32;

TFormMain* FormMain = nullptr;

namespace {

// Client-area layout, in pixels.
constexpr int kColLeft = 6, kColRight = 166, kColWidth = 156;
constexpr int kFieldHeight = 21;

THexEdit* MakeHexEdit(TForm* form, TEditBase base, int32_t value, int x, int y, int w) {
  auto* e = new THexEdit(form);
  e->SetNumBase(base);
  e->SetMaxLength(2);
  e->SetValidate(false);
  e->SetValue(value);
  e->SetBounds(x, y, w, kFieldHeight);
  return e;
}

TSpinEdit* MakeSpinEdit(TForm* form, int32_t min, int32_t max, int32_t value, int x, int y) {
  auto* s = new TSpinEdit(form);
  s->SetMinValue(min);
  s->SetMaxValue(max);
  s->SetIncrement(1);
  s->SetMaxLength(2);
  s->SetValue(value);
  s->SetBounds(x, y, 46, kFieldHeight);
  return s;
}

TRadioGroup* MakeRadioGroup(TForm* form, const std::string& caption,
                            const std::vector<std::string>& items, int columns, int index, int x,
                            int y, int w, int h) {
  auto* g = new TRadioGroup(form);
  g->SetCaption(caption);
  g->SetColumns(columns);
  g->SetItems(items);
  g->SetItemIndex(index);
  g->SetBounds(x, y, w, h);
  return g;
}

// A label whose text is vertically centred on a field at `fieldTop`.
std::unique_ptr<TLabel> MakeLabel(TForm* form, const std::string& caption, int x, int fieldTop) {
  auto l = std::make_unique<TLabel>(form, caption);
  l->SetLeft(x);
  l->SetTop(fieldTop + (kFieldHeight - l->Height()) / 2);
  return l;
}

uint8_t LowByte(int32_t v) { return uint8_t(uint32_t(v) & 0xFF); }

}  // namespace

TFormMain::TFormMain() {
  Name = "FormMain";
  TFont font;
  font.Name = "MS Sans Serif";
  font.SetSize(8);
  font.Bold = true;
  SetFont(font);
  SetCaption(kDesignCaption);
  SetBorderStyle(bsSingle);
  SetBorderIcons(false, false, false);
  SetPosition(poScreenCenter);
  SetClientSize(328, 349);

  // Left column: drive, head, sector size.
  RadioGroup1 = MakeRadioGroup(this, "Drive select", {"Drive A", "Drive B"}, 1, 0, kColLeft, 2,
                               kColWidth, 46);
  RadioGroup2 = MakeRadioGroup(this, "Number of the head", {"Up 0", "Down  1"}, 2, 0, kColLeft, 50,
                               kColWidth, 38);
  RadioGroup5 =
      MakeRadioGroup(this, "Size of sector", {"128", "256", "512", "1024", "2048", "4096", "8192"},
                     2, 2, kColLeft, 90, kColWidth, 84);

  // Right column: the numbers of the format command, density and mode.
  const int fieldX = kColRight + kColWidth - 46;
  Label1 = MakeLabel(this, "Track number", kColRight, 2);
  SpinEdit1 = MakeSpinEdit(this, 0, 82, 0, fieldX, 2);
  Label2 = MakeLabel(this, "Number of sectors", kColRight, 25);
  SpinEdit2 = MakeSpinEdit(this, 1, 40, 18, fieldX, 25);
  Label3 = MakeLabel(this, "Size GPL3", kColRight, 48);
  SpinEdit4 = MakeSpinEdit(this, 40, 120, 80, fieldX, 48);
  Label4 = MakeLabel(this, "Numeral - filler", kColRight, 71);
  HexEdit9 = MakeHexEdit(this, ebHex, 0, fieldX, 71, 46);
  HexEdit9->SetMinValue(32);
  HexEdit9->SetMaxValue(246);
  HexEdit9->SetValue(246);
  RadioGroup3 =
      MakeRadioGroup(this, "Bit density", {"HD", "DD", "SD"}, 2, 0, kColRight, 96, kColWidth, 46);
  RadioGroup4 = MakeRadioGroup(this, "Type of modulation", {"F2F", "MFM"}, 2, 1, kColRight, 144,
                               kColWidth, 38);

  // The entry editor.
  Label5 = MakeLabel(this, "Parameters", 8, 186);
  SpinEdit3 = MakeSpinEdit(this, 1, 22, 1, 8 + Label5->Width() + 6, 186);
  Label6 = MakeLabel(this, "sector on the track", SpinEdit3->Left() + SpinEdit3->Width() + 6, 186);
  const int idLeft2 = kColRight, idEditW = 36;
  Label7 = MakeLabel(this, "Track number", 8, 210);
  HexEdit1 = MakeHexEdit(this, ebDec, 0, kColLeft + kColWidth - idEditW - 2, 210, idEditW);
  Label8 = MakeLabel(this, "Head number", idLeft2, 210);
  HexEdit2 = MakeHexEdit(this, ebDec, 0, kColRight + kColWidth - idEditW, 210, idEditW);
  Label9 = MakeLabel(this, "Sector number", 8, 233);
  HexEdit3 = MakeHexEdit(this, ebDec, 1, kColLeft + kColWidth - idEditW - 2, 233, idEditW);
  Label10 = MakeLabel(this, "Size of sector", idLeft2, 233);
  HexEdit4 = MakeHexEdit(this, ebDec, 2, kColRight + kColWidth - idEditW, 233, idEditW);

  // Status bytes and verdict.
  THexEdit** st[] = {&HexEdit5, &HexEdit6, &HexEdit7, &HexEdit8};
  std::unique_ptr<TLabel>* stLabels[] = {&Label11, &Label12, &Label13, &Label14};
  for (int i = 0; i < 4; ++i) {
    const int x = 8 + i * 80;
    *stLabels[i] = MakeLabel(this, "ST" + std::to_string(i), x, 258);
    *st[i] = MakeHexEdit(this, ebHex, 0, x + 30, 258, 40);
    // ST0 also shows the reset word, up to four hex digits; the others, one
    // byte each, take the same face so that the row reads alike.
    (*st[i])->FitCharactersTo(4, "0123456789ABCDEF");
  }
  Panel1 = std::make_unique<TPanel>(this);
  TFont panelFont = Font();
  panelFont.Color = clYellow;
  panelFont.Bold = true;
  Panel1->SetFont(panelFont);
  Panel1->SetCaption("");
  Panel1->SetBounds(kColLeft, 283, 316, 22);

  Button1 = std::make_unique<TButton>(this, "To format track");
  Button1->SetBounds(kColLeft, 309, kColWidth, 18);
  Button3 = std::make_unique<TButton>(this, "Position of the head");
  Button3->SetBounds(kColRight, 309, kColWidth, 18);
  Button4 = std::make_unique<TButton>(this, "Reset controller");
  Button4->SetBounds(kColLeft, 329, kColWidth, 18);
  Button2 = std::make_unique<TButton>(this, "Exit");
  Button2->SetBounds(kColRight, 329, kColWidth, 18);

  // Handlers, attached after the design values so that setting those up runs none.
  OnActivate = [this](TObject* s) { FormActivate(s); };
  SpinEdit1->OnChange = [this](TObject* s) { SpinEdit1Change(s); };
  SpinEdit2->OnChange = [this](TObject* s) { SpinEdit2Change(s); };
  SpinEdit3->OnChange = [this](TObject* s) { SpinEdit3Change(s); };
  RadioGroup2->OnClick = [this](TObject* s) { RadioGroup2Click(s); };
  RadioGroup5->OnClick = [this](TObject* s) { RadioGroup5Click(s); };
  HexEdit1->OnKeyUp = [this](TObject* s, uint16_t& k, TShiftState sh) { HexEdit1KeyUp(s, k, sh); };
  HexEdit2->OnKeyUp = [this](TObject* s, uint16_t& k, TShiftState sh) { HexEdit2KeyUp(s, k, sh); };
  HexEdit3->OnKeyUp = [this](TObject* s, uint16_t& k, TShiftState sh) { HexEdit3KeyUp(s, k, sh); };
  HexEdit4->OnKeyUp = [this](TObject* s, uint16_t& k, TShiftState sh) { HexEdit4KeyUp(s, k, sh); };
  Button1->OnClick = [this](TObject* s) { Button1Click(s); };
  Button2->OnClick = [this](TObject* s) { Button2Click(s); };
  Button3->OnClick = [this](TObject* s) { Button3Click(s); };
  Button4->OnClick = [this](TObject* s) { Button4Click(s); };

  if (!FormMain) FormMain = this;
}

TFormMain::~TFormMain() {
  if (FormMain == this) FormMain = nullptr;
}

void TFormMain::FormActivate(TObject*) {
  FormatWindowUsed = true;
  if (FormatDosBlock == 0) throw Exception(kNoMemoryBlock);
  for (int k = 1; k <= IdCount; ++k) {
    IdTrack[k] = 0;
    IdHead[k] = 0;
    IdSector[k] = uint8_t(k);
    IdSize[k] = 2;
  }
  if (ValidEntry(SpinEdit3->Value())) IdEntry = uint8_t(SpinEdit3->Value());
  SpinEdit3->SetMaxValue(SpinEdit2->Value());
  SetCaption(Caption().substr(0, 11) + " " + kCaptionSuffix);
}

void TFormMain::SpinEdit1Change(TObject*) {
  if (SpinEdit1->Text().empty()) return;
  const int32_t v = SpinEdit1->Value();
  for (int k = 1; k <= IdGroupCount; ++k) IdTrack[k] = LowByte(v);
  HexEdit1->SetValue(v);
}

void TFormMain::SpinEdit2Change(TObject*) {
  if (SpinEdit2->Text().empty()) return;
  const int32_t n = SpinEdit2->Value();
  // While a number is being typed it may exceed the list for a moment.
  for (int k = 1; k <= std::min(n, IdCount); ++k) IdSector[k] = uint8_t(k);
  SpinEdit3->SetMaxValue(n);
  if (SpinEdit3->Value() > n) SpinEdit3->SetValue(n);
}

void TFormMain::RadioGroup2Click(TObject*) {
  const int h = RadioGroup2->ItemIndex();
  for (int k = 1; k <= IdGroupCount; ++k) IdHead[k] = LowByte(h);
  HexEdit2->SetValue(h);
}

void TFormMain::RadioGroup5Click(TObject*) {
  const int s = RadioGroup5->ItemIndex();
  for (int k = 1; k <= IdCount; ++k) IdSize[k] = LowByte(s);
  HexEdit4->SetValue(s);
}

void TFormMain::StoreEntry() {
  if (!ValidEntry(IdEntry)) return;
  IdTrack[IdEntry] = LowByte(HexEdit1->Value());
  IdHead[IdEntry] = LowByte(HexEdit2->Value());
  IdSector[IdEntry] = LowByte(HexEdit3->Value());
  IdSize[IdEntry] = LowByte(HexEdit4->Value());
}

void TFormMain::SpinEdit3Change(TObject*) {
  if (SpinEdit3->Text().empty()) return;
  StoreEntry();
  // A number outside the list (typed on the way to another, such as "0" or
  // "99") leaves the current entry in the fields until a valid one is there.
  const int32_t e = SpinEdit3->Value();
  if (!ValidEntry(e)) return;
  HexEdit1->SetValue(IdTrack[e]);
  HexEdit2->SetValue(IdHead[e]);
  HexEdit3->SetValue(IdSector[e]);
  HexEdit4->SetValue(IdSize[e]);
  IdEntry = uint8_t(e);
}

void TFormMain::HexEdit1KeyUp(TObject*, uint16_t&, TShiftState) { StoreEntry(); }
void TFormMain::HexEdit2KeyUp(TObject*, uint16_t&, TShiftState) { StoreEntry(); }
void TFormMain::HexEdit3KeyUp(TObject*, uint16_t&, TShiftState) { StoreEntry(); }
void TFormMain::HexEdit4KeyUp(TObject*, uint16_t&, TShiftState) { StoreEntry(); }

void TFormMain::RequireMemoryBlock() const {
  if (FormatDosBlock == 0) throw Exception(kNoMemoryBlock);
}

void TFormMain::ShowStatus() {
  HexEdit5->SetValue(FdcResult.ST0);
  HexEdit6->SetValue(FdcResult.ST1);
  HexEdit7->SetValue(FdcResult.ST2);
  HexEdit8->SetValue(FdcResult.ST3);
}

void TFormMain::Button3Click(TObject*) {
  RequireMemoryBlock();
  const uint8_t cylinder = LowByte(SpinEdit1->Value());
  FdcSeek(LowByte(RadioGroup1->ItemIndex()), cylinder, LowByte(RadioGroup2->ItemIndex()));
  ShowStatus();
  LastCylinder = cylinder;
}

void TFormMain::Button4Click(TObject*) {
  RequireMemoryBlock();
  const uint16_t r = FdcReset(LowByte(RadioGroup1->ItemIndex()));
  SpinEdit1->SetText("0");
  HexEdit5->SetValue(r);
  LastCylinder = 0;
}

void TFormMain::Button1Click(TObject*) {
  RequireMemoryBlock();
  Panel1->SetColor(RGB(0xC0, 0xC0, 0xC0));
  Panel1->SetCaption("");

  const std::string message = "The information on a track" + SpinEdit1->Text() + ", head " +
                              std::to_string(RadioGroup2->ItemIndex()) +
                              ", will be destroyed. To continue?";
  if (OwnerlessMessageBox(message, kDangerTitle, MB_OKCANCEL | MB_ICONEXCLAMATION) != IDOK) return;

  const uint8_t drive = LowByte(RadioGroup1->ItemIndex());
  const uint8_t head = LowByte(RadioGroup2->ItemIndex());
  const uint8_t sizeCode = LowByte(RadioGroup5->ItemIndex());
  const uint8_t density = LowByte(RadioGroup3->ItemIndex());
  const uint8_t modulation = LowByte(RadioGroup4->ItemIndex());
  uint8_t track = LowByte(TSpinEdit::ParseInt(SpinEdit1->Text()).value_or(0));
  const uint8_t filler = LowByte(HexEdit9->Value());
  const uint8_t gap = LowByte(SpinEdit4->Value());
  const uint8_t sectors = LowByte(SpinEdit2->Value());
  if (track > 82) track = 82;

  if (LastCylinder != track) {
    Button3Click(nullptr);
    // Let the head settle on the new cylinder.
    DircDrv32::Wait25Ms();
  }

  // The list holds 40 entries; a larger count leaves the rest of the table to
  // the driver.
  const int entries = std::min<int>(sectors, IdCount);
  for (int k = 1; k <= entries; ++k) {
    const size_t at = size_t(4 * (k - 1));
    IdTable[at + 0] = IdTrack[k];
    IdTable[at + 1] = IdHead[k];
    IdTable[at + 2] = IdSector[k];
    IdTable[at + 3] = IdSize[k];
  }
  FdcFormatTrack(drive, head, sizeCode, sectors, gap, filler, modulation, density, IdTable);
  ShowStatus();
  LastCylinder = track;

  if ((FdcResult.ST1 & 0xDF) == 0) {
    Panel1->SetColor(RGB(0x00, 0x80, 0x00));
    Panel1->SetCaption("Formatting successfully");
  } else {
    Panel1->SetColor(RGB(0x80, 0x00, 0x80));
    Panel1->SetCaption("Error of formatting");
  }
}

void TFormMain::Button2Click(TObject*) { Close(); }
