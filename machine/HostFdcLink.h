// The host-controller device's view of quorvik-hostfdc: the requests of
// machine/HostFdcProtocol.h as calls (an interface, so tests put a fake
// controller behind it), the connection to a running helper over a socket,
// and starting the helper with the privileges it needs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/HostFdcProtocol.h"

namespace quorvik::machine {

// What the helper offers. Every call returns nullopt (or false) when the
// helper has gone or broke the protocol; the device then stops using it.
class HostFdcLink {
 public:
  struct Wait {
    bool met = false;
    uint8_t msr = 0;
  };
  struct Data {
    hostfdc::DataStatus status = hostfdc::kDataDone;
    uint32_t moved = 0;
    uint8_t msr = 0;
    std::vector<uint8_t> bytes;  // what was read from the controller
  };

  virtual ~HostFdcLink() = default;
  // reg is the offset from 0x3F0.
  virtual bool out(uint8_t reg, uint8_t value) = 0;
  virtual std::optional<uint8_t> in(uint8_t reg) = 0;
  virtual std::optional<Wait> waitStatus(uint8_t mask, uint8_t value, uint16_t ms) = 0;
  // toController false: read `length` bytes; true: write `bytes`.
  virtual std::optional<Data> dataPhase(bool toController, uint32_t length,
                                        const std::vector<uint8_t>& bytes, uint16_t firstMs) = 0;
  virtual std::optional<std::vector<uint8_t>> readResult() = 0;

  // What the helper said when it began: bit u set for each unit it serves,
  // the controller's answer to VERSION (0: not known), and what it could not
  // set up for itself (one line each).
  virtual uint8_t servedUnits() const { return 0x0F; }
  virtual uint8_t controllerVersion() const { return 0; }
  virtual std::vector<std::string> setupNotes() const { return {}; }
  // Once a call has failed: why the helper ended the session, when it said
  // (the kernel's floppy driver appeared, a request it refused); empty when
  // it just went.
  virtual std::string endReason() const { return {}; }
  // The helper ended the session because the kernel's floppy driver took the
  // controller.
  virtual bool endedByDriver() const { return false; }
};

// The host's controller cannot be reached; the message says why and what to do.
class HostFdcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A helper on the other end of a socket or pipe pair. Takes the descriptors
// (and the helper's process, when this side started it, to reap it).
class HelperConnection : public HostFdcLink {
 public:
  HelperConnection(int readFd, int writeFd, int childPid = -1);
  ~HelperConnection() override;
  HelperConnection(const HelperConnection&) = delete;
  HelperConnection& operator=(const HelperConnection&) = delete;

  // Reads the helper's greeting; throws HostFdcError with its reason.
  // `boundMs` bounds the wait (a password prompt of pkexec takes a while).
  void greet(int boundMs, const std::string& how);

  bool out(uint8_t reg, uint8_t value) override;
  std::optional<uint8_t> in(uint8_t reg) override;
  std::optional<Wait> waitStatus(uint8_t mask, uint8_t value, uint16_t ms) override;
  std::optional<Data> dataPhase(bool toController, uint32_t length,
                                const std::vector<uint8_t>& bytes, uint16_t firstMs) override;
  std::optional<std::vector<uint8_t>> readResult() override;

  // Captured standard error of a helper this side started (sudo's complaints).
  void setErrorPipe(int fd) { errFd_ = fd; }

  uint8_t servedUnits() const override { return units_; }
  uint8_t controllerVersion() const override { return version_; }
  std::vector<std::string> setupNotes() const override { return notes_; }
  std::string endReason() const override { return endReason_; }
  bool endedByDriver() const override { return endCode_ == hostfdc::kErrDriverLoaded; }

  // How long the ending of a helper this side started may take: after the
  // connection closes it has kExitGraceMs to go by itself, then as long
  // again after SIGTERM, then SIGKILL and as long once more to be reaped.
  static constexpr int kExitGraceMs = 1'000;

 private:
  bool send(const std::vector<uint8_t>& bytes);
  bool receive(uint8_t* p, size_t n, int boundMs);
  bool expect(uint8_t op, int boundMs);
  std::string helperErrors();
  void close();

  int readFd_, writeFd_, pid_;
  int errFd_ = -1;
  bool broken_ = false;
  uint8_t units_ = 0, version_ = 0;
  std::vector<std::string> notes_;
  uint8_t endCode_ = 0;
  std::string endReason_;
};

// Connects to the host's controller for the host's drives in `units` (bit u
// for unit u): through the socket inherited in the environment variable
// QUORVIK_HOSTFDC_FD when the user started the helper, otherwise by starting
// quorvik-hostfdc --unit N... (found through QUORVIK_HOSTFDC, or beside the
// executable), directly when this process is root, else through `sudo -n`,
// then `pkexec` in a graphical session. Throws HostFdcError, also when the
// helper does not serve every drive asked for.
std::unique_ptr<HostFdcLink> connectHostHelper(uint8_t units = 1);

}  // namespace quorvik::machine
