// The scan of an image file (scanImageFile), which takes a sector image's
// report from its sector lists where it can, against the scan of the loaded
// diskette's surface: the same report, field for field (its JSON), or the
// same error, over every format's sample diskettes, diskettes with the
// conditions sector lists carry (deleted marks, missing data fields, CRC
// errors, sizes their IDs do not name, FM, empty and missing tracks) and
// the fuzzers' collections of odd files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ImageTestSupport.h"
#include "Td0Builder.h"
#include "fixtures_hfe_imd_td0.h"
#include "media/scan/DisketteScan.h"
#include "media/ImageFile.h"
#include "media/ImageFormat.h"
#include "media/scan/ImageScan.h"
#include "media/formats/ImdImage.h"
#include "media/scan/ScanText.h"
#include "media/SectorRecords.h"

namespace quorvik::media {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// The report or the error of both ways, as text.
std::string surfaceScan(const fs::path& p) {
  try {
    const LoadedImage img = openImage(p);
    return std::string(img.format->name()) + "\n" +
           scanJson(scanDiskette(img.diskette), p.string(), std::string(img.format->name()));
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}
std::string fileScan(const fs::path& p) {
  try {
    const ImageScan s = scanImageFile(p);
    return std::string(s.format->name()) + "\n" +
           scanJson(s.report, p.string(), std::string(s.format->name()));
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

void expectSameScan(const fs::path& p) {
  SCOPED_TRACE(p.filename().string());
  EXPECT_EQ(fileScan(p), surfaceScan(p));
}

// Diskettes made of sector lists with what IMD and Teledisk keep per sector.
std::vector<std::pair<std::string, Diskette>> sectorListDiskettes() {
  std::vector<std::pair<std::string, Diskette>> out;
  auto list = [](uint16_t rate, Modulation m, uint8_t c, uint8_t h, int count, uint8_t n) {
    SectorTrack st;
    st.rateKbps = rate;
    st.modulation = m;
    for (int i = 0; i < count; ++i) {
      SectorRecord s;
      s.id = {c, h, uint8_t(i + 1), n};
      s.size = 128u << n;
      s.data.assign(s.size, uint8_t(i * 37 + c));
      st.sectors.push_back(s);
    }
    const TrackSpeedAndGap sg = defaultSpeedAndGap(rate, m, st.sectors);
    st.rpm = sg.rpm;
    st.gap3 = sg.gap3;
    return st;
  };
  {
    Diskette d(3, 2);
    for (int c = 0; c < 3; ++c)
      for (int h = 0; h < 2; ++h) d.at(c, h) = buildSectorTrack(list(250, Modulation::MFM, c, h, 9, 2));
    SectorTrack st = list(250, Modulation::MFM, 1, 0, 9, 2);
    st.sectors[2].deleted = true;
    st.sectors[4].hasData = false;
    st.sectors[6].dataError = true;
    st.sectors[8].id.c = 7;  // an ID naming another cylinder
    d.at(1, 0) = buildSectorTrack(st);
    // Interleaved, and the last sector without data.
    SectorTrack il = list(250, Modulation::MFM, 2, 1, 9, 2);
    for (int i = 0; i < 9; ++i) il.sectors[size_t(i)].id.r = uint8_t(1 + (i * 2) % 9);
    il.sectors.back().hasData = false;
    d.at(2, 1) = buildSectorTrack(il);
    d.at(0, 1) = Track::unformatted(250, Modulation::MFM, 300);
    out.push_back({"marks", std::move(d)});
  }
  {
    // More sectors than a revolution holds: the track grows. A 1.2M track,
    // FM, one huge sector, a sector alone without data, and none at all.
    Diskette d(5, 1);
    d.at(0, 0) = buildSectorTrack(list(250, Modulation::MFM, 0, 0, 12, 2));
    d.at(1, 0) = buildSectorTrack(list(500, Modulation::MFM, 1, 0, 15, 2));
    d.at(2, 0) = buildSectorTrack(list(250, Modulation::FM, 2, 0, 16, 0));
    d.at(3, 0) = buildSectorTrack(list(500, Modulation::MFM, 3, 0, 1, 6));
    SectorTrack alone = list(300, Modulation::MFM, 4, 0, 1, 3);
    alone.sectors[0].hasData = false;
    d.at(4, 0) = buildSectorTrack(alone);
    out.push_back({"lengths", std::move(d)});
  }
  {
    // Sizes the ID does not name (IMD's size table), and N above 6.
    Diskette d(2, 1);
    SectorTrack st = list(500, Modulation::MFM, 0, 0, 4, 2);
    st.sectors[1].size = 300;
    st.sectors[1].data.resize(300);
    d.at(0, 0) = buildSectorTrack(st);
    d.at(1, 0) = buildSectorTrack(list(500, Modulation::MFM, 1, 0, 0, 2));
    out.push_back({"sizes", std::move(d)});
  }
  return out;
}

TEST(ImageScan, SampleDiskettesInEveryFormatScanAsTheirSurface) {
  ScratchDir dir("quorvik-image-scan");
  int files = 0;
  std::vector<std::pair<std::string, Diskette>> all;
  for (testing::Fixture& f : testing::sectorFixtures()) all.push_back({f.name, std::move(f.diskette)});
  for (auto& d : sectorListDiskettes()) all.push_back(std::move(d));
  for (const auto& [name, d] : all) {
    for (const ImageFormat* f : imageFormats()) {
      if (!f->canSave() || !f->canHold(d)) continue;
      // Flux formats have no sector lists; their scan is the surface's by
      // construction, and their files are large.
      if (f->name() == "SCP" || f->name() == "HFE" || f->name() == "MFI") continue;
      const fs::path p = dir / (std::to_string(files++) + std::string(f->extensions()[0]));
      SCOPED_TRACE(name + " as " + std::string(f->name()));
      testing::writeFile(p, f->save(d, {}));
      expectSameScan(p);
    }
  }
  EXPECT_GT(files, 20);
}

// An ImageDisk file lists its tracks in any order: the reports still come
// in cylinder and head order, each with the skew against the track before
// it there (not the one before it in the file).
TEST(ImageScan, ImdTrackRecordsInAnyOrderScanAsTheirSurface) {
  Diskette d(3, 2);
  for (int c = 0; c < 3; ++c)
    for (int h = 0; h < 2; ++h) {
      SectorTrack st;
      for (int i = 0; i < 9; ++i) {
        SectorRecord s;
        // A skew of two slots from track to track.
        s.id = {uint8_t(c), uint8_t(h), uint8_t(1 + (i + 9 - 2 * (2 * c + h) % 9) % 9), 2};
        s.data.assign(512, uint8_t(0xE5));  // one byte a sector in the file
        st.sectors.push_back(s);
      }
      const TrackSpeedAndGap sg = defaultSpeedAndGap(st.rateKbps, st.modulation, st.sectors);
      st.rpm = sg.rpm;
      st.gap3 = sg.gap3;
      d.at(c, h) = buildSectorTrack(st);
    }
  const std::vector<uint8_t> file = ImdImage().save(d, {});
  // The records after the header: 5 bytes, the 9 sector numbers, then per
  // sector its type and the one byte it is filled with.
  const size_t header = size_t(std::find(file.begin(), file.end(), uint8_t(0x1A)) - file.begin()) + 1;
  constexpr size_t kRecord = 5 + 9 + 9 * 2;
  ASSERT_EQ(file.size(), header + 6 * kRecord);
  std::vector<uint8_t> reversed(file.begin(), file.begin() + long(header));
  for (size_t k = 6; k-- > 0;)
    reversed.insert(reversed.end(), file.begin() + long(header + k * kRecord),
                    file.begin() + long(header + (k + 1) * kRecord));
  ScratchDir dir("quorvik-image-scan");
  testing::writeFile(dir / "in-order.imd", file);
  testing::writeFile(dir / "reversed.imd", reversed);
  const ImageScan in = scanImageFile(dir / "in-order.imd");
  const ImageScan back = scanImageFile(dir / "reversed.imd");
  EXPECT_EQ(scanJson(back.report, "d", "IMD"), scanJson(in.report, "d", "IMD"));
  ASSERT_TRUE(back.report.find(1, 0) && back.report.find(1, 0)->skew);
  EXPECT_EQ(*back.report.find(1, 0)->skew, 2);
  expectSameScan(dir / "in-order.imd");
  expectSameScan(dir / "reversed.imd");
}

// A raw image's report comes from its layout alone: every layout, and the
// header and footer some raw files carry.
TEST(ImageScan, RawImagesOfEveryLayoutScanAsTheirSurface) {
  ScratchDir dir("quorvik-image-scan");
  std::vector<std::pair<std::string, size_t>> cases;
  for (const StandardLayout& l : standardLayouts()) cases.push_back({std::string(l.name), l.imageBytes});
  cases.push_back({"360K with a header", findLayoutByName("360K")->imageBytes + 512});
  cases.push_back({"1.44M with a footer", findLayoutByName("1.44M")->imageBytes + 1024});
  unsigned seed = 1;
  for (const auto& [name, size] : cases) {
    SCOPED_TRACE(name);
    const fs::path p = dir / ("d" + std::to_string(seed) + ".img");
    testing::writeFile(p, testing::randomBytes(size, seed++));
    expectSameScan(p);
  }
}

TEST(ImageScan, TelediskFilesScanAsTheirSurface) {
  ScratchDir dir("quorvik-image-scan");
  // Flags of a Teledisk sector header.
  constexpr uint8_t kCrcError = 0x02, kDeleted = 0x04, kNoData = 0x20;
  testing::Td0File f(0x02, 2, "two tracks");  // 500 kbit/s MFM
  for (uint8_t c = 0; c < 3; ++c) {
    if (c == 1) continue;  // a track the file leaves out
    f.track(9, c, 0);
    for (uint8_t r = 1; r <= 9; ++r) {
      const std::vector<uint8_t> data(512, uint8_t(r * c + 1));
      const uint8_t flags = c == 2 && r == 3 ? kCrcError : c == 2 && r == 5 ? kDeleted
                            : c == 2 && r == 7                           ? kNoData
                                                                         : 0;
      f.sector({c, 0, r, 2}, flags, testing::rawBlock(data), data);
    }
  }
  f.track(0, 2, 1);  // a track record without sectors
  f.end();
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
      {"plain", f.plain()}, {"compressed", f.compressed()}};
  int i = 0;
  for (const auto& [name, bytes] : cases) {
    const fs::path p = dir / (std::to_string(i++) + ".td0");
    testing::writeFile(p, bytes);
    SCOPED_TRACE(name);
    expectSameScan(p);
  }
}

// Every file of the image fuzzers' corpora, named as its format's files
// are: what the fast way takes it must report as the surface does, and
// what it refuses it must refuse with the same words.
TEST(ImageScan, FuzzCorporaScanAsTheirSurface) {
  const char* src = std::getenv("QUORVIK_SOURCE_DIR");
  const fs::path corpora = fs::path(src ? src : "") / "fuzz" / "corpus";
  if (!src || !fs::is_directory(corpora))
    GTEST_SKIP() << "QUORVIK_SOURCE_DIR not set or without fuzz/corpus (run through ctest)";
  ScratchDir dir("quorvik-image-scan");
  int files = 0;
  for (const auto& [corpus, ext] : std::vector<std::pair<const char*, const char*>>{
           {"fuzz_image_imd", ".imd"},
           {"fuzz_image_td0", ".td0"},
           {"fuzz_image_raw", ".img"},
           {"fuzz_image_edsk", ".edsk"},
           {"fuzz_image_d88", ".d88"},
           {"fuzz_image_dmk", ".dmk"}}) {
    if (!fs::is_directory(corpora / corpus)) continue;
    for (const auto& entry : fs::directory_iterator(corpora / corpus)) {
      const fs::path p = dir / (entry.path().filename().string() + ext);
      fs::copy_file(entry.path(), p);
      expectSameScan(p);
      fs::remove(p);
      ++files;
      if (::testing::Test::HasFailure()) return;  // one is enough to see
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace quorvik::media
