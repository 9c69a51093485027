// The driver on an emulated machine, for the driver's end-to-end tests: the
// machine behind the hardware layer, the driver's unit variables as at
// program start and its DMA buffer set up; stop() undoes it all, the host
// before the machine it talks to.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "fdc/DircDrv32.h"
#include "fdc/OpenDos32.h"
#include "host/MachineHost.h"
#include "machine/Machine.h"

namespace quorvik::fdc_test {

class DriverRig {
 public:
  ~DriverRig() { stop(); }

  // Takes the machine; fails the test when no DMA buffer can be had.
  void start(std::unique_ptr<machine::Machine> m) {
    stop();
    machine = std::move(m);
    mh_ = std::make_unique<hw::MachineHost>(*machine);
    host_.emplace(mh_.get());
    DircDrv32::FdcResult = {};
    DircDrv32::FdcPcn = 0;
    const uint32_t block = OpenDos32::DosAlloc(0xFFFF);
    ASSERT_NE(block, 0u);
    ASSERT_TRUE(DircDrv32::SetupDmaBuffer(block));
  }
  void stop() {
    if (!machine) return;
    DircDrv32::SetupDmaBuffer(0);
    host_.reset();
    mh_.reset();
    machine.reset();
  }

  std::unique_ptr<machine::Machine> machine;

 private:
  std::unique_ptr<hw::MachineHost> mh_;
  std::optional<hw::ScopedHost> host_;
};

}  // namespace quorvik::fdc_test
