// The diskette scan against layouts whose every byte position is known: the
// standard ones the hardware contract gives, the tracks the format window
// can make, and tracks with damage laid down on purpose.
#include <gtest/gtest.h>

#include "media/scan/DisketteScan.h"
#include "media/scan/ScanText.h"
#include "media/SectorRecords.h"
#include "media/layouts/StandardLayout.h"
#include "media/TrackBuilder.h"
#include "media/TrackScan.h"

using namespace quorvik::media;

namespace {

const StandardLayout& layout(const char* name) { return *findLayoutByName(name); }

TrackFormat format(uint16_t rate, Modulation m, std::vector<SectorId> ids, uint8_t n, uint8_t gap3) {
  TrackFormat f;
  f.rateKbps = rate;
  f.modulation = m;
  f.ids = std::move(ids);
  f.n = n;
  f.gap3 = gap3;
  return f;
}

std::vector<SectorId> ids(uint8_t c, uint8_t h, std::vector<uint8_t> rs, uint8_t n) {
  std::vector<SectorId> out;
  for (uint8_t r : rs) out.push_back({c, h, r, n});
  return out;
}

}  // namespace

// Every offset of a standard 1.44M track is where the layout table puts it:
// gap 4a (80), sync (12), index mark (4) and gap 1 (50) before sector 1's
// sync (12), then one sector pitch (62 + 512 + gap 3 0x6C) per sector.
TEST(DisketteScan, Standard144MatchesTheLayoutTableByteForByte) {
  const Diskette d = layout("1.44M").buildDiskette(std::vector<uint8_t>(1474560, 0xF6));
  const DisketteReport r = scanDiskette(d);
  ASSERT_EQ(r.tracks.size(), 160u);
  const uint32_t firstId = 80 + 12 + 4 + 50 + 12;
  const uint32_t pitch = 62 + 512 + 0x6C;
  for (const TrackReport& t : r.tracks) {
    SCOPED_TRACE(std::to_string(t.cylinder) + "." + std::to_string(t.head));
    EXPECT_EQ(t.standard, "1.44M");
    EXPECT_EQ(t.length, 12500u);
    EXPECT_EQ(t.used, 12422u);  // 146 + 18 x (62 + 512 + 108)
    EXPECT_EQ(t.indexMarkOffset, 80u + 12u);
    EXPECT_EQ(t.gap4a, 80u);
    EXPECT_EQ(t.gap1, 50u);
    EXPECT_EQ(t.gap4b, 12500u - 12422u);
    EXPECT_EQ(t.interleave, 1);
    EXPECT_EQ(t.firstSectorSlot, 0);
    EXPECT_FALSE(t.damaged());
    ASSERT_EQ(t.sectors.size(), 18u);
    for (size_t i = 0; i < 18; ++i) {
      const SectorReport& s = t.sectors[i];
      EXPECT_EQ(s.idOffset, firstId + i * pitch);
      // ID mark, C H R N, CRC, gap 2, sync.
      EXPECT_EQ(s.dataOffset, s.idOffset + 4 + 4 + 2 + 22 + 12);
      // A byte every 16 microseconds at 500 kbit/s.
      EXPECT_DOUBLE_EQ(s.idMicros, s.idOffset * 16.0);
      EXPECT_DOUBLE_EQ(s.dataMicros, s.dataOffset * 16.0);
      EXPECT_EQ(s.r, i + 1);
      EXPECT_EQ(s.c, t.cylinder);
      EXPECT_EQ(s.h, t.head);
      EXPECT_EQ(s.n, 2);
      EXPECT_TRUE(s.idCrcOk && s.dataCrcOk);
      EXPECT_EQ(s.mark, DataMark::Normal);
      EXPECT_EQ(s.dataLength, 512u);
      EXPECT_EQ(s.gap2, 22u);
      if (i < 17) {
        EXPECT_EQ(s.gap3, 0x6Cu);
      }
      EXPECT_EQ(s.endOffset, s.dataOffset + 4 + 512 + 2);
      EXPECT_EQ(s.state, SectorState::Good);
    }
    if (t.cylinder || t.head) {
      EXPECT_EQ(t.skew, 0);
    }
  }
  EXPECT_EQ(r.totals.sectors, 2880);
  EXPECT_EQ(r.totals.good, 2880);
  EXPECT_EQ(r.totals.standardTracks, 160);
  EXPECT_EQ(r.totals.goodDataBytes, 1474560u);
  EXPECT_FALSE(r.damaged());
}

// Each standard layout is recognised as itself, and only as itself.
TEST(DisketteScan, EveryStandardLayoutIsNamed) {
  for (const StandardLayout& l : standardLayouts()) {
    const DisketteReport r = scanDiskette(l.buildDiskette({}));
    EXPECT_EQ(r.standard, l.name);
    for (const TrackReport& t : r.tracks) ASSERT_EQ(t.standard, l.name);
    EXPECT_EQ(r.tracks[0].rateKbps, l.rateKbps);
    EXPECT_EQ(r.tracks[0].rpm, l.rpm);
  }
  // A track alone names every layout that has such a track at its place.
  EXPECT_EQ(scanTrackReport(layout("720K").buildTrack(3, 1, {}), 3, 1).standard, "360K/720K");
  EXPECT_EQ(scanTrackReport(layout("720K").buildTrack(50, 0, {}), 50, 0).standard, "720K");
  EXPECT_EQ(scanTrackReport(layout("1.72M").buildTrack(81, 0, {}), 81, 0).standard, "1.72M");
  // The same sectors on the wrong track, or with another gap 3, are no standard.
  EXPECT_EQ(scanTrackReport(layout("1.44M").buildTrack(3, 0, {}), 4, 0).standard, "");
  TrackFormat f = layout("720K").trackFormat(0, 0);
  f.gap3 = 0x54;
  EXPECT_EQ(scanTrackReport(buildTrack(f), 0, 0).standard, "");
}

// The tracks the format window makes: its walk-through's odd IDs, a sector
// of 8192 bytes that a 250 kbit/s track cuts at the index, FM, 250 kbit/s.
TEST(DisketteScan, TracksTheFormatWindowMakes) {
  {  // Track 5 head 1, nine 1024-byte sectors with H=0 and R 61..69, gap 3 84.
    const Track tr = buildTrack(
        format(500, Modulation::MFM, ids(5, 0, {0x3D, 0x3E, 0x3F, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45}, 3),
               3, 84));
    const TrackReport t = scanTrackReport(tr, 5, 1);
    ASSERT_EQ(t.sectors.size(), 9u);
    EXPECT_EQ(t.standard, "");
    EXPECT_EQ(t.interleave, 1);
    const uint32_t pitch = 62 + 1024 + 84;
    for (size_t i = 0; i < 9; ++i) {
      const SectorReport& s = t.sectors[i];
      EXPECT_EQ(s.idOffset, 158 + i * pitch);
      EXPECT_EQ(s.r, 0x3D + i);
      EXPECT_EQ(s.size, 1024u);
      EXPECT_EQ(s.dataLength, 1024u);
      EXPECT_TRUE(s.wrongPlace);
      EXPECT_TRUE(s.dataCrcOk);
      EXPECT_EQ(s.state, SectorState::WrongPlace);
      if (i < 8) {
        EXPECT_EQ(s.gap3, 84u);
      }
    }
    EXPECT_EQ(t.used, 146 + 9 * pitch);
    EXPECT_FALSE(t.damaged());  // out of place is not damage
  }
  {  // One 8192-byte sector at 250 kbit/s: 6250 bytes, the field is cut at the index.
    const Track tr = buildTrack(format(250, Modulation::MFM, ids(0, 0, {1}, 6), 6, 0x50));
    const TrackReport t = scanTrackReport(tr, 0, 0);
    ASSERT_EQ(t.sectors.size(), 1u);
    const SectorReport& s = t.sectors[0];
    EXPECT_EQ(s.size, 8192u);
    EXPECT_TRUE(s.cutAtIndex);
    EXPECT_EQ(s.dataOffset, 158u + 44u);
    EXPECT_EQ(s.dataLength, 6250u - (s.dataOffset + 4));
    EXPECT_EQ(s.endOffset, 6250u);
    EXPECT_FALSE(s.dataCrcOk);
    EXPECT_EQ(s.state, SectorState::DataCrcError);
    EXPECT_EQ(t.used, 6250u);
    EXPECT_EQ(t.gap4b, 0u);
    EXPECT_DOUBLE_EQ(s.idMicros, 158 * 32.0);  // 32 us a byte at 250 kbit/s
    EXPECT_TRUE(t.damaged());
  }
  {  // FM at 250 kbit/s, eight 256-byte sectors, gap 3 27: the System 3740 gaps.
    const Track tr = buildTrack(format(250, Modulation::FM, ids(2, 0, {1, 2, 3, 4, 5, 6, 7, 8}, 1), 1, 27));
    const TrackReport t = scanTrackReport(tr, 2, 0);
    EXPECT_EQ(t.modulation, Modulation::FM);
    EXPECT_EQ(t.length, 3125u);
    ASSERT_EQ(t.sectors.size(), 8u);
    EXPECT_EQ(t.indexMarkOffset, 40u + 6u);
    EXPECT_EQ(t.gap4a, 40u);
    EXPECT_EQ(t.gap1, 26u);
    // FM marks are one byte: gap 4a 40, sync 6, mark 1, gap 1 26, sync 6.
    const uint32_t pitch = 6 + 1 + 4 + 2 + 11 + 6 + 1 + 256 + 2 + 27;
    for (size_t i = 0; i < 8; ++i) {
      const SectorReport& s = t.sectors[i];
      EXPECT_EQ(s.idOffset, 79 + i * pitch);
      EXPECT_EQ(s.dataOffset, s.idOffset + 1 + 4 + 2 + 11 + 6);
      EXPECT_DOUBLE_EQ(s.idMicros, s.idOffset * 64.0);  // 3125 bytes in 200 ms
      EXPECT_EQ(s.gap2, 11u);
      EXPECT_EQ(s.state, SectorState::Good);
    }
    EXPECT_EQ(t.standard, "");
  }
  {  // A 720K track at 250 kbit/s.
    const TrackReport t = scanTrackReport(layout("720K").buildTrack(7, 1, {}), 7, 1);
    EXPECT_EQ(t.standard, "360K/720K");
    ASSERT_EQ(t.sectors.size(), 9u);
    EXPECT_EQ(t.sectors[8].idOffset, 158u + 8 * (62 + 512 + 0x50));
    EXPECT_DOUBLE_EQ(t.sectors[1].idMicros, (158 + 62 + 512 + 0x50) * 32.0);
  }
}

// A deleted sector, a data CRC error, an ID without data, an ID CRC error:
// each has its state, and the totals count them.
TEST(DisketteScan, DamageAndMarksHaveTheirStates) {
  SectorTrack st;
  st.rateKbps = 500;
  st.rpm = 300;
  st.gap3 = 0x54;
  for (uint8_t r = 1; r <= 5; ++r) {
    SectorRecord s;
    s.id = {0, 0, r, 2};
    s.data.assign(512, r);
    st.sectors.push_back(s);
  }
  st.sectors[1].deleted = true;
  st.sectors[2].dataError = true;
  st.sectors[3].hasData = false;
  Track tr = buildSectorTrack(st);
  // Spoil the ID CRC of the fifth sector.
  const auto found = scanTrack(tr);
  ASSERT_EQ(found.size(), 5u);
  tr.bytes[found[4].pos + 5] ^= 0xFF;

  Diskette d(1, 1);
  d.at(0, 0) = tr;
  const DisketteReport r = scanDiskette(d);
  const TrackReport& t = r.tracks[0];
  ASSERT_EQ(t.sectors.size(), 5u);
  EXPECT_EQ(t.sectors[0].state, SectorState::Good);
  EXPECT_EQ(t.sectors[1].state, SectorState::Deleted);
  EXPECT_EQ(t.sectors[1].mark, DataMark::Deleted);
  EXPECT_TRUE(t.sectors[1].dataCrcOk);
  EXPECT_EQ(t.sectors[2].state, SectorState::DataCrcError);
  EXPECT_FALSE(t.sectors[2].dataCrcOk);
  EXPECT_EQ(t.sectors[2].dataLength, 512u);
  EXPECT_FALSE(t.sectors[2].cutAtIndex);
  EXPECT_EQ(t.sectors[3].state, SectorState::NoData);
  EXPECT_EQ(t.sectors[3].mark, DataMark::None);
  EXPECT_FALSE(t.sectors[3].gap2.has_value());
  EXPECT_EQ(t.sectors[3].endOffset, t.sectors[3].idOffset + 10);
  EXPECT_EQ(t.sectors[4].state, SectorState::IdCrcError);
  EXPECT_FALSE(t.sectors[4].idCrcOk);
  EXPECT_TRUE(t.damaged());
  EXPECT_TRUE(r.damaged());
  EXPECT_EQ(r.totals.good, 1);
  EXPECT_EQ(r.totals.deleted, 1);
  EXPECT_EQ(r.totals.dataCrcErrors, 1);
  EXPECT_EQ(r.totals.noData, 1);
  EXPECT_EQ(r.totals.idCrcErrors, 1);
  EXPECT_EQ(r.totals.damagedTracks, 1);
  EXPECT_EQ(r.totals.goodDataBytes, 1024u);  // the good one and the deleted one
  // The sector map shows them in order.
  EXPECT_NE(sectorMapLine(t).find("+DCMI"), std::string::npos) << sectorMapLine(t);
}

// A weak area over part of one sector's data: that sector, and no other, is
// weak; the area is reported where it lies and the track counts as damaged.
TEST(DisketteScan, AWeakAreaMakesItsSectorWeak) {
  Diskette d = findLayoutByName("1.44M")->buildDiskette({});
  Track& t = d.at(3, 1);
  const auto ids = scanTrack(t);
  ASSERT_EQ(ids.size(), 18u);
  const uint32_t from = uint32_t(ids[6].data.dataPos + 100);
  for (uint32_t i = from; i < from + 40; ++i) t.flags[i] |= kWeak;
  t.touch();
  const DisketteReport r = scanDiskette(d);
  const TrackReport* tr = r.find(3, 1);
  ASSERT_TRUE(tr);
  ASSERT_EQ(tr->weak.size(), 1u);
  EXPECT_EQ(tr->weak[0].offset, from);
  EXPECT_EQ(tr->weak[0].length, 40u);
  for (size_t k = 0; k < tr->sectors.size(); ++k)
    EXPECT_EQ(tr->sectors[k].state == SectorState::Weak, k == 6) << k;
  EXPECT_TRUE(tr->damaged());
  EXPECT_EQ(r.totals.weak, 1);
  EXPECT_EQ(r.totals.weakAreas, 1);
  EXPECT_FALSE(r.find(3, 0)->damaged());
}

// Irregular flux outside every field: a byte or a few in a gap is gap
// noise, not damage, and so is any stretch before the index mark; a long
// stretch between fields (room for one) and irregular bytes in a field are; neighbouring irregular bytes are one area naming the
// sectors it touches.
TEST(DisketteScan, GapNoiseWeakRegionsAndTheSectorsTheyTouch) {
  struct Case {
    const char* name;
    std::vector<uint32_t> weak;  // bytes, from sector 7's data field (negative: from the index)
    bool fromIndex;
    size_t areas, gapNoise;
    std::vector<uint8_t> sectors;
    bool damaged;
  };
  const std::vector<Case> cases = {
      {"one byte in gap 4a", {20}, true, 0, 1, {}, false},
      {"three bytes apart in gap 3", {520, 526, 531}, false, 0, 1, {}, false},
      {"30 bytes in gap 4a, before the index mark", {2, 10, 20, 31}, true, 0, 1, {}, false},
      {"30 bytes in gap 3: room for an ID", {520, 530, 540, 549}, false, 1, 0, {}, true},
      {"bytes in one field, 5 apart", {100, 105, 110, 115}, false, 1, 0, {7}, true},
      {"a stretch from a field over the next ID", {500, 510, 520, 530, 540, 550, 560, 570, 580, 590, 600, 610, 620, 630},
       false, 1, 0, {7}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Diskette d = findLayoutByName("1.44M")->buildDiskette({});
    Track& t = d.at(3, 1);
    const uint32_t base = k.fromIndex ? 0 : scanTrack(t)[6].data.dataPos;
    for (uint32_t b : k.weak) t.flags[base + b] |= kWeak;
    t.touch();
    const DisketteReport r = scanDiskette(d);
    const TrackReport& tr = *r.find(3, 1);
    ASSERT_EQ(tr.weak.size(), k.areas);
    EXPECT_EQ(tr.gapNoise.size(), k.gapNoise);
    if (k.areas) {
      EXPECT_EQ(tr.weak[0].sectors, k.sectors);
      EXPECT_EQ(tr.weak[0].offset, base + k.weak.front());
      EXPECT_EQ(tr.weak[0].length, k.weak.back() - k.weak.front() + 1);
    }
    EXPECT_EQ(tr.damaged(), k.damaged);
    EXPECT_EQ(r.totals.gapNoise, int(k.gapNoise));
    EXPECT_EQ(r.totals.weakAreas, int(k.areas));
    const std::string text = trackDetails(tr);
    if (k.gapNoise) {
      EXPECT_NE(text.find("gap noise at"), std::string::npos) << text;
    }
  }
}

// A data field whose ID was lost (noise over its sync) is a missing sector:
// damage, though every ID found is good.
TEST(DisketteScan, ADataFieldWithoutItsIdIsAMissingSector) {
  Diskette d = findLayoutByName("1.44M")->buildDiskette({});
  Track& t = d.at(5, 0);
  const IdField id = scanTrack(t)[9];
  t.bytes[id.pos] = 0x00;  // the FE mark gone
  t.touch();
  const DisketteReport r = scanDiskette(d);
  const TrackReport& tr = *r.find(5, 0);
  EXPECT_EQ(tr.sectors.size(), 17u);
  ASSERT_EQ(tr.missingIds.size(), 1u);
  EXPECT_EQ(tr.missingIds[0], id.data.markPos - 3);
  EXPECT_TRUE(tr.damaged());
  EXPECT_EQ(r.totals.missingIds, 1);
  EXPECT_NE(trackDetails(tr).find("without its ID"), std::string::npos);
}

// FM tracks are named by their data rate, with the controller's setting.
TEST(DisketteScan, FmTracksByTheirDataRate) {
  SectorTrack fm;
  fm.rateKbps = 250;
  fm.modulation = Modulation::FM;
  for (uint8_t r = 1; r <= 8; ++r) {
    SectorRecord s;
    s.id = {0, 0, r, 1};
    s.size = 256;
    s.data.assign(256, r);
    fm.sectors.push_back(s);
  }
  const TrackReport tr = scanTrackReport(buildSectorTrack(fm), 0, 0);
  EXPECT_NE(trackDetails(tr).find("125 kbit/s FM (250 kbit/s setting)"), std::string::npos)
      << trackDetails(tr);
  EXPECT_EQ(rateLabel(500, Modulation::MFM), "500 kbit/s MFM");
  EXPECT_EQ(rateLabel(300, Modulation::FM), "150 kbit/s FM (300 kbit/s setting)");
}

// An ID announcing 1024 bytes over a 512-byte field: the CRC tells the length.
TEST(DisketteScan, DataLengthAgainstN) {
  SectorTrack st;
  st.rateKbps = 500;
  SectorRecord s;
  s.id = {0, 0, 1, 3};
  s.size = 512;
  s.data.assign(512, 0x11);
  st.sectors.push_back(s);
  const TrackReport t = scanTrackReport(buildSectorTrack(st), 0, 0);
  ASSERT_EQ(t.sectors.size(), 1u);
  EXPECT_EQ(t.sectors[0].size, 1024u);
  EXPECT_EQ(t.sectors[0].dataLength, 512u);
  EXPECT_EQ(t.sectors[0].state, SectorState::DataCrcError);
  EXPECT_FALSE(t.sectors[0].cutAtIndex);
}

// Interleave and skew follow from the order of the sector numbers.
TEST(DisketteScan, InterleaveAndSkew) {
  Diskette d(1, 2);
  // 2:1 on head 0; on head 1 the same order turned three slots on.
  const std::vector<uint8_t> two = {1, 6, 2, 7, 3, 8, 4, 9, 5};
  std::vector<uint8_t> turned(two.end() - 3, two.end());
  turned.insert(turned.end(), two.begin(), two.end() - 3);
  d.at(0, 0) = buildTrack(format(250, Modulation::MFM, ids(0, 0, two, 2), 2, 0x50));
  d.at(0, 1) = buildTrack(format(250, Modulation::MFM, ids(0, 1, turned, 2), 2, 0x50));
  const DisketteReport r = scanDiskette(d);
  EXPECT_EQ(r.tracks[0].interleave, 2);
  EXPECT_EQ(r.tracks[0].firstSectorSlot, 0);
  EXPECT_FALSE(r.tracks[0].skew.has_value());
  EXPECT_EQ(r.tracks[1].interleave, 2);
  EXPECT_EQ(r.tracks[1].firstSectorSlot, 3);
  EXPECT_EQ(r.tracks[1].skew, 3);
  // No even step: no interleave; a number twice: no logical order at all.
  EXPECT_FALSE(scanTrackReport(buildTrack(format(250, Modulation::MFM, ids(0, 0, {1, 2, 4, 3}, 2), 2, 0x50)), 0, 0)
                   .interleave.has_value());
  const TrackReport twice =
      scanTrackReport(buildTrack(format(250, Modulation::MFM, ids(0, 0, {1, 2, 2}, 2), 2, 0x50)), 0, 0);
  EXPECT_FALSE(twice.interleave.has_value());
  EXPECT_FALSE(twice.firstSectorSlot.has_value());
}

// Unformatted tracks and a track with no ID are told apart, and neither is damage.
TEST(DisketteScan, UnformattedAndEmptyTracks) {
  Diskette d(2, 1);
  d.at(0, 0) = Track::unformatted(500, Modulation::MFM, 300);
  d.at(1, 0) = buildTrack(format(500, Modulation::MFM, {}, 2, 0x6C));
  const DisketteReport r = scanDiskette(d);
  EXPECT_FALSE(r.tracks[0].formatted);
  EXPECT_EQ(r.tracks[0].nominalLength, 12500u);
  EXPECT_TRUE(r.tracks[1].formatted);
  EXPECT_TRUE(r.tracks[1].sectors.empty());
  EXPECT_EQ(r.tracks[1].indexMarkOffset, 92u);
  EXPECT_EQ(r.totals.formattedTracks, 1);
  EXPECT_FALSE(r.damaged());
  EXPECT_EQ(sectorMapLine(r.tracks[0]), "  0.0  unformatted");
  EXPECT_NE(sectorMapLine(r.tracks[1]).find("(no ID mark)"), std::string::npos);
}

// Whatever a track holds, the scan stays within it: random streams full of
// marks, of every length down to a byte, give sane positions and no crash.
TEST(DisketteScan, AnyStreamGivesSanePositions) {
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  size_t found = 0, withData = 0;
  for (int round = 0; round < 300; ++round) {
    Track t = Track::unformatted(500, round % 3 ? Modulation::MFM : Modulation::FM, 300);
    const uint32_t n = 1 + next() % (round < 50 ? 16 : 3000);
    t.bytes.resize(n);
    t.flags.resize(n);
    // Bytes drawn mostly from the mark alphabet so IDs, data marks and CRC
    // fits turn up.
    const uint8_t alphabet[] = {0xA1, 0xA1, 0xA1, 0xFE, 0xFB, 0xF8, 0xC2, 0xFC, 0x00, 0x4E, 0x02, 0x01};
    for (uint32_t i = 0; i < n; ++i) {
      t.bytes[i] = next() % 4 ? alphabet[next() % std::size(alphabet)] : uint8_t(next());
      t.flags[i] = t.bytes[i] == 0xA1 || t.bytes[i] == 0xC2 || (t.modulation == Modulation::FM && next() % 2)
                       ? uint8_t(kMark)
                       : uint8_t(next() % 50 == 0 ? kNoFlux : 0);
    }
    const TrackReport r = scanTrackReport(t, 0, 0);
    EXPECT_LE(r.used, n);
    if (r.gap4b) {
      EXPECT_EQ(*r.gap4b, n - r.used);
    }
    found += r.sectors.size();
    for (const SectorReport& s : r.sectors) {
      EXPECT_LT(s.idOffset, n);
      EXPECT_GT(s.endOffset, s.idOffset);
      EXPECT_LE(s.endOffset, uint64_t(s.idOffset) + n);
      if (s.mark != DataMark::None) {
        EXPECT_LT(s.dataOffset, n);
        withData += 1;
      }
      EXPECT_LT(s.gap2.value_or(0), n);
      EXPECT_LT(s.gap3.value_or(0), n);
      EXPECT_LE(s.dataLength, 32768u);
    }
    (void)sectorMapLine(r);
    (void)trackDetails(r);
  }
  // The streams did hold fields to scan.
  EXPECT_GT(found, 100u);
  EXPECT_GT(withData, 10u);
}

// A track written over only in part: the zone without flux is reported, and
// the sectors whose IDs lay there are gone.
TEST(DisketteScan, ZonesWithoutFlux) {
  Track t = layout("1.44M").buildTrack(0, 0, {});
  const uint32_t from = 158 + 7 * 682, length = 3 * 682;  // sectors 8 to 10
  for (uint32_t k = from; k < from + length; ++k) t.flags[k] = kNoFlux;
  const TrackReport r = scanTrackReport(t, 0, 0);
  ASSERT_EQ(r.noFlux.size(), 1u);
  EXPECT_EQ(r.noFlux[0].offset, from);
  EXPECT_EQ(r.noFlux[0].length, length);
  ASSERT_EQ(r.sectors.size(), 15u);
  EXPECT_EQ(r.sectors[7].r, 11);
  EXPECT_EQ(r.sectors[7].idOffset, 158u + 10 * 682);
  EXPECT_EQ(r.standard, "");
  EXPECT_NE(trackDetails(r).find("no flux from " + std::to_string(from)), std::string::npos);
  Diskette d(1, 1);
  d.at(0, 0) = t;
  const std::string json = scanJson(scanDiskette(d), "x", "memory");
  EXPECT_NE(json.find("\"no_flux_areas\": [{\"offset\": " + std::to_string(from) + ", \"length\": " +
                      std::to_string(length)),
            std::string::npos);
}
