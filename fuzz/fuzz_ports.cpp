// Fuzzes the diskette subsystem through its ports: the input is a sequence
// of port writes, reads, waits and drive changes on a fresh machine with a
// small diskette in drive A:. Nothing may crash, hang or touch memory
// outside the emulated RAM, whatever the sequence.
#include <array>
#include <cstddef>
#include <cstdint>

#include "machine/FloppyDrive.h"
#include "machine/Machine.h"
#include "media/layouts/StandardLayout.h"
#include "media/TrackBuilder.h"

namespace {

using quorvik::machine::Machine;
using quorvik::machine::MachineOptions;

constexpr std::array<uint16_t, 24> kPorts{0x3F2, 0x3F4, 0x3F5, 0x3F7, 0x00, 0x01, 0x02, 0x03,
                                          0x04,  0x05,  0x06,  0x07,  0x08, 0x09, 0x0A, 0x0B,
                                          0x0C,  0x0D,  0x0E,  0x0F,  0x81, 0x82, 0x83, 0x87};

// Three standard 1.44M cylinders, and one FM track, built once.
const quorvik::media::Diskette& smallDiskette() {
  static const quorvik::media::Diskette d = [] {
    const auto* l = quorvik::media::findLayoutByName("1.44M");
    quorvik::media::Diskette disk(3, 2);
    std::vector<uint8_t> data(l->trackBytes());
    for (int c = 0; c < 3; ++c)
      for (int h = 0; h < 2; ++h) {
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 3 + c + h);
        disk.at(c, h) = l->buildTrack(c, h, data);
      }
    quorvik::media::TrackFormat fm;
    fm.rateKbps = 250;
    fm.modulation = quorvik::media::Modulation::FM;
    fm.n = 1;
    fm.gap3 = 0x2A;
    for (uint8_t r = 1; r <= 8; ++r) fm.ids.push_back({2, 1, r, 1});
    disk.at(2, 1) = quorvik::media::buildTrack(fm);
    return disk;
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MachineOptions o;
  // 64 KB: DMA page 0 lies in RAM, every page above reaches beyond it. Kept
  // small so that a fresh machine per input stays cheap.
  o.ramBytes = 64u << 10;
  Machine m(o);
  m.drive(0).insertDiskette(smallDiskette(), "memory");
  constexpr uint64_t kLimitNs = 3'000'000'000ull;
  size_t i = 0;
  while (i < size && m.clock().now() < kLimitNs) {
    const uint8_t op = data[i++];
    const uint8_t arg = i < size ? data[i] : 0;
    switch (op >> 5) {
      case 0:
      case 1:
      case 2:
        m.out(kPorts[op % kPorts.size()], arg);
        ++i;
        break;
      case 3:
        m.in(kPorts[op % kPorts.size()]);
        break;
      case 4:
        m.run(uint64_t((op & 31) + 1) * 100'000);
        break;
      case 5:
        m.run(uint64_t((op & 31) + 1) * 10'000'000);
        break;
      case 6:
        switch (op & 3) {
          case 0:
            m.drive(0).eject();
            break;
          case 1:
            m.drive(0).insertDiskette(smallDiskette(), "memory");
            break;
          case 2:
            m.drive(0).setWriteProtected(!m.drive(0).writeProtected());
            break;
          default:
            m.readSel40(0x3E);
            break;
        }
        break;
      default:
        m.out(0x3F5, arg);
        ++i;
        break;
    }
  }
  return 0;
}
