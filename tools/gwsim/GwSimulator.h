// A simulated Greaseweazle (not part of the program) with a drive and a diskette in it, speaking the
// protocol over a pseudo-terminal: for tests, and for users without the
// hardware (quorvik-gwsim). It serves the flux of any diskette we read
// (each track laid down by the writers' encoding, or what was written to it),
// keeps what is written (the flux itself, and its decoding in store()),
// turns at a chosen speed (speed 1: real time; more: faster; 0: as fast as
// the line goes) and can be told to fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fluxdev/GwProtocol.h"
#include "media/Track.h"

namespace quorvik::fluxdev {

struct SimOptions {
  double speed = 1.0;   // how many times faster than real time the diskette turns; 0: no waiting
  uint16_t rpm = 0;     // the drive's speed; 0: each track's own (300, or 360 for 1.2M)
  uint32_t sampleHz = 72'000'000;
  uint8_t major = 1, minor = 6;  // the firmware it reports
  uint8_t model = 7, submodel = 0;
  bool writeProtected = false;
  int cylinders = 84;  // the drive's stop
  // A drive (as some modified for flippy diskettes) whose /TRK0 shows at
  // cylinder 0 only after a step outwards: the no-click step gives one.
  bool flippy = false;
};

enum class SimFailure {
  NoIndex,       // reads find no index: no diskette
  WriteProtect,  // writes and erases are refused with the device's Wrprot
  Overflow,      // a read ends early with Flux Overflow
  Underflow,     // a write ends with Flux Underflow
  BadAnswer,     // a command is acknowledged as another
  NoAnswer,      // commands get no answer at all
  Vanish,        // the device goes away half way through the next read
};
// "no-index", "write-protect", ... (the tool's --fail names); false if unknown.
bool parseSimFailure(const std::string& name, SimFailure& out);

class GwSimulator {
 public:
  GwSimulator(media::Diskette diskette, SimOptions options = {});
  ~GwSimulator();
  GwSimulator(const GwSimulator&) = delete;
  GwSimulator& operator=(const GwSimulator&) = delete;

  // The pseudo-terminal's path, for --device.
  const std::string& path() const { return path_; }
  // Serves on a thread of its own until stop() or the destructor.
  void start();
  // Serves on this thread until stop() is called (from another thread or a
  // signal handler) or the device vanished.
  void run();
  void stop() { stop_.store(true); }
  bool vanished() const { return vanished_.load(); }

  // Makes the device fail in that way `times` times (-1: from now on).
  void fail(SimFailure f, int times = -1);
  void clearFailures();

  // What the diskette holds now: the tracks served, those written since
  // decoded from their flux, erased ones unformatted.
  media::Diskette store() const;
  // The flux last written to a track, in ticks (empty: none).
  std::vector<uint32_t> writtenFlux(int cylinder, int head) const;
  int tracksWritten() const;
  int reads() const { return reads_.load(); }
  // The drive as the device drives it: its motor, and the unit selected (-1: none).
  bool motorOn() const { return motor_.load(); }
  int selectedUnit() const { return unit_.load(); }

 private:
  struct Rev {
    std::vector<uint64_t> at;  // transitions, in ticks from the index
    uint64_t length = 0;
  };
  void serve();
  void onInput(const uint8_t* p, size_t n);
  void lineReset();
  void handle(const std::vector<uint8_t>& c);
  void reply(uint8_t cmd, uint8_t ack, const std::vector<uint8_t>& extra = {});
  void startRead(uint32_t ticks, uint16_t maxIndex);
  void finishWrite();
  const Rev& revAt(int c, int h);
  uint64_t revTicks(int c, int h) const;
  bool take(SimFailure f);
  void vanish();
  uint64_t nowNs() const;

  SimOptions opt_;
  std::string path_;
  int master_ = -1, slave_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false}, vanished_{false};
  std::atomic<int> reads_{0};

  mutable std::mutex mu_;  // the store and the failures
  media::Diskette disk_;
  std::map<std::pair<int, int>, std::vector<uint32_t>> written_;  // flux as written
  std::map<std::pair<int, int>, Rev> cache_;
  std::map<SimFailure, int> failures_;

  // Device state.
  uint8_t bus_ = 0;
  std::atomic<int> unit_{-1};
  std::atomic<bool> motor_{false};
  int cyl_ = 0, head_ = 0;
  bool steppedOut_ = false;  // the flippy drive's /TRK0
  uint8_t fluxStatus_ = gw::kOkay;
  std::vector<uint8_t> delays_;
  std::vector<uint32_t> indexTimes_;
  uint64_t angle_ = 0;  // where the diskette stands, in ticks turned since the start
  uint64_t idleSince_ = 0;

  // Line state.
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
  size_t sent_ = 0;
  // Paced output: out_ from paceFrom_ is released from paceStart_ over paceNs_.
  size_t paceFrom_ = 0, paceEnd_ = 0;
  uint64_t paceStart_ = 0, paceNs_ = 0;
  bool vanishHalfWay_ = false;
  enum class Mode { Command, WriteStream, Silent } mode_ = Mode::Command;
  std::vector<uint8_t> writeStream_;
  bool writeCue_ = true, writeTerminate_ = true;
};

}  // namespace quorvik::fluxdev
