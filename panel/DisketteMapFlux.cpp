// The diskette map's flux: the quality colouring of its view, and the
// window's flux pane and pictures.
#include <QPainter>

#include "machine/FloppyDrive.h"
#include "machine/Machine.h"
#include "media/ImageFormat.h"
#include "panel/DisketteMap.h"
#include "panel/FluxPane.h"
#include "panel/MapPicture.h"

namespace quorvik::panel {

void DisketteMapView::setFlux(media::FluxStatistics flux) {
  flux_ = std::move(flux);
  update();
}

void DisketteMapView::setQualityColouring(bool on) {
  quality_ = on;
  update();
}

// Colours the whole row by one figure for the track. A track without statistics gets the colour
// for no flux.
void DisketteMapView::paintQualityRow(QPainter& p, const media::TrackReport& t,
                                      const QRectF& row) const {
  const media::FluxTrackStats* s = flux_.find(t.cylinder, t.head);
  p.fillRect(row, s ? qualityColour(s->quality) : noQualityColour());
}

void DisketteMapView::paintQualityLegend(QPainter& p) const {
  // 40 is the legend's height and the 30 below the left margin, the same values as kLegend and
  // kLabels in the map's own drawing.
  const double y = height() - 40 + 6;
  double x = 30;
  p.drawText(QRectF(x, y - 1, 200, 14), Qt::AlignLeft | Qt::AlignVCenter, "flux quality:");
  x += p.fontMetrics().horizontalAdvance("flux quality:") + 8;
  // Five swatches, 80 to 100 in steps of 5; the lowest also stands for everything under it.
  for (int q = 80; q <= 100; q += 5) {
    const QString name = q == 80 ? "80 or less" : QString::number(q);
    p.fillRect(QRectF(x, y + 1, 10, 10), qualityColour(q));
    p.drawText(QRectF(x + 14, y - 1, 200, 14), Qt::AlignLeft | Qt::AlignVCenter, name);
    x += 14 + p.fontMetrics().horizontalAdvance(name) + 12;
  }
  p.fillRect(QRectF(30, y + 17, 10, 10), noQualityColour());
  p.drawText(QRectF(44, y + 15, 600, 14), Qt::AlignLeft | Qt::AlignVCenter,
             "no flux      quality: the share of flux intervals in the inner half of the "
             "decoder's windows");
}

std::string DisketteMapWindow::noFluxText() const {
  return noFluxCaption(m_.drive(drive_).format(), !view_->flux().empty());
}

// The cases are tested in order: no diskette, no track chosen, then the chosen track. The scan
// result comes from the view's report but the flux from the drive's diskette, so rescan sets the
// report before calling this.
void DisketteMapWindow::showFlux() {
  const media::Diskette* d = m_.drive(drive_).diskette();
  if (!d) {
    pane_->clear("No diskette.");
    return;
  }
  if (!shown_) {
    pane_->clear(view_->flux().empty() ? "Flux: " + noFluxText() + "."
                                       : "Click a track to see its flux.");
    return;
  }
  const media::TrackReport* t = view_->report().find(shown_->first, shown_->second);
  const media::Track* track = d->find(shown_->first, shown_->second);
  // Both are needed; with either absent the pane keeps what it shows.
  if (!t || !track) return;
  pane_->setTrack(*t, track->flux, noFluxText());
}

QImage DisketteMapWindow::picture() const { return composeMapPicture(*view_, pane_); }

// Errors from writing pass on to the caller; the button's handler turns them into a message.
void DisketteMapWindow::savePicture(const std::string& path) const { writePng(picture(), path); }

}  // namespace quorvik::panel
