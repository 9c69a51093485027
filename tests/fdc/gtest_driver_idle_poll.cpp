// The driver on two machines, one whose virtual clock skips the idle reads of
// busy waits and one that makes every read: every operation must return the
// same status and the same bytes (track reads show the surface), end at the same virtual
// time and raise the same interrupts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fdc/DircDrv32.h"
#include "fdc/OpenDos32.h"
#include "host/MachineHost.h"
#include "machine/FloppyDrive.h"
#include "machine/Machine.h"
#include "media/layouts/StandardLayout.h"

using namespace DircDrv32;
using quorvik::machine::Machine;

namespace {

// Everything an operation leaves that the program or the diskette can show.
struct Outcome {
  std::string what;
  uint32_t result = 0;
  TFdcResult status{};
  uint8_t pcn = 0;
  std::vector<uint8_t> buffer;
  uint64_t endsAt = 0;
  uint64_t irqs = 0;
  bool operator==(const Outcome& o) const {
    return what == o.what && result == o.result && status.ST0 == o.status.ST0 &&
           status.ST1 == o.status.ST1 && status.ST2 == o.status.ST2 && status.ST3 == o.status.ST3 &&
           status.C == o.status.C && status.H == o.status.H && status.R == o.status.R &&
           status.N == o.status.N && pcn == o.pcn && buffer == o.buffer && endsAt == o.endsAt &&
           irqs == o.irqs;
  }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << o.what << " result " << o.result << " ST0 " << int(o.status.ST0) << " at "
            << o.endsAt << " irqs " << o.irqs;
}

std::vector<Outcome> study(bool skip) {
  const auto& hd = *quorvik::media::findLayoutByName("1.44M");
  std::vector<uint8_t> image(hd.imageBytes);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + (i >> 9));
  Machine m;
  m.setSkipIdlePolls(skip);
  m.drive(0).insertDiskette(hd.buildDiskette(image));
  hw::MachineHost host(m);
  hw::ScopedHost scoped(&host);
  FdcResult = {};
  FdcPcn = 0;
  SetupDmaBuffer(OpenDos32::DosAlloc(0xFFFF));
  std::vector<Outcome> out;
  std::vector<uint8_t> buffer(TrackReadLength);
  auto record = [&](std::string what, uint32_t result) {
    out.push_back(
        {std::move(what), result, FdcResult, FdcPcn, buffer, m.clock().now(), m.irqCount(6)});
  };
  record("reset", FdcReset(0));
  for (uint8_t c : {0, 1, 79}) {
    for (uint8_t h = 0; h < 2; ++h) {
      record("seek", FdcSeek(0, c, h));
      std::fill(buffer.begin(), buffer.end(), 0);
      for (uint8_t r : {1, 9, 18, 19})
        record("read " + std::to_string(r), FdcRead(false, true, 0, c, r, h, 2, 1, 0, buffer));
      record("read track", FdcRead(true, true, 0, c, 1, h, 2, 1, 0, buffer));
      std::vector<uint8_t> data(512, uint8_t(c + h));
      record("write", FdcWrite(true, 0, c, 5, h, 2, 1, 0, data));
    }
  }
  // A format of cylinder 1 with foreign IDs, then what reads back; a read at
  // the wrong density; a read of an empty drive that waits out the bound.
  record("seek", FdcSeek(0, 1, 0));
  std::vector<uint8_t> ids;
  for (uint8_t r = 1; r <= 9; ++r) ids.insert(ids.end(), {7, 0, r, 2});
  record("format", FdcFormatTrack(0, 0, 2, 9, 0x54, 0xE5, 1, 0, ids));
  record("read track", FdcRead(true, true, 0, 1, 1, 0, 2, 1, 0, buffer));
  record("low density", FdcRead(false, true, 0, 1, 1, 0, 2, 1, 2, buffer));
  m.drive(0).eject();
  record("empty", FdcRead(false, true, 0, 1, 1, 0, 2, 1, 0, buffer));
  SetupDmaBuffer(0);
  return out;
}

TEST(DriverIdlePolls, EveryOperationEndsAlikeWithAndWithoutSkipping) {
  const auto every = study(false);
  const auto skipped = study(true);
  ASSERT_EQ(every.size(), skipped.size());
  for (size_t i = 0; i < every.size(); ++i) EXPECT_EQ(every[i], skipped[i]) << "operation " << i;
  // The study spends real diskette time: forty seconds and more of it.
  EXPECT_GT(every.back().endsAt, 40'000'000'000u);
}

}  // namespace
