// What the windows' Qt tests share: an emulated machine installed behind the
// hardware layer together with the component layer's application, started as
// the program starts or with the floppy study window alone, with a temporary
// folder of the program's own; and the check that a hex field has room for
// its digits.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QtTest>
#include <algorithm>
#include <memory>

#include "common/ScratchDir.h"
#include "controls/HexEdits.h"
#include "fdc/DircDrv32.h"
#include "fdc/OpenDos32.h"
#include "host/MachineHost.h"
#include "machine/Machine.h"
#include "platform/hw/Hardware.h"
#include "platform/vcl/TApplication.h"
#include "windows/DiskUtils.h"
#include "windows/FormatMain.h"
#include "windows/MainDemo4.h"
#include "windows/Quorvik.h"

namespace windows_test {

// The widest text of `count` hex digits in the field's font fits the room the
// field leaves its text, in a real face at its own width (not condensed by
// scaling) and at a height close to the form's.
inline void CheckFieldFitsHexDigits(THexEdit* e, int count, int formPixels) {
  const QFont f = e->Widget()->font();
  QVERIFY2(f.stretch() == QFont::AnyStretch || f.stretch() == QFont::Unstretched,
           qPrintable(QString("%1: stretch %2").arg(e->Name.c_str()).arg(f.stretch())));
  QVERIFY2(QFontInfo(f).family() == f.family(), qPrintable(QFontInfo(f).family()));
  QVERIFY(f.pixelSize() >= std::max(8, formPixels - 3));
  const QFontMetrics fm(f);
  int widest = 0;
  for (QChar c : QString("0123456789ABCDEF")) widest = std::max(widest, fm.horizontalAdvance(c));
  int room = e->TextRoom();
  QVERIFY2(widest * count <= room,
           qPrintable(QString("%1: %2 > %3").arg(e->Name.c_str()).arg(widest * count).arg(room)));
}

// The hex editors' working files are named after the tick count, which a
// fresh machine starts at 0 in every program: in a shared folder, programs
// running side by side take the same names, and one that finds a name freed
// can open and truncate another's document. Each program gets a folder of its
// own, made on first use and removed at exit; unprivileged children of a test
// may make files there too.
inline void UseOwnTempFolder() {
  static const quorvik::testsupport::ScratchDir dir("quorvik-windows-tmp");
  ::chmod(dir.path().c_str(), 01777);
  ::setenv("TMPDIR", dir.path().c_str(), 1);
}

// A machine behind platform/hw and a TApplication, for one test or for a
// whole test case. Stop (or the destructor) ends the application and its
// forms first, then the machine they talked to.
class WindowMachine {
 public:
  WindowMachine() = default;
  WindowMachine(const WindowMachine&) = delete;
  WindowMachine& operator=(const WindowMachine&) = delete;
  ~WindowMachine() { Stop(); }

  quorvik::machine::Machine& machine() { return *machine_; }

  // As the program starts: the unit variables zero, as at program start,
  // then every form created (the launcher sets up the DMA buffer).
  void StartProgram(const quorvik::machine::MachineOptions& options = {}, bool withKernel = true) {
    UseOwnTempFolder();
    Install(options, withKernel);
    DiskUtils::DosBlock = 0;
    DiskUtils::DosSelector = DiskUtils::DosSegment = 0;
    DiskUtils::BufferLinear = 0;
    DircDrv32::DmaBuffer = nullptr;
    DircDrv32::DmaOffset = DircDrv32::DmaPage = 0;
    MainDemo4::DiskDosBlock = 0;
    FormatMain::FormatDosBlock = 0;
    app_ = std::make_unique<TApplication>();
    Quorvik::CreateForms();
  }

  // The floppy study window alone, as the start-up creates it, over a DOS
  // block set up as the DMA buffer. Null when the block or the buffer could
  // not be had.
  TDiskDirect* StartFloppyStudy() {
    UseOwnTempFolder();
    app_ = std::make_unique<TApplication>();
    Install({});
    const uint32_t block = OpenDos32::DosAlloc(0xFFFF);
    if (block == 0 || !DircDrv32::SetupDmaBuffer(block)) return nullptr;
    MainDemo4::DiskDosBlock = block;
    MainDemo4::DiskDirect = Application->CreateForm<TDiskDirect>();
    return MainDemo4::DiskDirect;
  }

  void Stop() {
    app_.reset();
    scoped_.reset();
    host_.reset();
    if (machine_) {
      // The buffer lay in the machine's memory.
      machine_.reset();
      DircDrv32::DmaBuffer = nullptr;
      MainDemo4::DiskDosBlock = 0;
    }
  }

 private:
  void Install(const quorvik::machine::MachineOptions& options, bool withKernel = true) {
    machine_ = std::make_unique<quorvik::machine::Machine>(options);
    if (!withKernel) machine_->modules().remove("KRNL386.EXE");
    host_ = std::make_unique<hw::MachineHost>(*machine_);
    scoped_ = std::make_unique<hw::ScopedHost>(host_.get());
  }

  // Declared in the order of creation; Stop undoes it in reverse.
  std::unique_ptr<quorvik::machine::Machine> machine_;
  std::unique_ptr<hw::MachineHost> host_;
  std::unique_ptr<hw::ScopedHost> scoped_;
  std::unique_ptr<TApplication> app_;
};

}  // namespace windows_test
