#include "machine/UsbFluxDrive.h"

#include "fluxdev/FluxTracks.h"

namespace quorvik::machine {

using namespace quorvik::fluxdev;

UsbFluxDrive::UsbFluxDrive(const std::string& device, const std::string& drive)
    : drive_(DriveSelect::parse(drive.empty() ? "A" : drive)) {
  device_ = std::make_unique<GwDevice>(device.empty() ? GwDevice::findOne() : std::filesystem::path(device));
  // Ready to stop the drive before it starts.
  GwDevice::stopDriveOnSignals(*device_, drive_.unit);
  try {
    session_.emplace(*device_, drive_);
  } catch (...) {
    GwDevice::stopDriveOnSignals(*device_, -1);
    throw;
  }
}

UsbFluxDrive::~UsbFluxDrive() {
  GwDevice::stopDriveOnSignals(*device_, -1);
  session_.reset();
}

std::string UsbFluxDrive::where() const {
  return device_->path().string() + ", drive " + drive_.name();
}

template <class F>
bool UsbFluxDrive::guarded(std::string& notice, F&& f) {
  if (gone_) {
    notice = "The USB drive " + where() + " has gone: restart with it plugged in";
    return false;
  }
  try {
    f();
    return true;
  } catch (const DeviceError& e) {
    notice = std::string("USB drive: ") + e.what();
    if (e.kind() == DeviceError::Kind::Gone) gone_ = true;
    return false;
  }
}

double UsbFluxDrive::revolutionTicks() {
  double rev = device_->revolutionTicks();
  if (rev <= 0) rev = device_->readFlux(2).ticksPerRevolution();
  if (rev <= 0) throw DeviceError(DeviceError::Kind::Command, "ReadFlux: No Index (no diskette in the drive?)");
  return rev;
}

bool UsbFluxDrive::readCylinder(int cylinder, std::array<media::Track, 2>& tracks,
                                std::string& notice) {
  return guarded(notice, [&] {
    device_->motor(drive_.unit, true);
    device_->seek(cylinder);
    for (uint8_t h = 0; h < 2; ++h) {
      device_->head(h);
      // Two turns at the drive's own pace, without waiting for the index.
      const auto revs = device_->readTurns(2);
      media::FluxTrackReport r;
      tracks[h] = revs.empty() ? media::Track::unformatted(500, media::Modulation::MFM, 300)
                               : media::decodeFluxTrack(decoderView(revs),
                                                        1e9 / device_->info().sampleHz, r);
    }
  });
}

bool UsbFluxDrive::writeTrack(int cylinder, int head, const media::Track& track,
                              std::string& notice) {
  bool same = true;
  const bool ok = guarded(notice, [&] {
    device_->motor(drive_.unit, true);
    device_->seek(cylinder);
    device_->head(uint8_t(head));
    const double rev = revolutionTicks();
    const uint32_t hz = device_->info().sampleHz;
    if (!track.formatted()) {
      device_->erase(uint32_t(rev * 1.1));
      return;
    }
    uint64_t index = 0;
    const auto flux = trackToFlux(track, hz, rev * 1e9 / hz,
                                  uint64_t(cylinder * 2 + head) * 0x9E3779B97F4A7C15ull + 11, index);
    for (int attempt = 0; attempt < 3; ++attempt) {
      device_->writeFlux(flux);
      media::FluxTrackReport r;
      same = sameSectors(track, trackFromCapture(device_->readFlux(2), r));
      if (same) return;
    }
  });
  if (ok && !same)
    notice = "USB drive: track " + std::to_string(cylinder) + "." + std::to_string(head) +
             " does not read back as written (tried 3 times)";
  return ok && same;
}

bool UsbFluxDrive::writeProtected() {
  std::string notice;
  bool on = false;
  guarded(notice, [&] { on = !device_->pin(fluxdev::gw::kPinWrprot); });
  return on;
}

}  // namespace quorvik::machine
