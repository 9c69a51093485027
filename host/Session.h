// Everything the program's windows need around them: the emulated PC built
// from the machine options, the platform's view of it installed behind
// platform/hw, the component layer's application and the machine panel. The
// program, the screenshot tool and the start-up benchmark all start here, so
// the wiring is written once.
#pragma once

#include <memory>

#include "host/MachineHost.h"
#include "machine/Machine.h"
#include "machine/MachineOptions.h"
#include "panel/MachinePanel.h"
#include "platform/vcl/TApplication.h"

namespace quorvik::host {

class Session {
 public:
  // Throws what the Machine throws for options it cannot honour (an image
  // that does not load, say).
  explicit Session(const machine::MachineOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  machine::Machine& machine() { return *machine_; }
  TApplication& application() { return application_; }
  // Created on first use, below the launcher where the program shows it.
  panel::MachinePanel& panel();

  // Writes back what the emulated program changed on either diskette.
  void saveDrives();

 private:
  std::unique_ptr<machine::Machine> machine_;
  hw::MachineHost host_;
  hw::ScopedHost installed_;
  TApplication application_;
  std::unique_ptr<panel::MachinePanel> panel_;
};

}  // namespace quorvik::host
