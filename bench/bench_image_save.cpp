// Real time of the save that follows every command that changes a diskette:
// a sector write through the driver with a raw 1.44M image in drive A:, and
// ImageFile saves of a 1.44M diskette after one sector changed, as raw and
// as MFI. A raw image gets its changed sectors written in place with one
// data sync; an MFI file is written whole, flushed and renamed. Only the
// changed track is scanned and encoded again.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "fdc/DircDrv32.h"
#include "fdc/OpenDos32.h"
#include "machine/FloppyDrive.h"
#include "machine/Machine.h"
#include "media/Crc16.h"
#include "media/ImageFile.h"
#include "media/layouts/StandardLayout.h"
#include "media/TrackScan.h"
#include "host/MachineHost.h"

namespace fs = std::filesystem;
using namespace quorvik::media;

namespace {

fs::path freshDir() {
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("quorvik-bench-save-" + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

fs::path zeroImage(const fs::path& dir) {
  auto image = dir / "a.img";
  std::vector<char> bytes(1'474'560, 0);
  std::ofstream(image, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  return image;
}

// One sector written through the driver; the drive saves the raw image after it.
void BM_DriverSectorWrite(benchmark::State& state) {
  const fs::path dir = freshDir();
  {
    quorvik::machine::MachineOptions o;
    o.drives[0].image = zeroImage(dir).string();
    quorvik::machine::Machine machine(o);
    hw::MachineHost host(machine);
    hw::Host* previous = hw::SetHost(&host);
    DircDrv32::SetupDmaBuffer(OpenDos32::DosAlloc(0xFFFF));
    DircDrv32::FdcReset(0);
    DircDrv32::FdcSeek(0, 0, 0);
    std::vector<uint8_t> data(512);
    uint8_t fill = 0;
    for (auto _ : state) {
      std::fill(data.begin(), data.end(), ++fill);
      if (DircDrv32::FdcWrite(true, 0, 0, 1, 0, 2, 1, 0, data) != 0)
        state.SkipWithError("the write failed");
    }
    if (machine.drive(0).dirty()) state.SkipWithError("a save failed");
    DircDrv32::SetupDmaBuffer(0);
    hw::SetHost(previous);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_DriverSectorWrite)->Unit(benchmark::kMillisecond);

// Sector 1 of cylinder 40 head 1 rewritten in place with a good CRC, as
// WRITE DATA does.
void writeSector(Diskette& d, uint8_t fill) {
  Track& t = d.at(40, 1);
  t.touch();
  const IdField id = scanTrack(t)[0];
  uint16_t crc = markPrefixCrc(t.modulation, 0xFB);
  for (uint32_t i = 0; i < 512; ++i) {
    t.bytes[id.data.dataPos + i] = fill;
    crc = crc16Update(crc, fill);
  }
  t.bytes[id.data.dataPos + 512] = uint8_t(crc >> 8);
  t.bytes[id.data.dataPos + 513] = uint8_t(crc);
}

// state.range(0): 0 a raw image, 1 an MFI image.
void BM_SaveAfterSectorWrite(benchmark::State& state) {
  const fs::path dir = freshDir();
  {
    const StandardLayout& hd = *findLayoutByName("1.44M");
    const fs::path path = dir / (state.range(0) ? "a.mfi" : "a.img");
    ImageFile f = ImageFile::create(path, hd.buildDiskette(std::vector<uint8_t>(hd.imageBytes)));
    uint8_t fill = 0;
    for (auto _ : state) {
      writeSector(f.diskette(), ++fill);
      if (!f.save().ok) state.SkipWithError("saved elsewhere");
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_SaveAfterSectorWrite)->ArgName("mfi")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
