// The floppy study window: one sector at a time read into the hex editor,
// edited there and written back; head positioning, controller reset, a raw
// track read, a blank sector, and the editor's contents to and from .BIN files.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vcl/TForm.h"

class TButton;
class TCheckBox;
class THexEdit;
class THexEditor;
class TLabel;
class TMenuItem;
class TOpenDialog;
class TPanel;
class TPopupMenu;
class TRadioGroup;
class TSaveDialog;
class TSpinEdit;

class TDiskDirect;

namespace MainDemo4 {

inline constexpr int SectorBufferSize = 15360;

// The Buffer of every sector and track transfer of the window; a read leaves
// its bytes at the start, a write takes them from there.
extern std::array<uint8_t, SectorBufferSize> SectorBuffer;
// The cylinder on which this window last put the head.
extern uint8_t LastCylinder;
// The launcher's conventional-memory block (segment:selector), 0 when none.
extern uint32_t DiskDosBlock;

extern TDiskDirect* DiskDirect;

// The values the window takes from its controls, by the window's rules.
// Cylinder: a number typed (blanks around it allowed), else 0; low 8 bits;
// above 82 becomes 82. Sector: a number typed, else 18; low 8 bits.
uint8_t CylinderFromText(const std::string& text);
uint8_t SectorFromText(const std::string& text);
// 128, 256, 512 or 1024 for the size codes 0-3.
int SectorLength(uint8_t SizeCode);

}  // namespace MainDemo4

using MainDemo4::DiskDirect;

class TDiskDirect : public TForm {
 public:
  TDiskDirect();
  ~TDiskDirect() override;

  TSpinEdit* SpinEdit1;  // track number
  TSpinEdit* SpinEdit2;  // sector number
  TLabel* Label1;
  TLabel* Label2;
  TLabel* Label3;
  TCheckBox* CheckBox1;      // "The head as Up 0"
  TCheckBox* CheckBox2;      // "Read with GPL"
  TButton* Button1;          // read of a sector
  TButton* Button2;          // exit
  TButton* Button3;          // reset of the controller
  TButton* Button4;          // write of a sector
  TButton* Button5;          // positioning of the head
  TButton* Button6;          // reading of the track
  TButton* NewEdit;          // to make a new sector
  TRadioGroup* RadioGroup1;  // size of a sector
  TRadioGroup* RadioGroup2;  // drive
  TRadioGroup* RadioGroup3;  // head
  TRadioGroup* RadioGroup4;  // density
  TRadioGroup* RadioGroup5;  // modulation
  THexEdit* HexEdit1;        // ST0 (after a reset: the reset word)
  THexEdit* HexEdit2;        // ST1
  THexEdit* HexEdit3;        // ST2
  THexEdit* HexEdit4;        // ST3
  THexEdit* HexEdit5;        // H
  THexEdit* HexEdit6;        // R
  THexEdit* HexEdit7;        // N
  THexEdit* HexEdit8;        // C
  TPanel* Panel1;            // verdict
  TLabel* PositionLabel;     // the editor's caret, byte and selection
  THexEditor* HexEditor1;
  TPopupMenu* PopupMenu1;
  TMenuItem* N1;
  TMenuItem* N2;
  TMenuItem* N3;
  TMenuItem* N4;
  TSaveDialog* SaveDialog1;
  TOpenDialog* OpenDialog1;

  void FormCreate(TObject* Sender);
  void FormActivate(TObject* Sender);
  void Button1Click(TObject* Sender);
  void Button2Click(TObject* Sender);
  void Button3Click(TObject* Sender);
  void Button4Click(TObject* Sender);
  void Button5Click(TObject* Sender);
  void Button6Click(TObject* Sender);
  void NewEditClick(TObject* Sender);
  void N1Click(TObject* Sender);
  void N2Click(TObject* Sender);
  void N3Click(TObject* Sender);
  void N4Click(TObject* Sender);

  void ShowFdcResult();
  void CheckDiskPresent();

 private:
  struct TSelection {
    uint8_t Drive, Density, Modulation, SizeCode, Head, Sector, Cylinder;
    bool UseHead;
  };
  TSelection TakeSelection() const;
  void PositionIfMoved(uint8_t Cylinder);
  void ShowVerdict(TColor color, const std::string& text);
  void ShowBuffer(int count);

  // The controls belong to the window's widgets and go with them; the menu
  // and the dialogs, which have no widget of their own here, are kept here.
  template <class T, class... A>
  T* Own(A&&... args);
  std::vector<std::unique_ptr<TObject>> owned_;
};
