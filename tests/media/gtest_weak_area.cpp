// Weak areas and tracks a little longer or shorter than a revolution, as the
// track model and the bit-cell formats keep them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>

#include "ImageTestSupport.h"
#include "media/BitCells.h"
#include "media/scan/DisketteScan.h"
#include "media/formats/HfeImage.h"
#include "media/formats/ImdImage.h"
#include "media/formats/MfiImage.h"
#include "media/formats/RawImage.h"

namespace quorvik::media::testing {
namespace {

const MfiImage kMfi;
const HfeImage kHfe;
const RawImage kRaw;
const ImdImage kImd;

// A 1.44M diskette whose sector 3 on cylinder 1 head 0 has 40 weak bytes in
// the middle of its data.
struct WeakDiskette {
  Diskette d = standardDiskette("1.44M", 7);
  uint32_t from = 0;
  static constexpr uint32_t kCount = 40;
  WeakDiskette() {
    Track& t = d.at(1, 0);
    for (const IdField& id : scanTrack(t))
      if (id.r == 3) from = id.data.dataPos + 200;
    t.touch();
    for (uint32_t i = from; i < from + kCount; ++i) t.flags[i] |= kWeak;
  }
};

void expectWeakAt(const Track& t, uint32_t from, uint32_t count) {
  for (uint32_t i = 0; i < t.size(); ++i)
    EXPECT_EQ(bool(t.flags[i] & kWeak), i >= from && i < from + count) << "byte " << i;
}

TEST(WeakArea, FailsTheDataCrcAndKeepsSectorFormatsOut) {
  WeakDiskette w;
  const Track& t = *w.d.find(1, 0);
  for (const IdField& id : scanTrack(t)) {
    EXPECT_TRUE(id.crcOk);
    EXPECT_EQ(dataCrcOk(t, id.data, id.length()), id.r != 3) << "R=" << int(id.r);
  }
  // The scan reports the area where it lies.
  const std::vector<WeakArea> areas = weakAreasOf(t);
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas[0].offset, w.from);
  EXPECT_EQ(areas[0].length, WeakDiskette::kCount);
  const CanHold raw = kRaw.canHold(w.d);
  EXPECT_FALSE(raw.ok);
  const CanHold imd = kImd.canHold(w.d);
  EXPECT_FALSE(imd.ok);
  EXPECT_NE(imd.reason.find("weak area"), std::string::npos) << imd.reason;
}

TEST(WeakArea, MfiAndHfeVersion3KeepIt) {
  WeakDiskette w;
  struct Case {
    const char* name;
    const ImageFormat& format;
    std::function<std::vector<uint8_t>(const Diskette&)> save;
  } cases[] = {{"MFI", kMfi, [](const Diskette& d) { return kMfi.save(d, {}); }},
               {"MFI version 1", kMfi, [](const Diskette& d) { return kMfi.saveVersion1(d); }},
               {"HFE", kHfe, [](const Diskette& d) { return kHfe.save(d, {}); }}};
  EXPECT_TRUE(HfeImage::needsVersion3(w.d));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> file = c.save(w.d);
    ImageExtras x;
    const Diskette back = c.format.load(file, x);
    for (int cyl = 0; cyl < w.d.cylinders(); ++cyl)
      for (int h = 0; h < 2; ++h) {
        const Track& t = *back.find(cyl, h);
        const Track& src = *w.d.find(cyl, h);
        ASSERT_EQ(t.size(), src.size());
        if (cyl == 1 && h == 0) expectWeakAt(t, w.from, WeakDiskette::kCount);
        // Outside the weak area every byte is as it was.
        for (uint32_t i = 0; i < t.size(); ++i) {
          ASSERT_EQ(t.flags[i] & ~kWeak, src.flags[i] & ~kWeak) << "byte " << i;
          if (!(t.flags[i] & kWeak)) {
            ASSERT_EQ(t.bytes[i], src.bytes[i]) << "byte " << i;
          }
        }
      }
    // And saving what was loaded gives the same file again.
    EXPECT_EQ(c.save(back), file);
  }
}

// An MFI track file of `entries` (version 2).
std::vector<uint8_t> mfiWith(const std::vector<uint8_t>& base, int track,
                             const std::vector<uint32_t>& entries) {
  std::vector<uint8_t> raw(entries.size() * 4);
  std::memcpy(raw.data(), entries.data(), raw.size());  // little-endian host
  uLongf size = compressBound(uLong(raw.size()));
  std::vector<uint8_t> packed(size);
  compress2(packed.data(), &size, raw.data(), uLong(raw.size()), 1);
  packed.resize(size);
  std::vector<uint8_t> out = base;
  const size_t entry = 32 + size_t(track) * 16;
  auto set32 = [&](size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
  set32(entry, uint32_t(out.size()));
  set32(entry + 4, uint32_t(packed.size()));
  set32(entry + 8, uint32_t(raw.size()));
  out.insert(out.end(), packed.begin(), packed.end());
  return out;
}

std::vector<uint32_t> mfiEntries(const std::vector<uint8_t>& file, int track) {
  uint32_t e[3];
  std::memcpy(e, file.data() + 32 + size_t(track) * 16, 12);
  std::vector<uint8_t> raw(e[2]);
  uLongf got = e[2];
  uncompress(raw.data(), &got, file.data() + e[0], e[1]);
  std::vector<uint32_t> out(e[2] / 4);
  std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

TEST(LongTrack, MfiTracksRunningPastTheRevolutionLoad) {
  const Diskette src = standardDiskette("1.44M", 3);
  const std::vector<uint8_t> base = kMfi.save(src, {});
  const std::vector<uint32_t> entries = mfiEntries(base, 0);
  struct Case {
    const char* name;
    double scale;   // of every flux position: cells written that much longer
    uint32_t tail;  // more flux after the revolution's end, in MFI units
  } cases[] = {{"cells 3% long", 1.03, 0}, {"5.5 microseconds too long", 1.0, 5500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> e;
    for (uint32_t v : entries)
      e.push_back(uint32_t(std::lround((v & 0x0FFFFFFF) * c.scale)) | (v & 0xF0000000));
    // What floptool does with a track longer than a revolution: its last
    // cells lie past the end.
    for (uint32_t k = 0; k < c.tail / 2000; ++k) e.push_back(2000);
    ImageExtras x;
    const Diskette d = kMfi.load(mfiWith(base, 0, e), x);
    const Track& t = *d.find(0, 0);
    // The last gap byte may lose the cells after its last transition.
    EXPECT_NEAR(double(t.size()), src.find(0, 0)->size() + c.tail / 16000.0, 1.5);
    auto ia = scanTrack(t), ib = scanTrack(*src.find(0, 0));
    ASSERT_EQ(ia.size(), ib.size());
    for (size_t i = 0; i < ia.size(); ++i) {
      EXPECT_EQ(ia[i].r, ib[i].r);
      EXPECT_TRUE(dataCrcOk(t, ia[i].data, 512));
      EXPECT_EQ(readTrackBytes(t, ia[i].data.dataPos, 512),
                readTrackBytes(*src.find(0, 0), ib[i].data.dataPos, 512));
    }
  }
  // More than 5% past the end is not a track.
  std::vector<uint32_t> e = entries;
  e.push_back(MfiImage::kRevolution / 10);
  ImageExtras x;
  EXPECT_THROW(kMfi.load(mfiWith(base, 0, e), x), FormatError);
}

TEST(LongTrack, LongAndShortTracksKeepTheirLengthThroughOurFormats) {
  for (int percent : {-3, 3}) {
    SCOPED_TRACE(std::to_string(percent) + "%");
    Diskette d = standardDiskette("1.44M", 5);
    Track& t = d.at(2, 1);
    t.touch();
    const size_t size =
        size_t(int64_t(t.size()) + int64_t(t.size()) * percent / 100);  // gap 4b cut or grown
    t.bytes.resize(size, 0x4E);
    t.flags.resize(size, 0);
    for (const ImageFormat* f :
         {static_cast<const ImageFormat*>(&kMfi), static_cast<const ImageFormat*>(&kHfe)}) {
      SCOPED_TRACE(std::string(f->name()));
      ImageExtras x;
      const Diskette back = f->load(f->save(d, {}), x);
      const Track& b = *back.find(2, 1);
      EXPECT_EQ(b.size(), size);
      EXPECT_EQ(b.bytes, t.bytes);
      EXPECT_EQ(b.rpm, 300);
      EXPECT_EQ(b.rateKbps, 500);
    }
  }
}

}  // namespace
}  // namespace quorvik::media::testing

namespace quorvik::media::testing {
namespace {

// An MFI image's flux is exact: the decoder reads it with the loop every
// flux source goes through, but keeps runs that neither FM nor MFM writes as
// the cells they are (a track of another encoding survives a load and a
// save), and reads a version 1 file whose orientation changes lie at the
// starts of their cells as the same cells as one that puts them at the
// centres.
TEST(ExactFlux, MfiKeepsOddRunsAndReadsChangesAtCellStarts) {
  Diskette d = standardDiskette("1.44M", 7);
  Track& t = d.at(2, 0);
  Track::Cells cells = encodeCells(t);
  // Gap 4b as runs of 5 to 7 cells.
  for (uint32_t i = 196'000; i < 199'000; ++i) cells.bits[i / 8] &= uint8_t(~(0x80 >> (i % 8)));
  for (uint32_t i = 196'000, k = 0; i < 199'000; i += 5 + k++ % 3)
    cells.bits[i / 8] |= uint8_t(0x80 >> (i % 8));
  DecodedBytes dec = decodeCells(Modulation::MFM, cells);
  t.bytes = dec.bytes;
  t.flags = dec.flags;
  t.cells = cells;
  for (bool v1 : {false, true}) {
    SCOPED_TRACE(v1 ? "version 1" : "version 2");
    const std::vector<uint8_t> file = v1 ? kMfi.saveVersion1(d) : kMfi.save(d, {});
    ImageExtras x;
    const Diskette back = kMfi.load(file, x);
    const Track& b = *back.find(2, 0);
    ASSERT_TRUE(b.cells);
    EXPECT_EQ(b.cells->count, cells.count);
    EXPECT_EQ(b.cells->bits, cells.bits);
    EXPECT_TRUE(b.cells->weak.empty());
    EXPECT_EQ(b.bytes, t.bytes);
    EXPECT_EQ(v1 ? kMfi.saveVersion1(back) : kMfi.save(back, {}), file);
  }

  // Version 1 with every change half a cell (500 units) earlier: at the
  // start of the cell that holds it.
  const std::vector<uint8_t> centred = kMfi.saveVersion1(d);
  std::vector<uint32_t> e = mfiEntries(centred, 0);
  ASSERT_GT(e.size(), 2u);
  e.front() -= 500;
  e.back() += 500;
  ImageExtras x;
  const Diskette atStarts = kMfi.load(mfiWith(centred, 0, e), x);
  const Track& a = *atStarts.find(0, 0);
  const Diskette plain = kMfi.load(centred, x);
  const Track& c = *plain.find(0, 0);
  ASSERT_TRUE(a.cells && c.cells);
  EXPECT_EQ(a.cells->count, c.cells->count);
  EXPECT_EQ(a.cells->bits, c.cells->bits);
  EXPECT_EQ(a.bytes, c.bytes);
}

}  // namespace
}  // namespace quorvik::media::testing
