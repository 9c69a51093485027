#include "host/Session.h"

#include "machine/FloppyDrive.h"

namespace quorvik::host {

Session::Session(const machine::MachineOptions& options)
    : machine_(std::make_unique<machine::Machine>(options)), host_(*machine_), installed_(&host_) {}

Session::~Session() {
  // The forms go before the panel and the machine they talk to.
  application_.DestroyForms();
  panel_.reset();
}

panel::MachinePanel& Session::panel() {
  if (!panel_) {
    panel_ = std::make_unique<panel::MachinePanel>(*machine_);
    panel_->move(0, 140);
  }
  return *panel_;
}

void Session::saveDrives() {
  for (int d = 0; d < 2; ++d) machine_->drive(d).save();
}

}  // namespace quorvik::host
