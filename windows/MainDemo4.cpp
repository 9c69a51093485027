#include "windows/MainDemo4.h"

#include <algorithm>
#include <span>

#include "controls/HexEditor.h"
#include "controls/HexEdits.h"
#include "fdc/DircDrv32.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/TApplication.h"
#include "platform/vcl/TButton.h"
#include "platform/vcl/TCheckBox.h"
#include "platform/vcl/TLabel.h"
#include "platform/vcl/TPanel.h"
#include "platform/vcl/TPopupMenu.h"
#include "platform/vcl/TRadioGroup.h"
#include "platform/vcl/TSpinEdit.h"
#include "windows/Version.h"

namespace MainDemo4 {

std::array<uint8_t, SectorBufferSize> SectorBuffer{};
uint8_t LastCylinder = 0;
uint32_t DiskDosBlock = 0;
TDiskDirect* DiskDirect = nullptr;

namespace {

constexpr int kTrackReadLength = 13312;
constexpr int kNewSectorZeros = 513;
constexpr uint8_t kMaxCylinder = 82;
constexpr const char* kNoMemoryBlock = "Can not create memory block. Fatal error";
constexpr const char* kDangerTitle = "ATTENTION DANGER !!!! ATTENTION DANGER !!!!";
constexpr const char* kPassed = "The operation has passed successfully";
constexpr const char* kFailed = "Error completion of operation";
constexpr const char* kNotCertain = "The outcome is not certain";
constexpr const char* kNoDiskette = "The diskette in the drive is not present";
constexpr const char* kNewSector = "The new sector is ready for editing";
constexpr const char* kBinFilter = "*.BIN|*.BIN";
constexpr const char* kBinExt = "*.BIN";

// An item index as the driver's argument; the groups always hold one of their
// items, the fallback only guards against an empty group.
uint8_t ItemCode(int index, int count, uint8_t fallback) {
  return index >= 0 && index < count ? uint8_t(index) : fallback;
}

}  // namespace

// The texts are read as the spin edit itself reads a number, but without its
// bounds: what the user typed takes part, not the clamped value.
uint8_t CylinderFromText(const std::string& text) {
  auto v = TSpinEdit::ParseInt(text);
  if (!v) return 0;
  auto c = uint8_t(uint32_t(*v) & 0xFF);
  return c > kMaxCylinder ? kMaxCylinder : c;
}

uint8_t SectorFromText(const std::string& text) {
  auto v = TSpinEdit::ParseInt(text);
  return v ? uint8_t(uint32_t(*v) & 0xFF) : uint8_t(18);
}

int SectorLength(uint8_t SizeCode) { return 128 << std::min<int>(SizeCode, 3); }

}  // namespace MainDemo4

using namespace MainDemo4;

template <class T, class... A>
T* TDiskDirect::Own(A&&... args) {
  auto p = std::make_unique<T>(std::forward<A>(args)...);
  T* raw = p.get();
  owned_.push_back(std::move(p));
  return raw;
}

TDiskDirect::TDiskDirect() {
  Name = "DiskDirect";
  // The start-up assigns the form variable from CreateForm as well; setting it
  // here makes it valid already while the window is being built.
  if (!DiskDirect) DiskDirect = this;
  TFont font;
  font.Name = "MS Sans Serif";
  font.SetHeight(11);
  font.Color = clBlack;
  SetFont(font);
  SetCaption("Util Direct Access Floppy Disk   WIN95/98 " + std::string(Version::kYearNotice));
  SetBorderStyle(bsSingle);
  SetBorderIcons(false, false, false);
  SetPosition(poScreenCenter);
  SetClientSize(644, 480);

  // Controls are created in their tab order: the focus chain follows it, and
  // the first of them ("Read of a sector") takes the focus on showing.
  Button1 = new TButton(this, "Read of a sector");
  Button1->Name = "Button1";
  Button1->SetBounds(256, 88, 97, 25);
  Button1->OnClick = [this](TObject* s) { Button1Click(s); };

  Button2 = new TButton(this, "Exit");
  Button2->Name = "Button2";
  Button2->SetBounds(520, 88, 113, 25);
  Button2->OnClick = [this](TObject* s) { Button2Click(s); };

  RadioGroup1 = new TRadioGroup(this);
  RadioGroup1->SetCaption("Size of a sector");
  RadioGroup1->Name = "RadioGroup1";
  RadioGroup1->SetBounds(352, 0, 169, 89);
  RadioGroup1->SetColumns(2);
  RadioGroup1->SetItems({"128   Bytes", "256   Bytes", "512   Bytes", "1024 Bytes"});
  RadioGroup1->SetItemIndex(2);

  RadioGroup2 = new TRadioGroup(this);
  RadioGroup2->SetCaption("Drive select");
  RadioGroup2->Name = "RadioGroup2";
  RadioGroup2->SetBounds(520, 0, 113, 89);
  RadioGroup2->SetItems({"Drive A:", "Drive B:"});
  RadioGroup2->SetItemIndex(0);

  Button3 = new TButton(this, "Reset of the controller");
  Button3->Name = "Button3";
  Button3->SetBounds(352, 88, 169, 25);
  Button3->OnClick = [this](TObject* s) { Button3Click(s); };

  HexEditor1 = new THexEditor(Client());
  HexEditor1->Name = "HexEditor1";
  HexEditor1->AlignToBottom(292);
  HexEditor1->SetBytesPerLine(16);
  HexEditor1->SetOffsetDisplay(odHex);
  HexEditor1->SetOffsetSeparator(':');
  HexEditor1->SetOEMTranslate(false);
  HexEditor1->BackupExtension = ".bak";
  HexEditor1->SetFocusFrame(true);
  {
    TFont mono;
    mono.Name = "Courier New Cyr";
    mono.SetHeight(13);
    mono.Charset = RUSSIAN_CHARSET;
    mono.Color = clBlack;
    HexEditor1->SetFont(mono);
    TColors& c = HexEditor1->Colors();
    c.SetBackground(clWindow);
    c.SetPositionBackground(clMaroon);
    c.SetPositionText(clWhite);
    c.SetChangedBackground(11075583);  // red 255, green 255, blue 168
    c.SetChangedText(clMaroon);
    c.SetCursorFrame(clNavy);
    c.SetOffset(clBlack);
    c.SetOddColumn(clBlue);
    c.SetEvenColumn(clNavy);
  }
  HexEditor1->SetBytesPerColumn(2);

  SpinEdit1 = new TSpinEdit(this);
  SpinEdit1->Name = "SpinEdit1";
  SpinEdit1->SetBounds(8, 8, 49, 22);
  SpinEdit1->SetMinValue(0);
  SpinEdit1->SetMaxValue(82);
  SpinEdit1->SetMaxLength(2);
  SpinEdit1->SetValue(0);

  SpinEdit2 = new TSpinEdit(this);
  SpinEdit2->Name = "SpinEdit2";
  SpinEdit2->SetBounds(8, 40, 49, 22);
  SpinEdit2->SetMinValue(1);
  SpinEdit2->SetMaxValue(50);
  SpinEdit2->SetMaxLength(2);
  SpinEdit2->SetValue(1);

  RadioGroup3 = new TRadioGroup(this);
  RadioGroup3->SetCaption("Number of the head");
  RadioGroup3->Name = "RadioGroup3";
  RadioGroup3->SetBounds(8, 112, 137, 33);
  RadioGroup3->SetColumns(2);
  RadioGroup3->SetItems({"Up 0", "Down 1"});
  RadioGroup3->SetItemIndex(0);

  Button4 = new TButton(this, "Write of a sector");
  Button4->Name = "Button4";
  Button4->SetBounds(160, 88, 97, 25);
  Button4->OnClick = [this](TObject* s) { Button4Click(s); };

  CheckBox1 = new TCheckBox(this, "The head as Up 0");
  CheckBox1->Name = "CheckBox1";
  CheckBox1->SetBounds(8, 64, 137, 17);
  CheckBox1->SetChecked(false);

  Button5 = new TButton(this, "Positioning of the head");
  Button5->Name = "Button5";
  Button5->SetBounds(8, 88, 153, 25);
  Button5->OnClick = [this](TObject* s) { Button5Click(s); };

  RadioGroup4 = new TRadioGroup(this);
  RadioGroup4->SetCaption("Denseness");
  RadioGroup4->Name = "RadioGroup4";
  RadioGroup4->SetBounds(160, 0, 97, 89);
  RadioGroup4->SetItems({"HD", "DD", "SD"});
  RadioGroup4->SetItemIndex(0);

  RadioGroup5 = new TRadioGroup(this);
  RadioGroup5->SetCaption("Modulation");
  RadioGroup5->Name = "RadioGroup5";
  RadioGroup5->SetBounds(256, 0, 97, 89);
  RadioGroup5->SetItems({"F2F", "MFM"});
  RadioGroup5->SetItemIndex(1);

  // Status fields in tab order; their places follow the label's names
  // (ST0, ST1, ST2, ST3, T, H, S, Size).
  THexEdit** fields[] = {&HexEdit1, &HexEdit2, &HexEdit3, &HexEdit4,
                         &HexEdit5, &HexEdit6, &HexEdit7, &HexEdit8};
  const int lefts[] = {384, 416, 448, 480, 544, 576, 608, 512};
  for (int i = 0; i < 8; ++i) {
    THexEdit* e = new THexEdit(this);
    e->Name = "HexEdit" + std::to_string(i + 1);
    e->SetBounds(lefts[i], 120, 25, 21);
    e->SetNumBase(ebHex);
    e->SetValidate(false);
    if (i == 0) e->SetMaxLength(4);
    // 25 px is narrow for the form's font. The ST0 field holds up to four
    // hex digits (the reset word); the others, one byte each, take the same
    // face so that the row reads alike.
    e->FitCharactersTo(4, "0123456789ABCDEF");
    e->SetValue(0);
    *fields[i] = e;
  }

  CheckBox2 = new TCheckBox(this, "Read with GPL");
  CheckBox2->Name = "CheckBox2";
  CheckBox2->SetBounds(536, 152, 97, 17);
  CheckBox2->SetChecked(false);

  Button6 = new TButton(this, "Reading of the track");
  Button6->Name = "Button6";
  Button6->SetBounds(408, 152, 121, 17);
  Button6->OnClick = [this](TObject* s) { Button6Click(s); };

  NewEdit = new TButton(this, "To make a new sector");
  NewEdit->Name = "NewEdit";
  NewEdit->SetBounds(248, 152, 153, 17);
  NewEdit->OnClick = [this](TObject* s) { NewEditClick(s); };

  // Labels and the panel take no focus; their place in the chain is immaterial.
  Label1 = new TLabel(this, "Track number");
  Label1->Name = "Label1";
  Label1->SetLeft(64);
  Label1->SetTop(16);
  Label2 = new TLabel(this, "Number of a sector");
  Label2->Name = "Label2";
  Label2->SetLeft(64);
  Label2->SetTop(48);
  Label3 = new TLabel(this, "Outcome ST0, ST1, ST2, ST3, T, H, S, Size :");
  Label3->Name = "Label3";
  Label3->SetLeft(152);
  Label3->SetTop(120);

  Panel1 = new TPanel(this);
  Panel1->Name = "Panel1";
  Panel1->SetBounds(8, 152, 233, 17);
  Panel1->SetColor(RGB(192, 192, 192));
  {
    TFont yellow = Font();
    yellow.Color = RGB(255, 255, 0);
    Panel1->SetFont(yellow);
  }
  Panel1->SetCaption("");

  // The editor's position line, in the free row between the verdict line
  // and the editor. The buffer keeps its size: a sector write needs it.
  PositionLabel = new TLabel(this, "");
  PositionLabel->Name = "PositionLabel";
  PositionLabel->SetBounds(8, 171, 625, 15);
  HexEditor1->OnStatusText = [this](const std::string& t) { PositionLabel->SetCaption(t); };
  HexEditor1->SetFixedSize(true);

  PopupMenu1 = Own<TPopupMenu>();
  N1 = PopupMenu1->Add("Write buffer to file", [this](TObject* s) { N1Click(s); });
  N1->Name = "N1";
  N2 = PopupMenu1->Add("Load buffer from file", [this](TObject* s) { N2Click(s); });
  N2->Name = "N2";
  N3 = PopupMenu1->Add("To make a new sector", [this](TObject* s) { N3Click(s); });
  N3->Name = "N3";
  N4 = PopupMenu1->Add("Exit", [this](TObject* s) { N4Click(s); });
  N4->Name = "N4";
  HexEditor1->SetPopupMenu(PopupMenu1);

  SaveDialog1 = Own<TSaveDialog>();
  SaveDialog1->Filter = kBinFilter;
  SaveDialog1->DefaultExt = kBinExt;
  OpenDialog1 = Own<TOpenDialog>();
  OpenDialog1->Filter = kBinFilter;

  OnActivate = [this](TObject* s) { FormActivate(s); };
  FormCreate(this);
}

TDiskDirect::~TDiskDirect() {
  if (DiskDirect == this) DiskDirect = nullptr;
}

void TDiskDirect::FormCreate(TObject*) { HexEditor1->SetBytesPerColumn(1); }

void TDiskDirect::FormActivate(TObject*) {
  if (DiskDosBlock == 0) throw Exception(kNoMemoryBlock);
  // The first 32 characters are the fixed prefix; rebuilding from them gives
  // the same caption on every activation.
  SetCaption(Caption().substr(0, 32) + " " + std::string(Version::kYearNotice) +
             " only WINDOWS 95/98");
}

namespace {
// Nothing may drive the controller without the transfer buffer the launcher
// derives from its memory block.
void RequireMemoryBlock() {
  if (DiskDosBlock == 0 || DircDrv32::DmaBuffer == nullptr) throw Exception(kNoMemoryBlock);
}
}  // namespace

TDiskDirect::TSelection TDiskDirect::TakeSelection() const {
  TSelection s{};
  s.Drive = ItemCode(RadioGroup2->ItemIndex(), 2, 0);
  s.Density = ItemCode(RadioGroup4->ItemIndex(), 3, 0);
  s.Modulation = ItemCode(RadioGroup5->ItemIndex(), 2, 1);
  s.SizeCode = ItemCode(RadioGroup1->ItemIndex(), 4, 2);
  auto head = uint8_t(RadioGroup3->ItemIndex());
  s.Head = head > 1 ? 1 : head;
  s.Sector = SectorFromText(SpinEdit2->Text());
  s.Cylinder = CylinderFromText(SpinEdit1->Text());
  s.UseHead = !CheckBox1->Checked();
  return s;
}

void TDiskDirect::ShowFdcResult() {
  const auto& r = DircDrv32::FdcResult;
  HexEdit1->SetValue(r.ST0);
  HexEdit2->SetValue(r.ST1);
  HexEdit3->SetValue(r.ST2);
  HexEdit4->SetValue(r.ST3);
  HexEdit8->SetValue(r.C);
  HexEdit5->SetValue(r.H);
  HexEdit6->SetValue(r.R);
  HexEdit7->SetValue(r.N);
}

void TDiskDirect::CheckDiskPresent() {
  const auto& r = DircDrv32::FdcResult;
  if (r.ST0 == 0xFF && r.ST1 == 0xFF && r.ST2 == 0xFF) ShowVerdict(clRed, kNoDiskette);
}

void TDiskDirect::ShowVerdict(TColor color, const std::string& text) {
  Panel1->SetColor(color);
  Panel1->SetCaption(text);
}

void TDiskDirect::ShowBuffer(int count) {
  HexEditor1->NewFile("aa");
  HexEditor1->InsertBuffer(SectorBuffer.data(), count, 0);
  HexEditor1->SetSelStart(0);
}

void TDiskDirect::PositionIfMoved(uint8_t Cylinder) {
  if (Cylinder != LastCylinder) Button5Click(this);
}

void TDiskDirect::Button5Click(TObject*) {
  RequireMemoryBlock();
  TSelection s = TakeSelection();
  DircDrv32::FdcSeek(s.Drive, s.Cylinder, s.Head);
  ShowFdcResult();
  LastCylinder = s.Cylinder;
}

void TDiskDirect::Button1Click(TObject*) {
  RequireMemoryBlock();
  TSelection s = TakeSelection();
  PositionIfMoved(s.Cylinder);
  DircDrv32::FdcRead(false, s.UseHead, s.Drive, s.Cylinder, s.Sector, s.Head, s.SizeCode,
                     s.Modulation, s.Density, std::span<uint8_t>(SectorBuffer));
  LastCylinder = s.Cylinder;
  ShowFdcResult();
  // A data (CRC) error alone still counts as a read: the bytes are shown.
  if ((DircDrv32::FdcResult.ST1 & 0xDF) == 0) {
    ShowBuffer(SectorLength(s.SizeCode));
    ShowVerdict(clGreen, kPassed);
  } else {
    HexEditor1->NewFile("aa");
    ShowVerdict(clPurple, kFailed);
  }
  CheckDiskPresent();
}

void TDiskDirect::Button4Click(TObject*) {
  RequireMemoryBlock();
  std::string question = "The information on a sector" + SpinEdit2->Text() + ", track " +
                         SpinEdit1->Text() + ", head " + std::to_string(RadioGroup3->ItemIndex()) +
                         " can be changed. To continue?";
  if (MessageBox(question, kDangerTitle, MB_OKCANCEL | MB_ICONEXCLAMATION) != IDOK) return;

  TSelection s = TakeSelection();
  PositionIfMoved(s.Cylinder);
  // The document is read in full before anything reaches the buffer, so a
  // document shorter than the sector (the editor's index error) leaves the
  // buffer as it was and nothing is written.
  const int length = SectorLength(s.SizeCode);
  std::array<uint8_t, 1024> sector{};
  for (int i = 0; i < length; ++i) sector[size_t(i)] = HexEditor1->GetMemory(i);
  std::copy_n(sector.begin(), length, SectorBuffer.begin());

  DircDrv32::FdcWrite(s.UseHead, s.Drive, s.Cylinder, s.Sector, s.Head, s.SizeCode, s.Modulation,
                      s.Density, std::span<const uint8_t>(SectorBuffer));
  ShowFdcResult();
  LastCylinder = s.Cylinder;
  if ((DircDrv32::FdcResult.ST1 & 0xDF) == 0) {
    // Showing the written bytes afresh also clears the changed-byte marks.
    ShowBuffer(length);
    ShowVerdict(clGreen, kPassed);
  } else {
    ShowVerdict(clPurple, kFailed);
  }
  CheckDiskPresent();
}

void TDiskDirect::Button3Click(TObject*) {
  RequireMemoryBlock();
  uint16_t word = DircDrv32::FdcReset(ItemCode(RadioGroup2->ItemIndex(), 2, 0));
  SpinEdit1->SetText("0");
  HexEdit1->SetValue(word);
  LastCylinder = 0;
}

void TDiskDirect::Button2Click(TObject*) { Close(); }

void TDiskDirect::Button6Click(TObject*) {
  RequireMemoryBlock();
  TSelection s = TakeSelection();
  PositionIfMoved(s.Cylinder);
  uint8_t sizeCode = CheckBox2->Checked() ? 6 : s.SizeCode;
  // The first pass brings the head to a known point of the track; only the
  // second read's data and status remain.
  for (int pass = 0; pass < 2; ++pass)
    DircDrv32::FdcRead(true, s.UseHead, s.Drive, s.Cylinder, s.Sector, s.Head, sizeCode,
                       s.Modulation, s.Density, std::span<uint8_t>(SectorBuffer));
  ShowFdcResult();
  LastCylinder = s.Cylinder;
  if (DircDrv32::FdcResult.ST1 == 0xFF) {
    HexEditor1->NewFile("aa");
    ShowVerdict(clPurple, kFailed);
  } else {
    ShowBuffer(kTrackReadLength);
    ShowVerdict(clBlack, kNotCertain);
  }
  CheckDiskPresent();
}

void TDiskDirect::NewEditClick(TObject*) {
  const int length = SectorLength(ItemCode(RadioGroup1->ItemIndex(), 4, 2));
  std::fill_n(SectorBuffer.begin(), kNewSectorZeros, uint8_t(0));
  ShowBuffer(length);
  ShowVerdict(clMaroon, kNewSector);
}

void TDiskDirect::N1Click(TObject*) {
  if (!SaveDialog1->Execute()) return;
  const std::string name = SaveDialog1->FileName;
  bool saved = false;
  try {
    saved = HexEditor1->SaveToFile(name);
  } catch (const std::exception&) {
    // The editor could not reach its working file: the save failed all the same.
    saved = false;
  }
  if (!saved) MessageBox("Cannot save file\r\n" + name, "ERROR SAVE FILE", MB_OK | MB_ICONSTOP);
}

void TDiskDirect::N2Click(TObject*) {
  if (!OpenDialog1->Execute()) return;
  // A file that cannot be loaded leaves the editor empty, without a message.
  HexEditor1->LoadFromFile(OpenDialog1->FileName);
}

void TDiskDirect::N3Click(TObject* Sender) { NewEditClick(Sender); }

void TDiskDirect::N4Click(TObject*) { Close(); }
