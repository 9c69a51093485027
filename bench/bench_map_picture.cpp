// Pictures of the diskette map: `quorvik-image map` of a 1.44M diskette to
// PNG, as a whole process (goal: under 0.5 s), from a raw image and from an
// MFI flux image with the flux pane; and in this process the picture alone
// (scan, paint, PNG encoding), to tell the drawing from the process's start
// and the image's load. Run with QT_QPA_PLATFORM=offscreen (set here when
// unset).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QBuffer>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "media/ImageFile.h"
#include "media/formats/MfiImage.h"
#include "media/formats/RawImage.h"
#include "media/layouts/StandardLayout.h"
#include "panel/MapPicture.h"

using namespace quorvik;
namespace fs = std::filesystem;

namespace {

media::Diskette diskette() {
  const auto& l = *media::findLayoutByName("1.44M");
  std::vector<uint8_t> data(l.imageBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + (i >> 9));
  return l.buildDiskette(data);
}

// The two images, written once into a scratch folder.
const fs::path& scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("quorvik-bench-map-" + std::to_string(::getpid()));
    fs::create_directories(d);
    const media::Diskette disk = diskette();
    media::writeFileAtomically(d / "d.img", media::RawImage().save(disk, {}));
    media::writeFileAtomically(d / "d.mfi", media::MfiImage().save(disk, {}));
    return d;
  }();
  return dir;
}

std::string quote(const fs::path& p) { return "'" + p.string() + "'"; }

void command(benchmark::State& s, const char* image, const char* options) {
  const std::string cmd = quote(QUORVIK_IMAGE_TOOL) + " map " + quote(scratch() / image) + " " +
                          quote(scratch() / "out.png") + options + " >/dev/null 2>&1";
  for (auto _ : s)
    if (std::system(cmd.c_str()) != 0) s.SkipWithError("quorvik-image map failed");
}

void MapCommandRaw144(benchmark::State& s) { command(s, "d.img", ""); }
BENCHMARK(MapCommandRaw144)->Unit(benchmark::kMillisecond)->UseRealTime();

void MapCommandMfi144WithFlux(benchmark::State& s) { command(s, "d.mfi", " --flux --quality"); }
BENCHMARK(MapCommandMfi144WithFlux)->Unit(benchmark::kMillisecond)->UseRealTime();

void PictureMfi144WithFlux(benchmark::State& s) {
  const media::LoadedImage img = media::openImage(scratch() / "d.mfi");
  for (auto _ : s) {
    const QImage picture = panel::renderMapPicture(img.diskette, "MFI", {0, 0, true, {}, true});
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    benchmark::DoNotOptimize(png.size());
  }
}
BENCHMARK(PictureMfi144WithFlux)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return 0;
}
