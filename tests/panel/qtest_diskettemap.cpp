// The diskette map window: where each sector is drawn, in which colour, what
// hovering and clicking show, and that it follows the drive's diskette when
// the driver formats a track.
#include <QImage>
#include <QLayout>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>

#include "fdc/DircDrv32.h"
#include "fdc/OpenDos32.h"
#include "machine/FloppyDrive.h"
#include "machine/Machine.h"
#include "media/scan/ScanText.h"
#include "media/SectorRecords.h"
#include "media/layouts/StandardLayout.h"
#include "media/TrackScan.h"
#include "panel/DisketteMap.h"
#include "panel/MachinePanel.h"
#include "host/MachineHost.h"

using quorvik::machine::Machine;
using quorvik::media::SectorState;
namespace media = quorvik::media;
namespace panel = quorvik::panel;

namespace {

// The map's fixed margins, as the window lays them out: cylinder labels 30
// pixels, side headers 18, legend 40, 14 between the sides, 6 on the right.
constexpr double kLeft = 30, kTop = 18, kBottom = 40, kBetween = 14, kRight = 6;

QColor pixel(const QImage& img, QPointF p) { return img.pixelColor(p.toPoint()); }

// A track with one sector of every state a sector list can make, on (0, 0).
media::Track mixedTrack() {
  media::SectorTrack st;
  st.rateKbps = 500;
  st.gap3 = 0x54;
  for (uint8_t r = 1; r <= 6; ++r) {
    media::SectorRecord s;
    s.id = {0, 0, r, 2};
    s.data.assign(512, r);
    st.sectors.push_back(s);
  }
  st.sectors[1].deleted = true;
  st.sectors[2].dataError = true;
  st.sectors[3].hasData = false;
  st.sectors[5].id.c = 9;  // out of place
  media::Track t = media::buildSectorTrack(st);
  const auto ids = media::scanTrack(t);
  t.bytes[ids[4].pos + 5] ^= 0xFF;  // ID CRC error on the fifth
  return t;
}

}  // namespace

class DisketteMapTest : public QObject {
  Q_OBJECT

 private slots:
  // A standard 1.44M in drive B:, the map at a known size: each sector's
  // rectangle starts at its ID mark's share of the row and is as long as
  // its fields; the picture has the colours there.
  void sectorsAtTheirPlaceOnTheTrack() {
    Machine m;
    const auto& l = *media::findLayoutByName("1.44M");
    media::Diskette d = l.buildDiskette({});
    d.at(79, 1) = media::Track::unformatted(500, media::Modulation::MFM, 300);
    m.drive(1).insertDiskette(std::move(d));
    panel::DisketteMapWindow w(m, 1);
    panel::DisketteMapView* v = w.view();
    v->resize(766, 40 + 18 + 80 * 5);
    QCOMPARE(v->report().cylinders, 80);

    const double colW = (766 - kLeft - kRight - kBetween) / 2;
    const double rowH = 5;
    for (size_t slot : {size_t(0), size_t(4), size_t(17)}) {
      const QRectF r = v->sectorRect(3, 1, slot);
      const double id = 158 + slot * 682;
      QVERIFY(std::abs(r.left() - (kLeft + colW + kBetween + id / 12500 * colW)) < 1e-6);
      // ID mark 4, ID 6, gap 2 22, sync 12, data mark 4, data 512, CRC 2.
      QVERIFY(std::abs(r.width() - 562.0 / 12500 * colW) < 1e-6);
      QVERIFY(std::abs(r.top() - (kTop + 3 * rowH)) < 1e-6);
      QVERIFY(std::abs(r.height() - (rowH - 1)) < 1e-6);
    }
    const QImage img = v->grab().toImage();
    QCOMPARE(pixel(img, v->sectorRect(3, 1, 4).center()), panel::sectorColour(SectorState::Good));
    // Between two sectors: the gap, drawn as a formatted track.
    const QRectF a = v->sectorRect(3, 1, 4), b = v->sectorRect(3, 1, 5);
    QCOMPARE(pixel(img, QPointF((a.right() + b.left()) / 2, a.center().y())),
             panel::formattedTrackColour());
    QCOMPARE(pixel(img, v->trackRect(79, 1).center()), panel::unformattedColour());
    QCOMPARE(v->trackAt(a.center()), (std::optional<std::pair<int, int>>{{3, 1}}));
    QCOMPARE(v->sectorAt(a.center()), std::optional<size_t>(4));
  }

  // Each state has its own colour, and the picture shows it on the sector.
  void coloursPerState() {
    Machine m;
    media::Diskette d(2, 2);
    d.at(0, 0) = mixedTrack();
    m.drive(0).insertDiskette(std::move(d));
    panel::DisketteMapWindow w(m, 0);
    panel::DisketteMapView* v = w.view();
    v->resize(600, 400);
    const QImage img = v->grab().toImage();
    const SectorState want[] = {SectorState::Good,       SectorState::Deleted,
                                SectorState::DataCrcError, SectorState::NoData,
                                SectorState::IdCrcError, SectorState::WrongPlace};
    QSet<QRgb> seen;
    for (size_t i = 0; i < 6; ++i) {
      QCOMPARE(v->report().tracks[0].sectors[i].state, want[i]);
      QCOMPARE(pixel(img, v->sectorRect(0, 0, i).center()), panel::sectorColour(want[i]));
      seen.insert(panel::sectorColour(want[i]).rgb());
    }
    seen.insert(panel::sectorColour(SectorState::Weak).rgb());
    seen.insert(panel::unformattedColour().rgb());
    seen.insert(panel::formattedTrackColour().rgb());
    QCOMPARE(seen.size(), 9);  // no two alike
    QCOMPARE(pixel(img, v->trackRect(1, 1).center()), panel::unformattedColour());
  }

  // The title counts what the command-line scan counts; a one-byte weak
  // area is drawn wide enough to see and hover; gap noise is not damage and
  // is drawn only when asked for.
  void smallStatesAndGapNoise() {
    Machine m;
    media::Diskette d = media::findLayoutByName("1.44M")->buildDiskette({});
    d.at(0, 0).flags[20] |= media::kWeak;  // in gap 4a: gap noise
    media::Track& t = d.at(1, 0);
    const uint32_t weakAt = media::scanTrack(t)[2].data.dataPos + 100;
    t.flags[weakAt] |= media::kWeak;  // inside sector 3's data: damage
    m.drive(0).insertDiskette(std::move(d));
    panel::DisketteMapWindow w(m, 0);
    panel::DisketteMapView* v = w.view();
    w.resize(1700, 1400);
    w.layout()->activate();
    const std::string title = w.titleText();
    QVERIFY2(title.find("1 damaged") != std::string::npos, title.c_str());
    QVERIFY2(title.find("1 weak areas") != std::string::npos, title.c_str());
    QVERIFY2(title.find("gap noise in 1 places") != std::string::npos, title.c_str());
    const media::TrackReport& r = *v->report().find(1, 0);
    QCOMPARE(r.weak.size(), size_t(1));
    QCOMPARE(r.weak[0].sectors, std::vector<uint8_t>{3});
    auto at = [&](int c, uint32_t offset, double y) {
      const QRectF row = v->trackRect(c, 0);
      return QPointF(row.left() + offset / 12500.0 * row.width() + 2.5, row.top() + y * row.height());
    };
    QImage img = v->grab().toImage();
    QCOMPARE(pixel(img, at(1, weakAt, 0.8)), panel::sectorColour(SectorState::Weak));
    QVERIFY(v->hoverText(at(1, weakAt, 0.8)).find("weak") != std::string::npos);
    QCOMPARE(pixel(img, at(0, 20, 0.25)), panel::formattedTrackColour());
    QVERIFY(v->hoverText(at(0, 20, 0.25)).find("gap noise") == std::string::npos);
    v->setShowGapNoise(true);
    img = v->grab().toImage();
    QVERIFY(pixel(img, at(0, 20, 0.25)) != panel::formattedTrackColour());
    QVERIFY(v->hoverText(at(0, 20, 0.25)).find("gap noise") != std::string::npos);
  }

  // A zone without flux on a formatted track is grey like a blank track.
  void zonesWithoutFluxAreGrey() {
    Machine m;
    media::Diskette d = media::findLayoutByName("1.44M")->buildDiskette({});
    media::Track& t = d.at(2, 0);
    for (uint32_t k = 6000; k < 9000; ++k) t.flags[k] = media::kNoFlux;
    m.drive(0).insertDiskette(std::move(d));
    panel::DisketteMapWindow w(m, 0);
    panel::DisketteMapView* v = w.view();
    v->resize(766, 474);
    const QImage img = v->grab().toImage();
    const QRectF row = v->trackRect(2, 0);
    QCOMPARE(pixel(img, QPointF(row.left() + 7500.0 / 12500 * row.width(), row.center().y())),
             panel::unformattedColour());
    QCOMPARE(pixel(img, v->sectorRect(2, 0, 0).center()), panel::sectorColour(SectorState::Good));
  }

  // Hovering names the sector under the pointer; a click shows the track's
  // detail lines, the same the command-line scan prints.
  void hoverAndClick() {
    Machine m;
    media::Diskette d(2, 2);
    d.at(0, 0) = mixedTrack();
    m.drive(0).insertDiskette(std::move(d));
    panel::DisketteMapWindow w(m, 0);
    w.resize(700, 600);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    panel::DisketteMapView* v = w.view();
    const QPointF at = v->sectorRect(0, 0, 1).center();
    QMouseEvent move(QEvent::MouseMove, at, v->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(v, &move);
    const auto& s = v->report().tracks[0].sectors[1];
    const std::string hover = w.hoverLine();
    QVERIFY2(hover.find("C=00 H=00 R=02 N=02") != std::string::npos, hover.c_str());
    QVERIFY2(hover.find("ID at byte " + std::to_string(s.idOffset)) != std::string::npos, hover.c_str());
    QVERIFY2(hover.find("data at byte " + std::to_string(s.dataOffset)) != std::string::npos,
             hover.c_str());
    QVERIFY2(hover.find("deleted") != std::string::npos, hover.c_str());
    QCOMPARE(v->hoverText(v->sectorRect(0, 0, 5).center()).find("ID not matching its place") !=
                 std::string::npos,
             true);
    QVERIFY(v->hoverText(v->trackRect(1, 0).center()).find("unformatted") != std::string::npos);

    QVERIFY(w.detailsText().empty());
    QTest::mouseClick(v, Qt::LeftButton, Qt::NoModifier, v->sectorRect(0, 0, 3).center().toPoint());
    QCOMPARE(w.detailsText(), media::trackDetails(v->report().tracks[0]));
    QVERIFY(w.detailsText().find("no-data") != std::string::npos);
  }

  // The map asks the drive, not the file: a file changed behind the
  // drive's back changes nothing on the map.
  void drawsTheDrivesDisketteNotTheFile() {
    QTemporaryDir dir;
    const std::string path = dir.filePath("d.img").toStdString();
    {
      const auto& l = *media::findLayoutByName("1.44M");
      std::ofstream(path, std::ios::binary) << std::string(l.imageBytes, '\xF6');
    }
    Machine m;
    m.drive(0).insert(path);
    panel::DisketteMapWindow w(m, 0);
    QCOMPARE(w.view()->report().standard, std::string("1.44M"));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "not a diskette any more";
    w.rescan();
    QCOMPARE(w.view()->report().standard, std::string("1.44M"));
    QCOMPARE(w.view()->report().totals.good, 2880);
  }

  // The driver formats track 5 head 1 with the walk-through's odd IDs: the
  // map scans again by itself and draws nine 1024-byte sectors there, out
  // of place; a new diskette inserted is drawn too.
  void followsTheDisketteThroughTheDriver() {
    QTemporaryDir dir;
    Machine m;
    m.drive(0).newBlank("1.44M", dir.filePath("blank.img").toStdString());
    hw::MachineHost host(m);
    hw::ScopedHost scoped(&host);
    panel::MachinePanel machinePanel(m);
    panel::DisketteMapWindow* w = machinePanel.openMap(0);
    QVERIFY(w->isWindow());
    QVERIFY(!w->isModal());
    QCOMPARE(machinePanel.openMap(0), w);  // one window a drive
    const int before = w->scans();
    QVERIFY(!w->refreshIfChanged());
    QVERIFY(!w->view()->report().tracks[11].formatted);

    const uint32_t block = OpenDos32::DosAlloc(0xFFFF);
    QVERIFY(block != 0);
    QVERIFY(DircDrv32::SetupDmaBuffer(block));
    DircDrv32::FdcReset(0);
    DircDrv32::FdcSeek(0, 5, 1);
    std::vector<uint8_t> table;
    for (uint8_t k = 0; k < 9; ++k) table.insert(table.end(), {5, 0, uint8_t(0x3D + k), 3});
    const uint16_t st = DircDrv32::FdcFormatTrack(0, 1, 3, 9, 84, 0xE5, 1, 0, table);
    QCOMPARE(st >> 8 & 0xC0, 0);
    DircDrv32::DmaBuffer = nullptr;

    QTRY_VERIFY_WITH_TIMEOUT(w->scans() > before, 2000);
    const media::TrackReport& t = *w->view()->report().find(5, 1);
    QVERIFY(t.formatted);
    QCOMPARE(int(t.sectors.size()), 9);
    QCOMPARE(t.sectors[1].r, 0x3E);
    QCOMPARE(t.sectors[1].size, 1024u);
    w->view()->resize(766, 474);
    const QImage img = w->view()->grab().toImage();
    QCOMPARE(pixel(img, w->view()->sectorRect(5, 1, 1).center()),
             panel::sectorColour(SectorState::WrongPlace));
    QCOMPARE(pixel(img, w->view()->trackRect(5, 0).center()), panel::unformattedColour());

    const int afterFormat = w->scans();
    m.drive(0).insertDiskette(media::findLayoutByName("720K")->buildDiskette({}));
    QTRY_VERIFY_WITH_TIMEOUT(w->scans() > afterFormat, 2000);
    QCOMPARE(w->view()->report().standard, std::string("720K"));
    // A sector written: scanned again (the picture stays the same).
    const int afterInsert = w->scans();
    QVERIFY(DircDrv32::SetupDmaBuffer(block));
    DircDrv32::FdcReset(0);
    DircDrv32::FdcSeek(0, 0, 0);
    const std::vector<uint8_t> data(512, 0x5A);
    QCOMPARE(DircDrv32::FdcWrite(false, 0, 0, 1, 0, 2, 1, 2, data) >> 8 & 0xC0, 0);
    DircDrv32::DmaBuffer = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT(w->scans() > afterInsert, 2000);
    QCOMPARE(w->view()->report().tracks[0].sectors[0].state, SectorState::Good);
    const media::Track& written = *m.drive(0).diskette()->find(0, 0);
    const auto field = media::scanTrack(written)[0].data;
    QCOMPARE(media::readTrackBytes(written, field.dataPos, 512), data);
    m.drive(0).eject();
    QTRY_VERIFY_WITH_TIMEOUT(w->view()->report().tracks.empty(), 2000);
    QVERIFY(QString::fromStdString(w->titleText()).contains("empty"));
  }
};

QTEST_MAIN(DisketteMapTest)
#include "qtest_diskettemap.moc"
