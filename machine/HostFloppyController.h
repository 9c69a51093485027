// The host's own floppy controller on the emulated bus, in place of the
// emulated one: the same registers at 0x3F2, 0x3F4-0x3F5 and 0x3F7, forwarded
// to the real controller through quorvik-hostfdc. The program drives it with
// DMA; the real controller runs in non-DMA mode, and this device moves each
// data byte between the real FIFO and the emulated RAM through the emulated
// 8237's channel 2, ending transfers where that channel's terminal count
// would. Commands run synchronously: the port write that completes a command
// returns when the real controller has finished it (every wait bounded), and
// the emulated interrupt rises as the emulated controller's would.
//
// How a transfer's result bytes are derived: the channel's count (count + 1
// bytes) covers k sectors of the command's length from R. The real controller
// is given the same command with EOT set to the last of them and MT cleared
// (a transfer that goes on to head 1 runs as a second command there). When
// every command ends normally, or with only EN (the real controller's end at
// that EOT), the result is the terminal-count end: ST0 normal, ST1 without
// EN, ST2 as the controller gave it, and C, H, R the sector after the last
// one transferred (R + 1; after the program's EOT, C + 1 and R 1, or the
// other head with MT on head 0), N the command's. When the count reaches
// beyond the program's EOT the result is that EOT's end: ST0 abnormal, ST1 EN,
// C, H, R as above. Any other error gives the real controller's result bytes,
// unit bits mapped back. DMA that cannot serve (channel masked, the DOR gate
// closed) gives an overrun (ST1 OR) without touching the diskette.
// A program that asks for non-DMA mode itself gets its data through the data
// register: a read runs on the real controller first and its bytes are then
// offered one by one (never an overrun); a write collects the program's
// bytes first and then runs. Not modelled: a terminal count during FORMAT.
//
// Only the host's drives the helper serves are reached: the other unit reads
// as a drive that is not there (its seeks never end, its transfers never
// start), and a command the helper would refuse is answered as an invalid
// one. The data rate and SPECIFY go again after every reset, and on an
// 82077 (VERSION 0x90) the FIFO is enabled at its deepest threshold, so that
// the helper may be late by 16 bytes' time. qemu's controller does not end a
// non-DMA write after its last sector: where the first write shows that, a
// stalled write is recovered by a reset and read back to be verified;
// elsewhere a stalled write is an error. When the helper goes or ends the
// session, every later access answers at once as a controller that is not
// ready (the main status 0x00, other registers 0xFF).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machine/HostFdcLink.h"
#include "machine/IoBus.h"

namespace quorvik::machine {

class Clock;
class Dma8237;

class HostFloppyController : public PortDevice {
 public:
  static constexpr int kDmaChannel = 2;
  // Bounds of the waits on the real controller, in milliseconds.
  static constexpr uint16_t kCommandByteMs = 100;
  static constexpr uint16_t kSeekMs = 4'000;  // in waits of at most the helper's bound
  static constexpr uint16_t kFirstDataMs = 2'000;
  static constexpr uint16_t kResultMs = 2'000;
  // After the last byte of a write the controller only writes the CRC.
  static constexpr uint16_t kWriteEndMs = 300;

  // NonDmaOut / NonDmaIn: the program's own non-DMA mode, its data bytes
  // passing through the data register.
  enum class Phase { Reset, Command, NonDmaOut, NonDmaIn, Result, Stuck };

  // `emulatedUnit` is the machine's drive (0 A:, 1 B:) that is the host's
  // drive `hostUnit`; the other unit maps to the host's other drive.
  // `raiseIrq` is called on each rising edge of the interrupt output.
  HostFloppyController(std::unique_ptr<HostFdcLink> link, int emulatedUnit, int hostUnit,
                       Dma8237& dma, Clock& clock, std::function<void()> raiseIrq);

  void attach(IoBus& bus);

  uint8_t portIn(uint16_t port) override;
  void portOut(uint16_t port, uint8_t value) override;

  // Read-only views (tests, the machine panel).
  Phase phase() const { return phase_; }
  uint8_t dor() const { return dor_; }
  uint8_t mainStatus() const;
  bool interruptLine() const { return intLine_; }
  bool connected() const { return link_ != nullptr; }
  // The helper went or ended the session (connected() is then false).
  bool lostDrive() const { return lost_; }
  // Whether the machine's unit reaches a host drive the helper serves.
  bool serves(int emulatedUnit) const { return (servedUnits_ >> hostUnit(emulatedUnit)) & 1; }
  int hostUnit(int emulatedUnit) const { return (emulatedUnit ^ unitXor_) & 3; }

  // Messages for the user since the last call (time-outs, a helper gone).
  std::vector<std::string> takeNotices();
  // The latest message, kept (the machine panel shows it).
  const std::string& lastNotice() const { return lastNotice_; }

 private:
  enum class Kind { Plain, Specify, Seek, Transfer, ReadTrack, Format, Exec, SenseInt, SenseDrive };
  struct Shape {
    size_t length;
    Kind kind;
  };
  static Shape shapeOf(uint8_t first);

  struct Segment {
    int head;      // physical head
    uint8_t h;     // the ID's H to look for
    uint8_t r;     // first sector
    uint8_t last;  // the EOT given to the real controller
  };

  void writeDor(uint8_t value);
  void writeFifo(uint8_t value);
  uint8_t readFifo();
  void runCommand();

  // Steps on the real controller; false when it did not answer in time (the
  // device has then given up on the command) or the helper has gone.
  bool sendCommand(const std::vector<uint8_t>& bytes);
  bool readHostResult(std::vector<uint8_t>& out, uint16_t boundMs);
  void runSeek();
  void runExec();
  void runTransfer(bool readTrack);
  // What a DMA transfer carries from one segment to the next.
  struct TransferRun {
    bool readTrack = false;
    bool toController = false;  // a write
    uint32_t length = 0;        // bytes of a sector
    uint8_t st1 = 0, st2 = 0;   // gathered over the segments, ST1 without EN
    bool tc = false;            // the channel reached its terminal count
    std::vector<uint8_t> res;   // the last segment's result bytes
  };
  std::vector<Segment> transferSegments(bool readTrack, uint32_t length) const;
  // One segment on the real controller; false when the command ended there
  // (its result given, or the device gave up on it).
  bool transferSegment(const Segment& s, TransferRun& t);
  // The segment's result bytes into t.res; a write the controller did not
  // end is recovered here. False when the device gave up on the command.
  bool readSegmentResult(const Segment& s, const std::vector<uint8_t>& command,
                         const std::vector<uint8_t>& out, const HostFdcLink::Data& d, uint32_t len,
                         TransferRun& t);
  void endTransfer(const Segment& last, TransferRun& t);
  void runFormat();
  void plainCommand(Kind kind);
  void runNonDma();
  void finishNonDmaWrite();

  void present(const std::vector<uint8_t>& bytes, bool interrupt);
  void stuck(const std::string& why);
  void lost();
  // A data phase the controller stopped (no diskette turning, or it stalled
  // half way): says so through stuck() and answers true.
  bool dataPhaseBroke(const HostFdcLink::Data& d, const char* what, const char* noDiskDetail);
  void notice(const std::string& text);
  void resetHost();
  bool recoverStalledWrite(int unit, uint8_t cylinder);
  // A write whose last byte was taken without an end; answers whether it may
  // count as done (recovered and read back equal), else says why (stuck()).
  bool stalledWriteDone(const std::vector<uint8_t>& command, const std::vector<uint8_t>& data);
  bool waitSeekEnd(uint8_t busyMask);
  void afterReset();
  bool configureFifo();
  bool answerUnserved();
  void setInterrupt(bool on);
  void updateIrqOutput();

  uint8_t mapUnitByte(uint8_t b) const { return uint8_t(b ^ unitXor_); }
  uint8_t hostDor(uint8_t value) const;
  std::string driveName() const;
  static std::string hex(uint8_t b);
  void spendRealTime(uint64_t startNs);

  std::unique_ptr<HostFdcLink> link_;
  int emulatedUnit_;
  uint8_t unitXor_;
  Dma8237& dma_;
  Clock& clock_;
  std::function<void()> raiseIrq_;

  uint8_t dor_ = 0x0C;
  Phase phase_ = Phase::Command;
  std::vector<uint8_t> cmd_;
  size_t cmdNeeded_ = 0;
  Kind kind_ = Kind::Plain;
  std::vector<uint8_t> res_;
  size_t resPos_ = 0;
  uint8_t bus_ = 0xFF;
  uint8_t lastMsr_ = 0;  // the real controller's status at the last wait, for messages
  bool intLine_ = false, irqOut_ = false;
  std::vector<uint8_t> specify_;  // the last SPECIFY as sent, again after a reset
  bool programNonDma_ = false;    // what the program's SPECIFY asked
  std::vector<uint8_t> ndProgram_, ndCommand_, ndData_, ndResult_;
  size_t ndPos_ = 0, ndNeeded_ = 0;
  std::vector<std::string> notices_;
  std::string lastNotice_;
  bool stallNoticed_ = false;
  bool lost_ = false;
  uint8_t servedUnits_ = 0x0F;
  int rate_ = -1;        // the last data rate written (CCR or DSR), for after a reset
  bool fifo_ = false;    // an 82077: its FIFO is used
  int configSent_ = -1;  // the CONFIGURE third byte the controller has since its reset
  uint8_t programConfig_ = 0x20, programPretrk_ = 0;  // the program's own CONFIGURE
  enum class WriteEnd { Unknown, Ends, Stalls } writeEnd_ = WriteEnd::Unknown;
};

}  // namespace quorvik::machine
