// Speed of the diskette map: scanning a whole 1.44M diskette (160 tracks),
// painting the map of it, and both together as the window does after a
// format, a write or an insert (the goal: under 50 ms). Also the scan of the
// worst track a map can meet, a 2.88M one full of sectors.
// Run with QT_QPA_PLATFORM=offscreen (set here when unset).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <memory>

#include "machine/FloppyDrive.h"
#include "machine/Machine.h"
#include "media/scan/DisketteScan.h"
#include "media/layouts/StandardLayout.h"
#include "panel/DisketteMap.h"

using namespace quorvik;

namespace {

media::Diskette diskette(const char* layout) {
  const auto& l = *media::findLayoutByName(layout);
  std::vector<uint8_t> data(l.imageBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + (i >> 9));
  return l.buildDiskette(data);
}

void ScanDiskette144(benchmark::State& s) {
  const media::Diskette d = diskette("1.44M");
  for (auto _ : s) benchmark::DoNotOptimize(media::scanDiskette(d));
}
BENCHMARK(ScanDiskette144)->Unit(benchmark::kMillisecond);

void ScanDiskette288(benchmark::State& s) {
  const media::Diskette d = diskette("2.88M");
  for (auto _ : s) benchmark::DoNotOptimize(media::scanDiskette(d));
}
BENCHMARK(ScanDiskette288)->Unit(benchmark::kMillisecond);

void PaintMap(benchmark::State& s) {
  panel::DisketteMapView view;
  view.resize(view.sizeHint());
  view.setReport(media::scanDiskette(diskette("1.44M")));
  QImage img(view.size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : s) {
    QPainter p(&img);
    view.paintMap(p);
  }
}
BENCHMARK(PaintMap)->Unit(benchmark::kMillisecond);

// What the window does when the drive's diskette changed: scan it from the
// drive, hand the report to the view, paint the whole map.
void RedrawAfterChange(benchmark::State& s) {
  machine::Machine m;
  m.drive(0).insertDiskette(diskette("1.44M"));
  panel::DisketteMapWindow w(m, 0);
  w.resize(800, 700);
  panel::DisketteMapView* v = w.view();
  v->resize(v->sizeHint());
  QImage img(v->size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : s) {
    w.rescan();
    QPainter p(&img);
    v->paintMap(p);
  }
}
BENCHMARK(RedrawAfterChange)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
