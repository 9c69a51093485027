#include "machine/FloppyDrive.h"

#include <stdexcept>
#include <utility>

#include "media/ImageFile.h"
#include "media/LayoutCatalogue.h"
#include "media/StandardLayout.h"

namespace quorvik::machine {

FloppyDrive::FloppyDrive(int unit, DriveType type)
    : unit_(unit), type_(type), geometry_(driveGeometry(type)) {
  if (geometry_.rpm == 0) geometry_.rpm = 300;
}

FloppyDrive::~FloppyDrive() = default;

std::filesystem::path FloppyDrive::filePath() const {
  return file_ ? file_->path() : std::filesystem::path();
}

std::string FloppyDrive::format() const {
  if (file_) return std::string(file_->format().name());
  return disk_ ? memoryFormat_ : std::string();
}

void FloppyDrive::dropDiskette() {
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

void FloppyDrive::insert(const std::filesystem::path& path) {
  requireFitted();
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

void FloppyDrive::eject() {
  if (!disk_) return;
  changing();
  if (file_ && dirty() && !save())
    throw std::runtime_error("The diskette in drive " + letter() +
                             ": has changes that could not be saved: " + notice_);
  dropDiskette();
  changed();
}

void FloppyDrive::newBlank(const std::string& geometryName, const std::filesystem::path& path) {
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
  if (!f || !f->canSave() || !f->canHold(d)) where = media::mfiPathBeside(path);
  auto file = std::make_unique<media::ImageFile>(media::ImageFile::create(where, std::move(d)));
  changing();
  mountFile(std::move(file));
  if (where != path)
    notice_ = "The blank diskette was created as " + where.string() + " because " + path.string() +
              " cannot hold an unformatted diskette";
  changed();
}

void FloppyDrive::setWriteProtected(bool on) {
  changing();
  writeProtected_ = on;
  changed();
  if (!on && !protectionReason_.empty())
    throw std::runtime_error("The diskette in drive " + letter() +
                             ": stays write-protected: " + protectionReason_);
}

void FloppyDrive::saveAs(const std::filesystem::path& path) {
  if (!disk_) throw std::runtime_error("Drive " + letter() + ": holds no diskette");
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
  cylinder_ = next;
  if (disk_) diskChanged_ = false;
}

const media::Track* FloppyDrive::track() const {
  // Reading gives no new revision: only writable access does.
  return disk_ ? std::as_const(*disk_).find(cylinder_, head_) : nullptr;
}

media::Track* FloppyDrive::writableTrack() {
  if (!disk_) return nullptr;
  return &disk_->at(cylinder_, head_);
}

void FloppyDrive::markChanged() {
  if (disk_) ++disk_->generation;
}

bool FloppyDrive::save() {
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
