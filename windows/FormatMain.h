// The track format window: lays down one track from a freely edited list of
// up to 40 sector IDs (C, H, R, N each), with the chosen sector size, sector
// count, gap 3 length, filler byte, density and recording mode; it also
// positions the head and resets the controller.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/vcl/TForm.h"

class TButton;
class TLabel;
class TPanel;
class TRadioGroup;
class TSpinEdit;
class THexEdit;

namespace FormatMain {

inline constexpr int IdCount = 40;
// The entries the track and head group actions set (not all 40).
inline constexpr int IdGroupCount = 22;

// The ID list: entry k (1..40) is (IdTrack[k], IdHead[k], IdSector[k],
// IdSize[k]); index 0 is unused.
extern std::array<uint8_t, IdCount + 1> IdTrack;
extern std::array<uint8_t, IdCount + 1> IdHead;
extern std::array<uint8_t, IdCount + 1> IdSector;
extern std::array<uint8_t, IdCount + 1> IdSize;
// The entry the four ID fields show and edit.
extern uint8_t IdEntry;
// The table handed to the controller: entry k at bytes 4(k-1)..4(k-1)+3.
extern std::array<uint8_t, 257> IdTable;
// The cylinder this window last moved the head to.
extern uint8_t LastCylinder;

// The window's copy of the launcher's conventional-memory block (0: none).
extern uint32_t FormatDosBlock;
// Set on every activation; the launcher reads it when it closes.
extern bool FormatWindowUsed;

}  // namespace FormatMain

class TFormMain : public TForm {
 public:
  TFormMain();
  ~TFormMain() override;

  TRadioGroup* RadioGroup1;  // drive
  TRadioGroup* RadioGroup2;  // head
  TRadioGroup* RadioGroup3;  // density
  TRadioGroup* RadioGroup4;  // recording mode
  TRadioGroup* RadioGroup5;  // sector size
  TSpinEdit* SpinEdit1;      // track
  TSpinEdit* SpinEdit2;      // number of sectors
  TSpinEdit* SpinEdit3;      // entry selector
  TSpinEdit* SpinEdit4;      // gap 3
  THexEdit* HexEdit1;        // C of the shown entry
  THexEdit* HexEdit2;        // H
  THexEdit* HexEdit3;        // R
  THexEdit* HexEdit4;        // N
  THexEdit* HexEdit5;        // ST0
  THexEdit* HexEdit6;        // ST1
  THexEdit* HexEdit7;        // ST2
  THexEdit* HexEdit8;        // ST3
  THexEdit* HexEdit9;        // filler
  std::unique_ptr<TPanel> Panel1;
  std::unique_ptr<TButton> Button1;  // To format track
  std::unique_ptr<TButton> Button2;  // Exit
  std::unique_ptr<TButton> Button3;  // Position of the head
  std::unique_ptr<TButton> Button4;  // Reset controller
  std::unique_ptr<TLabel> Label1, Label2, Label3, Label4, Label5, Label6, Label7, Label8, Label9,
      Label10, Label11, Label12, Label13, Label14;

  void FormActivate(TObject* Sender);
  void SpinEdit1Change(TObject* Sender);
  void SpinEdit2Change(TObject* Sender);
  void SpinEdit3Change(TObject* Sender);
  void RadioGroup2Click(TObject* Sender);
  void RadioGroup5Click(TObject* Sender);
  void HexEdit1KeyUp(TObject* Sender, uint16_t& Key, TShiftState Shift);
  void HexEdit2KeyUp(TObject* Sender, uint16_t& Key, TShiftState Shift);
  void HexEdit3KeyUp(TObject* Sender, uint16_t& Key, TShiftState Shift);
  void HexEdit4KeyUp(TObject* Sender, uint16_t& Key, TShiftState Shift);
  void Button1Click(TObject* Sender);  // To format track
  void Button2Click(TObject* Sender);  // Exit
  void Button3Click(TObject* Sender);  // Position of the head
  void Button4Click(TObject* Sender);  // Reset controller

 private:
  // Writes the four ID fields into entry IdEntry.
  void StoreEntry();
  // Refuses to drive the controller without the DMA buffer's memory block.
  void RequireMemoryBlock() const;
  void ShowStatus();
};

extern TFormMain* FormMain;
