// The first edits at offset 0 of a 2 GB document in THexEditor, right after
// it was loaded: a typed digit, and Ctrl+Delete of the first byte (which
// moves every byte behind it), on a sparse document (mostly holes, as a
// disk image often is) and on one full of data. Goal: each under 0.5 s
// (the *_ms counters). Run with QT_QPA_PLATFORM=offscreen (set when unset).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "controls/HexEditor.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kSize = int64_t(2) << 30;
fs::path g_dir;

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Sparse: data in the first and the last megabyte only. Dense: random bytes.
fs::path makeFile(bool dense) {
  fs::path file = g_dir / (dense ? "dense.bin" : "sparse.bin");
  int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  std::vector<uint64_t> block((1 << 20) / 8);
  std::mt19937_64 gen(5);
  auto put = [&](int64_t off) {
    for (auto& w : block) w = gen();
    if (::pwrite(fd, block.data(), 1 << 20, off) != (1 << 20)) std::perror("pwrite");
  };
  if (::ftruncate(fd, kSize) != 0) std::perror("ftruncate");
  if (dense) {
    for (int64_t off = 0; off < kSize; off += 1 << 20) put(off);
  } else {
    put(0);
    put(kSize - (1 << 20));
  }
  ::close(fd);
  return file;
}

void firstEdits(benchmark::State& state, bool dense) {
  fs::path file = makeFile(dense);
  double typed = 0, removed = 0, undone = 0;
  for (auto _ : state) {
    QWidget host;
    host.resize(720, 600);
    auto* ed = new THexEditor(&host);
    ed->SetBounds(0, 0, 720, 600);
    host.show();
    ed->SetFocus();
    QApplication::processEvents();
    if (!ed->LoadFromFile(file.string())) state.SkipWithError("load failed");
    ed->SetSelStart(0);
    const uint8_t second = ed->GetMemory(1);
    auto t0 = std::chrono::steady_clock::now();
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    QApplication::sendEvent(ed, &key);
    QApplication::processEvents();
    typed = msSince(t0);
    ed->SetSelStart(0);
    t0 = std::chrono::steady_clock::now();
    ed->DeleteSelection();
    QApplication::processEvents();
    removed = msSince(t0);
    if (ed->DataSize() != kSize - 1 || ed->GetMemory(0) != second)
      state.SkipWithError("wrong result");
    t0 = std::chrono::steady_clock::now();
    ed->Undo();
    undone = msSince(t0);
    if (ed->DataSize() != kSize) state.SkipWithError("undo failed");
  }
  state.counters["typed_ms"] = typed;
  state.counters["delete_first_byte_ms"] = removed;
  state.counters["undo_ms"] = undone;
  fs::remove(file);
}

void BM_FirstEditsSparse(benchmark::State& state) { firstEdits(state, false); }
void BM_FirstEditsDense(benchmark::State& state) { firstEdits(state, true); }

}  // namespace

BENCHMARK(BM_FirstEditsSparse)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FirstEditsDense)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  g_dir = fs::temp_directory_path() / ("quorvik-bench-edit-" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_dir);
  return 0;
}
