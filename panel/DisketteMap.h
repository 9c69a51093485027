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
#include <optional>
#include <string>

#include "media/DisketteScan.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QTimer;

namespace quorvik::machine {
class Machine;
}

namespace quorvik::panel {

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

  media::DisketteReport report_;
  std::optional<std::pair<int, int>> selected_;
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

  // Scans and draws again when the drive's diskette changed since the last
  // look; returns whether it did. Run by the window's timer.
  bool refreshIfChanged();
  // Scans and draws again now.
  void rescan();
  int scans() const { return scans_; }

  // Shows the detail lines of a track, as a click on it does.
  void showTrack(int cylinder, int head);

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
  QPlainTextEdit* details_;
  QTimer* timer_;
};

}  // namespace quorvik::panel
