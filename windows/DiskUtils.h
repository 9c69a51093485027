// The launcher: a narrow bar of five buttons from which the four other windows
// are opened modally. It obtains the conventional-memory block through which
// every floppy DMA transfer passes when it is created, and releases it when it
// closes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/vcl/TButton.h"
#include "platform/vcl/TForm.h"
#include "platform/vcl/TPopupMenu.h"

class TDirectMain : public TForm {
 public:
  TDirectMain();

  TBitBtn* BitBtn1;  // "&Close"
  TBitBtn* Button1;  // "Study of the diskette"
  TBitBtn* Button2;  // "Format Track"
  TBitBtn* Button3;  // "Study of the memory"
  TBitBtn* Button4;  // "About"
  TPopupMenu* PopupMenu1;
  TMenuItem* StayOnTop1;
  TMenuItem* Exit1;

  void FormCreate(TObject* Sender);
  void FormActivate(TObject* Sender);
  void FormClose(TObject* Sender);
  void Button1Click(TObject* Sender);
  void Button2Click(TObject* Sender);
  void Button3Click(TObject* Sender);
  void Button4Click(TObject* Sender);
  void BitBtn1Click(TObject* Sender);
  void StayOnTop1Click(TObject* Sender);
  void Exit1Click(TObject* Sender);

  void GetMinMaxInfo(TMinMaxInfo& info) override;

  // The caption: fixed text, a year notice and the version.
  static const std::string kCaption;

 private:
  TPopupMenu menu_;
};

namespace DiskUtils {
extern TDirectMain* DirectMain;
extern uint32_t DosBlock;
extern uint16_t DosSelector;
extern uint16_t DosSegment;
extern uint32_t BufferLinear;
}  // namespace DiskUtils
