// The diskette map's flux: the pane of the track clicked (its revolutions
// with the irregular flux where a weak area lies and the sectors under the
// map's row, its histogram with the decoder's windows), what a sector image
// says instead, the quality colouring, and that `quorvik-image map` draws
// the very pixels of the window's picture with no display at all.
#include <QCheckBox>
#include <QImage>
#include <QtTest>
#include <cstdlib>
#include <fstream>

#include "common/ScratchDir.h"
#include "common/Shell.h"
#include "machine/FloppyDrive.h"
#include "machine/Machine.h"
#include "media/ImageFile.h"
#include "media/formats/ScpImage.h"
#include "media/layouts/StandardLayout.h"
#include "media/TrackScan.h"
#include "panel/DisketteMap.h"
#include "panel/FluxPane.h"
#include "panel/MapPicture.h"

using quorvik::machine::Machine;
namespace media = quorvik::media;
namespace panel = quorvik::panel;

namespace {

// Four 1.44M tracks as SCP, the fourth sector of track 1.0 over a weak area
// (which the writer lays down as irregular flux, another draw in each
// revolution).
std::string writeCapture(const std::filesystem::path& dir) {
  const auto& l = *media::findLayoutByName("1.44M");
  std::vector<uint8_t> data(18 * 512, 0x5A);
  media::Diskette d(2, 2);
  for (int c = 0; c < 2; ++c)
    for (int h = 0; h < 2; ++h) d.at(c, h) = l.buildTrack(c, h, data);
  media::Track& t = d.at(1, 0);
  const auto ids = media::scanTrack(t);
  for (uint32_t k = ids[3].data.dataPos + 20; k < ids[3].data.dataPos + 500; ++k)
    t.flags[k] |= media::kWeak;
  const std::string path = (dir / "weak.scp").string();
  quorvik::testsupport::writeFile(path, media::ScpImage().saveRevolutions(d, 2));
  return path;
}

bool near(const QColor& a, const QColor& b, int by = 8) {
  return std::abs(a.red() - b.red()) <= by && std::abs(a.green() - b.green()) <= by &&
         std::abs(a.blue() - b.blue()) <= by;
}

}  // namespace

class FluxPaneTest : public QObject {
  Q_OBJECT

 private slots:
  // The strip shows irregular flux over the weak area in both revolutions
  // and clean flux elsewhere, the sectors under the map's row; the
  // histogram has the three MFM windows and their peaks.
  void paneOfAWeakTrack() {
    quorvik::testsupport::ScratchDir dir("quorvik-fluxpane");
    Machine m;
    m.drive(0).insert(writeCapture(dir.path()));
    panel::DisketteMapWindow w(m, 0);
    w.view()->resize(700, 300);
    panel::FluxPane* pane = w.fluxPane();
    pane->resize(700, panel::FluxPane::kHeight);
    w.showTrack(1, 0);
    QVERIFY(pane->stats());
    QCOMPARE(pane->stats()->revolutions.size(), size_t(2));
    QVERIFY(QString::fromStdString(pane->caption())
                .startsWith("Flux of track 1.0 (SCP): 2 revolutions at 300.00, 300.00 RPM; "
                            "500 kbit/s MFM; quality "));
    // Under the map's row, as wide as it.
    const QRectF row = w.view()->trackRect(1, 0), strip = pane->stripRect();
    QCOMPARE(strip.left(), row.left());
    QCOMPARE(strip.width(), row.width());

    const QImage img = pane->grab().toImage();
    const media::TrackReport& t = *w.view()->report().find(1, 0);
    const media::SectorReport& weak = t.sectors[3];
    const double weakAt = (weak.dataOffset + 260.0) / t.length;
    const double cleanAt = (t.sectors[10].dataOffset + 140.0) / t.length;
    for (size_t r = 0; r < 2; ++r) {
      const QRectF band = pane->revolutionRect(r);
      const QPoint irregular(int(band.left() + weakAt * band.width()), int(band.center().y()));
      const QPoint clean(int(band.left() + cleanAt * band.width()), int(band.center().y()));
      QVERIFY2(near(img.pixelColor(irregular), panel::irregularFluxColour(), 40),
               qPrintable(img.pixelColor(irregular).name()));
      QCOMPARE(img.pixelColor(clean), panel::cleanFluxColour());
    }
    const QRectF lane = pane->sectorLaneRect();
    const double sectorMid = (t.sectors[10].idOffset + t.sectors[10].endOffset) / 2.0 / t.length;
    QCOMPARE(img.pixelColor(QPoint(int(lane.left() + sectorMid * lane.width()), int(lane.center().y()))),
             panel::sectorColour(media::SectorState::Good));

    const auto& windows = pane->stats()->windows;
    QCOMPARE(windows.size(), size_t(3));
    const QRectF plot = pane->histogramRect();
    for (size_t k = 0; k < 3; ++k) {
      QCOMPARE(windows[k].cells, int(k) + 2);
      QVERIFY(std::abs(pane->stats()->peaks[k].micros - (2.0 + double(k))) < 0.02);
      // The window's band, between its centre line and its edge, above the bars.
      const double x = pane->histogramX((windows[k].fromMicros + windows[k].centreMicros) / 2);
      const QColor band = img.pixelColor(QPoint(int(x), int(plot.top() + plot.height() * 0.15)));
      QVERIFY2(band.blue() > band.red() && band != QColor(Qt::white), qPrintable(band.name()));
    }
    // Outside every window the plot is white.
    QCOMPARE(img.pixelColor(QPoint(int(pane->histogramX(1.0)), int(plot.top() + 20))),
             QColor(Qt::white));
  }

  // A sector image has no flux, and the pane says so; the quality colouring
  // paints its tracks grey.
  void sectorImageSaysItHasNoFlux() {
    Machine m;
    m.drive(0).insertDiskette(media::findLayoutByName("720K")->buildDiskette({}), "raw");
    panel::DisketteMapWindow w(m, 0);
    w.showTrack(3, 1);
    QVERIFY(!w.fluxPane()->stats());
    QCOMPARE(QString::fromStdString(w.fluxPane()->caption()),
             QString("Flux of track 3.1: no flux: raw images hold sectors, not flux"));
    w.view()->resize(600, 400);
    w.qualityBox()->setChecked(true);
    const QImage img = w.view()->grab().toImage();
    QCOMPARE(img.pixelColor(w.view()->trackRect(3, 1).center().toPoint()).rgb(),
             panel::noQualityColour().rgb());
  }

  // With the quality colouring on, the weak track is another colour than
  // the clean ones, each that of its figure.
  void qualityColouring() {
    quorvik::testsupport::ScratchDir dir("quorvik-fluxpane");
    Machine m;
    m.drive(0).insert(writeCapture(dir.path()));
    panel::DisketteMapWindow w(m, 0);
    w.view()->resize(600, 300);
    w.qualityBox()->setChecked(true);
    QVERIFY(w.view()->qualityColouring());
    const QImage img = w.view()->grab().toImage();
    const auto& flux = w.view()->flux();
    for (auto [c, h] : {std::pair{0, 0}, {1, 0}, {1, 1}})
      QCOMPARE(img.pixelColor(w.view()->trackRect(c, h).center().toPoint()).rgb(),
               panel::qualityColour(flux.find(c, h)->quality).rgb());
    QVERIFY(flux.find(1, 0)->quality < flux.find(0, 0)->quality - 1);
    QVERIFY(panel::qualityColour(flux.find(1, 0)->quality).rgb() !=
            panel::qualityColour(flux.find(0, 0)->quality).rgb());
  }

  // `quorvik-image map` with no display (and a platform asked for that
  // would need one) writes the pixels of the window's picture at the same
  // size; "Save picture..." writes the same file.
  void mapCommandDrawsTheWindowsPixels() {
    const auto tree = quorvik::testsupport::buildTree();
    if (!tree) QSKIP(quorvik::testsupport::kOutsideCtest);
    const auto tool = tree->binary / "tools" / "quorvik-image";
    if (!std::filesystem::exists(tool)) QSKIP("quorvik-image not built");
    quorvik::testsupport::ScratchDir dir("quorvik-fluxpane");
    const std::string capture = writeCapture(dir.path());
    Machine m;
    m.drive(0).insert(capture);
    panel::DisketteMapWindow w(m, 0);
    w.view()->resize(640, 300);
    w.fluxPane()->resize(640, panel::FluxPane::kHeight);
    w.showTrack(1, 0);
    struct Case {
      bool quality;
      const char* options;
    };
    for (const Case& c : {Case{false, ""}, Case{true, " --quality"}}) {
      w.qualityBox()->setChecked(c.quality);
      const QImage window = w.picture();
      QCOMPARE(window.size(), QSize(640, 300 + panel::FluxPane::kHeight));
      const auto png = dir.path() / "map.png";
      const auto run = quorvik::testsupport::runShell(
          "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb " +
          quorvik::testsupport::quoted(tool) + " map " + quorvik::testsupport::quoted(capture) +
          " " + quorvik::testsupport::quoted(png) + " --size 640x500 --flux --track 1.0" +
          c.options + " 2>&1");
      QCOMPARE(run.status, 0);
      QCOMPARE(QString::fromStdString(run.out), QString());
      const QImage drawn(QString::fromStdString(png.string()));
      QCOMPARE(drawn.size(), window.size());
      QVERIFY(drawn.convertToFormat(QImage::Format_RGB32) == window.convertToFormat(QImage::Format_RGB32));
    }
    const auto saved = dir.path() / "saved.png";
    w.savePicture(saved.string());
    QVERIFY(QImage(QString::fromStdString(saved.string())).convertToFormat(QImage::Format_RGB32) ==
            w.picture().convertToFormat(QImage::Format_RGB32));
  }
};

QTEST_MAIN(FluxPaneTest)
#include "qtest_flux_pane.moc"
