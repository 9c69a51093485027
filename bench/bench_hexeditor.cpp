// Speed and memory of THexEditor on a 1 GB document: LoadFromFile against
// `cp` of the same file, process memory growth, painting a full screen at
// several offsets once the read window is loaded and the first paint after
// a jump (goals: 2 and 3 ms; blank_ms is a bare widget rendered alike, the
// floor under both), a screen all selected and one all changed, the first
// paint after a change of font, and deleting the first byte.
// Run with QT_QPA_PLATFORM=offscreen (set here when unset).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "controls/HexEditor.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kSize = int64_t(1) << 30;
fs::path g_dir;
std::string g_file;

int64_t rssBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

void makeFile() {
  g_dir = fs::temp_directory_path() / ("quorvik-bench-" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  g_file = (g_dir / "doc.bin").string();
  std::ofstream f(g_file, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (int64_t off = 0; off < kSize; off += int64_t(block.size())) {
    for (size_t i = 0; i < block.size(); i += 512) block[i] = char((off + int64_t(i)) >> 9);
    f.write(block.data(), std::streamsize(block.size()));
  }
  f.flush();
  ::sync();
}

struct TEditorHost {
  QWidget host;
  THexEditor* ed;
  TEditorHost() {
    host.resize(720, 600);
    ed = new THexEditor(&host);
    TFont font;
    font.Name = "Courier New Cyr";
    font.SetHeight(13);
    font.Charset = RUSSIAN_CHARSET;
    ed->SetFont(font);
    ed->SetBounds(0, 0, 720, 600);
    host.show();
    ed->SetFocus();
    QApplication::processEvents();
  }
};

void BM_CpSameFile(benchmark::State& state) {
  std::string dst = (g_dir / "cp.bin").string();
  std::string cmd = "cp '" + g_file + "' '" + dst + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    fs::remove(dst);
    state.ResumeTiming();
  }
}

void BM_LoadFromFile(benchmark::State& state) {
  TEditorHost h;
  int64_t before = rssBytes();
  int64_t grown = 0;
  for (auto _ : state) {
    if (!h.ed->LoadFromFile(g_file)) state.SkipWithError("load failed");
    grown = std::max(grown, rssBytes() - before);
    state.PauseTiming();
    h.ed->NewFile("x");
    state.ResumeTiming();
  }
  state.counters["rss_growth_MB"] = double(grown) / (1 << 20);
}

// What rendering a bare widget of the editor's size costs here: the floor
// under every paint, measured in the same run.
double blankRenderMs() {
  QWidget w;
  w.resize(720, 600);
  w.show();
  QApplication::processEvents();
  QImage img(w.size(), QImage::Format_RGB32);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) w.render(&img);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 50;
}

std::unique_ptr<TEditorHost> g_paintHost;

void BM_PaintScreen(benchmark::State& state) {
  auto& h = g_paintHost;
  if (!h) {
    h = std::make_unique<TEditorHost>();
    h->ed->LoadFromFile(g_file);
  }
  int64_t at = std::min<int64_t>(kSize - 1, state.range(0) * (kSize / 4));
  h->ed->SetSelStart(at);
  QImage img(h->ed->viewport()->size(), QImage::Format_RGB32);
  h->ed->viewport()->render(&img);  // loads the read window
  for (auto _ : state) {
    h->ed->viewport()->render(&img);
    benchmark::DoNotOptimize(img.bits());
  }
  state.counters["offset_MB"] = double(at) / (1 << 20);
  state.counters["blank_ms"] = blankRenderMs();
}

// The first paint after a jump: each iteration moves the caret to a part of
// the document far from the last, so the read window loads again.
void BM_PaintAfterJump(benchmark::State& state) {
  auto& h = g_paintHost;
  if (!h) {
    h = std::make_unique<TEditorHost>();
    h->ed->LoadFromFile(g_file);
  }
  QImage img(h->ed->viewport()->size(), QImage::Format_RGB32);
  int64_t jump = 0;
  for (auto _ : state) {
    state.PauseTiming();
    jump = (jump + 7919 * THexEditor::kViewSize + 4093) % kSize;
    h->ed->SetSelStart(jump);
    state.ResumeTiming();
    h->ed->viewport()->render(&img);
    benchmark::DoNotOptimize(img.bits());
  }
  state.counters["blank_ms"] = blankRenderMs();
}

// A full screen at 512 MB with every byte on it selected (the selection's inverted colours).
void BM_PaintScreenSelected(benchmark::State& state) {
  auto& h = g_paintHost;
  if (!h) {
    h = std::make_unique<TEditorHost>();
    h->ed->LoadFromFile(g_file);
  }
  h->ed->SetSelStart(kSize / 2);
  h->ed->SelectAll();
  QImage img(h->ed->viewport()->size(), QImage::Format_RGB32);
  h->ed->viewport()->render(&img);
  for (auto _ : state) {
    h->ed->viewport()->render(&img);
    benchmark::DoNotOptimize(img.bits());
  }
  h->ed->ClearSelection(true);
}

// A full screen at 512 MB whose bytes were all overwritten (changed colours), with every
// byte value, so the character pane shows a glyph in each cell.
std::unique_ptr<TEditorHost> g_editHost;

void BM_PaintScreenChanged(benchmark::State& state) {
  auto& h = g_editHost;
  const int64_t at = kSize / 2;
  if (!h) {
    h = std::make_unique<TEditorHost>();
    h->ed->LoadFromFile(g_file);
    std::vector<uint8_t> bytes(4096);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + i / 256);
    h->ed->SetSelStart(at - 2048);
    if (h->ed->PasteBytes(bytes) != int64_t(bytes.size())) state.SkipWithError("paste failed");
    h->ed->ClearSelection(true);
  }
  h->ed->SetSelStart(at);
  QImage img(h->ed->viewport()->size(), QImage::Format_RGB32);
  h->ed->viewport()->render(&img);
  for (auto _ : state) {
    h->ed->viewport()->render(&img);
    benchmark::DoNotOptimize(img.bits());
  }
  if (!h->ed->IsChanged(at)) state.SkipWithError("no changed bytes on screen");
}

// The first paint after a change of font (two sizes in turn), on the screen of
// BM_PaintScreenChanged: every glyph met is measured again.
void BM_PaintAfterFontChange(benchmark::State& state) {
  auto& h = g_editHost;
  if (!h) {
    state.SkipWithError("needs BM_PaintScreenChanged first");
    return;
  }
  QImage img(h->ed->viewport()->size(), QImage::Format_RGB32);
  TFont font = h->ed->Font();
  const int height = font.Height();
  int turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    font.SetHeight(height + (++turn % 2));
    h->ed->SetFont(font);
    state.ResumeTiming();
    h->ed->viewport()->render(&img);
    benchmark::DoNotOptimize(img.bits());
  }
  font.SetHeight(height);
  h->ed->SetFont(font);
}

void BM_DeleteFirstByte(benchmark::State& state) {
  TEditorHost h;
  h.ed->LoadFromFile(g_file);
  uint8_t second = h.ed->GetMemory(1);
  int64_t before = rssBytes();
  int64_t grown = 0;
  for (auto _ : state) {
    h.ed->SetSelStart(0);
    h.ed->DeleteSelection();
    grown = std::max(grown, rssBytes() - before);
  }
  if (h.ed->GetMemory(0) != second) state.SkipWithError("wrong result");
  state.counters["rss_growth_MB"] = double(grown) / (1 << 20);
}

}  // namespace

BENCHMARK(BM_CpSameFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LoadFromFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PaintScreen)->Unit(benchmark::kMillisecond)->DenseRange(0, 4);
BENCHMARK(BM_PaintAfterJump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintScreenSelected)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintScreenChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintAfterFontChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteFirstByte)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  makeFile();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_paintHost.reset();
  g_editHost.reset();
  fs::remove_all(g_dir);
  return 0;
}
