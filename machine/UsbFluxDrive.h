// A drive on a USB flux reader (a Greaseweazle) as the live diskette of an
// emulated drive: each cylinder read as flux (both heads, two revolutions)
// and decoded by media/'s flux decoder; a changed track laid down as flux by
// the writers' encoding at the drive's measured speed, written, read back
// and compared. The drive is selected from start to end; its motor runs while
// the emulated machine uses it and stops, with the drive deselected, when
// this ends, on a device error, and on Ctrl+C.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "fluxdev/GwDevice.h"
#include "machine/LiveDiskette.h"

namespace quorvik::machine {

class UsbFluxDrive : public LiveDiskette {
 public:
  // `device` empty: the one Greaseweazle plugged in. `drive`: A, B, 0, 1, 2.
  // Throws fluxdev::DeviceError (a std::runtime_error) saying what is wrong.
  UsbFluxDrive(const std::string& device, const std::string& drive);
  ~UsbFluxDrive() override;

  std::string kind() const override { return "USB drive"; }
  std::string model() const override { return device_->info().model(); }
  std::string firmware() const override { return device_->info().firmware(); }
  std::string where() const override;
  bool readCylinder(int cylinder, std::array<media::Track, 2>& tracks, std::string& notice) override;
  bool writeTrack(int cylinder, int head, const media::Track& track, std::string& notice) override;
  bool writeProtected() override;

 private:
  // Runs f; a device error becomes the notice (and false). A device that went
  // away is let go of.
  template <class F>
  bool guarded(std::string& notice, F&& f);
  double revolutionTicks();

  std::unique_ptr<fluxdev::GwDevice> device_;
  fluxdev::DriveSelect drive_;
  std::optional<fluxdev::DriveSession> session_;
  bool gone_ = false;
};

}  // namespace quorvik::machine
