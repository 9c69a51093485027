#include "machine/Machine.h"

#include <algorithm>

#include "machine/Dma8237.h"
#include "machine/FloppyController.h"
#include "machine/FloppyDrive.h"
#include "machine/HostFloppyController.h"
#include "machine/UsbFluxDrive.h"

namespace quorvik::machine {

Machine::Machine(const MachineOptions& options) : Machine(options, nullptr) {}

Machine::Machine(const MachineOptions& options, std::unique_ptr<HostFdcLink> hostLink)
    : options_(options), clock_(options.clock), random_(options.seed), memory_(options.ramBytes) {
  BiosConfig bios;
  bios.ramBytes = uint32_t(std::min<size_t>(options.ramBytes, 0xFFFFFFFFu));
  for (size_t i = 0; i < 2; ++i) bios.drives[i] = options.drives[i].type;
  loadBios(memory_, bios);
  // Selector 0x40 is predefined with base 0x400; it is not in our table's
  // range of handed-out selectors (those end in 7).
  modules_.add(makeKrnl386(memory_, selectors_, dosArena_));
  modules_.add(makeHardwareDll(memory_, selectors_));

  dma_ = std::make_unique<Dma8237>(memory_);
  dma_->attach(bus_);
  fdc_ = std::make_unique<FloppyController>(clock_, *this, *dma_);
  fdc_->attach(bus_);
  fdc_->setRandom(&random_);
  for (int u = 0; u < 2; ++u) {
    const DriveOptions& o = options.drives[size_t(u)];
    drives_[size_t(u)] = std::make_unique<FloppyDrive>(u, o.type);
    FloppyDrive& d = *drives_[size_t(u)];
    d.setWriteProtected(o.writeProtected);
    d.setRandom(&random_);
    if (!o.image.empty()) d.insert(o.image);
    if (o.usb) {
      // Throws with what is wrong when the device cannot be used.
      d.insertLive(std::make_unique<UsbFluxDrive>(o.usbDevice, o.usbDrive));
      d.setLiveWorkHook([this](uint64_t ns) { clock_.hold(ns); });
    }
    // The panel's changes come in between port accesses: the controller
    // first catches up with time, then sees the new state.
    d.setObserver([this] { sync(); }, [this, u] { fdc_->driveChanged(u); });
    fdc_->setDrive(u, d.fitted() ? &d : nullptr);
  }
  addTimedDevice(fdc_.get());
  if (int hd = options.hostDrive(); hd >= 0) {
    // Throws HostFdcError with what the user must do when the host's
    // controller cannot be had.
    // The helper serves the host drives given, and no other.
    uint8_t units = 0;
    for (const auto& d : options.drives)
      if (d.hostUnit >= 0) units = uint8_t(units | 1u << (d.hostUnit & 3));
    hostFdc_ = std::make_unique<HostFloppyController>(
        hostLink ? std::move(hostLink) : connectHostHelper(units), hd,
        options.drives[size_t(hd)].hostUnit, *dma_, clock_,
        [this] { raiseIrq(FloppyController::kIrq); });
    hostFdc_->attach(bus_);  // the later claim wins the ports
  }
}

Machine::~Machine() {
  // Changes the controller made are saved as they happen; this catches a
  // save that failed and can now succeed.
  saveDiskettes();
}

bool Machine::saveDiskettes() {
  sync();
  bool ok = true;
  for (auto& d : drives_) {
    if (d && !d->save()) ok = false;
    if (d && !d->writeBack()) ok = false;
  }
  return ok;
}

void Machine::raiseIrq(int line) {
  if (line < 0 || line >= 16) return;
  ++irqCount_[size_t(line)];
  if (line == 6) memory_.write(kDisketteRecalStatus, memory_.read(kDisketteRecalStatus) | 0x80);
}

void Machine::removeTimedDevice(TimedDevice* d) {
  timed_.erase(std::remove(timed_.begin(), timed_.end(), d), timed_.end());
}

}  // namespace quorvik::machine
