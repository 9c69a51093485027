// The floppy driver: programs the 765-compatible controller at 0x3F0-0x3F7 and
// channel 2 of the 8237 DMA controller directly, byte by byte, with busy waits
// on the millisecond tick count and on the diskette-interrupt flag at 0x43E.
//
// Choices made where the controller's protocol leaves things open:
// - FdcWaitInterrupt gives up after FdcInterruptTimeoutMs (3,000 ms of tick
//   count, counted from its own start). The flag it waits for is often not the
//   command's end: an operation that left the controller in reset (DOR 0) hands
//   the next one a reset interrupt, raised by that operation's own first DOR
//   write before any command byte is sent, and the unanswered reset polls keep
//   the interrupt line high so the command's end raises no new edge. So before
//   the first result byte the driver also reads the main status register until
//   it shows the result phase (RQM and DIO set), within the same bound. No byte
//   written, no order and no fixed wait change; an operation that ends before
//   its fixed waits do takes exactly as long as they say. On expiry the result
//   phase reads as before, where the handshake times out: an empty drive shows
//   as 0xFF status bytes. The slowest legal operation at 300 RPM is a READ
//   TRACK in FM at 250 kbit/s with N = 6: up to one revolution to the index, an
//   8,192-byte field (524 ms at 64 us a byte), up to one more revolution to the
//   next ID and the remaining 5,120 bytes to terminal count, about 1,250 ms in
//   all, of which the 100 ms before the flag wait have already passed. A FORMAT
//   is over (at most two revolutions) before its 1,500 ms wait ends, and a READ
//   DATA that finds nothing reports after two revolutions (400 ms). The bound
//   leaves more than twice the worst case.
// - A Buffer shorter than the transfer is never read or written past its end:
//   a read copies what fits; a write stages what fits and zeros for the rest, so
//   the controller writes no leftovers of an earlier transfer. IdTable likewise.
// - FdcFormatTrack refuses SectorsPerTrack 0 or above 63, and FdcRead and
//   FdcWrite a SizeCode above 6 (its sector would not fit the bytes reserved in
//   DmaBuffer, and the DMA would run past them), before touching any port: they
//   leave FdcResult unchanged and return FdcRefused (0xFFFE).
#pragma once

#include <cstdint>
#include <span>

namespace DircDrv32 {

// Controller ports.
inline constexpr uint16_t PortDor = 0x3F2;       // digital output register
inline constexpr uint16_t PortMsr = 0x3F4;       // main status register (read)
inline constexpr uint16_t PortData = 0x3F5;      // data register
inline constexpr uint16_t PortDataRate = 0x3F7;  // data-rate register (write)

// DMA channel 2 ports.
inline constexpr uint16_t PortDmaAddress = 0x04;
inline constexpr uint16_t PortDmaCount = 0x05;
inline constexpr uint16_t PortDmaMask = 0x0A;
inline constexpr uint16_t PortDmaMode = 0x0B;
inline constexpr uint16_t PortDmaFlipFlop = 0x0C;
inline constexpr uint16_t PortDmaPage = 0x81;

inline constexpr uint8_t DmaModeRead = 0x46;   // device to memory, channel 2
inline constexpr uint8_t DmaModeWrite = 0x4A;  // memory to device, channel 2

// The largest transfer (a whole-track read) and the bytes of DmaBuffer the driver
// ever touches.
inline constexpr uint16_t TrackReadLength = 0x3400;
inline constexpr uint32_t DmaBufferSize = TrackReadLength;

inline constexpr uint32_t FdcInterruptTimeoutMs = 3000;

// The largest size code a sector transfer takes: 128 << 6 = 8,192 bytes.
inline constexpr uint8_t MaxReadSizeCode = 6;

// What an operation returns for arguments it refuses. The result of
// an operation is ST0 * 256 + ST1; ST1 of a 765-family controller never has
// bits 6 and 3 set (both unused, always 0), and a handshake time-out gives 0xFF,
// so no result phase can produce ST1 = 0xFE.
inline constexpr uint16_t FdcRefused = 0xFFFE;

// The status bytes every operation leaves behind; a field keeps its value until
// an operation writes it again.
struct TFdcResult {
  uint8_t ST0 = 0;
  uint8_t ST1 = 0;
  uint8_t ST2 = 0;
  uint8_t ST3 = 0;
  uint8_t C = 0;
  uint8_t H = 0;
  uint8_t R = 0;
  uint8_t N = 0;
};

extern TFdcResult FdcResult;
extern uint8_t FdcPcn;  // present cylinder from the last SENSE INTERRUPT STATUS

// The byte FdcSendByte puts on the data register.
extern uint8_t FdcOutByte;

// The transfer buffer in conventional memory, set once by the launcher: as a
// pointer, and as the offset and page given to the DMA controller.
extern uint8_t* DmaBuffer;
extern uint16_t DmaOffset;
extern uint16_t DmaPage;

// Sets DmaBuffer, DmaOffset and DmaPage from a DosAlloc result (segment in the
// high word): the 16 KB boundary at or below the block's start, plus 16 KB, so
// no transfer starting there crosses a 64 KB boundary. Returns false, with all
// three cleared, for a 0 block or one whose buffer is not in RAM.
bool SetupDmaBuffer(uint32_t dosBlock);

// Handshake and small commands.
void FdcSendByte(uint8_t value);
uint8_t FdcReadByte();
void FdcSettle();
void Wait25Ms();
void Wait250Ms();
void Wait500Ms();
void Wait1500Ms();
void FdcSpecify();
void FdcRecalibrate(uint8_t Drive);
void FdcSenseInterrupt();
void FdcSenseDrive(uint8_t Drive, uint8_t Head);

// Channel 2 set-up: mask, mode, count register value, DmaOffset, DmaPage, unmask.
void FdcDmaSetup(uint8_t Mode, uint16_t Count);

// Returns true when the flag came (and clears it), false after the bound.
bool FdcWaitInterrupt();

// Returns FdcPcn * 256 + ST0 of the last SENSE INTERRUPT STATUS.
uint16_t FdcReset(uint8_t Drive);
// Recalibrates, then seeks to Cylinder; returns ST0 of the sense after the seek.
uint8_t FdcSeek(uint8_t Drive, uint8_t Cylinder, uint8_t Head);

// Transfers return ST0 * 256 + ST1 and fill FdcResult.
uint16_t FdcRead(bool ReadTrack, bool UseHead, uint8_t Drive, uint8_t Cylinder, uint8_t Sector,
                 uint8_t Head, uint8_t SizeCode, uint8_t Modulation, uint8_t Density,
                 std::span<uint8_t> Buffer);
uint16_t FdcWrite(bool UseHead, uint8_t Drive, uint8_t Cylinder, uint8_t Sector, uint8_t Head,
                  uint8_t SizeCode, uint8_t Modulation, uint8_t Density,
                  std::span<const uint8_t> Buffer);
uint16_t FdcFormatTrack(uint8_t Drive, uint8_t Head, uint8_t SizeCode, uint8_t SectorsPerTrack,
                        uint8_t Gap3, uint8_t Filler, uint8_t Modulation, uint8_t Density,
                        std::span<const uint8_t> IdTable);

}  // namespace DircDrv32
