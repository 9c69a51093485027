// The diskette map and the files on the diskette: hovering over a sector and
// clicking its track name the file or structure it belongs to, and choosing
// a file outlines exactly its sectors, wherever its clusters lie.
#include <QImage>
#include <QMouseEvent>
#include <QtTest>

#include "machine/FloppyDrive.h"
#include "machine/Machine.h"
#include "media/filesystems/DosFileSystem.h"
#include "media/LittleEndian.h"
#include "media/layouts/StandardLayout.h"
#include "panel/DisketteMap.h"

using quorvik::machine::Machine;
namespace media = quorvik::media;
namespace panel = quorvik::panel;

namespace {

// A 1.44M DOS diskette with FILE.BIN over clusters 2, 3 and 40 (sectors 33,
// 34 and 71 of the diskette: 0.1 R=10, 0.1 R=11 and 1.1 R=12).
media::Diskette diskette() {
  std::vector<uint8_t> img = media::dosFileSystem(*media::findLayoutByName("1.44M"), "FILES");
  const size_t fat = 512, root = 512 * 19;
  auto link = [&](uint32_t n, uint32_t v) {
    for (size_t copy = 0; copy < 2; ++copy) {
      const size_t at = fat + copy * 9 * 512 + n * 3 / 2;
      uint16_t w = media::le16(img, at);
      w = n & 1 ? uint16_t((w & 0x000F) | v << 4) : uint16_t((w & 0xF000) | (v & 0xFFF));
      media::setLe16(img, at, w);
    }
  };
  link(2, 3);
  link(3, 40);
  link(40, 0xFFF);
  std::memcpy(&img[root + 32], "FILE    BIN", 11);
  img[root + 32 + 11] = 0x20;
  media::setLe16(img, root + 32 + 26, 2);
  media::setLe32(img, root + 32 + 28, 1500);
  return media::findLayoutByName("1.44M")->buildDiskette(img);
}

}  // namespace

class DisketteMapFilesTest : public QObject {
  Q_OBJECT

 private slots:
  void hoverClickAndHighlightNameTheFile() {
    Machine m;
    m.drive(0).insertDiskette(diskette());
    panel::DisketteMapWindow w(m, 0);
    w.resize(800, 700);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    panel::DisketteMapView* v = w.view();
    QVERIFY(v->fileSystem() != nullptr);
    QVERIFY2(w.titleText().find("FAT12 FILES") != std::string::npos, w.titleText().c_str());

    // Sector 16 of track 0.1 is the file's first cluster; sector 1 of 0.0
    // the boot sector; sector 2 of 0.0 the first FAT.
    const QPointF first = v->sectorRect(0, 1, 15).center();
    QMouseEvent move(QEvent::MouseMove, first, v->mapToGlobal(first), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(v, &move);
    QVERIFY2(w.hoverLine().find("FILE.BIN bytes 0-511") != std::string::npos,
             w.hoverLine().c_str());
    QCOMPARE(v->ownerText(0, 0, 0), std::string("boot sector"));
    QCOMPARE(v->ownerText(0, 0, 1), std::string("FAT 1"));
    QCOMPARE(v->ownerText(1, 1, 17), std::string("FILE.BIN bytes 1024-1499"));
    QCOMPARE(v->ownerText(1, 1, 16), std::string("free"));

    QTest::mouseClick(v, Qt::LeftButton, Qt::NoModifier,
                      v->sectorRect(0, 1, 16).center().toPoint());
    QVERIFY2(w.detailsText().find("R=11  FILE.BIN bytes 512-1023") != std::string::npos,
             w.detailsText().c_str());

    // Choosing the file outlines its three sectors and nothing else.
    QVERIFY(w.showFile("file.bin"));
    QCOMPARE(v->highlightedSlots(0, 1), (std::vector<size_t>{15, 16}));
    QCOMPARE(v->highlightedSlots(1, 1), (std::vector<size_t>{17}));
    int others = 0;
    for (const auto& t : v->report().tracks)
      if ((t.cylinder > 1 || t.head == 0) && !v->highlightedSlots(t.cylinder, t.head).empty())
        ++others;
    QCOMPARE(others, 0);
    const QImage img = v->grab().toImage();
    const QRectF r = v->sectorRect(1, 1, 17).adjusted(1, 1, -1, -1);
    QCOMPARE(img.pixelColor(QPointF(r.center().x(), r.top()).toPoint()),
             panel::DisketteMapView::highlightColour());
    const QRectF plain = v->sectorRect(1, 1, 16).adjusted(1, 1, -1, -1);
    QVERIFY(img.pixelColor(QPointF(plain.center().x(), plain.top()).toPoint()) !=
            panel::DisketteMapView::highlightColour());
    QVERIFY(!w.showFile("nothing.txt"));
    QVERIFY(!v->highlighted());

    // A diskette without a file system names nothing and offers nothing.
    m.drive(0).insertDiskette(media::Diskette(80, 2));
    w.rescan();
    QVERIFY(v->fileSystem() == nullptr);
    QCOMPARE(v->ownerText(0, 0, 0), std::string());
  }
};

QTEST_MAIN(DisketteMapFilesTest)
#include "qtest_diskettemap_files.moc"
