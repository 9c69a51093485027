// The machine the driver benchmarks run on: a 1.44M raw image in drive A:
// (or the same diskette kept in memory, which no command saves), the host
// pointing at the machine, the DMA buffer set up and the head on cylinder 0.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fdc/DircDrv32.h"
#include "fdc/OpenDos32.h"
#include "host/MachineHost.h"
#include "machine/FloppyDrive.h"
#include "machine/Machine.h"
#include "media/ImageFile.h"

namespace quorvik::bench {

struct DriverRig {
  std::filesystem::path dir;
  std::unique_ptr<machine::Machine> machine;
  std::unique_ptr<hw::MachineHost> host;
  hw::Host* previous = nullptr;

  // inMemory: the diskette is kept nowhere. contents: the image's bytes
  // (zeros when empty). skip: the virtual clock skips the idle polls of busy
  // waits, as the program's machine does.
  explicit DriverRig(bool inMemory, std::vector<char> contents = {}, bool skip = true) {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("quorvik-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    const auto image = dir / "a.img";
    if (contents.empty()) contents.assign(1'474'560, 0);
    std::ofstream(image, std::ios::binary)
        .write(contents.data(), std::streamsize(contents.size()));
    machine::MachineOptions o;
    if (!inMemory) o.drives[0].image = image.string();
    machine = std::make_unique<machine::Machine>(o);
    machine->setSkipIdlePolls(skip);
    if (inMemory) machine->drive(0).insertDiskette(media::openImage(image).diskette);
    host = std::make_unique<hw::MachineHost>(*machine);
    previous = hw::SetHost(host.get());
    DircDrv32::SetupDmaBuffer(OpenDos32::DosAlloc(0xFFFF));
    DircDrv32::FdcReset(0);
    DircDrv32::FdcSeek(0, 0, 0);
  }
  ~DriverRig() {
    DircDrv32::SetupDmaBuffer(0);
    hw::SetHost(previous);
    host.reset();
    machine.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  DriverRig(const DriverRig&) = delete;
  DriverRig& operator=(const DriverRig&) = delete;

  double virtualMs() const { return double(machine->clock().now()) / 1e6; }
};

}  // namespace quorvik::bench
