/*
 * Turns the stored track report and its flux statistics into a caption, a strip of revolution
 * bands with a sector lane, and a histogram of interval lengths. setTrack and clear replace the
 * shared state and request a repaint; paintEvent then hands a painter to paintPane, which draws
 * everything from that state. The rectangle methods compute the layout afresh from the widget
 * size, the aligned map and the number of revolutions, so nothing has to be invalidated on a
 * resize. Drawing stops after the caption when either the track or its statistics are missing, and
 * the caption then carries the stored message.
 */
#include "panel/FluxPane.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "panel/DisketteMap.h"

namespace quorvik::panel {

namespace {

constexpr double kCaption = 16;    // the caption line at the top
constexpr double kStripTop = 18;
// The vertical constants depend on each other: a full strip ends at 18 + 56 = 74, and the gap and
// the sector lane bring that to 84, still above the histogram at 96. Raising one of them means
// checking this sum again.
constexpr double kStripHeight = 56;  // all revolutions together
constexpr double kLaneGap = 2;
constexpr double kLaneHeight = 8;    // the sectors, under the revolutions
constexpr double kPlotTop = 96;
constexpr double kAxis = 14;         // the microsecond labels under the histogram
constexpr double kPlotLeft = 30;
constexpr double kRight = 6;
constexpr double kRevolutionMax = 12;  // a revolution's band at most this high

// The arguments pass through C varargs, so text must arrive as const char* and each type must
// match its specifier. Output beyond 511 characters is cut off.
std::string format(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

QColor blend(const QColor& a, const QColor& b, double t) {
  t = std::clamp(t, 0.0, 1.0);
  return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                          float(a.greenF() + (b.greenF() - a.greenF()) * t),
                          float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

QColor windowColour(size_t k) { return k % 2 ? QColor(0xC8, 0xDC, 0xF8) : QColor(0xDC, 0xE8, 0xFA); }
QColor barColour() { return QColor(0x30, 0x50, 0x90); }

}  // namespace

// A negative figure means there is no quality at all and gives grey, the same test the caption
// uses. Otherwise the hue runs from 0 to 120 degrees: 95 gives t = 0.75 and hue 90, a yellowish
// green.
QColor qualityColour(double q) {
  if (q < 0) return noQualityColour();
  // 80 and below red, 90 yellow, 100 green.
  const double t = std::clamp((q - 80) / 20, 0.0, 1.0);
  return QColor::fromHsv(int(std::lround(120 * t)), 210, 215);
}
QColor noQualityColour() { return QColor(0xA8, 0xA8, 0xA8); }
QColor cleanFluxColour() { return QColor(0xD8, 0xF0, 0xD8); }
QColor irregularFluxColour() { return QColor(0xE0, 0x28, 0x28); }
QColor noFluxColour() { return QColor(0x60, 0x60, 0x60); }

FluxPane::FluxPane(QWidget* parent) : QWidget(parent) {
  setMinimumHeight(kHeight);
  // Qt does not erase the background for an opaque widget, so paintPane has to fill the whole area
  // before it draws anything else.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// The message is kept even when statistics are given, but it is shown only while flux_ is null.
void FluxPane::setTrack(const media::TrackReport& track,
                        std::shared_ptr<const media::FluxTrackStats> flux, std::string noFlux) {
  track_ = track;
  flux_ = std::move(flux);
  message_ = std::move(noFlux);
  update();
}

void FluxPane::clear(std::string message) {
  track_.reset();
  flux_.reset();
  message_ = std::move(message);
  update();
}

// With a map and a track, the left edge and width come from the map's row, so positions along the
// track line up in both widgets; only the height is decided here. Three revolutions give 36
// pixels, while five would need 60 and are held to 56.
QRectF FluxPane::stripRect() const {
  double left = kPlotLeft, w = std::max(1.0, width() - kPlotLeft - kRight);
  if (map_ && track_) {
    const QRectF row = map_->trackRect(track_->cylinder, track_->head);
    left = row.left();
    w = row.width();
  }
  const size_t revs = flux_ ? std::max<size_t>(1, flux_->revolutions.size()) : 1;
  const double h = std::min(kStripHeight, kRevolutionMax * double(revs));
  return QRectF(left, kStripTop, w, h);
}

QRectF FluxPane::revolutionRect(size_t r) const {
  const QRectF s = stripRect();
  // Counting at least one revolution keeps the division below valid when there are no statistics
  // or their list is empty.
  const size_t revs = flux_ ? std::max<size_t>(1, flux_->revolutions.size()) : 1;
  const double h = s.height() / double(revs);
  // One pixel separates the bands as long as each has 4 or more: five revolutions get 11.2 pixels
  // each and paint 10.2. From fifteen on the share falls below 4, and the bands touch rather than
  // lose height.
  return QRectF(s.left(), s.top() + h * double(r), s.width(), std::max(1.0, h - (h >= 4 ? 1 : 0)));
}

QRectF FluxPane::sectorLaneRect() const {
  const QRectF s = stripRect();
  return QRectF(s.left(), s.bottom() + kLaneGap, s.width(), kLaneHeight);
}

QRectF FluxPane::histogramRect() const {
  return QRectF(kPlotLeft, kPlotTop, std::max(1.0, width() - kPlotLeft - kRight),
                std::max(1.0, height() - kPlotTop - kAxis));
}

// The scale ends 30 percent beyond the last window or the furthest peak, whichever is greater, so
// a last window ending at 10 gives at least 13. The last window is taken as the highest, which
// relies on rising order. Without windows or peaks the end of the recorded buckets is used. The
// lower clamp of 2 also keeps histogramX from dividing by zero.
double FluxPane::histogramMaxMicros() const {
  if (!flux_) return 10;
  double top = 0;
  if (!flux_->windows.empty()) top = flux_->windows.back().toMicros * 1.3;
  for (const media::FluxPeak& p : flux_->peaks) top = std::max(top, p.micros * 1.3);
  if (top <= 0) {
    const media::FluxHistogram& h = flux_->histogram;
    top = (double(h.first) + double(h.counts.size())) * media::kFluxBucketNs / 1000;
  }
  return std::clamp(top, 2.0, double(media::kFluxBuckets) * media::kFluxBucketNs / 1000);
}

double FluxPane::histogramX(double us) const {
  const QRectF plot = histogramRect();
  return plot.left() + us / histogramMaxMicros() * plot.width();
}

std::string FluxPane::caption() const {
  if (!track_) return message_;
  std::string s = format("Flux of track %d.%d", track_->cylinder, track_->head);
  if (!flux_) return s + ": " + message_;
  const media::FluxTrackStats& f = *flux_;
  s += format(" (%s): ", f.source);
  s += format("%zu revolution%s", f.revolutions.size(), f.revolutions.size() == 1 ? "" : "s");
  if (f.nominalSpeed) {
    s += " at the nominal speed";
  } else {
    s += " at";
    // At most eight speeds are listed, which bounds the length of the single caption line.
    for (size_t i = 0; i < f.revolutions.size() && i < 8; ++i)
      s += format("%s %.2f", i ? "," : "", f.revolutions[i].rpm);
    s += " RPM";
  }
  if (f.rateKbps)
    s += format("; %u kbit/s %s", unsigned(f.rateKbps),
                f.modulation == media::Modulation::MFM ? "MFM" : "FM");
  s += f.quality >= 0 ? format("; quality %.1f", f.quality) : "; no windows (no data rate found)";
  return s;
}

void FluxPane::paintPane(QPainter& p) const {
  p.fillRect(QRectF(0, 0, width(), height()), palette().window());
  QFont small = font();
  small.setPixelSize(10);
  p.setFont(small);
  const QColor text = palette().windowText().color();
  p.setPen(text);
  p.drawText(QRectF(kPlotLeft, 0, std::max(1.0, width() - kPlotLeft - kRight), kCaption),
             Qt::AlignLeft | Qt::AlignVCenter, QString::fromStdString(caption()));
  if (!track_ || !flux_) return;
  const media::FluxTrackStats& f = *flux_;

  // The strip: per revolution, each pixel column coloured by the share of
  // irregular intervals in the slices it covers; dark where no flux is.
  const QRectF strip = stripRect();
  const int columns = std::max(1, int(std::floor(strip.width())));
  for (size_t r = 0; r < f.revolutions.size(); ++r) {
    const media::FluxRevolutionStats& rev = f.revolutions[r];
    const QRectF band = revolutionRect(r);
    for (int x = 0; x < columns; ++x) {
      size_t s0 = size_t(double(x) / columns * media::kFluxSlices);
      // When the strip has more columns than there are slices, both ends can round to the same
      // slice; taking at least one keeps such a column from looking like missing flux.
      size_t s1 = std::max(s0 + 1, size_t(double(x + 1) / columns * media::kFluxSlices));
      s1 = std::min(s1, media::kFluxSlices);
      uint32_t flux = 0, irregular = 0;
      for (size_t k = s0; k < s1; ++k) flux += rev.slicesFlux[k], irregular += rev.slicesIrregular[k];
      // The factor 4 makes small shares visible: 10 percent irregular is already 0.4 of the way to
      // red, and from 25 percent on blend clamps to full red.
      const QColor c = flux == 0 ? noFluxColour()
                                 : blend(cleanFluxColour(), irregularFluxColour(),
                                         4.0 * double(irregular) / double(flux));
      p.fillRect(QRectF(band.left() + x, band.top(), 1, band.height()), c);
    }
    p.setPen(text);
    p.drawText(QRectF(band.left() - 24, band.top() - 2, 20, band.height() + 4),
               Qt::AlignRight | Qt::AlignVCenter, QString::number(r + 1));
  }
  // The sectors, as the map draws them, under the revolutions.
  const QRectF lane = sectorLaneRect();
  // The length is tested as well because every sector position below is divided by it.
  if (track_->formatted && track_->length) {
    p.fillRect(lane, formattedTrackColour());
    const double len = track_->length;
    for (const media::SectorReport& s : track_->sectors) {
      const double x0 = lane.left() + s.idOffset / len * lane.width();
      const double x1 = lane.left() + std::min<double>(s.endOffset, len) / len * lane.width();
      p.fillRect(QRectF(x0, lane.top(), std::max(2.0, x1 - x0), lane.height()),
                 sectorColour(s.state));
      // A sector may run past the end of the track and continue at its start. With a length of
      // 6000 and an end offset of 6300, the first rectangle stops at the right edge and this one
      // covers the first 300/6000 of the lane.
      if (s.endOffset > len)
        p.fillRect(QRectF(lane.left(), lane.top(),
                          std::max(1.0, (s.endOffset - len) / len * lane.width()), lane.height()),
                   sectorColour(s.state));
    }
  } else {
    p.fillRect(lane, unformattedColour());
  }

  // The histogram: the windows behind, one bar per pixel column on a
  // logarithmic scale (the rare long intervals of clean MFM stay visible),
  // the peaks marked with their position and spread.
  const QRectF plot = histogramRect();
  p.fillRect(plot, QColor(0xFF, 0xFF, 0xFF));
  for (size_t k = 0; k < f.windows.size(); ++k) {
    const media::FluxWindow& w = f.windows[k];
    const double x0 = histogramX(w.fromMicros), x1 = histogramX(w.toMicros);
    // The windows must be painted before the bars, since their opaque fill would otherwise hide
    // them.
    p.fillRect(QRectF(x0, plot.top(), x1 - x0, plot.height()), windowColour(k));
    p.setPen(QPen(QColor(0x70, 0x90, 0xC0), 1, Qt::DashLine));
    const double xc = histogramX(w.centreMicros);
    p.drawLine(QPointF(xc, plot.top()), QPointF(xc, plot.bottom()));
    p.setPen(text);
    p.drawText(QRectF(x0, plot.top(), x1 - x0, 12), Qt::AlignHCenter | Qt::AlignTop,
               QString::number(w.cells));
  }
  // Buckets narrower than a column add up in it; a wider one fills every
  // column it spans.
  const int plotColumns = std::max(1, int(std::floor(plot.width())));
  std::vector<uint64_t> perColumn(size_t(plotColumns), 0);
  const double columnsPerUs = plotColumns / histogramMaxMicros();
  const double halfBucketUs = media::kFluxBucketNs / 2000;
  const media::FluxHistogram& h = f.histogram;
  for (size_t i = 0; i < h.counts.size(); ++i) {
    if (!h.counts[i]) continue;
    const double us = double(h.first + i) * media::kFluxBucketNs / 1000;
    const int c0 = int(std::floor((us - halfBucketUs) * columnsPerUs));
    // Rounding up and subtracting one keeps a bucket that ends exactly on a column boundary out of
    // the next column: edges at 10.2 and 12.0 fill columns 10 and 11.
    const int c1 = int(std::ceil((us + halfBucketUs) * columnsPerUs)) - 1;
    if (c1 <= c0) {
      const int c = int(us * columnsPerUs);
      if (c >= 0 && c < plotColumns) perColumn[size_t(c)] += h.counts[i];
      continue;
    }
    for (int c = std::max(0, c0); c <= std::min(plotColumns - 1, c1); ++c)
      perColumn[size_t(c)] = std::max<uint64_t>(perColumn[size_t(c)], h.counts[i]);
  }
  const uint64_t most = *std::max_element(perColumn.begin(), perColumn.end());
  if (most) {
    // Adding one keeps a count of 1 visible and the scale above zero. With a highest count of 999
    // the scale is 3, so a column holding 9 reaches a third of the full bar height. The 12 pixels
    // left free at the top hold the cell numbers of the windows.
    const double scale = std::log10(1.0 + double(most));
    for (int x = 0; x < plotColumns; ++x) {
      if (!perColumn[size_t(x)]) continue;
      const double bar = std::log10(1.0 + double(perColumn[size_t(x)])) / scale * (plot.height() - 12);
      p.fillRect(QRectF(plot.left() + x, plot.bottom() - bar, 1, bar), barColour());
    }
  }
  p.setPen(text);
  for (const media::FluxPeak& pk : f.peaks) {
    const double x = histogramX(pk.micros);
    // A peak can lie beyond the plot when the scale was clamped to the histogram's full range; its
    // label is then left out.
    if (x > plot.right()) continue;
    p.drawText(QRectF(x + 3, plot.top() + 14, 80, 12), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromStdString(format("%.2f \u00B1%.3f", pk.micros, pk.spreadMicros)));
  }
  // The axis: a mark every microsecond, labelled every one or two.
  const double top = histogramMaxMicros();
  // Above 24 microseconds the labels thin out further, to every fourth mark.
  const int every = top > 24 ? 4 : top > 12 ? 2 : 1;
  // The marks stop short of the right end, where the unit is written: a scale of 13 has marks from
  // 0 to 12.
  for (int us = 0; us <= int(top) - 1; ++us) {
    const double x = histogramX(us);
    p.drawLine(QPointF(x, plot.bottom()), QPointF(x, plot.bottom() + 3));
    if (us % every == 0)
      p.drawText(QRectF(x - 15, plot.bottom() + 2, 30, kAxis - 2), Qt::AlignHCenter | Qt::AlignTop,
                 QString::number(us));
  }
  p.drawText(QRectF(plot.right() - 40, plot.bottom() + 2, 40, kAxis - 2),
             Qt::AlignRight | Qt::AlignTop, QString::fromUtf8("\u00B5s"));
}

void FluxPane::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintPane(p);
}

}  // namespace quorvik::panel
