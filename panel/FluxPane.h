// The flux pane of the diskette map: for the chosen track, a strip of its
// revolutions (where the flux is irregular or missing, and where the
// sectors lie) drawn under the map's row of that track, and the histogram
// of its flux intervals with the decoder's windows on it. A track without
// captured flux (a sector image, or a track written since) says so. The
// same pane, and the quality colours the map can use instead of the sector
// states, serve the window and its pictures (MapPicture.h).
#pragma once

#include <QColor>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "media/scan/DisketteScan.h"
#include "media/flux/FluxStatistics.h"

namespace quorvik::panel {

class DisketteMapView;

// The colour of a quality figure (0-100): red through yellow to green;
// grey for a track without flux statistics.
QColor qualityColour(double quality);
QColor noQualityColour();
// The strip's colours: clean flux, irregular flux, no flux at all.
QColor cleanFluxColour();
QColor irregularFluxColour();
QColor noFluxColour();

class FluxPane : public QWidget {
 public:
  static constexpr int kHeight = 200;

  explicit FluxPane(QWidget* parent = nullptr);

  // The map whose rows the strip lies under (the pane spans the map's width
  // and x range); without one, the strip spans the pane.
  void alignTo(const DisketteMapView* map) { map_ = map; }

  // The track to show: its scan (for the sectors) and its statistics (null:
  // none, and `noFlux` says why).
  void setTrack(const media::TrackReport& track, std::shared_ptr<const media::FluxTrackStats> flux,
                std::string noFlux);
  void clear(std::string message);
  bool hasTrack() const { return track_.has_value(); }

  // Geometry for the current size, in widget coordinates.
  QRectF stripRect() const;      // all revolutions
  QRectF revolutionRect(size_t revolution) const;
  QRectF sectorLaneRect() const;
  QRectF histogramRect() const;  // the plot, without its axis labels
  // Where an interval of `micros` lies across the histogram.
  double histogramX(double micros) const;
  double histogramMaxMicros() const;

  const media::FluxTrackStats* stats() const { return flux_.get(); }
  std::string caption() const;

  // Paints the whole pane on any device.
  void paintPane(QPainter& p) const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::optional<media::TrackReport> track_;
  std::shared_ptr<const media::FluxTrackStats> flux_;
  std::string message_ = "Click a track to see its flux.";
  const DisketteMapView* map_ = nullptr;
};

}  // namespace quorvik::panel
