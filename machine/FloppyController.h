// The PC's diskette controller, an 82077AA in PC-AT mode at ports
// 0x3F0-0x3F7: the digital output register, main status and data-rate select
// (rate, precompensation, power down, software reset), the data FIFO and the
// configuration control / digital input register. Commands run against the
// surface: IDs and data are read from the track's byte stream as it turns
// under the head, one byte every 8 bit cells at the data rate, and data move
// through DMA channel 2 (or the data register in non-DMA mode). Besides the
// 765 command set it takes the 82077AA's VERIFY, SCAN EQUAL / LOW OR EQUAL /
// HIGH OR EQUAL, CONFIGURE (implied seek, polling, FIFO, precompensation
// track), DUMPREG, LOCK, PERPENDICULAR MODE (gap 2 of FORMAT and WRITE DATA)
// and RELATIVE SEEK. With the FIFO enabled, data read from the diskette
// gather in it and ask for service (DMA request, or RQM and the interrupt) at
// the threshold; for a write, a FORMAT's IDs and a scan's bytes it is filled
// when the command starts and again whenever no more than the threshold is
// left. Lazy: the state advances to the clock's time when touched.
// Not modelled: precompensation, which shapes flux timing and leaves the
// decoded bytes as they are, is only stored.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include "chips/Fdc765.h"
#include "machine/Clock.h"
#include "machine/Devices.h"
#include "machine/IoBus.h"
#include "machine/Random.h"
#include "media/Track.h"

namespace quorvik::machine {

class Dma8237;
class FloppyDrive;

class FloppyController : public PortDevice, public TimedDevice {
 public:
  static constexpr int kDmaChannel = 2;
  static constexpr int kIrq = 6;
  static constexpr int kRecalibrateSteps = 77;

  // Main status register bits.
  static constexpr uint8_t kMsrRqm = fdc765::kMsrRqm, kMsrDio = fdc765::kMsrDio,
                           kMsrNonDma = fdc765::kMsrNonDma, kMsrBusy = fdc765::kMsrBusy;

  enum class Phase { Reset, Command, Execution, Result };

  // The controller needs the machine's time, the line its interrupt output
  // drives (IRQ 6) and the DMA controller whose channel 2 serves it.
  FloppyController(Clock& clock, InterruptSink& irq, Dma8237& dma);

  void attach(IoBus& bus);
  // Drives 0-3; null for a unit with no drive.
  void setDrive(int unit, FloppyDrive* drive);

  uint8_t portIn(uint16_t port) override;
  void portOut(uint16_t port, uint8_t value) override;
  void advanceTo(uint64_t nowNs) override {
    if (nowNs >= next_) run(nowNs);
  }

  // A drive's diskette or protection changed (the panel): a command waiting
  // on it sees the new state.
  void driveChanged(int unit);

  // The source of what weak and no-flux bytes read as (the machine's seeded
  // one): the same seed, the same reads. Without one the controller keeps
  // its own, with the default seed.
  void setRandom(Random* random) { random_ = random ? random : &ownRandom_; }

  // Read-only views (tests, the machine panel).
  Phase phase() const { return phase_; }
  uint8_t dor() const { return dor_; }
  uint8_t mainStatus() const;
  bool interruptLine() const { return intLine_; }
  int dataRateKbps() const { return rateKbps(rate_); }
  int presentCylinder(int unit) const { return pcn_[size_t(unit & 3)]; }
  bool poweredDown() const { return powerDown_; }
  uint8_t precompensation() const { return precompensation_; }
  static int rateKbps(uint8_t code);

 private:
  static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

  enum class State : uint8_t {
    None,
    ImpliedSeek, // stepping to the command's cylinder first (CONFIGURE EIS)
    HeadLoad,    // waiting for the head to load
    WaitIndex,   // READ TRACK and FORMAT start at the index
    FindId,      // looking for an ID address mark
    IdField,     // reading C H R N and the CRC
    FindData,    // looking for the data mark after a matching ID
    Data,        // data bytes and CRC passing (read, or skipped)
    WriteGap,    // gap 2 passing before the data field is written
    WriteField,  // sync, mark, data and CRC being written
    Format,      // a whole track being written
  };

  struct Seek {
    bool active = false;
    bool recalibrate = false;
    int target = 0;
    int steps = 0;
    bool relative = false;  // RELATIVE SEEK: `target` steps in `direction`
    int direction = 1;
    uint64_t nextAt = 0;
    uint8_t head = 0;
  };

  // A command in its execution phase.
  struct Exec {
    uint8_t op = 0;
    bool mt = false, mf = false, sk = false;
    int unit = 0, head = 0;
    uint8_t c = 0, h = 0, r = 0, n = 0, eot = 0, gpl = 0, dtl = 0;
    State state = State::None;
    State afterWait = State::None;
    uint64_t timerAt = 0;
    // The surface under the head.
    bool surface = false;
    bool stalled = false;
    media::Track* track = nullptr;
    bool readable = false;
    uint32_t size = 0;       // bytes a revolution holds
    uint64_t byte = 0;       // bytes since the index before the motor started
    uint64_t byteEndAt = 0;  // when the current byte has passed
    uint64_t motorStart = 0;
    uint64_t startAngle = 0;  // ns of a revolution past the index at motor start
    uint64_t revolution = 0;
    // Searching.
    int indexes = 0;
    bool idSeen = false, wrongCylinder = false, badCylinder = false;
    int syncRun = 0;
    uint8_t id[6]{};
    int idPos = 0;
    int window = 0;
    uint16_t crc = 0;
    bool noisy = false;  // a weak or no-flux byte went into the field since its mark
    // The data field.
    uint32_t length = 0, transferLength = 0, pos = 0;
    bool deleted = false, controlMark = false, skipping = false;
    int sectors = 0;  // READ TRACK: sectors read so far
    // VERIFY: with EC set, the sectors still to verify (SC, 0 meaning 256).
    bool ec = false;
    int toVerify = 0;
    // SCAN: the sector step (STP) and, for the sector under the head, whether
    // every byte compared so far was equal and whether each met the condition.
    uint8_t stp = 1;
    bool scanEqual = true, scanMet = true;
    // Writing.
    std::array<uint8_t, 64> header{};  // gap written, sync and mark before the data
    std::array<uint8_t, 64> headerFlags{};
    uint32_t headerLength = 0;
    bool modified = false;
    uint64_t savesAtTouch = 0;  // the drive's saves() when the track was last touched
    // FORMAT: the layout being laid down and where its IDs go.
    media::Track layout;
    std::array<uint32_t, 256> idAt{};
    int idCount = 0;
    int idNext = 0;
    uint8_t lastId[4]{};
    // Status collected along the way.
    uint8_t st1 = 0, st2 = 0;
    bool tc = false;
    // One byte waiting for the host (read) or asked from it (write).
    bool pending = false;
    bool toHost = false;
    bool asked = false;  // a byte was asked from the host for the next write slot
    uint8_t pendingByte = 0;
    uint8_t received = 0;
    // The FIFO, when CONFIGURE enabled it.
    bool fifoOn = false;
    bool fifoOut = false;       // it holds data for the diskette (a write)
    uint8_t fifoThreshold = 1;  // FIFOTHR + 1
    uint8_t fifoTrigger = 1;    // bytes in it that ask for service (reads)
    std::array<uint8_t, 16> fifo{};
    uint8_t fifoHead = 0, fifoCount = 0;
    bool fifoRequest = false;
  };

  void run(uint64_t now);
  uint64_t nextEvent() const;
  void updateNext() { next_ = nextEvent(); }

  // Registers.
  void writeDor(uint8_t value, uint64_t now);
  void writeFifo(uint8_t value, uint64_t now);
  uint8_t readFifo(uint64_t now);
  void enterReset(uint64_t now);
  void leaveReset(uint64_t now);
  void setInterrupt(bool on);
  void raiseInterrupt();
  void updateIrqOutput();

  // Commands.
  void startCommand(uint64_t now);
  void result(std::initializer_list<uint8_t> bytes, bool interrupt);
  void startSeek(int unit, int head, int target, bool recalibrate, uint64_t now);
  void runSeek(int unit);
  void startTransfer(uint64_t now);
  void loadHead(uint64_t now);
  void impliedSeekStep();
  static constexpr uint32_t kPerpendicularGap2 = 41;  // FORMAT at 1 Mbit/s perpendicular
  int perpendicularMode() const;
  uint32_t perpendicularGapWritten() const;
  void finish(uint8_t ic, uint8_t st1, uint8_t st2, uint8_t c, uint8_t h, uint8_t r, uint8_t n);
  void abortExecution();

  // Timing.
  uint64_t stepNs() const;
  uint64_t headLoadNs() const;
  uint64_t headUnloadNs() const;

  // The surface.
  FloppyDrive* execDrive() const { return drives_[size_t(ex_.unit & 3)]; }
  void resync(uint64_t t);
  // When byte b (counted from the index before the motor started) comes under
  // the head. Only bytes at or after the motor start are asked for, so the
  // subtraction of the start angle never goes below zero.
  uint64_t byteStart(uint64_t b) const {
    return ex_.motorStart + (b / ex_.size) * ex_.revolution +
           ((b % ex_.size) * ex_.revolution) / ex_.size - ex_.startAngle;
  }
  // One byte under the head, handed to the handler of the state it is in.
  void processByte();
  // Lets pass at once the bytes that change nothing while waiting for the
  // index or looking for an ID mark; stops before the index, a mark, or the
  // first byte that has not passed by `limit`.
  void skipQuietBytes(uint64_t limit);
  void openIdField();
  bool crcMatches(uint8_t high, uint8_t low) const;
  void idFieldByte(uint8_t v);
  void findDataByte(int mark);
  void openDataField(uint8_t mark);
  void dataFieldByte(uint8_t v);
  bool readTrackSectorPassed();
  void writeFieldByte(uint32_t p);
  void formatByte(uint32_t p);
  bool onIndex();  // true: the byte was taken up by the index
  int markAfter(uint8_t value, uint8_t flags);
  void beginSearch();
  void onIdField();
  void sectorDone();
  bool scanSectorDone();  // true: the scan ended on this sector
  void scanByte(uint8_t disk);
  bool scanHostByte(uint8_t& byte);  // false: overrun, the command has ended
  void nextId(uint8_t& c, uint8_t& h, uint8_t& r) const;
  void writeByte(uint32_t p, uint8_t value, uint8_t flags);
  void startFormat();

  // The byte slot between the controller and the host.
  bool offerToHost(uint8_t byte);  // false: overrun
  void askHost();
  bool takeFromHost(uint8_t& byte);  // false: overrun
  bool serveByDma();
  static constexpr uint8_t kFifoSize = 16;
  bool fifoPush(uint8_t byte, bool last);
  bool dmaReady();
  uint8_t fifoPop();
  void drainFifo();
  bool fifoSettled();
  void fifoFill();
  bool fifoTake(uint8_t& byte);
  bool settlePending();  // false: overrun, the command has ended
  void overrun();

  media::Modulation modulation() const {
    return ex_.mf ? media::Modulation::MFM : media::Modulation::FM;
  }
  uint8_t st0(uint8_t ic) const { return uint8_t(ic | (ex_.head & 1) << 2 | (ex_.unit & 3)); }

  Clock& clock_;
  InterruptSink& irq_;
  Dma8237& dma_;
  std::array<FloppyDrive*, 4> drives_{};

  uint8_t dor_ = 0x0C;
  uint8_t rate_ = 2;  // 250 kbit/s, as after power-on
  // SPECIFY as the BIOS leaves it: 3 ms steps at 500 kbit/s, longest unload,
  // 2 ms head load, DMA mode.
  uint8_t srt_ = 0xD, hut_ = 0xF, hlt_ = 0x01;
  bool nonDma_ = false;

  // CONFIGURE, as after power-on: no implied seek, FIFO disabled, polling on,
  // threshold 1 byte, precompensation from track 0.
  struct Config {
    bool impliedSeek = false;
    bool fifoDisabled = true;
    bool pollDisabled = false;
    uint8_t fifoThreshold = 0;  // FIFOTHR: the threshold less one
    uint8_t precompTrack = 0;   // PRETRK
  };
  Config config_;
  bool locked_ = false;  // LOCK: the FIFO settings survive a software reset
  // PERPENDICULAR MODE as DUMPREG shows it: drives 3-0 in bits 5-2, GAP in
  // bit 1, WGATE in bit 0.
  uint8_t perpendicular_ = 0;
  uint8_t precompensation_ = 0;  // DSR bits 4-2: write precompensation delay
  bool powerDown_ = false;       // DSR bit 6, until a software reset
  uint8_t lastEot_ = 0;          // EOT (or SC of a FORMAT) of the last transfer

  Phase phase_ = Phase::Command;
  std::array<uint8_t, 9> cmd_{};
  int cmdLength_ = 0, cmdNeeded_ = 0;
  std::array<uint8_t, 10> res_{};
  int resLength_ = 0, resPos_ = 0;
  uint8_t bus_ = 0xFF;

  bool intLine_ = false;
  bool irqOut_ = false;

  std::array<uint8_t, 4> pcn_{};
  int polls_ = 0;
  int nextPoll_ = 0;
  struct SeekEnd {
    uint8_t st0;
    int unit;
  };
  std::array<SeekEnd, 4> seekEnds_{};
  int seekEndCount_ = 0;
  std::array<Seek, 4> seeks_{};
  std::array<uint64_t, 4> headLoadedUntil_{};

  Exec ex_;
  Random ownRandom_;
  Random* random_ = &ownRandom_;
  uint64_t eventAt_ = 0;  // the time of the event being handled
  uint64_t next_ = kNever;
};

}  // namespace quorvik::machine
