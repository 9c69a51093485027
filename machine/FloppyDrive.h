// A diskette drive of the emulated PC: its mechanics (motor, head stepping
// with the track-0 sensor, side select, index pulse, write protect, disk
// change) and the diskette in it, kept in memory and saved to its image file
// through media/. The controller moves the head and reads and writes tracks;
// the machine panel inserts, ejects and protects.
// Not modelled: spin-up time and head settling; the diskette turns at full
// speed from the moment the motor starts. Where it stands then (how far past
// the index) comes from the machine's random source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "machine/DriveType.h"
#include "machine/Random.h"
#include "media/Track.h"

namespace quorvik::media {
class ImageFile;
}

namespace quorvik::machine {

class LiveDiskette;

class FloppyDrive {
 public:
  FloppyDrive(int unit, DriveType type);
  ~FloppyDrive();
  FloppyDrive(const FloppyDrive&) = delete;
  FloppyDrive& operator=(const FloppyDrive&) = delete;

  int unit() const { return unit_; }
  DriveType type() const { return type_; }
  bool fitted() const { return type_ != DriveType::None; }
  const DriveGeometry& geometry() const { return geometry_; }

  // --- The machine panel's operations -------------------------------------
  // Opens and locks an image file and puts its diskette in; a diskette
  // already in is ejected first. Throws (naming the file) when it cannot be
  // opened; the drive is then left as it was.
  void insert(const std::filesystem::path& path);
  // Puts an in-memory diskette in, kept nowhere (tests, fuzzing).
  void insertDiskette(media::Diskette diskette, std::string formatName = "memory");
  // Makes this the live drive of a real one (a USB flux reader): each
  // cylinder is fetched when the head arrives there, and the tracks the
  // controller changed go back when the head leaves the cylinder, on
  // writeBack() (the machine's save) and on eject. The panel's image
  // operations are refused then.
  void insertLive(std::unique_ptr<LiveDiskette> live);
  const LiveDiskette* live() const { return live_.get(); }
  // Real time the live drive's device spent, for the machine's clock to
  // stand still through.
  void setLiveWorkHook(std::function<void(uint64_t ns)> hook) { liveWork_ = std::move(hook); }
  // Writes the changed tracks of the live cylinder back to the real
  // diskette; false (and notice()) when that failed. True for other drives.
  bool writeBack();
  // Takes the diskette out. A change that could not be saved yet is saved
  // first; when that still fails the diskette stays in and this throws.
  void eject();
  // Creates a new image file holding a blank (unformatted) diskette of the
  // named geometry ("1.44M", "720K", ...) and inserts it.
  void newBlank(const std::string& geometryName, const std::filesystem::path& path);
  // The write-protect switch. An image that may not be saved stays
  // protected whatever the switch says (see protectionReason()); turning it
  // off then throws, giving the reason.
  void setWriteProtected(bool on);
  // Writes the diskette to another image file (format from the extension),
  // which the drive holds from then on: the way out when saving failed.
  // Throws, naming the file, when that cannot be done; nothing changes then.
  void saveAs(const std::filesystem::path& path);

  // --- Read-only state ------------------------------------------------------
  bool hasDiskette() const { return disk_ != nullptr; }
  std::filesystem::path filePath() const;
  std::string format() const;
  bool writeProtected() const {
    return writeProtected_ || !protectionReason_.empty() || liveProtected_;
  }
  // Why the image file may not be written (it is then write-protected), or
  // empty.
  const std::string& protectionReason() const { return protectionReason_; }
  bool motorOn() const { return motor_; }
  int cylinder() const { return cylinder_; }
  int head() const { return head_; }
  // Set when a save had to go to an MFI file beside the image, or failed,
  // and when the image went in write-protected.
  const std::string& notice() const { return notice_; }
  // How many saves have failed since the diskette went in: a watcher that
  // saw another count has a new failure to tell the user about.
  uint64_t saveFailures() const { return saveFailures_; }
  // Saves of the image file tried (whether they succeeded or not), each one
  // moving this on.
  uint64_t saves() const { return saves_; }
  bool diskChanged() const { return diskChanged_; }
  // Unsaved changes (a save failed, or the diskette lives only in memory).
  bool dirty() const {
    return live_ ? liveDirty_ != 0 : disk_ && disk_->generation != savedGeneration_;
  }
  const media::Diskette* diskette() const { return disk_; }

  // --- Controller side ------------------------------------------------------
  // Where a diskette stands when the motor starts is drawn from `random`
  // (none: always at the index).
  void setRandom(Random* random) { random_ = random; }
  void setMotor(bool on, uint64_t nowNs);
  uint64_t motorStartNs() const { return motorStart_; }
  // How far the diskette had turned past the index when the motor started, as
  // the time a revolution takes to get there: the index passes at
  // motorStartNs() + revolutionNs() - startAngleNs(), then once a revolution.
  uint64_t startAngleNs() const { return startAngle_; }
  // Index pulses come only while a diskette turns.
  bool spinning() const { return motor_ && disk_ != nullptr && fitted(); }
  uint64_t revolutionNs() const { return 60'000'000'000ull / geometry_.rpm; }
  uint16_t rpm() const { return geometry_.rpm; }

  // One step pulse: +1 inwards, -1 outwards. Clears disk change when a
  // diskette is in.
  void step(int direction);
  bool track0() const { return fitted() && cylinder_ == 0; }
  void selectHead(int head) { head_ = head & 1; }

  // The track under the head, or null (no diskette, or past the recorded
  // tracks: reads as unformatted).
  const media::Track* track() const;
  // The track under the head for changing in place (null like track()).
  media::Track* trackForUpdate() {
    loadLive();
    return disk_ ? disk_->find(cylinder_, head_) : nullptr;
  }
  // The track under the head for writing; created when it does not exist.
  media::Track* writableTrack();
  // Marks the diskette changed by the controller.
  void markChanged();

  // Writes unsaved changes to the file. Never throws: a failure is kept in
  // notice() and the diskette stays dirty. Returns whether all is saved.
  bool save();

  // Called before and after the panel changes the drive, so the controller
  // can first catch up with time and then see the new state.
  void setObserver(std::function<void()> before, std::function<void()> after) {
    before_ = std::move(before);
    after_ = std::move(after);
  }

 private:
  void changing() {
    if (before_) before_();
  }
  void changed() {
    if (after_) after_();
  }
  void dropDiskette();
  std::string letter() const { return std::string(1, char('A' + unit_)); }
  void requireFitted() const;
  // The new diskette is in: nothing of it unsaved, a change to report, no notice.
  void mounted();
  // Saves and ejects the diskette that is in, then takes `file`'s.
  void mountFile(std::unique_ptr<media::ImageFile> file);
  // The live drive: the cylinder under the head fetched if it is not the one
  // in memory. Const for track(): what it changes is the cache.
  void loadLive() const;
  void requireNotLive(const char* what) const;

  int unit_;
  DriveType type_;
  DriveGeometry geometry_;
  std::unique_ptr<media::ImageFile> file_;
  std::optional<media::Diskette> memoryDisk_;
  std::string memoryFormat_;
  media::Diskette* disk_ = nullptr;
  uint64_t savedGeneration_ = 0;
  bool writeProtected_ = false;
  bool motor_ = false;
  uint64_t motorStart_ = 0;
  uint64_t startAngle_ = 0;
  Random* random_ = nullptr;
  int cylinder_ = 0;
  int head_ = 0;
  bool diskChanged_ = true;  // a drive reports a change after power-on
  std::string notice_;
  std::string protectionReason_;
  uint64_t saveFailures_ = 0;
  uint64_t saves_ = 0;
  std::function<void()> before_, after_;
  // The live drive.
  std::unique_ptr<LiveDiskette> live_;
  std::function<void(uint64_t)> liveWork_;
  mutable int liveCylinder_ = -1;  // the cylinder in memory
  mutable unsigned liveDirty_ = 0;  // its heads the controller changed
  bool liveProtected_ = false;
};

}  // namespace quorvik::machine
