// Drives the emulated diskette controller the way a program does: through
// the ports only (commands and results through the FIFO with the main status
// handshake, DMA channel 2 set up through the 8237's registers, the interrupt
// seen in the BIOS flag at 0x43E), with time passing on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "chips/Fdc765.h"
#include "machine/Machine.h"
#include "media/layouts/StandardLayout.h"
#include "media/Track.h"

namespace quorvik::machine::test {

class FdcHarness {
 public:
  explicit FdcHarness(Machine& m) : m(m) {}

  Machine& m;

  uint8_t msr() { return m.in(0x3F4); }

  // Sends a command, waiting for RQM before each byte. False when the
  // controller stops accepting bytes (it went to the result phase early).
  // Clears the BIOS interrupt flag first, as a driver does before it
  // starts a command it will wait for.
  bool command(std::initializer_list<uint8_t> bytes) {
    clearIrqFlag();
    for (uint8_t b : bytes) {
      int tries = 0;
      while ((msr() & (fdc765::kMsrRqm | fdc765::kMsrDio)) != fdc765::kMsrRqm) {
        if (++tries > 1000) return false;
      }
      m.out(0x3F5, b);
    }
    return true;
  }

  // Waits (on the virtual clock) until the result phase, then reads every
  // result byte. Empty when no result came within `ms`.
  std::vector<uint8_t> result(uint64_t ms = 3000) {
    const uint64_t until = m.clock().now() + ms * 1'000'000;
    while ((msr() & (fdc765::kMsrRqm | fdc765::kMsrDio)) != (fdc765::kMsrRqm | fdc765::kMsrDio)) {
      if (m.clock().now() >= until) return {};
      m.run(20'000);
    }
    std::vector<uint8_t> r;
    while ((msr() & (fdc765::kMsrRqm | fdc765::kMsrDio | fdc765::kMsrBusy)) ==
           (fdc765::kMsrRqm | fdc765::kMsrDio | fdc765::kMsrBusy))
      r.push_back(m.in(0x3F5));
    return r;
  }

  // Waits for the diskette interrupt flag the BIOS handler sets, and clears it.
  bool waitIrq(uint64_t ms = 3000) {
    const uint64_t until = m.clock().now() + ms * 1'000'000;
    while (!(m.readSel40(0x3E) & 0x80)) {
      if (m.clock().now() >= until) return false;
      m.run(20'000);
    }
    m.writeSel40(0x3E, uint8_t(m.readSel40(0x3E) & 0x7F));
    return true;
  }
  void clearIrqFlag() { m.writeSel40(0x3E, uint8_t(m.readSel40(0x3E) & 0x7F)); }
  bool irqFlag() { return m.readSel40(0x3E) & 0x80; }

  // DOR: drive select, controller enabled, DMA/IRQ gate, motor of `drive`.
  void motorOn(int drive = 0) {
    m.out(0x3F2, uint8_t(fdc765::kDorDmaGate | fdc765::kDorRunning | drive |
                         (fdc765::kDorMotorA << drive)));
  }

  // Reset through the DOR and take the four polls.
  void reset(uint8_t dorAfter = fdc765::dorMotor(0) | fdc765::kDorDmaGate | fdc765::kDorRunning) {
    m.out(0x3F2, 0x00);
    m.out(0x3F2, dorAfter);
    waitIrq();
    for (int i = 0; i < 4; ++i) {
      command({fdc765::kSenseInterrupt});
      result();
    }
  }

  void specify(uint8_t srtHut = 0xDF, uint8_t hltNd = 0x02) {
    command({fdc765::kSpecify, srtHut, hltNd});
  }

  // Drive A: ready for transfers, as a driver starts: motor on, reset, 500
  // kbit/s, SPECIFY; then RECALIBRATE, whose status it gives back.
  std::vector<uint8_t> bringUp() {
    motorOn();
    reset();
    m.out(0x3F7, 0x00);
    specify();
    return recalibrate();
  }

  std::vector<uint8_t> senseInterrupt() {
    command({fdc765::kSenseInterrupt});
    return result();
  }

  // SEEK or RECALIBRATE, then SENSE INTERRUPT STATUS after the interrupt.
  std::vector<uint8_t> seek(int cyl, int drive = 0, int head = 0) {
    command({fdc765::kSeek, uint8_t(drive | head << 2), uint8_t(cyl)});
    if (!waitIrq()) return {};
    return senseInterrupt();
  }
  std::vector<uint8_t> recalibrate(int drive = 0) {
    command({fdc765::kRecalibrate, uint8_t(drive)});
    if (!waitIrq()) return {};
    return senseInterrupt();
  }

  // DMA channel 2: mode 0x46 (single, write to memory) for reads from the
  // diskette, 0x4A (single, read from memory) for writes to it.
  void dma(uint32_t address, uint16_t bytes, uint8_t mode) {
    m.out(0x0A, 0x06);  // mask channel 2
    m.out(0x0C, 0x00);  // flip-flop
    m.out(0x0B, mode);
    m.out(0x04, uint8_t(address));
    m.out(0x04, uint8_t(address >> 8));
    m.out(0x81, uint8_t(address >> 16));
    m.out(0x05, uint8_t(bytes - 1));
    m.out(0x05, uint8_t((bytes - 1) >> 8));
    m.out(0x0A, 0x02);  // unmask
  }
  void dmaRead(uint32_t address, uint16_t bytes) { dma(address, bytes, 0x46); }
  void dmaWrite(uint32_t address, uint16_t bytes) { dma(address, bytes, 0x4A); }

  // A READ/WRITE family command with the usual GPL and DTL.
  std::vector<uint8_t> transfer(uint8_t op, int c, int h, int r, int n, int eot, int drive = 0,
                                int head = -1, uint8_t gpl = 0x1B, uint8_t dtl = 0xFF,
                                uint64_t ms = 3000) {
    if (head < 0) head = h & 1;
    command({op, uint8_t(drive | head << 2), uint8_t(c), uint8_t(h), uint8_t(r), uint8_t(n),
             uint8_t(eot), gpl, dtl});
    return result(ms);
  }
};

// A 1.44M diskette whose every sector is filled with a pattern derived from
// its position, so that reads can be checked byte by byte.
inline std::vector<uint8_t> patternImage(uint32_t bytes) {
  std::vector<uint8_t> img(bytes);
  for (uint32_t i = 0; i < bytes; ++i) img[i] = uint8_t((i * 7) ^ (i >> 9) ^ (i >> 17));
  return img;
}

inline media::Diskette standardDiskette(const char* name, const std::vector<uint8_t>& image) {
  const media::StandardLayout* l = media::findLayoutByName(name);
  return l->buildDiskette(image);
}

}  // namespace quorvik::machine::test
