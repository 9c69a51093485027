// The diskette of a real drive, reached through a device outside the
// machine (a USB flux reader): the drive fetches a cylinder's tracks when its
// head arrives there and hands back the tracks the controller changed when
// the head leaves. The controller never learns where a track came from.
#pragma once

#include <array>
#include <string>

#include "media/Track.h"

namespace quorvik::machine {

class LiveDiskette {
 public:
  virtual ~LiveDiskette() = default;
  // For the machine panel: "USB drive", the device's model and firmware.
  virtual std::string kind() const = 0;
  virtual std::string model() const = 0;
  virtual std::string firmware() const = 0;
  virtual std::string where() const = 0;  // the device's path and the drive on it
  // Both heads of the cylinder. False with `notice` saying why when the
  // device could not read them (the tracks are then unformatted).
  virtual bool readCylinder(int cylinder, std::array<media::Track, 2>& tracks,
                            std::string& notice) = 0;
  // Writes the track and reads it back to check. False with `notice`.
  virtual bool writeTrack(int cylinder, int head, const media::Track& track,
                          std::string& notice) = 0;
  // The diskette's own write-protect tab.
  virtual bool writeProtected() = 0;
};

}  // namespace quorvik::machine
