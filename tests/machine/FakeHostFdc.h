// A fake quorvik-hostfdc for tests: a small 765 in non-DMA mode at the level
// of the helper's requests, with sectors in a map, every command and DOR
// write recorded, and switches for the failures a real one can have.
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "chips/Fdc765.h"
#include "machine/HostFdcGuard.h"
#include "machine/HostFdcLink.h"

namespace quorvik::machine::test {

// A controller in non-DMA mode as the helper sees it.
class FakeHelper : public HostFdcLink {
 public:
  using Bytes = std::vector<uint8_t>;
  enum class Phase { Command, ExecRead, ExecWrite, ExecFormat, Result, Stalled };

  // What the test set up or looks at afterwards.
  std::map<std::tuple<int, int, int>, Bytes> sectors;  // (cylinder, head, R) -> data
  std::vector<Bytes> commands;                         // every complete command
  Bytes dors;                                          // every DOR write
  bool noDiskette = false;                             // data phases never start
  bool noResult = false;   // READ ID / transfers never reach the result phase
  bool deaf = false;       // the controller takes no command byte
  bool seekHangs = false;  // seeks never end
  bool stallAfterWrite = false;
  Bytes errorResult;        // a transfer ends at once with these bytes
  int callsLeft = 1 << 30;  // the helper goes after this many requests
  uint8_t units = 0x03;     // the drives the helper serves
  uint8_t version = 0;      // its controller's answer to VERSION (0: not told)
  std::string goneWith;     // what the helper says when it goes
  bool dropWrites = false;  // written sectors do not reach the diskette
  Bytes ccrs;               // every data-rate write (CCR)

  uint8_t servedUnits() const override { return units; }
  uint8_t controllerVersion() const override { return version; }

  bool out(uint8_t reg, uint8_t value) override {
    if (!alive()) return false;
    if (reg == 2) {
      dors.push_back(value);
      if (!(value & 4)) {
        phase_ = Phase::Command;
        cmd_.clear();
        polls_ = 4;
      }
    } else if (reg == 5) {
      if (phase_ == Phase::Command && !deaf) commandByte(value);
    } else if (reg == 7) {
      ccrs.push_back(value);
    }
    return true;
  }
  std::string endReason() const override { return callsLeft < 0 ? goneWith : std::string(); }
  std::optional<uint8_t> in(uint8_t reg) override {
    if (!alive()) return std::nullopt;
    return reg == 4 ? msr() : uint8_t(0x7F);
  }
  std::optional<Wait> waitStatus(uint8_t mask, uint8_t value, uint16_t) override {
    if (!alive()) return std::nullopt;
    uint8_t m = msr();
    return Wait{(m & mask) == value, m};
  }
  std::optional<Data> dataPhase(bool toController, uint32_t length, const Bytes& bytes,
                                uint16_t) override {
    if (!alive()) return std::nullopt;
    dataLengths.push_back(length);
    Data d;
    if (noDiskette) {
      d.status = hostfdc::kDataTimeout;
      d.msr = msr();
      return d;
    }
    if (phase_ == Phase::Result || phase_ == Phase::Command) {
      d.status = hostfdc::kDataEnded;
      d.msr = msr();
      return d;
    }
    if (toController != (phase_ != Phase::ExecRead)) {
      d.status = hostfdc::kDataDirection;
      return d;
    }
    if (phase_ == Phase::ExecRead) {
      d.bytes =
          Bytes(readData_.begin(), readData_.begin() + std::min<size_t>(length, readData_.size()));
      d.moved = uint32_t(d.bytes.size());
      if (d.moved < length) d.status = hostfdc::kDataEnded;
    } else {
      d.moved = length;
      written.push_back(Bytes(bytes.begin(), bytes.begin() + length));
      if (phase_ == Phase::ExecWrite && !dropWrites) storeWrite(bytes);
    }
    if (stallAfterWrite && phase_ == Phase::ExecWrite)
      phase_ = Phase::Stalled;
    else
      phase_ = Phase::Result;
    d.msr = msr();
    return d;
  }
  std::optional<Bytes> readResult() override {
    if (!alive()) return std::nullopt;
    if (phase_ != Phase::Result) return Bytes{};
    phase_ = Phase::Command;
    return result_;
  }

  std::vector<uint32_t> dataLengths;
  std::vector<Bytes> written;

 private:
  bool alive() { return callsLeft-- > 0; }

  uint8_t msr() const {
    switch (phase_) {
      case Phase::Command:
        return uint8_t((deaf           ? fdc765::kMsrBusy
                        : cmd_.empty() ? fdc765::kMsrRqm
                                       : fdc765::kMsrRqm | fdc765::kMsrBusy) |
                       busy_);
      case Phase::ExecRead:
        return noDiskette || noResult
                   ? fdc765::kMsrNonDma | fdc765::kMsrBusy
                   : fdc765::kMsrRqm | fdc765::kMsrDio | fdc765::kMsrNonDma | fdc765::kMsrBusy;
      case Phase::ExecWrite:
      case Phase::ExecFormat:
        return noDiskette || noResult ? fdc765::kMsrNonDma | fdc765::kMsrBusy
                                      : fdc765::kMsrRqm | fdc765::kMsrNonDma | fdc765::kMsrBusy;
      case Phase::Result:
        return fdc765::kMsrRqm | fdc765::kMsrDio | fdc765::kMsrBusy;
      case Phase::Stalled:
        return fdc765::kMsrNonDma | fdc765::kMsrBusy;
    }
    return 0;
  }

  static size_t lengthOf(uint8_t op) {
    const size_t n = hostfdc::Guard::shapeOf(op).length;
    return n ? n : 1;
  }

  void commandByte(uint8_t v) {
    cmd_.push_back(v);
    if (cmd_.size() < lengthOf(cmd_[0])) return;
    commands.push_back(cmd_);
    Bytes c = cmd_;
    cmd_.clear();
    const uint8_t op = c[0] & fdc765::kCommandMask;
    const uint8_t st0base = uint8_t(c.size() > 1 ? (c[1] & 7) : 0);
    switch (op) {
      case fdc765::kSenseInterrupt:
        if (polls_ > 0) {
          result({uint8_t(fdc765::kIcPolling | (4 - polls_)), 0});
          --polls_;
        } else if (seekEnd_) {
          result({uint8_t(fdc765::kSE | seekUnit_), pcn_});
          seekEnd_ = false;
        } else {
          result({fdc765::kIcInvalid});
        }
        break;
      case fdc765::kSenseDrive:
        result({uint8_t(fdc765::kRY | (c[1] & 7))});
        break;
      case fdc765::kRecalibrate:
      case fdc765::kSeek:
        if (!seekHangs) {
          seekEnd_ = true;
          seekUnit_ = c[1] & 3;
          pcn_ = op == fdc765::kRecalibrate ? 0 : c[2];
          polls_ = 0;
        } else {
          busy_ = uint8_t(1 << (c[1] & 3));
        }
        break;
      case fdc765::kReadId:
        if (!noResult && !noDiskette)
          result({st0base, 0, 0, pcn_, 0, 1, 2});
        else
          phase_ = Phase::ExecRead;
        break;
      case fdc765::kFormat:
        phase_ = Phase::ExecFormat;
        result_ = {st0base, 0, 0, pcn_, uint8_t(c[1] >> 2 & 1), c[3], c[2]};
        break;
      case fdc765::kWriteData:
      case fdc765::kReadData:
      case fdc765::kWriteDeleted:
      case fdc765::kReadDeleted:
      case fdc765::kReadTrack: {
        xfer_ = c;
        if (!errorResult.empty()) {
          result(errorResult);
          break;
        }
        // A real controller at its EOT without terminal count: EN.
        result_ = {uint8_t(fdc765::kIcAbnormal | st0base), fdc765::kEN, 0, c[2], c[3], c[6], c[5]};
        if (op == fdc765::kWriteData || op == fdc765::kWriteDeleted) {
          phase_ = Phase::ExecWrite;
        } else {
          readData_.clear();
          for (int r = c[4]; r <= c[6]; ++r) {
            auto it = sectors.find({c[2], c[1] >> 2 & 1, r});
            Bytes s = it != sectors.end() ? it->second : Bytes(512, 0xE5);
            readData_.insert(readData_.end(), s.begin(), s.end());
          }
          phase_ = Phase::ExecRead;
        }
        break;
      }
      case fdc765::kSpecify:
      case fdc765::kConfigure:
        break;
      default:
        result({fdc765::kIcInvalid});
    }
  }
  void result(Bytes b) {
    result_ = std::move(b);
    phase_ = Phase::Result;
  }
  void storeWrite(const Bytes& bytes) {
    const Bytes& c = xfer_;
    size_t at = 0;
    for (int r = c[4]; r <= c[6] && at + 512 <= bytes.size(); ++r, at += 512)
      sectors[{c[2], c[1] >> 2 & 1, r}] =
          Bytes(bytes.begin() + long(at), bytes.begin() + long(at + 512));
  }

  Phase phase_ = Phase::Command;
  Bytes cmd_, result_, readData_, xfer_;
  int polls_ = 0;
  bool seekEnd_ = false;
  int seekUnit_ = 0;
  uint8_t pcn_ = 0;
  uint8_t busy_ = 0;
};

inline std::vector<uint8_t> sectorOf(int c, int h, int r) {
  using Bytes = std::vector<uint8_t>;
  Bytes s(512);
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(c * 31 + h * 17 + r * 7 + i);
  return s;
}

}  // namespace quorvik::machine::test
