#include "panel/MapPicture.h"

#include <QBuffer>
#include <QByteArray>
#include <QPainter>

#include "media/scan/DisketteScan.h"
#include "media/flux/FluxStatistics.h"
#include "media/flux/FluxText.h"
#include "media/ImageFile.h"
#include "panel/DisketteMap.h"
#include "panel/FluxPane.h"

namespace quorvik::panel {

QImage composeMapPicture(const DisketteMapView& map, const FluxPane* pane) {
  const int w = map.width();
  const int h = map.height() + (pane ? pane->height() : 0);
  QImage image(std::max(1, w), std::max(1, h), QImage::Format_RGB32);
  image.fill(map.palette().window().color());
  QPainter p(&image);
  map.paintMap(p);
  if (pane) {
    p.translate(0, map.height());
    pane->paintPane(p);
  }
  p.end();
  return image;
}

std::pair<int, int> defaultMapPictureSize(bool flux) {
  const QSize map = DisketteMapView().sizeHint();
  return {map.width(), map.height() + (flux ? FluxPane::kHeight : 0)};
}

std::string noFluxCaption(const std::string& format, bool diskHasFlux) {
  return media::noFluxReason(format, diskHasFlux);
}

std::pair<int, int> worstFluxTrack(const media::Diskette& d) {
  const media::FluxStatistics s = media::fluxStatisticsOf(d);
  const media::FluxTrackStats* worst = nullptr;
  for (const auto& t : s.tracks)
    if (t->quality >= 0 && (!worst || t->quality < worst->quality)) worst = t.get();
  return worst ? std::pair{worst->cylinder, worst->head} : std::pair{0, 0};
}

QImage renderMapPicture(const media::Diskette& d, const std::string& format,
                        const MapPictureOptions& o) {
  const auto [dw, dh] = defaultMapPictureSize(o.flux);
  const int w = o.width > 0 ? o.width : dw;
  const int h = o.height > 0 ? o.height : dh;
  const int paneHeight = o.flux ? FluxPane::kHeight : 0;
  DisketteMapView map;
  map.resize(w, std::max(1, h - paneHeight));
  map.setReport(media::scanDiskette(d));
  map.setFlux(media::fluxStatisticsOf(d));
  map.setQualityColouring(o.quality);
  const std::pair<int, int> track = o.track ? *o.track : worstFluxTrack(d);
  const media::TrackReport* report = map.report().find(track.first, track.second);
  if (o.flux && report) map.select(track);
  if (!o.flux) return composeMapPicture(map, nullptr);
  FluxPane pane;
  pane.resize(w, paneHeight);
  pane.alignTo(&map);
  if (report) {
    const media::Track* t = d.find(track.first, track.second);
    pane.setTrack(*report, t ? t->flux : nullptr, noFluxCaption(format, !map.flux().empty()));
  }
  return composeMapPicture(map, &pane);
}

void writePng(const QImage& image, const std::string& path) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG"))
    throw media::ImageError(path, "PNG", "the picture could not be encoded");
  const auto* bytes = reinterpret_cast<const uint8_t*>(png.constData());
  media::writeFileAtomically(path, std::span(bytes, size_t(png.size())), {}, "PNG");
}

}  // namespace quorvik::panel
