// The diskette map: one picture of a whole diskette, a row per track and
// side, every sector drawn where it lies on the track and as long as it is,
// coloured by what the scan found. The window belongs to the emulated PC like
// the machine panel: it asks a drive for its diskette (never the image file),
// follows it through formats, writes and inserts, and is never modal.
#pragma once

#include <QColor>
#include <QRectF>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "media/scan/DisketteScan.h"
#include "media/flux/FluxStatistics.h"

class QComboBox;
class QCheckBox;
class QImage;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace quorvik::machine {
class Machine;
}

namespace quorvik::media {
class FileSystemView;
}

namespace quorvik::panel {

class FluxPane;

// The colour of each sector state; unformatted tracks are grey.
QColor sectorColour(media::SectorState s);
QColor unformattedColour();
QColor formattedTrackColour();  // a formatted track between its sectors
QColor weakAreaColour();

// A sector's state as the map's texts name it: "good", "data CRC error"...
const char* sectorStateText(media::SectorState s);

// Draws a scan. Rows run down by cylinder, side 0 on the left and side 1 on
// the right; across a row runs one revolution from the index, so a sector
// starts at its ID mark's share of the track and ends after its data CRC.
class DisketteMapView : public QWidget {
 public:
  explicit DisketteMapView(QWidget* parent = nullptr);

  void setReport(media::DisketteReport report);
  const media::DisketteReport& report() const { return report_; }

  // Geometry, in widget coordinates, for the current size.
  QRectF trackRect(int cylinder, int head) const;
  // The rectangle of the sector in slot `slot` (order from the index); for a
  // sector that runs over the index, the piece before it.
  QRectF sectorRect(int cylinder, int head, size_t slot) const;
  // The track under a point, and the slot of the sector there.
  std::optional<std::pair<int, int>> trackAt(QPointF p) const;
  std::optional<size_t> sectorAt(QPointF p) const;
  // What hovering over a point shows: the sector's C/H/R/N, offsets and
  // state, or the track's summary.
  std::string hoverText(QPointF p) const;

  // Gap noise (short irregular flux outside every field, not damage) is
  // drawn, in the upper half of the row, only when asked for.
  void setShowGapNoise(bool show);
  bool showsGapNoise() const { return showGapNoise_; }

  // States only a few pixels wide (a one-byte weak area, an ID with a CRC
  // error, an ID without data) are drawn and hovered at least this wide.
  static constexpr double kMinStateWidth = 4;

  // Selected track (outlined), or none.
  void select(std::optional<std::pair<int, int>> track);

  // The file system on the diskette, which names what each sector belongs
  // to in the hover text (null: none).
  void setFileSystem(std::shared_ptr<const media::FileSystemView> fs);
  const media::FileSystemView* fileSystem() const { return fs_.get(); }
  // What the sector in `slot` of track (c, h) belongs to, or empty.
  std::string ownerText(int cylinder, int head, size_t slot) const;
  // Outlines the sectors of one entry of the file system (an index into its
  // entries), or none.
  void highlight(std::optional<size_t> entry);
  std::optional<size_t> highlighted() const { return highlight_; }
  // The slots of track (c, h) the highlighted entry holds.
  std::vector<size_t> highlightedSlots(int cylinder, int head) const;
  static QColor highlightColour();
  // The diskette's flux statistics, and whether each track is coloured by
  // the quality of its flux (FluxPane.h) instead of by its sectors.
  void setFlux(media::FluxStatistics flux);
  const media::FluxStatistics& flux() const { return flux_; }
  void setQualityColouring(bool on);
  bool qualityColouring() const { return quality_; }

  std::function<void(int, int)> onTrackClicked;
  std::function<void(const std::string&)> onHover;

  QSize sizeHint() const override;

  // Paints the whole map on any device (the benchmark paints on an image).
  void paintMap(QPainter& p) const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent*) override;

 private:
  int rows() const;
  double rowHeight() const;
  QRectF plotRect() const;  // the rows without labels and legend
  double columnWidth() const;

  static double minWidth(media::SectorState s) {
    return s == media::SectorState::Good ? 2.0 : kMinStateWidth;
  }
  QRectF areaRect(const media::TrackReport& t, const media::WeakArea& w, bool lower) const;

  // The row of a track in quality colours; the legend of those colours.
  void paintQualityRow(QPainter& p, const media::TrackReport& t, const QRectF& row) const;
  void paintQualityLegend(QPainter& p) const;

  media::DisketteReport report_;
  std::optional<std::pair<int, int>> selected_;
  std::shared_ptr<const media::FileSystemView> fs_;
  std::optional<size_t> highlight_;
  media::FluxStatistics flux_;
  bool quality_ = false;
  bool showGapNoise_ = false;
};

// The window: a title line, the map, the hover line and the detail lines of
// the track clicked. It looks at the drive a few times a second and draws
// again when the diskette changed (another diskette, or any track touched).
class DisketteMapWindow : public QWidget {
 public:
  DisketteMapWindow(machine::Machine& machine, int drive, QWidget* parent = nullptr);

  int drive() const { return drive_; }
  DisketteMapView* view() const { return view_; }
  FluxPane* fluxPane() const { return pane_; }
  QCheckBox* qualityBox() const { return quality_; }
  QPushButton* savePictureButton() const { return savePicture_; }

  // The map and the flux pane as the window shows them, in one picture
  // (what "Save picture..." writes).
  QImage picture() const;
  // Writes picture() to a PNG file; throws media::ImageError when it cannot.
  void savePicture(const std::string& path) const;

  // Scans and draws again when the drive's diskette changed since the last
  // look; returns whether it did. Run by the window's timer.
  bool refreshIfChanged();
  // Scans and draws again now.
  void rescan();
  int scans() const { return scans_; }

  // Shows the detail lines of a track, as a click on it does.
  void showTrack(int cylinder, int head);
  // Outlines the sectors of the file at `path` (as the file view lists it;
  // empty for none), as choosing it in the window's list does. False when
  // there is no such file.
  bool showFile(const std::string& path);

  std::string titleText() const;
  std::string hoverLine() const;
  std::string detailsText() const;

 private:
  struct Seen {
    bool present = false;
    const void* diskette = nullptr;
    uint64_t generation = 0;
    uint64_t revisions = 0;
    std::string file;
    bool operator==(const Seen&) const = default;
  };
  Seen look() const;

  machine::Machine& m_;
  int drive_;
  Seen seen_;
  int scans_ = 0;
  std::optional<std::pair<int, int>> shown_;
  QLabel* title_;
  QCheckBox* gapNoise_;
  DisketteMapView* view_;
  QLabel* hover_;
  QComboBox* files_;
  QPlainTextEdit* details_;
  QTimer* timer_;
  FluxPane* pane_;
  QCheckBox* quality_;
  QPushButton* savePicture_;
  // Shows the flux of the track clicked in the pane.
  void showFlux();
  std::string noFluxText() const;
};

}  // namespace quorvik::panel
