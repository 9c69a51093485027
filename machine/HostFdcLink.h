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

 private:
  bool send(const std::vector<uint8_t>& bytes);
  bool receive(uint8_t* p, size_t n, int boundMs);
  bool expect(uint8_t op, int boundMs);
  std::string helperErrors();
  void close();

  int readFd_, writeFd_, pid_;
  int errFd_ = -1;
  bool broken_ = false;
};

// Connects to the host's controller: through the socket inherited in the
// environment variable QUORVIK_HOSTFDC_FD when the user started the helper,
// otherwise by starting quorvik-hostfdc (found through QUORVIK_HOSTFDC, or
// beside the executable), directly when this process is root, else through
// `sudo -n`, then `pkexec` in a graphical session. Throws HostFdcError.
std::unique_ptr<HostFdcLink> connectHostHelper();

}  // namespace quorvik::machine
