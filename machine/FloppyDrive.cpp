#include "machine/FloppyDrive.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "machine/LiveDiskette.h"

#include "media/ImageFile.h"
#include "media/layouts/LayoutCatalogue.h"
#include "media/layouts/StandardLayout.h"

namespace quorvik::machine {

FloppyDrive::FloppyDrive(int unit, DriveType type)
    : unit_(unit), type_(type), geometry_(driveGeometry(type)) {
  if (geometry_.rpm == 0) geometry_.rpm = 300;
}

FloppyDrive::~FloppyDrive() { writeBack(); }

std::filesystem::path FloppyDrive::filePath() const {
  return file_ ? file_->path() : std::filesystem::path();
}

std::string FloppyDrive::format() const {
  if (live_) return live_->kind();
  if (file_) return std::string(file_->format().name());
  return disk_ ? memoryFormat_ : std::string();
}

void FloppyDrive::dropDiskette() {
  live_.reset();
  liveCylinder_ = -1;
  liveDirty_ = 0;
  liveProtected_ = false;
  file_.reset();
  protectionReason_.clear();
  memoryDisk_.reset();
  disk_ = nullptr;
  savedGeneration_ = 0;
  diskChanged_ = true;
}

void FloppyDrive::requireFitted() const {
  if (!fitted()) throw std::runtime_error("Drive " + letter() + ": is not fitted");
}

void FloppyDrive::mounted() {
  savedGeneration_ = disk_->generation;
  diskChanged_ = true;
  notice_.clear();
}

void FloppyDrive::mountFile(std::unique_ptr<media::ImageFile> file) {
  if (disk_) eject();
  file_ = std::move(file);
  disk_ = &file_->diskette();
  mounted();
  protectionReason_ = file_->readOnlyReason();
  if (!protectionReason_.empty())
    notice_ = "Write-protected: " + file_->path().string() + ": " + protectionReason_;
}

void FloppyDrive::requireNotLive(const char* what) const {
  if (live_)
    throw std::runtime_error("Drive " + letter() + ": is a " + live_->kind() + ": " + what);
}

void FloppyDrive::insert(const std::filesystem::path& path) {
  requireFitted();
  requireNotLive("its diskette is the one in the real drive");
  // Open first, so a bad file leaves the drive as it was.
  auto file = std::make_unique<media::ImageFile>(media::ImageFile::open(path));
  changing();
  mountFile(std::move(file));
  changed();
}

void FloppyDrive::insertDiskette(media::Diskette diskette, std::string formatName) {
  requireFitted();
  changing();
  if (disk_) eject();
  memoryDisk_ = std::move(diskette);
  memoryFormat_ = std::move(formatName);
  disk_ = &*memoryDisk_;
  mounted();
  changed();
}

void FloppyDrive::insertLive(std::unique_ptr<LiveDiskette> live) {
  requireFitted();
  changing();
  if (disk_) eject();
  // The tracks not fetched yet read as unformatted until the head gets there.
  memoryDisk_ = media::Diskette(geometry_.cylinders, 2);
  memoryFormat_ = live->kind();
  disk_ = &*memoryDisk_;
  live_ = std::move(live);
  liveCylinder_ = -1;
  liveDirty_ = 0;
  liveProtected_ = live_->writeProtected();
  mounted();
  changed();
}

void FloppyDrive::loadLive() const {
  if (!live_ || liveCylinder_ == cylinder_) return;
  auto* self = const_cast<FloppyDrive*>(this);
  // What the controller changed on the cylinder the head left goes back first.
  self->writeBack();
  const auto t0 = std::chrono::steady_clock::now();
  std::array<media::Track, 2> tracks;
  std::string notice;
  const bool ok = live_->readCylinder(cylinder_, tracks, notice);
  for (int h = 0; h < 2; ++h)
    self->memoryDisk_->at(cylinder_, h) =
        ok ? std::move(tracks[size_t(h)])
           : media::Track::unformatted(500, media::Modulation::MFM, geometry_.rpm);
  if (!ok) self->notice_ = notice;
  liveCylinder_ = cylinder_;
  liveDirty_ = 0;
  if (liveWork_)
    liveWork_(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - t0)
                           .count()));
}

bool FloppyDrive::writeBack() {
  if (!live_ || !liveDirty_ || liveCylinder_ < 0) return true;
  const auto t0 = std::chrono::steady_clock::now();
  bool ok = true;
  for (int h = 0; h < 2; ++h) {
    if (!(liveDirty_ & (1u << h))) continue;
    std::string notice;
    ++saves_;
    if (!live_->writeTrack(liveCylinder_, h, *std::as_const(*disk_).find(liveCylinder_, h), notice)) {
      notice_ = notice;
      ++saveFailures_;
      ok = false;
    }
  }
  // A track that could not be written is not tried again and again: the
  // notice says so, and the next read shows what the diskette holds.
  liveDirty_ = 0;
  if (!ok) liveCylinder_ = -1;
  if (liveWork_)
    liveWork_(uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - t0)
                           .count()));
  return ok;
}

void FloppyDrive::eject() {
  if (!disk_) return;
  changing();
  if (live_ && !writeBack()) {
    changed();
    throw std::runtime_error("The changes to the diskette in drive " + letter() +
                             ": could not be written back: " + notice_);
  }
  if (file_ && dirty() && !save())
    throw std::runtime_error("The diskette in drive " + letter() +
                             ": has changes that could not be saved: " + notice_);
  dropDiskette();
  changed();
}

void FloppyDrive::newBlank(const std::string& geometryName, const std::filesystem::path& path) {
  requireNotLive("its diskette is the one in the real drive");
  const auto* layout = media::findLayoutByName(geometryName);
  media::Diskette d;
  if (layout) {
    d = media::Diskette(layout->cylinders, layout->heads);
    for (int c = 0; c < layout->cylinders; ++c)
      for (int h = 0; h < layout->heads; ++h)
        d.at(c, h) = media::Track::unformatted(layout->rateKbps, media::Modulation::MFM, layout->rpm);
  } else {
    // Any layout definition: its grid, every track blank at the density its
    // definition gives (a track it leaves out at that of the first one).
    const media::LayoutDefinition* def = nullptr;
    try {
      def = media::findLayoutDefinition(geometryName);
    } catch (const std::exception& e) {
      throw std::runtime_error("Unknown diskette geometry \"" + geometryName + "\": " + e.what());
    }
    if (!def) throw std::runtime_error("Unknown diskette geometry \"" + geometryName + "\"");
    d = media::Diskette(def->cylinders, def->heads);
    const media::TrackLayout& any = def->kinds.front();
    for (int c = 0; c < def->cylinders; ++c)
      for (int h = 0; h < def->heads; ++h) {
        const media::TrackLayout* t = def->track(c, h);
        if (!t) t = &any;
        d.at(c, h) = media::Track::unformatted(t->rateKbps, t->modulation, t->rpm);
      }
  }
  // A raw image cannot hold unformatted tracks: the blank then goes to an
  // MFI file beside the name asked for.
  std::filesystem::path where = path;
  const media::ImageFormat* f = media::findFormatByExtension(path);
  if (!f || !f->canSave() || !f->canHold(d)) where = media::losslessPathBeside(path);
  auto file = std::make_unique<media::ImageFile>(media::ImageFile::create(where, std::move(d)));
  changing();
  mountFile(std::move(file));
  if (where != path)
    notice_ = "The blank diskette was created as " + where.string() + " because " + path.string() +
              " cannot hold an unformatted diskette";
  changed();
}

void FloppyDrive::setWriteProtected(bool on) {
  requireNotLive("the diskette's own tab protects it");
  changing();
  writeProtected_ = on;
  changed();
  if (!on && !protectionReason_.empty())
    throw std::runtime_error("The diskette in drive " + letter() +
                             ": stays write-protected: " + protectionReason_);
}

void FloppyDrive::saveAs(const std::filesystem::path& path) {
  if (!disk_) throw std::runtime_error("Drive " + letter() + ": holds no diskette");
  requireNotLive("quorvik-image read copies its diskette to a file");
  const uint64_t gen = disk_->generation;
  changing();
  ++saves_;
  try {
    if (file_) {
      file_->saveAs(path);
    } else {
      auto file = std::make_unique<media::ImageFile>(media::ImageFile::create(path, *disk_));
      memoryDisk_.reset();
      file_ = std::move(file);
      disk_ = &file_->diskette();
    }
  } catch (...) {
    changed();
    throw;
  }
  savedGeneration_ = gen;
  protectionReason_ = file_->readOnlyReason();
  notice_ = "Saved as " + file_->path().string();
  changed();
}

void FloppyDrive::setMotor(bool on, uint64_t nowNs) {
  if (on && !motor_) {
    motorStart_ = nowNs;
    startAngle_ = random_ ? random_->below(revolutionNs()) : 0;
  }
  motor_ = on;
}

void FloppyDrive::step(int direction) {
  if (!fitted()) return;
  int next = cylinder_ + (direction > 0 ? 1 : -1);
  if (next < 0) next = 0;
  if (next > geometry_.cylinders - 1) next = geometry_.cylinders - 1;
  // The head leaves the cylinder: the live drive's changes go back now.
  if (next != cylinder_ && live_) writeBack();
  cylinder_ = next;
  if (disk_) diskChanged_ = false;
}

const media::Track* FloppyDrive::track() const {
  loadLive();
  // Reading gives no new revision: only writable access does.
  return disk_ ? std::as_const(*disk_).find(cylinder_, head_) : nullptr;
}

media::Track* FloppyDrive::writableTrack() {
  loadLive();
  if (!disk_) return nullptr;
  return &disk_->at(cylinder_, head_);
}

void FloppyDrive::markChanged() {
  if (disk_) ++disk_->generation;
  if (live_) liveDirty_ |= 1u << head_;
}

bool FloppyDrive::save() {
  // The live drive writes back when the head leaves the cylinder (and on
  // writeBack()), not after each command.
  if (!disk_ || !file_) return true;  // an in-memory diskette has nowhere to go
  if (disk_->generation == savedGeneration_) return true;
  // Counted before it runs: a save that fails may still have looked at the
  // tracks (and kept what it found in the file's memo).
  ++saves_;
  try {
    uint64_t gen = disk_->generation;
    auto r = file_->save();
    savedGeneration_ = gen;
    if (r.savedAsMfi)
      notice_ = "The diskette was saved as " + r.path.string() +
                " because its image format cannot hold it" +
                (r.reason.empty() ? std::string() : " (" + r.reason + ")");
    return true;
  } catch (const std::exception& e) {
    notice_ = std::string("Saving failed: ") + e.what() +
              ". The changes are kept in memory: use Save as... to keep them in another file.";
    ++saveFailures_;
    return false;
  }
}

}  // namespace quorvik::machine
