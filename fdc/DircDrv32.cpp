#include "fdc/DircDrv32.h"

#include <algorithm>

#include "chips/Fdc765.h"
#include "platform/hw/Hardware.h"

namespace DircDrv32 {

TFdcResult FdcResult;
uint8_t FdcPcn = 0;
uint8_t FdcOutByte = 0;
uint8_t* DmaBuffer = nullptr;
uint16_t DmaOffset = 0;
uint16_t DmaPage = 0;

namespace {

using namespace quorvik::fdc765;

constexpr uint16_t kInterruptFlag = 0x3E;  // offset in selector 0x40 (linear 0x43E)

// The tick count by which the completion of the running command must have
// shown, set when FdcWaitInterrupt starts.
uint32_t CompletionDeadline = 0;

uint8_t MotorBit(uint8_t Drive) { return dorMotor(Drive); }
uint8_t DriveBits(uint8_t Drive) { return uint8_t(Drive & kDriveMask); }
uint8_t HeadBit(uint8_t Head) { return Head == 1 ? kHeadSelect : 0x00; }
uint8_t DriveByte(uint8_t Drive, uint8_t Head) { return uint8_t(HeadBit(Head) | DriveBits(Drive)); }
// Motor on, DMA and interrupt gate open, controller running, drive selected.
uint8_t DorRunning(uint8_t Drive) {
  return uint8_t(MotorBit(Drive) | kDorDmaGate | kDorRunning | DriveBits(Drive));
}
uint8_t Mf(uint8_t Modulation) { return Modulation == 1 ? kMF : 0x00; }

// 128 * 2^N; sizes past 64 KB make no sense to the 16-bit DMA count.
uint32_t SectorLength(uint8_t SizeCode) { return 128u << std::min<uint8_t>(SizeCode, 9); }


// Waits until the tick count is no longer below entry + ms. The difference is
// taken as a signed 32-bit value so the wait also holds where the count
// crosses 2^31 or wraps at 2^32.
void WaitMs(uint32_t ms) {
  uint32_t target = hw::TickCount() + ms;
  while (int32_t(hw::TickCount() - target) < 0) {
  }
}

// The handshake: reads of the main status register until RQM, counted in 16
// bits; the read that wraps the count back to 0 (the 65,536th) gives up,
// whatever it saw.
bool WaitReady() {
  uint16_t count = 0;
  for (;;) {
    uint8_t msr = hw::PortIn(PortMsr);
    ++count;
    if (count == 0) return false;
    if (msr & kMsrRqm) return true;
  }
}

void SendAndSettle(uint8_t value) {
  FdcSendByte(value);
  FdcSettle();
}

// The completion flag may be left over from the reset interrupt that the
// operation's own first DOR write caused (the previous operation left the
// controller in reset, and the reset polls keep the interrupt line high, so
// the command's own end raises no new edge). Before the first result byte the
// main status register must therefore show the result phase, RQM and DIO both
// set; this waits for it within the completion wait's bound. On expiry the
// handshake reads as before and its time-out shows as 0xFF status bytes.
void WaitResultPhase() {
  for (;;) {
    if ((hw::PortIn(PortMsr) & (kMsrRqm | kMsrDio)) == (kMsrRqm | kMsrDio)) return;
    if (int32_t(hw::TickCount() - CompletionDeadline) >= 0) return;
  }
}

// The seven result bytes of a transfer or a format, then the drive status.
void ResultPhase(uint8_t Drive, uint8_t Head) {
  WaitResultPhase();
  uint8_t* fields[] = {&FdcResult.ST0, &FdcResult.ST1, &FdcResult.ST2, &FdcResult.C,
                       &FdcResult.H,   &FdcResult.R,   &FdcResult.N};
  for (uint8_t* f : fields) {
    *f = FdcReadByte();
    FdcSettle();
  }
  FdcSenseDrive(Drive, Head);
}

uint16_t TransferResult() { return uint16_t(FdcResult.ST0 << 8 | FdcResult.ST1); }

// Stages bytes for a write: what the caller's buffer holds, zeros for the rest.
void StageOut(std::span<const uint8_t> from, uint32_t length) {
  if (!DmaBuffer) return;
  uint32_t n = std::min<uint32_t>(length, DmaBufferSize);
  uint32_t fit = std::min<uint32_t>(n, uint32_t(from.size()));
  for (uint32_t i = 0; i < fit; ++i) DmaBuffer[i] = from[i];
  for (uint32_t i = fit; i < n; ++i) DmaBuffer[i] = 0;
}

}  // namespace

bool SetupDmaBuffer(uint32_t dosBlock) {
  DmaBuffer = nullptr;
  DmaOffset = 0;
  DmaPage = 0;
  if (dosBlock == 0) return false;
  uint32_t segment = dosBlock >> 16;
  uint32_t linear = ((segment * 16) & 0xFC000) + 0x4000;
  uint8_t* p = hw::LinearAddress(linear, DmaBufferSize);
  if (!p) return false;
  DmaBuffer = p;
  DmaOffset = uint16_t(linear & 0xFFFF);
  DmaPage = uint16_t(linear >> 16);
  return true;
}

void FdcSettle() {
  // A counted loop whose length depends on the processor, as on the original
  // hardware. The empty asm makes the compiler keep every decrement, with the
  // counter in a register rather than a memory round trip per pass.
  uint16_t count = 250;
  while (count != 0) {
    count = uint16_t(count - 1);
    asm volatile("" : "+r"(count));
  }
}

void Wait25Ms() { WaitMs(25); }
void Wait250Ms() { WaitMs(250); }
void Wait500Ms() { WaitMs(500); }
void Wait1500Ms() { WaitMs(1500); }

void FdcSendByte(uint8_t value) {
  FdcOutByte = value;
  // A controller that never becomes ready loses the byte; the status bytes
  // read afterwards show it.
  if (WaitReady()) hw::PortOut(PortData, FdcOutByte);
  FdcSettle();
}

uint8_t FdcReadByte() { return WaitReady() ? hw::PortIn(PortData) : 0xFF; }

// SPECIFY as the driver gives it: step rate 0xD, head unload 0xF, head load
// 1, DMA mode.
constexpr uint8_t kSpecifyBytes[3] = {kSpecify, 0xDF, 0x02};

void FdcSpecify() {
  for (uint8_t b : kSpecifyBytes) FdcSendByte(b);
}

void FdcRecalibrate(uint8_t Drive) {
  FdcSendByte(kRecalibrate);
  FdcSendByte(DriveBits(Drive));
}

void FdcSenseInterrupt() {
  FdcSendByte(kSenseInterrupt);
  FdcResult.ST0 = FdcReadByte();
  FdcPcn = FdcReadByte();
}

void FdcSenseDrive(uint8_t Drive, uint8_t Head) {
  FdcSendByte(kSenseDrive);
  FdcSendByte(DriveByte(Drive, Head));
  FdcResult.ST3 = FdcReadByte();
}

void FdcDmaSetup(uint8_t Mode, uint16_t Count) {
  hw::PortOut(PortDmaMask, 0x06);      // mask channel 2
  hw::PortOut(PortDmaFlipFlop, Mode);  // any value resets the byte pointer
  hw::PortOut(PortDmaMode, Mode);
  hw::PortOut(PortDmaCount, uint8_t(Count));
  hw::PortOut(PortDmaCount, uint8_t(Count >> 8));
  hw::PortOut(PortDmaAddress, uint8_t(DmaOffset));
  hw::PortOut(PortDmaAddress, uint8_t(DmaOffset >> 8));
  hw::PortOut(PortDmaPage, uint8_t(DmaPage));
  hw::PortOut(PortDmaMask, 0x02);  // unmask channel 2
}

bool FdcWaitInterrupt() {
  // The platform's interrupt handler sets bit 7; the byte is read through the
  // selector each time so the machine behind it keeps running.
  CompletionDeadline = hw::TickCount() + FdcInterruptTimeoutMs;
  for (;;) {
    uint8_t flag = hw::ReadSelector40(kInterruptFlag);
    if (flag & 0x80) {
      hw::WriteSelector40(kInterruptFlag, uint8_t(flag & 0x7F));
      return true;
    }
    if (int32_t(hw::TickCount() - CompletionDeadline) >= 0) return false;
  }
}

uint16_t FdcReset(uint8_t Drive) {
  hw::PortOut(PortDataRate, 0);  // 500 kbit/s
  FdcSettle();
  // Held in reset, motor on, drive selected, DMA and interrupt gate closed.
  uint8_t dor = uint8_t(MotorBit(Drive) | DriveBits(Drive));
  hw::PortOut(PortDor, dor);
  FdcSettle();
  dor |= kDorRunning;
  hw::PortOut(PortDor, dor);
  FdcSettle();
  Wait500Ms();
  // One sense for each of the four drive positions polled after the reset.
  for (int i = 0; i < 4; ++i) FdcSenseInterrupt();
  FdcSpecify();
  for (int attempt = 0; attempt < 2; ++attempt) {
    FdcRecalibrate(Drive);
    Wait500Ms();
    FdcSenseInterrupt();
    // Equipment check: a head beyond 77 steps out needs a second recalibration.
    if (!(FdcResult.ST0 & kEC)) break;
  }
  FdcSenseDrive(Drive, 0);
  hw::PortOut(PortDor, uint8_t(dor & (kDorDmaGate | kDorRunning | kDorSelectMask)));  // motors off
  Wait25Ms();
  for (uint8_t b : kSpecifyBytes) SendAndSettle(b);
  return uint16_t(FdcPcn << 8 | FdcResult.ST0);
}

uint8_t FdcSeek(uint8_t Drive, uint8_t Cylinder, uint8_t Head) {
  hw::PortOut(PortDor, DorRunning(Drive));
  // Always from track 0, never relative to where the head was.
  for (int attempt = 0; attempt < 2; ++attempt) {
    FdcRecalibrate(Drive);
    Wait500Ms();
    FdcSenseInterrupt();
    if (!(FdcResult.ST0 & kEC)) break;
  }
  FdcSendByte(kSeek);
  FdcSendByte(DriveByte(Drive, Head));
  FdcSendByte(Cylinder);
  Wait500Ms();
  FdcSenseInterrupt();
  FdcSenseDrive(Drive, Head);
  hw::PortOut(PortDor, 0);  // motors off, controller held in reset
  return FdcResult.ST0;
}

uint16_t FdcRead(bool ReadTrack, bool UseHead, uint8_t Drive, uint8_t Cylinder, uint8_t Sector,
                 uint8_t Head, uint8_t SizeCode, uint8_t Modulation, uint8_t Density,
                 std::span<uint8_t> Buffer) {
  // Past N = 6 a sector outgrows the bytes reserved behind DmaOffset; the DMA
  // would write beyond them.
  if (SizeCode > MaxReadSizeCode) return FdcRefused;
  uint32_t length = ReadTrack ? TrackReadLength : SectorLength(SizeCode);
  uint8_t mf = Mf(Modulation);
  hw::PortOut(PortDataRate, Density);
  hw::PortOut(PortDor, DorRunning(Drive));
  FdcDmaSetup(DmaModeRead, uint16_t(length - 1));
  Wait500Ms();  // motor start
  const uint8_t command[9] = {
      uint8_t(mf | (ReadTrack ? kReadTrack : kReadData)),
      DriveByte(Drive, Head),
      Cylinder,
      uint8_t(UseHead ? Head : 0),
      Sector,
      SizeCode,
      0x13,                                  // EOT
      0x1B,                                  // GPL
      uint8_t(SizeCode == 0 ? 0x80 : 0xFF),  // DTL
  };
  for (int i = 0; i < 8; ++i) SendAndSettle(command[i]);
  FdcSendByte(command[8]);
  for (int i = 0; i < 4; ++i) Wait25Ms();
  FdcWaitInterrupt();
  if (ReadTrack)
    Wait500Ms();
  else
    Wait250Ms();
  ResultPhase(Drive, Head);
  // The bytes go to the caller whatever the status says; the windows judge.
  if (DmaBuffer) {
    uint32_t n = std::min<uint32_t>({length, DmaBufferSize, uint32_t(Buffer.size())});
    for (uint32_t i = 0; i < n; ++i) Buffer[i] = DmaBuffer[i];
  }
  hw::PortOut(PortDor, 0);
  return TransferResult();
}

uint16_t FdcWrite(bool UseHead, uint8_t Drive, uint8_t Cylinder, uint8_t Sector, uint8_t Head,
                  uint8_t SizeCode, uint8_t Modulation, uint8_t Density,
                  std::span<const uint8_t> Buffer) {
  if (SizeCode > MaxReadSizeCode) return FdcRefused;
  uint32_t length = SectorLength(SizeCode);
  uint8_t mf = Mf(Modulation);
  StageOut(Buffer, length);
  hw::PortOut(PortDataRate, Density);
  FdcSettle();
  hw::PortOut(PortDor, DorRunning(Drive));
  FdcDmaSetup(DmaModeWrite, uint16_t(length - 1));
  Wait500Ms();
  FdcSendByte(uint8_t(mf | kWriteData));
  FdcSendByte(DriveByte(Drive, Head));
  FdcSendByte(Cylinder);
  FdcSendByte(uint8_t(UseHead ? Head : 0));
  FdcSendByte(Sector);
  FdcSendByte(SizeCode);
  FdcSendByte(0x13);
  FdcSendByte(0x1B);
  FdcSendByte(0xFF);
  for (int i = 0; i < 4; ++i) Wait25Ms();
  FdcWaitInterrupt();
  for (int i = 0; i < 4; ++i) Wait25Ms();
  ResultPhase(Drive, Head);
  hw::PortOut(PortDor, 0);
  return TransferResult();
}

uint16_t FdcFormatTrack(uint8_t Drive, uint8_t Head, uint8_t SizeCode, uint8_t SectorsPerTrack,
                        uint8_t Gap3, uint8_t Filler, uint8_t Modulation, uint8_t Density,
                        std::span<const uint8_t> IdTable) {
  // Four ID bytes a sector, counted in 8 bits: more than 63 sectors would wrap.
  if (SectorsPerTrack == 0 || SectorsPerTrack > 63) return FdcRefused;
  auto tableLength = uint8_t(4 * SectorsPerTrack);
  uint8_t mf = Mf(Modulation);
  StageOut(IdTable, tableLength);
  hw::PortOut(PortDataRate, Density);
  FdcSettle();
  hw::PortOut(PortDor, DorRunning(Drive));
  // The count register gets T itself, not T - 1: the controller takes exactly
  // four bytes a sector and ends at the index, so the spare byte is never asked.
  FdcDmaSetup(DmaModeWrite, tableLength);
  Wait500Ms();
  FdcSendByte(uint8_t(mf | kFormat));
  FdcSendByte(DriveByte(Drive, Head));
  FdcSendByte(SizeCode);
  FdcSendByte(SectorsPerTrack);
  FdcSendByte(Gap3);
  FdcSendByte(Filler);
  Wait1500Ms();
  FdcWaitInterrupt();
  Wait250Ms();
  ResultPhase(Drive, Head);
  hw::PortOut(PortDor, 0);
  return TransferResult();
}

}  // namespace DircDrv32
