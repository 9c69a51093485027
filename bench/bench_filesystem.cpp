// Speed of what the diskette map adds to each rescan and what `files` does:
// naming the layout of a scanned diskette among every installed definition,
// and reading the FAT file system of a full 1.44M diskette (one file over
// every cluster, so the whole FAT chain and every sector are read).
// Goal: the two together under 20 ms, beside the scan the map already makes.
#include <benchmark/benchmark.h>

#include "media/scan/DisketteScan.h"
#include "media/filesystems/DosFileSystem.h"
#include "media/filesystems/FileSystemView.h"
#include "media/layouts/LayoutCatalogue.h"
#include "media/layouts/LayoutMatch.h"
#include "media/LittleEndian.h"

using namespace quorvik::media;

namespace {

// A 1.44M DOS diskette whose one file takes every cluster.
Diskette fullDiskette() {
  const StandardLayout& l = *findLayoutByName("1.44M");
  std::vector<uint8_t> img = dosFileSystem(l, "FULL");
  const uint32_t clusters = 2880 - 33;
  for (uint32_t n = 2; n < clusters + 2; ++n) {
    const uint32_t v = n + 1 < clusters + 2 ? n + 1 : 0xFFF;
    for (size_t copy = 0; copy < 2; ++copy) {
      const size_t at = 512 + copy * 9 * 512 + n * 3 / 2;
      uint16_t w = le16(img, at);
      w = n & 1 ? uint16_t((w & 0x000F) | v << 4) : uint16_t((w & 0xF000) | (v & 0xFFF));
      setLe16(img, at, w);
    }
  }
  const size_t root = 19 * 512 + 32;
  std::copy_n("ALL     BIN", 11, img.begin() + long(root));
  img[root + 11] = 0x20;
  setLe16(img, root + 26, 2);
  setLe32(img, root + 28, clusters * 512);
  return l.buildDiskette(img);
}

void MatchLayout(benchmark::State& s) {
  const LayoutCatalogue c;
  const DisketteReport r = scanDiskette(fullDiskette());
  for (auto _ : s) benchmark::DoNotOptimize(matchLayout(r, c));
}
BENCHMARK(MatchLayout)->Unit(benchmark::kMillisecond);

void ReadFatFileSystem(benchmark::State& s) {
  const Diskette d = fullDiskette();
  for (auto _ : s) benchmark::DoNotOptimize(readFileSystem(d));
}
BENCHMARK(ReadFatFileSystem)->Unit(benchmark::kMillisecond);

void ReadTheWholeFile(benchmark::State& s) {
  const FileSystemView v = readFileSystem(fullDiskette());
  for (auto _ : s) benchmark::DoNotOptimize(v.read(v.entries.front()));
}
BENCHMARK(ReadTheWholeFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
