// The client of a Greaseweazle (or any device speaking its protocol, such as
// our simulator): found by its USB identity through sysfs or named by path,
// its line reset as the protocol asks, its firmware checked, and every
// command of GwProtocol.h that reading and writing diskettes needs. Every
// read from the device is bounded in time; a device that goes away, a
// command it refuses and an answer that makes no sense all end in a
// DeviceError whose message says what happened. A DriveSession switches the
// motor off and deselects the drive on every way out, Ctrl+C included
// (interrupt() is safe to call from a signal handler).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "fluxdev/FluxStream.h"
#include "fluxdev/GwProtocol.h"

namespace quorvik::fluxdev {

class DeviceError : public std::runtime_error {
 public:
  enum class Kind {
    NotFound,     // no device, or the path does not exist
    NotDevice,    // a file, FIFO or a line that does not answer as one
    Permission,   // may not open it
    Firmware,     // too old, or in update mode
    NoAnswer,     // nothing in time
    BadAnswer,    // an answer that makes no sense
    Gone,         // unplugged
    Command,      // the device refused a command (code())
    Interrupted,  // Ctrl+C
  };
  DeviceError(Kind kind, const std::string& what, uint8_t code = 0)
      : std::runtime_error(what), kind_(kind), code_(code) {}
  Kind kind() const { return kind_; }
  uint8_t code() const { return code_; }

 private:
  Kind kind_;
  uint8_t code_;
};

struct DeviceInfo {
  uint8_t major = 0, minor = 0;
  bool mainFirmware = true;
  uint8_t maxCmd = 0;
  uint32_t sampleHz = 0;
  uint8_t hwModel = 0, hwSubmodel = 0, usbSpeed = 0;
  std::string model() const { return gw::modelName(hwModel, hwSubmodel); }
  std::string firmware() const { return std::to_string(major) + "." + std::to_string(minor); }
};

// The drive delays (GetParams/SetParams).
struct Delays {
  uint16_t selectUs = 0, stepUs = 0, settleMs = 0, motorMs = 0, watchdogMs = 0;
};

// A drive as the user names it: A or B on the IBM PC bus, 0, 1 or 2 on a
// Shugart bus. Throws std::invalid_argument on anything else.
struct DriveSelect {
  gw::Bus bus = gw::Bus::IbmPc;
  uint8_t unit = 0;
  static DriveSelect parse(const std::string& name);
  std::string name() const;
};

// The oldest firmware whose commands we use, and what we need of it.
inline constexpr uint8_t kMinMajor = 0, kMinMinor = 31;

class GwDevice {
 public:
  // Bounds of the waits, in milliseconds.
  static constexpr int kAnswerMs = 1'000;    // a command's acknowledgement
  static constexpr int kOpenMs = 1'200;      // the whole opening handshake (a device answers in ms)
  static constexpr int kSeekMs = 5'000;      // a seek over the whole disk at a slow step
  static constexpr int kQuietMs = 1'500;     // between two parts of a flux stream

  // Opens and resets the line, reads the device's information and checks the
  // firmware. Throws DeviceError (NotFound, NotDevice, Permission, NoAnswer,
  // BadAnswer, Firmware).
  explicit GwDevice(const std::filesystem::path& path);
  ~GwDevice();
  GwDevice(const GwDevice&) = delete;
  GwDevice& operator=(const GwDevice&) = delete;

  // The device nodes of every Greaseweazle plugged in (USB 1209:4D69),
  // found through sysfs (QUORVIK_SYSFS names another root, for tests).
  static std::vector<std::filesystem::path> find();
  // The one to use when none is named: throws NotFound when there is none,
  // or naming them all when there are several.
  static std::filesystem::path findOne();

  const std::filesystem::path& path() const { return path_; }
  const DeviceInfo& info() const { return info_; }
  bool hasNoClickStep() const { return info_.maxCmd >= gw::kNoClickStep; }

  void setBusType(gw::Bus bus);
  void select(uint8_t unit);
  void deselect();
  void motor(uint8_t unit, bool on);
  // Seeks to the cylinder, then checks the track-0 sensor there.
  void seek(int cylinder);
  void noClickStep();
  void head(uint8_t h);
  bool pin(uint8_t pin);
  // Reads `revolutions` whole index-to-index revolutions (and the partial
  // one before the first index), or `ticks` of flux when not 0. A transient
  // overflow is read again, up to `retries` times.
  FluxCapture readFlux(int revolutions, uint32_t ticks = 0, int retries = 3);
  // Writes flux from the index (cueAtIndex) to the next index
  // (terminateAtIndex), then asks for its status: a write-protected
  // diskette gives the device's own message. Transient underflows are
  // written again, up to `retries` times.
  // `revolutions` turns read in the time they take, without waiting for the
  // index (FluxCapture::turns): what reading a whole diskette at the drive's
  // own pace needs. Falls back to an index-to-index read when the capture
  // has fewer than two index pulses (a missing index is then reported).
  std::vector<FluxCapture::Revolution> readTurns(int revolutions, int retries = 3);
  // The drive's revolution as last measured, in ticks (0: not yet).
  double revolutionTicks() const { return revTicks_; }

  void writeFlux(std::span<const uint32_t> intervals, bool cueAtIndex = true,
                 bool terminateAtIndex = true, int retries = 3);
  void erase(uint32_t ticks);
  // The index-to-index times of the last read (up to `count`).
  std::vector<uint32_t> indexTimes(uint8_t first, uint8_t count);
  Delays delays();
  void setDelays(const Delays& d);
  // The line reset: the device drops what it was doing.
  void resetLine();

  // Ends any wait of any device at once, with DeviceError Interrupted (a
  // signal handler calls it); cleared by clearInterrupt().
  static void interrupt();
  static bool interrupted();
  static void clearInterrupt();
  // Installs a SIGINT/SIGTERM handler that calls interrupt() (tools).
  static void interruptOnSignals();
  // For a program that does not stop on interrupt(): on SIGINT, SIGTERM or
  // SIGHUP the drive's motor is switched off and the drive deselected
  // (straight from the handler), then the signal does what it did before.
  // `unit` -1 takes the device off the list.
  static void stopDriveOnSignals(GwDevice& device, int unit);

 private:
  void command(std::span<const uint8_t> bytes, int boundMs = kAnswerMs);
  void writeAll(std::span<const uint8_t> bytes, int boundMs);
  void readExact(uint8_t* p, size_t n, int boundMs);
  // Reads what is there within boundMs; 0 when nothing came; throws on EIO.
  size_t readSome(uint8_t* p, size_t n, int boundMs);
  void fluxStatus(uint8_t cmd);
  [[noreturn]] void gone(int err);
  std::string who() const;

  std::filesystem::path path_;
  int fd_ = -1;
  DeviceInfo info_;
  std::vector<uint8_t> last_;  // the last command sent, for messages
  double revTicks_ = 0;
};

// Bus type, select and motor on; on every way out (an exception, Ctrl+C) the
// motor goes off and the drive is deselected.
class DriveSession {
 public:
  DriveSession(GwDevice& device, DriveSelect drive);
  ~DriveSession();
  DriveSession(const DriveSession&) = delete;
  DriveSession& operator=(const DriveSession&) = delete;
  GwDevice& device() { return device_; }

 private:
  GwDevice& device_;
  DriveSelect drive_;
};

}  // namespace quorvik::fluxdev
