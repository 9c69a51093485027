// The memory study window: shows memory in blocks of 256 bytes at a typed or
// stepped hexadecimal address, writes an edited block back, and saves or loads
// the editor's bytes as a raw .BIN file. Every access goes through the
// HARDWARE.DLL wrappers; the library is loaded for one showing at a time.
#pragma once

#include <array>
#include <cstdint>

#include "controls/HexEditor.h"
#include "controls/HexEdits.h"
#include "platform/vcl/Dialogs.h"
#include "platform/vcl/TButton.h"
#include "platform/vcl/TForm.h"
#include "platform/vcl/TLabel.h"
#include "platform/vcl/TPopupMenu.h"
#include "platform/vcl/TSpinButton.h"

class THardForm : public TForm {
 public:
  THardForm();
  ~THardForm() override;

  TLabel* Label3;
  THexEdit* HexEdit1;
  TSpinButton* SpinButton1;
  TLabel* Label2;
  TButton* Button1;
  TButton* Button2;
  TLabel* Label4;
  TLabel* Label5;
  TLabel* Label6;
  TLabel* Label1;
  THexEditor* HexEditor1;
  TPopupMenu* PopupMenu1;
  TMenuItem* Writebuffertofile1;
  TMenuItem* Loadbufferfromfile1;
  TMenuItem* Exit1;
  TSaveDialog* SaveDialog1;
  TOpenDialog* OpenDialog1;

  void FormActivate(TObject* Sender);
  void FormClose(TObject* Sender);
  // Reads the block at the address in HexEdit1 into the editor. No control is
  // bound to it; the activation and the address controls call it.
  void Button3Click(TObject* Sender);
  // Writes the editor's first 256 bytes to memory at the address in HexEdit1.
  void Button1Click(TObject* Sender);
  void Button2Click(TObject* Sender);
  void HexEdit1Click(TObject* Sender);
  void HexEdit1KeyDown(TObject* Sender, uint16_t& Key, TShiftState Shift);
  void SpinButton1DownClick(TObject* Sender);
  void SpinButton1UpClick(TObject* Sender);
  void Writebuffertofile1Click(TObject* Sender);
  void Loadbufferfromfile1Click(TObject* Sender);
  void Exit1Click(TObject* Sender);

 private:
  void ActivateSteps();

  TPopupMenu popupMenu_;
  TSaveDialog saveDialog_;
  TOpenDialog openDialog_;
};

namespace DemoHd {

// The block last read from memory or about to be written.
extern std::array<uint8_t, 256> BlockBuffer;
// Base address of the last transfer.
extern int32_t BlockAddress;
// Selector of the current transfer, allocated and freed around each one.
extern uint16_t BlockSelector;
// Loading HARDWARE.DLL failed at the last activation.
extern bool LibraryMissing;

// Texts the window shows.
inline constexpr const char* kCaptionSuffix = "for only WINDOWS 95/98";
inline constexpr const char* kLibraryMissingMessage = "Can not load hardware.dll. Fatal error";
inline constexpr const char* kWriteQuestion =
    "You accept responsibility for consequences of a modification of memory! Continue?";
inline constexpr const char* kDangerTitle = "ATTENTION DANGER !!!! ATTENTION DANGER !!!!";
inline constexpr const char* kSaveErrorTitle = "ERROR SAVE FILE";

}  // namespace DemoHd

// The window, created once by the start-up.
extern THardForm* HardForm;

namespace DemoHd {
using ::HardForm;
}
