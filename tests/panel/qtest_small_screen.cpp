// The machine panel and the diskette map on a 1024 x 768 screen: both fit on
// it where they open, and a long notice in the panel is shown whole, not
// clipped at its top and bottom.
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "machine/FloppyDrive.h"
#include "machine/Machine.h"
#include "panel/DisketteMap.h"
#include "panel/MachinePanel.h"

namespace fs = std::filesystem;
using quorvik::machine::Machine;
using quorvik::machine::MachineOptions;

class SmallScreenTest : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

  // A raw image nobody may write: it goes in write-protected, with a notice
  // that names the whole (long) path.
  std::string readOnlyImage() {
    fs::path p = fs::path(dir_.path().toStdString()) / "a-folder-with-a-rather-long-name" /
                 "and-another-one-inside-it" / "an-image-with-a-long-name-too.img";
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(1474560, '\0');
    chmod(p.c_str(), 0444);
    return p.string();
  }

  static bool inside(const QRect& outer, const QRect& r) { return outer.contains(r); }

 private slots:
  void screenIsTheSmallOne() {
    QCOMPARE(QGuiApplication::primaryScreen()->geometry().size(), QSize(1024, 768));
  }

  void panelShowsALongNoticeWholeAndFits() {
    MachineOptions o;
    o.drives[0].image = readOnlyImage();
    Machine m(o);
    quorvik::panel::MachinePanel panel(m);
    panel.move(0, 140);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QTest::qWait(50);
    QVERIFY2(!panel.noticeText(0).empty(), "a read-only image gives a notice");
    auto* notice = panel.findChild<QLabel*>("notice0");
    QVERIFY(notice);
    QVERIFY2(notice->height() >= notice->heightForWidth(notice->width()),
             qPrintable(QString("notice %1 high, needs %2")
                            .arg(notice->height())
                            .arg(notice->heightForWidth(notice->width()))));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QVERIFY2(inside(screen, panel.frameGeometry()),
             qPrintable(QString("panel at %1,%2 %3x%4")
                            .arg(panel.frameGeometry().x())
                            .arg(panel.frameGeometry().y())
                            .arg(panel.frameGeometry().width())
                            .arg(panel.frameGeometry().height())));
  }

  void mapWindowOpensInsideTheScreen() {
    MachineOptions o;
    Machine m(o);
    quorvik::panel::MachinePanel panel(m);
    panel.move(0, 140);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    auto* map = panel.openMap(0);
    QVERIFY(QTest::qWaitForWindowExposed(map));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect g = map->frameGeometry();
    QVERIFY2(inside(screen, g),
             qPrintable(QString("map at %1,%2 %3x%4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height())));
  }
};

// The offscreen platform with one screen of 1024 x 768 pixels.
int main(int argc, char** argv) {
  QTemporaryDir config;
  const QString file = config.filePath("screen.json");
  {
    std::ofstream out(file.toStdString());
    out << R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": 1024, "height": 768,)"
           R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
  }
  QByteArray platform = "offscreen:configfile=" + file.toLocal8Bit();
  // Whatever platform the test runner names, this test brings its own.
  std::vector<char*> args{argv[0], const_cast<char*>("-platform"), platform.data()};
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "-platform") {
      ++i;
      continue;
    }
    args.push_back(argv[i]);
  }
  int count = int(args.size());
  QApplication app(count, args.data());
  SmallScreenTest t;
  return QTest::qExec(&t, count, args.data());
}

#include "qtest_small_screen.moc"
