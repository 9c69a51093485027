// Makes the sample diskettes installed with the program, each written by our
// own image writers from a diskette built track by track, so that what a
// sample shows is stated here and nowhere else:
//   damaged.imd     a 720K DOS diskette with a data CRC error, a deleted
//                   sector and a missing sector
//   weak.scp        a 160K DOS diskette captured as flux (two revolutions),
//                   with a weak area in a file's first sector
//   protected.edsk  an Amstrad CPC data diskette whose first track is laid
//                   out as copy protections lay theirs out
//   pc98.d88        a NEC PC-98 2HD diskette: 77 cylinders, 8 sectors of
//                   1024 bytes, 360 RPM
//   odd.mfi         layouts no PC writes: mixed sector sizes on one track,
//                   one 8192-byte sector, FM with sector 0, IDs naming
//                   another cylinder and head
// Usage: quorvik-make-samples FOLDER
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chips/Fdc765.h"
#include "media/Crc16.h"
#include "media/filesystems/DosFileSystem.h"
#include "media/ImageFormat.h"
#include "media/layouts/StandardLayout.h"
#include "media/TrackBuilder.h"
#include "media/TrackScan.h"

namespace fs = std::filesystem;
using namespace quorvik::media;
using quorvik::fdc765::kDataMark;
using quorvik::fdc765::kDeletedDataMark;
using quorvik::fdc765::kIdMark;

namespace {

std::span<const uint8_t> text(const char* s) {
  return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)};
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + seed + (i >> 8));
  return b;
}

void save(const Diskette& d, const char* format, const fs::path& out) {
  const ImageFormat* f = findFormatByName(format);
  if (!f) throw std::runtime_error(std::string("no format ") + format);
  const CanHold hold = f->canHold(d);
  if (!hold) throw std::runtime_error(out.string() + ": " + hold.reason);
  const std::vector<uint8_t> bytes = f->save(d, {});
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!o) throw std::runtime_error("cannot write " + out.string());
}

// The sector R of a track as the scan finds it.
const IdField& sectorOf(const Track& t, const std::vector<IdField>& ids, uint8_t r) {
  for (const IdField& id : ids)
    if (id.r == r) return id;
  (void)t;
  throw std::runtime_error("no sector " + std::to_string(r));
}

// A data field given another mark, with the CRC that goes with it.
void rewriteDataMark(Track& t, const DataField& d, uint32_t length, uint8_t mark) {
  t.bytes[d.markPos] = mark;
  uint16_t crc = markPrefixCrc(t.modulation, mark);
  for (uint32_t i = 0; i < length; ++i) crc = crc16Update(crc, t.bytes[d.dataPos + i]);
  t.bytes[d.dataPos + length] = uint8_t(crc >> 8);
  t.bytes[d.dataPos + length + 1] = uint8_t(crc);
}

Diskette damaged() {
  const StandardLayout& l = *findLayoutByName("720K");
  std::vector<uint8_t> img = dosFileSystem(l, "DAMAGED");
  addDosFile(img, "LETTER.TXT",
             text("Dear reader,\r\nthe second sector of this letter failed its data CRC when\r\n"
                  "the diskette was read; sector 3 of cylinder 5 was written deleted, and\r\n"
                  "sector 7 of cylinder 10, head 1, has no ID at all.\r\n"));
  addDosFile(img, "NUMBERS.BIN", pattern(3000, 1));
  Diskette d = l.buildDiskette(img);
  // The data area starts at sector 14 (cylinder 0, head 1, sector 6): the
  // letter's first cluster. A CRC error in its second sector.
  {
    Track& t = *d.find(0, 1);
    const auto ids = scanTrack(t);
    t.bytes[sectorOf(t, ids, 7).data.dataPos + 40] ^= 0x10;
  }
  {
    Track& t = *d.find(5, 0);
    const auto ids = scanTrack(t);
    rewriteDataMark(t, sectorOf(t, ids, 3).data, 512, kDeletedDataMark);
  }
  {
    // Formatted without sector 7: the controller finds no such ID.
    TrackFormat f = l.trackFormat(10, 1);
    const size_t track = (size_t(10) * 2 + 1) * l.trackBytes();
    for (int s = 0; s < l.sectors; ++s)
      f.data.emplace_back(img.begin() + long(track + size_t(s) * 512),
                          img.begin() + long(track + size_t(s + 1) * 512));
    f.ids.erase(f.ids.begin() + 6);
    f.data.erase(f.data.begin() + 6);
    d.at(10, 1) = buildTrack(f);
  }
  return d;
}

Diskette weak() {
  // A small diskette keeps the capture small: flux takes two bytes a
  // transition, two revolutions a track.
  const StandardLayout& l = *findLayoutByName("160K");
  std::vector<uint8_t> img = dosFileSystem(l, "WEAK");
  addDosFile(img, "FADED.TXT",
             text("The middle of this sector lies in a weak area: the flux there is too\r\n"
                  "irregular to read the same way twice, so every read of the sector\r\n"
                  "fails its CRC and gives other bytes.\r\n"));
  Diskette d = l.buildDiskette(img);
  // The first file's sector: the data area starts at sector 8 of track 0.
  Track& t = *d.find(0, 0);
  const auto ids = scanTrack(t);
  const uint32_t at = sectorOf(t, ids, 8).data.dataPos + 96;
  for (uint32_t i = 0; i < 48; ++i) t.flags[at + i] |= kWeak;
  return d;
}

// An Extended DSK as a CPC dumping tool writes one: the controller's ST1 and
// ST2 recorded per sector beside its data. 40 cylinders, one side, sectors
// C1-C9 of 512 bytes; track 0 as protections lay theirs out: C1 good, C2 a
// data CRC error, C3 deleted, C4 an ID without data field, C5 an ID CRC
// error, C6 an ID claiming 8192 bytes over a 512-byte field, C7 weak (two
// copies that differ in bytes 100 to 119).
std::vector<uint8_t> protectedEdsk() {
  struct Sector {
    uint8_t r, n, st1, st2;
    uint16_t length;
  };
  const Sector track0[] = {
      {0xC1, 2, 0x00, 0x00, 512},  {0xC2, 2, 0x20, 0x20, 512}, {0xC3, 2, 0x00, 0x40, 512},
      {0xC4, 2, 0x01, 0x01, 0},    {0xC5, 2, 0x20, 0x00, 512}, {0xC6, 6, 0x20, 0x20, 512},
      {0xC7, 2, 0x20, 0x20, 1024},
  };
  std::vector<uint8_t> f(256, 0);
  const char* sig = "EXTENDED CPC DSK File\r\nDisk-Info\r\n";
  std::memcpy(f.data(), sig, std::strlen(sig));
  std::memcpy(f.data() + 0x22, "Quorvik       ", 14);
  f[0x30] = 40;  // tracks
  f[0x31] = 1;   // sides
  for (int c = 0; c < 40; ++c) {
    std::vector<Sector> sectors;
    if (c == 0)
      sectors.assign(std::begin(track0), std::end(track0));
    else
      for (int s = 0; s < 9; ++s) sectors.push_back({uint8_t(0xC1 + s), 2, 0, 0, 512});
    std::vector<uint8_t> t(256, 0);
    std::memcpy(t.data(), "Track-Info\r\n", 12);
    t[0x10] = uint8_t(c);
    t[0x14] = 2;
    t[0x15] = uint8_t(sectors.size());
    t[0x16] = 0x52;
    t[0x17] = 0xE5;
    for (size_t i = 0; i < sectors.size(); ++i) {
      const Sector& s = sectors[i];
      uint8_t* info = t.data() + 0x18 + 8 * i;
      info[0] = uint8_t(c);
      info[1] = 0;
      info[2] = s.r;
      info[3] = s.n;
      info[4] = s.st1;
      info[5] = s.st2;
      info[6] = uint8_t(s.length);
      info[7] = uint8_t(s.length >> 8);
      std::vector<uint8_t> data = pattern(512, uint8_t(c * 9 + (s.r - 0xC1)));
      for (uint16_t k = 0; k < s.length; ++k) {
        uint8_t v = data[k % 512];
        if (k >= 512 && k - 512 >= 100 && k - 512 < 120) v = uint8_t(~v);
        t.push_back(v);
      }
    }
    t.resize((t.size() + 255) / 256 * 256, 0);
    f[0x34 + size_t(c)] = uint8_t(t.size() / 256);
    f.insert(f.end(), t.begin(), t.end());
  }
  return f;
}

Diskette pc98() {
  Diskette d(77, 2);
  for (int c = 0; c < 77; ++c)
    for (int h = 0; h < 2; ++h) {
      TrackFormat f;
      f.rateKbps = 500;
      f.rpm = 360;
      f.n = 3;
      f.gap3 = 0x74;
      f.filler = 0xE5;
      for (int s = 1; s <= 8; ++s) {
        f.ids.push_back({uint8_t(c), uint8_t(h), uint8_t(s), 3});
        std::vector<uint8_t> data = pattern(1024, uint8_t(c * 16 + h * 8 + s));
        if (c == 0 && h == 0 && s == 1) {
          const char* hello = "NEC PC-98 2HD sample: 77 cylinders, 2 heads, 8 sectors of 1024 bytes.";
          std::memcpy(data.data(), hello, std::strlen(hello));
        }
        f.data.push_back(std::move(data));
      }
      d.at(c, h) = buildTrack(f);
    }
  return d;
}

// One sector written field by field, with its own size code.
void putSector(TrackWriter& w, const LayoutGaps& g, SectorId id, uint8_t n, uint8_t gap3,
               uint8_t seed) {
  w.putMark(kIdMark, g.sync);
  for (uint8_t b : {id.c, id.h, id.r, id.n}) w.put(b);
  w.putCrc();
  w.put(g.gapByte, 0, g.gap2);
  w.putMark(kDataMark, g.sync);
  w.put(pattern(128u << n, seed));
  w.putCrc();
  w.put(g.gapByte, 0, gap3);
}

Track writtenTrack(uint16_t rate, Modulation m,
                   const std::vector<std::pair<SectorId, uint8_t>>& sectors, uint8_t gap3) {
  Track t = Track::unformatted(rate, m, 300);
  const uint32_t size = Track::nominalLength(rate, m, 300);
  const LayoutGaps g = layoutGaps(m);
  TrackWriter w(t, 0, size);
  w.put(g.gapByte, 0, g.gap4a);
  w.putMark(quorvik::fdc765::kIndexMark, g.sync);
  w.put(g.gapByte, 0, g.gap1);
  uint8_t seed = 0;
  for (const auto& [id, n] : sectors) putSector(w, g, id, n, gap3, seed += 37);
  while (w.pos() < size) w.put(g.gapByte);
  return t;
}

Diskette odd() {
  Diskette d(4, 2);
  // Sizes mixed on one track: 128, 256, 1024 and 4096 bytes, IDs from 0xF1.
  d.at(0, 0) = writtenTrack(500, Modulation::MFM,
                            {{{0, 0, 0xF1, 0}, 0}, {{0, 0, 0xF2, 1}, 1}, {{0, 0, 0xF3, 3}, 3},
                             {{0, 0, 0xF4, 5}, 5}},
                            0x36);
  // One sector of 8192 bytes: a size the controller can lay down but no PC
  // format uses.
  d.at(1, 0) = writtenTrack(500, Modulation::MFM, {{{1, 0, 1, 6}, 6}}, 0x20);
  // FM at the 250 kbit/s setting with sectors numbered from 0.
  {
    std::vector<std::pair<SectorId, uint8_t>> fm;
    for (uint8_t r = 0; r < 16; ++r) fm.push_back({{2, 0, r, 0}, 0});
    d.at(2, 0) = writtenTrack(250, Modulation::FM, fm, 0x1B);
  }
  // IDs that name cylinder 79 and head 1 on cylinder 3, head 0, and R 0xFF.
  {
    std::vector<std::pair<SectorId, uint8_t>> other;
    for (uint8_t r : {uint8_t(1), uint8_t(2), uint8_t(0xFF)}) other.push_back({{79, 1, r, 2}, 2});
    d.at(3, 0) = writtenTrack(500, Modulation::MFM, other, 0x54);
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorvik-make-samples FOLDER\n");
    return 2;
  }
  try {
    const fs::path dir = argv[1];
    fs::create_directories(dir);
    save(damaged(), "IMD", dir / "damaged.imd");
    save(weak(), "SCP", dir / "weak.scp");
    {
      // Checked as any EDSK is read, before it is written.
      const std::vector<uint8_t> edsk = protectedEdsk();
      ImageExtras extras;
      findFormatByName("EDSK")->load(edsk, extras);
      std::ofstream o(dir / "protected.edsk", std::ios::binary | std::ios::trunc);
      o.write(reinterpret_cast<const char*>(edsk.data()), std::streamsize(edsk.size()));
      if (!o) throw std::runtime_error("cannot write protected.edsk");
    }
    save(pc98(), "D88", dir / "pc98.d88");
    save(odd(), "MFI", dir / "odd.mfi");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvik-make-samples: %s\n", e.what());
    return 1;
  }
  return 0;
}
