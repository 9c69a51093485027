// CRC, bit-cell coding, the track builder, scanning and the standard layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "media/BitCells.h"
#include "media/Crc16.h"
#include "media/layouts/StandardLayout.h"
#include "media/TrackBuilder.h"
#include "media/TrackScan.h"

using namespace quorvik::media;

namespace {

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(g());
  return v;
}

const StandardLayout& layout(std::string_view name) {
  const StandardLayout* l = findLayoutByName(name);
  EXPECT_NE(l, nullptr) << name;
  return *l;
}

}  // namespace

TEST(Crc16, RunsGiveWhatByteByByteGives) {
  // Eight bytes at a time and the bytes left over, from any register.
  std::vector<uint8_t> bytes(700);
  uint32_t x = 12345;
  for (auto& b : bytes) b = uint8_t((x = x * 1103515245u + 12345u) >> 16);
  for (size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 128u, 513u, 700u})
    for (uint16_t preset : {uint16_t(0xFFFF), uint16_t(0), uint16_t(0xCDB4), uint16_t(0x8001)}) {
      uint16_t one = preset;
      for (size_t i = 0; i < length; ++i) one = crc16Update(one, bytes[i]);
      EXPECT_EQ(crc16Ccitt(std::span(bytes.data(), length), preset), one) << length;
    }
}

TEST(Crc16, KnownVectors) {
  const std::string check = "123456789";
  EXPECT_EQ(crc16Ccitt(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())),
            0x29B1);
  // The register after the three MFM sync bytes, a value every controller
  // datasheet quotes.
  const uint8_t sync[] = {0xA1, 0xA1, 0xA1};
  EXPECT_EQ(crc16Ccitt(sync), 0xCDB4);
  // The ID field of cylinder 0, head 0, sector 1, 512 bytes.
  const uint8_t id[] = {0xA1, 0xA1, 0xA1, 0xFE, 0x00, 0x00, 0x01, 0x02};
  EXPECT_EQ(crc16Ccitt(id), 0xCA6F);
  // Feeding the CRC behind the field leaves zero.
  const uint8_t withCrc[] = {0xA1, 0xA1, 0xA1, 0xFE, 0x00, 0x00, 0x01, 0x02, 0xCA, 0x6F};
  EXPECT_EQ(crc16Ccitt(withCrc), 0);
}

TEST(BitCells, MarkPatterns) {
  EXPECT_EQ(encodeByteCells(Modulation::MFM, 0xA1, kMark, false), 0x4489);
  EXPECT_EQ(encodeByteCells(Modulation::MFM, 0xC2, kMark, false), 0x5224);
  EXPECT_EQ(encodeByteCells(Modulation::MFM, 0xA1, 0, false), 0x44A9);
  // 0x4E gap bytes: the familiar 0x9254 after a 0 bit.
  EXPECT_EQ(encodeByteCells(Modulation::MFM, 0x4E, 0, false), 0x9254);
  EXPECT_EQ(encodeByteCells(Modulation::MFM, 0x00, 0, true), 0x2AAA);
  EXPECT_EQ(encodeByteCells(Modulation::MFM, 0x00, 0, false), 0xAAAA);
  // FM: FE and the data marks with clock C7, the index mark with D7.
  EXPECT_EQ(encodeByteCells(Modulation::FM, 0xFE, kMark, false), 0xF57E);
  EXPECT_EQ(encodeByteCells(Modulation::FM, 0xFB, kMark, false), 0xF56F);
  EXPECT_EQ(encodeByteCells(Modulation::FM, 0xFC, kMark, false), 0xF77A);
  EXPECT_EQ(encodeByteCells(Modulation::FM, 0xFF, 0, false), 0xFFFF);
  EXPECT_EQ(encodeByteCells(Modulation::FM, 0x00, 0, false), 0xAAAA);
  EXPECT_EQ(encodeByteCells(Modulation::MFM, 0x12, kNoFlux, false), 0);
}

TEST(BitCells, RoundTripBothModulations) {
  for (Modulation m : {Modulation::MFM, Modulation::FM}) {
    TrackFormat f;
    f.modulation = m;
    f.rateKbps = 500;
    f.n = m == Modulation::MFM ? 2 : 1;
    f.gap3 = 0x1B;
    for (int s = 1; s <= 9; ++s) f.ids.push_back({3, 1, uint8_t(s), f.n});
    for (int s = 0; s < 9; ++s) f.data.push_back(randomBytes(128u << f.n, s));
    Track t = buildTrack(f);
    // A zone without flux in the final gap.
    for (size_t i = t.size() - 40; i < t.size() - 20; ++i) t.flags[i] = kNoFlux, t.bytes[i] = 0;
    Track::Cells cells = encodeCells(t);
    ASSERT_EQ(cells.count, t.size() * 16);
    DecodedBytes d = decodeCells(m, cells);
    EXPECT_EQ(d.bytes, t.bytes) << int(m);
    EXPECT_EQ(d.flags, t.flags) << int(m);
  }
}

TEST(BitCells, DecoderFindsByteAlignmentFromMarks) {
  // The same track seen from a few cells later: the decoder must lock onto
  // the marks, not onto the index.
  Track t = layout("720K").buildTrack(0, 0, randomBytes(9 * 512, 7));
  Track::Cells cells = encodeCells(t);
  Track::Cells shifted;
  const uint32_t shift = 5;
  shifted.count = cells.count - shift;
  shifted.bits.assign((shifted.count + 7) / 8, 0);
  for (uint32_t i = 0; i < shifted.count; ++i)
    if (cellAt(cells, i + shift)) shifted.bits[i >> 3] |= uint8_t(0x80 >> (i & 7));
  Track back = t;
  DecodedBytes d = decodeCells(Modulation::MFM, shifted);
  back.bytes = d.bytes;
  back.flags = d.flags;
  auto a = scanTrack(t), b = scanTrack(back);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(b[i].r, a[i].r);
    EXPECT_TRUE(b[i].crcOk);
    EXPECT_TRUE(dataCrcOk(back, b[i].data, 512));
  }
}

// The decoder as its header describes it, one cell at a time: a 16-cell
// register, a byte every 16 cells since the last boundary, a mark wherever
// the register holds a mark pattern and no weak cell (dropping the byte it
// overlaps), and before the first mark the alignment of the first mark.
DecodedBytes decodeCellByCell(Modulation m, const Track::Cells& cells) {
  std::vector<uint16_t> marks{0x4489};
  if (m == Modulation::FM) {
    marks.clear();
    for (uint8_t v : {0xFE, 0xFB, 0xF8, 0xFC}) marks.push_back(encodeByteCells(m, v, kMark, false));
  }
  auto isMark = [&](uint16_t w) { return std::find(marks.begin(), marks.end(), w) != marks.end(); };
  auto dataOf = [](uint16_t w) {
    uint8_t d = 0;
    for (int i = 7; i >= 0; --i) d = uint8_t((d << 1) | ((w >> (2 * i)) & 1));
    return d;
  };
  DecodedBytes out;
  const uint32_t count = std::min<uint32_t>(cells.count, uint32_t(cells.bits.size() * 8));
  uint32_t start = 0;
  uint16_t reg = 0;
  for (uint32_t i = 0; i < count; ++i) {
    reg = uint16_t((reg << 1) | cellAt(cells, i));
    if (i >= 15 && isMark(reg)) {
      start = (i + 1) % 16;
      break;
    }
  }
  reg = 0;
  uint32_t filled = 0, seen = 0, weakInByte = 0, sinceWeak = 16;
  size_t w = 0;
  while (w < cells.weak.size() && cells.weak[w].end <= start) ++w;
  for (uint32_t i = start; i < count; ++i) {
    reg = uint16_t((reg << 1) | cellAt(cells, i));
    ++filled;
    seen = std::min(seen + 1, 16u);
    if (w < cells.weak.size() && i >= cells.weak[w].begin) {
      ++weakInByte;
      sinceWeak = 0;
      if (i + 1 >= cells.weak[w].end) ++w;
    } else if (sinceWeak < 16) {
      ++sinceWeak;
    }
    if (seen == 16 && sinceWeak >= 16 && isMark(reg)) {
      if (filled < 16 && !out.bytes.empty()) out.bytes.pop_back(), out.flags.pop_back();
      out.bytes.push_back(m == Modulation::MFM ? 0xA1 : dataOf(reg));
      out.flags.push_back(kMark);
      ++out.marks;
      filled = weakInByte = 0;
    } else if (filled == 16) {
      uint8_t f = weakInByte >= 8 ? kWeak : reg == 0 ? kNoFlux : 0;
      if (!f && m == Modulation::MFM && reg == 0x5224) f = kMark;
      out.marks += f == kMark;
      out.weakBytes += f == kWeak;
      out.bytes.push_back(f == kNoFlux ? 0 : dataOf(reg));
      out.flags.push_back(f);
      filled = weakInByte = 0;
    }
  }
  return out;
}

TEST(BitCells, DecoderAgreesWithTheCellByCellRegister) {
  // Streams of bytes and marks with cells slipped in and out, so that marks
  // fall at every alignment and at every place in the decoder's blocks;
  // weak ranges before, inside and across marks, ending near the count.
  std::mt19937 g(2024);
  for (int round = 0; round < 400; ++round) {
    const Modulation m = round % 3 == 0 ? Modulation::FM : Modulation::MFM;
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<bool> bits;
    bool prev = false;
    const uint32_t bytes = 20 + g() % 600;
    for (uint32_t b = 0; b < bytes; ++b) {
      const uint32_t r = g() % 100;
      uint8_t v = uint8_t(g()), fl = 0;
      if (r < 8) {
        fl = kMark;
        const uint8_t fmMarks[] = {0xFE, 0xFB, 0xF8, 0xFC};
        v = m == Modulation::MFM ? (r < 6 ? 0xA1 : 0xC2) : fmMarks[r % 4];
      } else if (r < 11) {
        fl = kNoFlux;
      }
      const uint16_t w = encodeByteCells(m, v, fl, prev);
      prev = !(fl & kNoFlux) && (v & 1);
      for (int k = 15; k >= 0; --k) bits.push_back((w >> k) & 1);
      if (g() % 16 == 0) {
        const uint32_t slip = 1 + g() % 15;
        for (uint32_t k = 0; k < slip; ++k)
          if (g() % 2 && !bits.empty())
            bits.pop_back();
          else
            bits.push_back(g() % 2);
      }
    }
    Track::Cells c;
    c.count = uint32_t(bits.size()) - g() % 20;
    c.bits.assign((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
      if (bits[i]) c.bits[i >> 3] |= uint8_t(0x80 >> (i & 7));
    for (uint32_t at = g() % 3000; at < c.count + 40 && round % 4 != 0; at += 1 + g() % 3000) {
      const uint32_t len = 1 + g() % 120;
      c.weak.push_back({at, at + len});
      at += len;
    }
    const DecodedBytes want = decodeCellByCell(m, c);
    const DecodedBytes got = decodeCells(m, c);
    ASSERT_EQ(got.bytes, want.bytes);
    ASSERT_EQ(got.flags, want.flags);
    EXPECT_EQ(got.marks, want.marks);
    EXPECT_EQ(got.weakBytes, want.weakBytes);
  }
}

TEST(TrackBuilder, StandardLayoutByteCounts) {
  // Gap 4a + sync + index mark + gap 1, then per sector 62 bytes of fields
  // around the data and the gap 3.
  const auto& l = layout("1.44M");
  Track t = l.buildTrack(0, 0, {});
  EXPECT_EQ(t.size(), 12500u);
  EXPECT_EQ(146u + 18u * (62u + 512u + 108u), 12422u);
  auto ids = scanTrack(t);
  ASSERT_EQ(ids.size(), 18u);
  // The last sector's gap 3 ends 12,422 bytes into the track: its CRC ends
  // 108 bytes earlier.
  const IdField& last = ids.back();
  EXPECT_EQ(last.data.dataPos + 512 + 2 + 108, 12422u);
  EXPECT_EQ(ids.front().pos, 146u + 12 + 3);
  // Gap 4b fills the rest with 4E.
  for (size_t i = 12422; i < t.size(); ++i) ASSERT_EQ(t.bytes[i], 0x4E);
  auto im = findIndexMark(t);
  ASSERT_TRUE(im.has_value());
  EXPECT_EQ(*im, 80u + 12 + 3);

  // FM: 40 + 6 + 1 + 26 = 73 before the first sector, 6 + 1 + 4 + 2 + 11 +
  // 6 + 1 + data + 2 per sector.
  TrackFormat f;
  f.modulation = Modulation::FM;
  f.rateKbps = 250;
  f.n = 0;
  f.gap3 = 27;
  for (int s = 1; s <= 16; ++s) f.ids.push_back({0, 0, uint8_t(s), 0});
  Track fm = buildTrack(f);
  EXPECT_EQ(fm.size(), 3125u);
  auto fids = scanTrack(fm);
  ASSERT_EQ(fids.size(), 16u);
  EXPECT_EQ(fids[0].pos, 40u + 6 + 1 + 26 + 6);
  EXPECT_EQ(fids[1].pos - fids[0].pos, 6u + 1 + 4 + 2 + 11 + 6 + 1 + 128 + 2 + 27);
}

TEST(TrackBuilder, EveryStandardLayoutFitsItsTrack) {
  for (const auto& l : standardLayouts()) {
    Track t = l.buildTrack(l.cylinders - 1, l.heads - 1, randomBytes(l.trackBytes(), 1));
    EXPECT_EQ(t.size(), Track::nominalLength(l.rateKbps, Modulation::MFM, l.rpm)) << l.name;
    auto ids = scanTrack(t);
    ASSERT_EQ(ids.size(), size_t(l.sectors)) << l.name;
    for (int s = 0; s < l.sectors; ++s) {
      EXPECT_EQ(ids[s].r, s + 1);
      EXPECT_EQ(ids[s].c, l.cylinders - 1);
      EXPECT_TRUE(ids[s].crcOk);
      EXPECT_TRUE(dataCrcOk(t, ids[s].data, 512)) << l.name << " sector " << s + 1;
    }
    EXPECT_EQ(uint64_t(l.cylinders) * l.heads * l.trackBytes(), l.imageBytes) << l.name;
  }
}

TEST(TrackBuilder, SectorsThatDoNotFitAreCutAtTheIndex) {
  // 20 sectors of 1024 bytes never fit 12,500 bytes: writing stops at the
  // index, and the start of the track (gap 4a, index mark) stays as written.
  TrackFormat f;
  f.n = 3;
  f.gap3 = 0x35;
  for (int s = 1; s <= 20; ++s) f.ids.push_back({0, 0, uint8_t(s), 3});
  Track t = buildTrack(f);
  EXPECT_EQ(t.size(), 12500u);
  for (int i = 0; i < 80; ++i) ASSERT_EQ(t.bytes[i], 0x4E);
  EXPECT_EQ(findIndexMark(t), 95u);
  auto ids = scanTrack(t);
  // Each sector takes 62 + 1024 + 53 = 1139 bytes: 10 whole and the 11th
  // partly, from byte 146.
  ASSERT_EQ(ids.size(), 11u);
  for (int s = 0; s < 10; ++s) EXPECT_TRUE(dataCrcOk(t, ids[s].data, 1024));
  EXPECT_FALSE(dataCrcOk(t, ids[10].data, 1024));
}

TEST(TrackScan, FindsIdsDataMarksAndErrors) {
  TrackFormat f = layout("720K").trackFormat(5, 1);
  f.ids[2] = {7, 0, 3, 2};     // an ID naming another cylinder and head
  f.ids[4] = {5, 1, 0xE5, 1};  // an odd R and N
  Track t = buildTrack(f);
  auto ids = scanTrack(t);
  ASSERT_EQ(ids.size(), 9u);
  EXPECT_EQ(ids[2].c, 7);
  EXPECT_EQ(ids[2].h, 0);
  EXPECT_EQ(ids[4].r, 0xE5);
  EXPECT_EQ(ids[4].n, 1);
  EXPECT_EQ(ids[4].length(), 256u);

  // Corrupt: an ID byte of sector 2, a data byte of sector 4, a deleted mark
  // on sector 6 (with its CRC made right), and no data mark on sector 8.
  t.bytes[ids[1].pos + 3] ^= 0x40;
  t.bytes[ids[3].data.dataPos + 100] ^= 1;
  {
    t.bytes[ids[5].data.markPos] = 0xF8;
    DataField d = ids[5].data;
    uint16_t crc = computeDataCrc(t, d, 512);
    t.bytes[d.dataPos + 512] = uint8_t(crc >> 8);
    t.bytes[d.dataPos + 513] = uint8_t(crc);
  }
  t.flags[ids[7].data.markPos - 2] = 0;  // an A1 that lost its missing clock
  auto after = scanTrack(t);
  ASSERT_EQ(after.size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i].crcOk, i != 1);
    EXPECT_EQ(after[i].data.found, i != 7);
    EXPECT_EQ(after[i].data.deleted, i == 5);
    if (i != 7) {
      EXPECT_EQ(dataCrcOk(t, after[i].data, 512), i != 3);
    }
  }
  // A shorter or longer length than recorded never agrees with the CRC.
  EXPECT_FALSE(dataCrcOk(t, after[0].data, 256));
  EXPECT_FALSE(dataCrcOk(t, after[0].data, 1024));
}

TEST(TrackScan, DataMarkOutsideTheWindowIsNotFound) {
  // Gap 2 longer than the controller looks ahead: the ID has no data field.
  Track t = Track::unformatted(500, Modulation::MFM, 300);
  TrackWriter w(t, 0, 2000);
  w.put(0x4E, 0, 40);
  w.putMark(0xFE, 12);
  const uint8_t chrn[] = {0, 0, 1, 2};
  w.put(chrn);
  w.putCrc();
  w.put(0x4E, 0, 60);
  w.putMark(0xFB, 12);
  w.put(0xAA, 0, 512);
  w.putCrc();
  auto ids = scanTrack(t);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(ids[0].crcOk);
  EXPECT_FALSE(ids[0].data.found);
}

TEST(TrackScan, NoFluxAndUnformatted) {
  EXPECT_TRUE(scanTrack(Track::unformatted(500, Modulation::MFM, 300)).empty());
  EXPECT_FALSE(findIndexMark(Track::unformatted(250, Modulation::FM, 300)).has_value());
  Track t = layout("1.44M").buildTrack(0, 0, {});
  auto ids = scanTrack(t);
  // A no-flux zone over the third sector's ID mark hides that sector.
  for (uint32_t i = ids[2].pos - 3; i <= ids[2].pos; ++i) t.flags[i] |= kNoFlux;
  EXPECT_EQ(scanTrack(t).size(), 17u);
}

TEST(TrackScan, FieldsWrapAroundTheIndex) {
  // A data field that runs over the end of the stream continues at its start.
  Track t = Track::unformatted(250, Modulation::MFM, 300);
  const uint32_t len = 1000;
  TrackWriter w(t, len - 600, len);
  w.putMark(0xFE, 12);
  const uint8_t chrn[] = {0, 0, 1, 2};
  w.put(chrn);
  w.putCrc();
  w.put(0x4E, 0, 22);
  w.putMark(0xFB, 12);
  EXPECT_FALSE(w.cut());
  std::vector<uint8_t> data = randomBytes(512, 3);
  // The rest of the field goes to the start of the stream.
  Track whole = t;
  uint16_t crc = markPrefixCrc(Modulation::MFM, 0xFB);
  for (uint8_t b : data) crc = crc16Update(crc, b);
  data.push_back(uint8_t(crc >> 8));
  data.push_back(uint8_t(crc));
  uint32_t p = w.pos();
  for (uint8_t b : data) whole.bytes[p++ % len] = b;
  auto ids = scanTrack(whole);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(dataCrcOk(whole, ids[0].data, 512));
  EXPECT_EQ(readTrackBytes(whole, ids[0].data.dataPos, 512),
            std::vector<uint8_t>(data.begin(), data.end() - 2));
}

TEST(StandardLayout, LookUp) {
  EXPECT_EQ(findLayoutBySize(1474560)->name, "1.44M");
  EXPECT_EQ(findLayoutBySize(1474561), nullptr);
  EXPECT_EQ(findLayoutByName("1440K")->imageBytes, 1474560u);
  EXPECT_EQ(findLayoutByName("2.88m")->rateKbps, 1000);
  EXPECT_EQ(findLayoutByName("360")->sectors, 9);
  EXPECT_EQ(findLayoutByName("1.3M"), nullptr);
  Diskette d = layout("160K").buildDiskette(randomBytes(163840, 4));
  EXPECT_EQ(d.cylinders(), 40);
  EXPECT_EQ(d.heads(), 1);
  EXPECT_EQ(d.find(39, 0)->rateKbps, 250);
}
