#include "panel/DisketteMap.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <cstdio>

#include "machine/FloppyDrive.h"
#include "machine/Machine.h"
#include "media/filesystems/FileSystemView.h"
#include "media/layouts/LayoutMatch.h"
#include "media/scan/ScanText.h"
#include "media/TrackScan.h"
#include "panel/FluxPane.h"
#include "panel/MapPicture.h"

namespace quorvik::panel {

using media::SectorState;

namespace {

constexpr double kLabels = 30;   // cylinder numbers on the left
constexpr double kHeader = 18;   // "side 0" / "side 1" above the rows
constexpr double kLegend = 40;   // two lines of legend below
constexpr double kBetween = 14;  // between the sides
constexpr double kRight = 6;

const SectorState kStates[] = {SectorState::Good,         SectorState::DataCrcError,
                               SectorState::IdCrcError,   SectorState::Deleted,
                               SectorState::NoData,       SectorState::WrongPlace,
                               SectorState::Weak};

std::string format(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

std::string trackSummary(const media::TrackReport& t) {
  std::string s = format("track %d.%d: ", t.cylinder, t.head);
  if (!t.formatted) return s + "unformatted";
  s += format("%s %u RPM, %zu sector%s, %u of %u bytes used",
              media::rateLabel(t.rateKbps, t.modulation).c_str(), unsigned(t.rpm),
              t.sectors.size(), t.sectors.size() == 1 ? "" : "s", t.used, t.length);
  if (!t.standard.empty()) s += ", " + t.standard;
  return s;
}

}  // namespace

QColor sectorColour(SectorState s) {
  switch (s) {
    case SectorState::Good: return QColor(0x3C, 0xA0, 0x3C);
    case SectorState::DataCrcError: return QColor(0xE0, 0x28, 0x28);
    case SectorState::IdCrcError: return QColor(0x90, 0x00, 0x70);
    case SectorState::Deleted: return QColor(0x30, 0x68, 0xE0);
    case SectorState::NoData: return QColor(0xF0, 0x98, 0x00);
    case SectorState::WrongPlace: return QColor(0x00, 0xB8, 0xC8);
    case SectorState::Weak: return QColor(0xA0, 0x60, 0xF0);
  }
  return Qt::black;
}
QColor unformattedColour() { return QColor(0xA8, 0xA8, 0xA8); }
QColor formattedTrackColour() { return QColor(0xFF, 0xFF, 0xFF); }
QColor weakAreaColour() { return sectorColour(SectorState::Weak); }
QColor gapNoiseColour() { return sectorColour(SectorState::Weak).lighter(150); }

const char* sectorStateText(SectorState s) {
  switch (s) {
    case SectorState::Good: return "good";
    case SectorState::DataCrcError: return "data CRC error";
    case SectorState::IdCrcError: return "ID CRC error";
    case SectorState::Deleted: return "deleted";
    case SectorState::NoData: return "no data";
    case SectorState::WrongPlace: return "ID not matching its place";
    case SectorState::Weak: return "weak";
  }
  return "";
}

// ---------------------------------------------------------------------------

DisketteMapView::DisketteMapView(QWidget* parent) : QWidget(parent) {
  setMouseTracking(true);
  setMinimumSize(420, 240);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void DisketteMapView::setReport(media::DisketteReport report) {
  report_ = std::move(report);
  update();
}

QSize DisketteMapView::sizeHint() const {
  return QSize(int(kLabels + 2 * 360 + kBetween + kRight), int(kHeader + 84 * 5 + kLegend));
}

int DisketteMapView::rows() const { return std::max(report_.cylinders, 1); }

QRectF DisketteMapView::plotRect() const {
  return QRectF(kLabels, kHeader, std::max(1.0, width() - kLabels - kRight),
                std::max(1.0, height() - kHeader - kLegend));
}

double DisketteMapView::rowHeight() const { return plotRect().height() / rows(); }

double DisketteMapView::columnWidth() const {
  const int heads = std::max(report_.heads, 1);
  return std::max(1.0, (plotRect().width() - kBetween * (heads - 1)) / heads);
}

QRectF DisketteMapView::trackRect(int c, int h) const {
  const QRectF plot = plotRect();
  const double rh = rowHeight();
  const double gap = rh >= 4 ? 1 : 0;
  return QRectF(plot.left() + h * (columnWidth() + kBetween), plot.top() + c * rh, columnWidth(),
                std::max(1.0, rh - gap));
}

QRectF DisketteMapView::sectorRect(int c, int h, size_t slot) const {
  const media::TrackReport* t = report_.find(c, h);
  if (!t || slot >= t->sectors.size() || t->length == 0) return {};
  const media::SectorReport& s = t->sectors[slot];
  const QRectF row = trackRect(c, h);
  const double len = t->length;
  const double x0 = row.left() + s.idOffset / len * row.width();
  const double x1 = row.left() + std::min<double>(s.endOffset, len) / len * row.width();
  return QRectF(x0, row.top(), std::max(minWidth(s.state), x1 - x0), row.height());
}

QRectF DisketteMapView::areaRect(const media::TrackReport& t, const media::WeakArea& w,
                                 bool lower) const {
  const QRectF row = trackRect(t.cylinder, t.head);
  const double len = t.length ? t.length : 1;
  const double x0 = row.left() + w.offset / len * row.width();
  const double wd = std::max(kMinStateWidth, double(w.length) / len * row.width());
  return lower ? QRectF(x0, row.top() + row.height() / 2, wd, row.height() / 2 + 0.5)
               : QRectF(x0, row.top(), wd, row.height() / 2);
}

std::optional<std::pair<int, int>> DisketteMapView::trackAt(QPointF p) const {
  for (int h = 0; h < report_.heads; ++h) {
    const QRectF col = trackRect(0, h);
    if (p.x() < col.left() || p.x() >= col.right()) continue;
    const int c = int((p.y() - plotRect().top()) / rowHeight());
    if (p.y() >= plotRect().top() && c >= 0 && c < report_.cylinders) return std::pair{c, h};
  }
  return std::nullopt;
}

std::optional<size_t> DisketteMapView::sectorAt(QPointF p) const {
  const auto at = trackAt(p);
  if (!at) return std::nullopt;
  const media::TrackReport* t = report_.find(at->first, at->second);
  if (!t || t->length == 0) return std::nullopt;
  // What is drawn wider than it is (a short field in trouble) first.
  for (size_t i = 0; i < t->sectors.size(); ++i)
    if (t->sectors[i].state != SectorState::Good) {
      const QRectF r = sectorRect(at->first, at->second, i);
      if (p.x() >= r.left() && p.x() < r.right()) return i;
    }
  const QRectF row = trackRect(at->first, at->second);
  const double offset = (p.x() - row.left()) / row.width() * t->length;
  for (size_t i = 0; i < t->sectors.size(); ++i) {
    const media::SectorReport& s = t->sectors[i];
    // The piece after the index of a sector that runs over it counts too.
    const double end = s.endOffset;
    if ((offset >= s.idOffset && offset < end) || offset + t->length < end) return i;
  }
  return std::nullopt;
}

std::string DisketteMapView::hoverText(QPointF p) const {
  const auto at = trackAt(p);
  if (!at) return {};
  const media::TrackReport& t = *report_.find(at->first, at->second);
  const auto slot = sectorAt(p);
  if (!slot) {
    auto inside = [&](const media::WeakArea& w, bool lower) {
      const QRectF r = areaRect(t, w, lower);
      return p.x() >= r.left() && p.x() < r.right();
    };
    for (const media::WeakArea& w : t.weak)
      if (inside(w, true))
        return format("track %d.%d: weak area at byte %u (%.1f us), %u bytes", t.cylinder, t.head,
                      w.offset, t.micros(w.offset), w.length);
    if (showGapNoise_)
      for (const media::WeakArea& w : t.gapNoise)
        if (inside(w, false))
          return format("track %d.%d: gap noise at byte %u (%.1f us), %u bytes (not damage)",
                        t.cylinder, t.head, w.offset, t.micros(w.offset), w.length);
    return trackSummary(t);
  }
  const media::SectorReport& s = t.sectors[*slot];
  std::string text = format("track %d.%d, slot %zu: C=%s H=%s R=%s N=%s (%u bytes); ID at byte %u "
                            "(%.1f us)",
                            t.cylinder, t.head, *slot + 1, media::hex2(s.c).c_str(),
                            media::hex2(s.h).c_str(), media::hex2(s.r).c_str(),
                            media::hex2(s.n).c_str(), s.size, s.idOffset, s.idMicros);
  if (s.mark != media::DataMark::None)
    text += format(", data at byte %u (%.1f us)", s.dataOffset, s.dataMicros);
  text += std::string("; ") + sectorStateText(s.state);
  if (s.cutAtIndex) text += ", cut at the index";
  const std::string owner = ownerText(t.cylinder, t.head, *slot);
  if (!owner.empty()) text += "; " + owner;
  return text;
}

void DisketteMapView::setFileSystem(std::shared_ptr<const media::FileSystemView> fs) {
  fs_ = std::move(fs);
  highlight_.reset();
  update();
}

std::string DisketteMapView::ownerText(int c, int h, size_t slot) const {
  const media::TrackReport* t = report_.find(c, h);
  if (!fs_ || !t || slot >= t->sectors.size()) return {};
  return fs_->ownerOf(c, h, t->sectors[slot].r);
}

void DisketteMapView::highlight(std::optional<size_t> entry) {
  highlight_ = fs_ && entry && *entry < fs_->entries.size() ? entry : std::nullopt;
  update();
}

std::vector<size_t> DisketteMapView::highlightedSlots(int c, int h) const {
  std::vector<size_t> out;
  const media::TrackReport* t = report_.find(c, h);
  if (!fs_ || !highlight_ || !t) return out;
  for (uint32_t l : fs_->entries[*highlight_].sectors) {
    const media::SectorPlace& p = fs_->sectors.place(l);
    if (p.c != c || p.h != h) continue;
    for (size_t i = 0; i < t->sectors.size(); ++i)
      if (t->sectors[i].r == p.r && std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
  }
  std::sort(out.begin(), out.end());
  return out;
}

QColor DisketteMapView::highlightColour() { return QColor(0x10, 0x10, 0xE0); }

void DisketteMapView::setShowGapNoise(bool show) {
  showGapNoise_ = show;
  update();
}

void DisketteMapView::select(std::optional<std::pair<int, int>> track) {
  selected_ = track;
  update();
}

void DisketteMapView::paintMap(QPainter& p) const {
  p.fillRect(QRectF(0, 0, width(), height()), palette().window());
  p.setPen(palette().windowText().color());
  QFont small = font();
  small.setPixelSize(10);
  p.setFont(small);
  const QRectF plot = plotRect();
  const double rh = rowHeight();
  for (int h = 0; h < report_.heads; ++h) {
    const QRectF top = trackRect(0, h);
    p.drawText(QRectF(top.left(), 0, top.width(), kHeader - 2), Qt::AlignHCenter | Qt::AlignBottom,
               QString("side %1  (index at the left, one revolution across)").arg(h));
  }
  for (int c = 0; c < report_.cylinders; c += 10)
    p.drawText(QRectF(0, plot.top() + c * rh - 6, kLabels - 4, 12), Qt::AlignRight | Qt::AlignVCenter,
               QString::number(c));

  for (const media::TrackReport& t : report_.tracks) {
    const QRectF row = trackRect(t.cylinder, t.head);
    if (quality_) {
      paintQualityRow(p, t, row);
      continue;
    }
    if (!t.formatted || t.length == 0) {
      p.fillRect(row, unformattedColour());
      continue;
    }
    p.fillRect(row, formattedTrackColour());
    const double len = t.length;
    for (const media::SectorReport& s : t.sectors) {
      const QColor colour = sectorColour(s.state);
      const double x0 = row.left() + s.idOffset / len * row.width();
      const double x1 = row.left() + std::min<double>(s.endOffset, len) / len * row.width();
      p.fillRect(QRectF(x0, row.top(), std::max(minWidth(s.state), x1 - x0), row.height()), colour);
      if (s.endOffset > len) {  // the part after the index, at the left
        const double w = (s.endOffset - len) / len * row.width();
        p.fillRect(QRectF(row.left(), row.top(), std::max(1.0, w), row.height()), colour);
      }
    }
    // Zones without flux are unformatted: grey, like a blank track.
    for (const media::WeakArea& z : t.noFlux)
      p.fillRect(QRectF(row.left() + z.offset / len * row.width(), row.top(),
                        std::max(1.0, double(z.length) / len * row.width()), row.height()),
                 unformattedColour());
    for (const media::WeakArea& w : t.weak) p.fillRect(areaRect(t, w, true), weakAreaColour());
    if (showGapNoise_)
      for (const media::WeakArea& w : t.gapNoise) p.fillRect(areaRect(t, w, false), gapNoiseColour());
  }
  // The chosen file's sectors, outlined.
  if (fs_ && highlight_) {
    p.setPen(QPen(highlightColour(), 2));
    p.setBrush(Qt::NoBrush);
    for (const media::TrackReport& t : report_.tracks)
      for (size_t slot : highlightedSlots(t.cylinder, t.head))
        p.drawRect(sectorRect(t.cylinder, t.head, slot).adjusted(1, 1, -1, -1));
  }
  if (selected_ && report_.find(selected_->first, selected_->second)) {
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(trackRect(selected_->first, selected_->second).adjusted(-1, -1, 0, 0));
  }

  // The legend: two lines of colour swatches and names.
  p.setPen(palette().windowText().color());
  if (quality_) {
    paintQualityLegend(p);
    return;
  }
  const double y0 = height() - kLegend + 6;
  double x = kLabels;
  int k = 0;
  auto swatch = [&](const QColor& colour, const QString& name) {
    const double y = y0 + (k >= 4 ? 16 : 0);
    if (k == 4) x = kLabels;
    p.fillRect(QRectF(x, y + 1, 10, 10), colour);
    p.drawText(QRectF(x + 14, y - 1, 200, 14), Qt::AlignLeft | Qt::AlignVCenter, name);
    x += 14 + p.fontMetrics().horizontalAdvance(name) + 16;
    ++k;
  };
  for (SectorState s : kStates) swatch(sectorColour(s), sectorStateText(s));
  swatch(unformattedColour(), "unformatted");
}

void DisketteMapView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintMap(p);
}

void DisketteMapView::mouseMoveEvent(QMouseEvent* e) {
  const std::string text = hoverText(e->position());
  setToolTip(QString::fromStdString(text));
  if (!text.empty()) QToolTip::showText(e->globalPosition().toPoint(), toolTip(), this);
  if (onHover) onHover(text);
}

void DisketteMapView::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  if (const auto at = trackAt(e->position())) {
    select(at);
    if (onTrackClicked) onTrackClicked(at->first, at->second);
  }
}

void DisketteMapView::leaveEvent(QEvent*) {
  if (onHover) onHover({});
}

// ---------------------------------------------------------------------------

DisketteMapWindow::DisketteMapWindow(machine::Machine& machine, int drive, QWidget* parent)
    : QWidget(parent, Qt::Window), m_(machine), drive_(drive) {
  setWindowTitle(QString("Diskette map - drive %1:").arg(QChar('A' + drive)));
  auto* layout = new QVBoxLayout(this);
  title_ = new QLabel(this);
  title_->setWordWrap(true);
  title_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  view_ = new DisketteMapView(this);
  hover_ = new QLabel(this);
  hover_->setMinimumHeight(hover_->fontMetrics().height());
  details_ = new QPlainTextEdit(this);
  details_->setReadOnly(true);
  details_->setLineWrapMode(QPlainTextEdit::NoWrap);
  details_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  details_->setPlaceholderText("Click a track to see its sectors.");
  // Small enough minimums that the whole window fits a 1024 x 768 screen.
  details_->setMinimumHeight(80);
  // The flux pane under the map, its strip under the map's rows; the
  // quality colouring and the picture beside each other under it.
  pane_ = new FluxPane(this);
  pane_->alignTo(view_);
  pane_->setFixedHeight(FluxPane::kHeight);
  quality_ = new QCheckBox("Colour by flux quality", this);
  savePicture_ = new QPushButton("Save picture...", this);
  gapNoise_ = new QCheckBox("Show gap noise", this);
  gapNoise_->setToolTip("Short stretches of irregular flux outside every field: not damage");
  connect(gapNoise_, &QCheckBox::toggled, this, [this](bool on) { view_->setShowGapNoise(on); });
  auto* row = new QHBoxLayout;
  row->addWidget(quality_);
  row->addWidget(gapNoise_);
  row->addStretch(1);
  row->addWidget(savePicture_);
  layout->addWidget(title_);
  layout->addWidget(view_, 1);
  layout->addWidget(pane_);
  layout->addLayout(row);
  layout->addWidget(hover_);
  // The files on the diskette: choosing one outlines where it lies.
  auto* filesRow = new QHBoxLayout;
  filesRow->addWidget(new QLabel("Show the sectors of:", this));
  files_ = new QComboBox(this);
  files_->setMinimumContentsLength(40);
  files_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  filesRow->addWidget(files_, 1);
  layout->addLayout(filesRow);
  connect(files_, &QComboBox::activated, this, [this](int i) {
    const QVariant v = files_->itemData(i);
    view_->highlight(v.isValid() ? std::optional<size_t>(v.toULongLong()) : std::nullopt);
  });
  layout->addWidget(details_);
  connect(quality_, &QCheckBox::toggled, this, [this](bool on) { view_->setQualityColouring(on); });
  connect(savePicture_, &QPushButton::clicked, this, [this] {
    const QString path = QFileDialog::getSaveFileName(this, "Save picture", "diskette-map.png",
                                                      "PNG pictures (*.png)");
    if (path.isEmpty()) return;
    try {
      savePicture(path.toStdString());
    } catch (const std::exception& e) {
      QMessageBox::warning(this, "Save picture", QString::fromStdString(e.what()));
    }
  });
  view_->onHover = [this](const std::string& text) { hover_->setText(QString::fromStdString(text)); };
  view_->onTrackClicked = [this](int c, int h) { showTrack(c, h); };
  timer_ = new QTimer(this);
  timer_->setInterval(200);
  // A hidden map need not follow; showing it again through the panel looks
  // at once.
  connect(timer_, &QTimer::timeout, this, [this] {
    if (isVisible()) refreshIfChanged();
  });
  timer_->start();
  rescan();
}

DisketteMapWindow::Seen DisketteMapWindow::look() const {
  Seen s;
  const machine::FloppyDrive& d = m_.drive(drive_);
  const media::Diskette* disk = d.diskette();
  if (!disk) return s;
  s.present = true;
  s.diskette = disk;
  s.generation = disk->generation;
  // Any track touched moves its revision on, whoever changed it.
  for (int c = 0; c < disk->cylinders(); ++c)
    for (int h = 0; h < disk->heads(); ++h) s.revisions += disk->find(c, h)->revision;
  s.file = d.filePath().string() + "|" + d.format();
  return s;
}

bool DisketteMapWindow::refreshIfChanged() {
  if (look() == seen_) return false;
  rescan();
  return true;
}

void DisketteMapWindow::rescan() {
  seen_ = look();
  ++scans_;
  const machine::FloppyDrive& d = m_.drive(drive_);
  const std::string letter = std::string(1, char('A' + drive_)) + ":";
  if (!d.diskette()) {
    view_->setReport({});
    view_->setFileSystem(nullptr);
    files_->clear();
    view_->setFlux({});
    title_->setText(QString::fromStdString("Drive " + letter + " " +
                                           (d.fitted() ? "empty" : "no drive fitted")));
    details_->clear();
    shown_.reset();
    showFlux();
    return;
  }
  view_->setReport(media::scanDiskette(*d.diskette()));
  view_->setFlux(media::fluxStatisticsOf(*d.diskette()));
  const media::DisketteReport& r = view_->report();
  const auto& n = r.totals;
  const std::string file = d.filePath().empty() ? "diskette in memory" : d.filePath().filename().string();
  std::string title = "Drive " + letter + " " + file + "  [" + d.format() + "]";
  if (!r.standard.empty()) title += "  " + r.standard;
  // The counts the command-line scan gives.
  title += format("\n%d tracks, %d formatted, %d damaged; %d sectors: %d good, %d data CRC error, "
                  "%d ID CRC error, %d deleted, %d no data, %d not matching their place, %d weak; "
                  "%d weak areas",
                  n.tracks, n.formattedTracks, n.damagedTracks, n.sectors, n.good, n.dataCrcErrors,
                  n.idCrcErrors, n.deleted, n.noData, n.wrongPlace, n.weak, n.weakAreas);
  if (n.missingIds) title += format(", %d sectors missing their ID", n.missingIds);
  if (n.gapNoise) title += format("; gap noise in %d places (not damage)", n.gapNoise);
  // The file system, when there is one, names what each sector holds.
  std::shared_ptr<const media::FileSystemView> fs;
  try {
    static const media::LayoutCatalogue catalogue = [] {
      std::vector<std::string> faults;  // a user's file with a fault is left out
      return media::loadLayoutCatalogue({}, &faults);
    }();
    fs = std::make_shared<const media::FileSystemView>(
        media::findFileSystem(*d.diskette(), media::matchLayout(r, catalogue)));
  } catch (const media::FileSystemError&) {
  }
  const std::string keep = files_->currentText().toStdString();
  view_->setFileSystem(fs);
  files_->clear();
  files_->addItem(fs ? "(none)" : "(no file system)");
  files_->setEnabled(bool(fs));
  if (fs) {
    title += "\n" + fs->kind + (fs->label.empty() ? "" : " " + fs->label) + ": " +
             std::to_string(fs->entries.size()) + " entries";
    for (size_t i = 0; i < fs->entries.size(); ++i) {
      const media::FileEntry& e = fs->entries[i];
      files_->addItem(QString::fromStdString(e.path + (e.directory ? "/" : "")),
                      QVariant::fromValue<qulonglong>(i));
    }
    showFile(keep.empty() || keep[0] == '(' ? std::string() : keep);
  }
  title_->setText(QString::fromStdString(title));
  if (shown_)
    showTrack(shown_->first, shown_->second);
  else
    showFlux();
}

bool DisketteMapWindow::showFile(const std::string& path) {
  const media::FileSystemView* fs = view_->fileSystem();
  std::string name = path;
  if (!name.empty() && name.back() == '/') name.pop_back();
  const media::FileEntry* e = fs && !name.empty() ? fs->find(name) : nullptr;
  if (!e) {
    view_->highlight(std::nullopt);
    files_->setCurrentIndex(0);
    return path.empty();
  }
  const size_t index = size_t(e - fs->entries.data());
  view_->highlight(index);
  files_->setCurrentIndex(int(index) + 1);
  return true;
}

void DisketteMapWindow::showTrack(int c, int h) {
  const media::TrackReport* t = view_->report().find(c, h);
  if (!t) return;
  shown_ = {c, h};
  view_->select(shown_);
  std::string text = media::trackDetails(*t);
  // What each sector holds, when the diskette has a file system.
  if (const media::FileSystemView* fs = view_->fileSystem()) {
    text += "  in the " + fs->kind + " file system:\n";
    for (size_t i = 0; i < t->sectors.size(); ++i)
      text += format("  %4zu R=%s  ", i + 1, media::hex2(t->sectors[i].r).c_str()) +
              view_->ownerText(c, h, i) + "\n";
  }
  details_->setPlainText(QString::fromStdString(text));
  showFlux();
}

std::string DisketteMapWindow::titleText() const { return title_->text().toStdString(); }
std::string DisketteMapWindow::hoverLine() const { return hover_->text().toStdString(); }
std::string DisketteMapWindow::detailsText() const {
  return details_->toPlainText().toStdString();
}

}  // namespace quorvik::panel
