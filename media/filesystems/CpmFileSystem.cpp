// A CP/M 2.2/3 directory as the layout definition describes it: after the
// system tracks, allocation blocks numbered from 0, the directory in the
// first blocks, 32-byte entries (user, name, extent, record count and the
// blocks of up to 16 KB a logical extent). Tracks follow each other head by
// head, cylinder by cylinder; sectors by rising sector number.
#include <algorithm>
#include <map>

#include "media/filesystems/FileSystemParts.h"

namespace quorvik::media::fsparts {

namespace {

// One directory entry of a file. A long file has several, which readCpm gathers under the file's
// name and sorts by number before laying them end to end.
struct Extent {
  uint32_t number = 0;  // S2 * 32 + EX
  uint32_t records = 0;
  uint32_t lastBytes = 0;  // S1: bytes used of the last record (CP/M 3), 0 all
  std::vector<uint32_t> blocks;
  size_t slot = 0;  // directory entry it came from
};

// The top bit of each name byte is masked off, since in the extension those bits carry attributes
// that readCpm takes from the raw entry. Padding blanks go, and the dot appears only with an
// extension.
std::string cpmName(std::span<const uint8_t> e) {
  std::string base, ext;
  for (int k = 1; k <= 8; ++k) base += char(e[size_t(k)] & 0x7F);
  for (int k = 9; k <= 11; ++k) ext += char(e[size_t(k)] & 0x7F);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  return ext.empty() ? base : base + "." + ext;
}

}  // namespace

// Works in order: sector list, block geometry, directory bytes, entries grouped by file, then each
// file's blocks. Layouts that cannot hold the file system throw FileSystemError, while damage
// inside one is noted in problems and reading goes on. With `strict`, a directory that looks like
// other data is refused as well.
FileSystemView readCpm(const Diskette& d, const LayoutDefinition& layout, bool strict) {
  FileSystemView v;
  v.kind = "CP/M";
  const CpmParameters& p = layout.cpm;
  std::vector<SectorPlace> places;
  std::vector<uint32_t> trackStart;  // first logical sector of each track, in order
  for (int c = 0; c < layout.cylinders; ++c)
    for (int h = 0; h < layout.heads; ++h) {
      const TrackLayout* t = layout.track(c, h);
      if (!t) continue;
      // Taken before the track's sectors are added, so tracks of 9 sectors give 0, 9, 18. Tracks
      // the layout lacks get no place here and do not count as reserved tracks.
      trackStart.push_back(uint32_t(places.size()));
      for (int i = 0; i < t->sectors; ++i)
        places.push_back({c, h, t->headByte ? *t->headByte : uint8_t(h), uint8_t(t->firstId + i),
                          t->sectorBytes(i)});
    }
  if (places.empty()) throw FileSystemError("no CP/M file system: the layout has no sectors");
  v.sectorBytes = places.front().size;
  for (const SectorPlace& s : places)
    if (s.size != v.sectorBytes)
      throw FileSystemError("no CP/M file system: the layout's sectors are not all of one size");
  // Keeps perBlock at 1 or more, which the division into blocks below relies on.
  if (p.blockBytes < v.sectorBytes)
    throw FileSystemError("no CP/M file system: blocks smaller than a sector");
  // Makes trackStart[p.reservedTracks] a valid index below.
  if (p.reservedTracks >= trackStart.size())
    throw FileSystemError("no CP/M file system: the system tracks take the whole diskette");
  // Counted before `places` is moved into the sector image.
  const uint32_t total = uint32_t(places.size());
  v.sectors = SectorImage(d, std::move(places));
  v.owners.assign(total, {});
  const uint32_t dataStart = trackStart[p.reservedTracks];
  const uint32_t perBlock = p.blockBytes / v.sectorBytes;
  // Whole blocks only. With 720 sectors of 256 bytes, data from sector 54 and 1024-byte blocks,
  // perBlock is 4 and (720 - 54) / 4 gives 166 blocks, with 2 sectors left over at the end.
  const uint32_t blocks = (total - dataStart) / perBlock;
  // Rounded up: 64 entries take 2048 bytes, so 2 blocks of 1024.
  const uint32_t dirBlocks = (p.dirEntries * 32 + p.blockBytes - 1) / p.blockBytes;
  if (dirBlocks >= blocks)
    throw FileSystemError("no CP/M file system: the directory fills the diskette");
  // Up to 256 blocks the highest number is 255 and fits one byte; beyond that an entry holds
  // 16-bit block numbers, and half as many.
  const bool wide = blocks > 256;
  // Logical extents (16 KB) a directory entry holds, less one.
  const uint32_t perEntry = p.blockBytes / 1024 / (wide ? 2 : 1);
  // Clears the low bits of an extent number to find where its entry starts. Blocks of 2048 with
  // one-byte numbers give perEntry 2 and mask 1, so extents 2 and 3 both start at 2 * 16384.
  const uint32_t extentMask = perEntry > 0 ? perEntry - 1 : 0;
  for (uint32_t s = 0; s < dataStart; ++s) v.owners[s].structure = "system tracks";
  for (uint32_t s = dataStart + blocks * perBlock; s < total; ++s)
    v.owners[s].structure = "after the last block";
  auto blockSector = [&](uint32_t b, uint32_t k) { return dataStart + b * perBlock + k; };
  for (uint32_t b = 0; b < dirBlocks; ++b)
    for (uint32_t k = 0; k < perBlock; ++k) v.owners[blockSector(b, k)].structure = "directory";

  std::vector<uint8_t> dir;
  for (uint32_t b = 0; b < dirBlocks; ++b)
    for (uint32_t k = 0; k < perBlock; ++k) {
      const uint32_t s = blockSector(b, k);
      if (!v.sectors.good(s))
        v.problems.push_back("directory sector " + std::to_string(b * perBlock + k + 1) + " (" +
                             sectorName(v.sectors.place(s)) + ") did not read good");
      const auto bytes = v.sectors.bytes(s);
      dir.insert(dir.end(), bytes.begin(), bytes.end());
    }
  // Cuts off what the last directory block holds past the final entry, and fills any shortfall
  // with 0xE5, the mark of an unused entry.
  dir.resize(size_t(p.dirEntries) * 32, 0xE5);

  // A directory whose entries are mostly none CP/M writes (a user number
  // past 15 other than a label or time stamps, control characters in a
  // name) is some other diskette's data.
  if (strict) {
    // Measured against all slots, used or not: with 64 entries, 16 odd ones still pass and 17
    // refuse the diskette.
    size_t odd = 0;
    for (size_t slot = 0; slot < p.dirEntries; ++slot) {
      const uint8_t* e = dir.data() + slot * 32;
      if (e[0] == 0xE5) continue;
      bool bad = e[0] > 0x21;
      for (int k = 1; k <= 11 && !bad; ++k) bad = (e[k] & 0x7F) < 0x20;
      odd += bad;
    }
    if (odd * 4 > p.dirEntries)
      throw FileSystemError("no CP/M file system: " + std::to_string(odd) + " of the " +
                            std::to_string(p.dirEntries) +
                            " directory entries are none CP/M writes");
  }

  // Entries by user and name, in the order first seen.
  std::vector<std::pair<std::string, std::vector<Extent>>> files;
  // Maps a name to its place in `files`, which keeps the order of the directory that the map alone
  // would lose.
  std::map<std::string, size_t> fileIndex;
  std::map<std::string, std::string> attrs;
  for (size_t slot = 0; slot < p.dirEntries; ++slot) {
    const std::span<const uint8_t> e(dir.data() + slot * 32, 32);
    const uint8_t user = e[0];
    if (user == 0xE5) continue;
    if (user == 0x20) {  // CP/M 3 disc label
      v.label = cpmName(e);
      continue;
    }
    if (user > 15) continue;  // time stamps and the like
    // The user number is part of the key, so the same name under users 0 and 1 makes two files.
    const std::string name = std::to_string(user) + ":" + pathComponent(cpmName(e));
    Extent x;
    // EX 3 with S2 1 gives extent 35. The masks bound the number at 63 * 32 + 31 = 2047.
    x.number = uint32_t(e[14] & 0x3F) * 32 + (e[12] & 31);
    x.records = e[15];
    x.lastBytes = e[13] < 128 ? e[13] : 0;
    x.slot = slot;
    // Sixteen one-byte numbers, or eight of two bytes with the low byte first. A zero names no
    // block and is passed over.
    for (int k = 0; k < 16; k += wide ? 2 : 1) {
      const uint32_t b =
          wide ? uint32_t(e[16 + size_t(k)] | e[17 + size_t(k)] << 8) : e[16 + size_t(k)];
      if (b) x.blocks.push_back(b);
    }
    // When the name is already known, emplace changes nothing and `it` points to the earlier file,
    // so the extent joins it.
    auto [it, fresh] = fileIndex.emplace(name, files.size());
    if (fresh) {
      files.push_back({name, {}});
      std::string a;
      if (e[9] & 0x80) a += 'R';
      if (e[10] & 0x80) a += 'S';
      if (e[11] & 0x80) a += 'A';
      attrs[name] = a;
    }
    files[it->second].second.push_back(std::move(x));
  }

  // For each block, the index of the file that took it, or -1.
  std::vector<int> claimed(blocks, -1);
  for (auto& [name, extents] : files) {
    // Entries may lie in the directory in any order. The stable sort leaves equal numbers in
    // directory order, so the first of two duplicates is the one used.
    std::stable_sort(extents.begin(), extents.end(),
                     [](const Extent& a, const Extent& b) { return a.number < b.number; });
    const size_t index = v.entries.size();
    FileEntry f;
    f.path = f.shortName = f.shortPath = name;
    f.attributes = attrs[name];
    const Extent& last = extents.back();
    // Only the last extent sets the size: number 2 with 10 records gives 2 * 16384 + 10 * 128 =
    // 34048 bytes. If 50 bytes of the last record are used, the next line takes off 78, leaving
    // 33970.
    f.size = uint64_t(last.number) * 16384 + uint64_t(last.records) * 128;
    if (last.records && last.lastBytes) f.size -= 128 - last.lastBytes;
    uint64_t held = 0;
    // Above any number an extent can have, so the first one is not taken for a duplicate.
    uint32_t previous = UINT32_MAX;
    for (const Extent& x : extents) {
      if (x.number == previous) {
        f.problems.push_back("extent " + std::to_string(x.number) + " is in the directory twice");
        continue;
      }
      previous = x.number;
      uint64_t position = uint64_t(x.number & ~extentMask) * 16384;
      if (position != held)
        f.problems.push_back("it has no data from byte " + std::to_string(held) + " to " +
                             std::to_string(position));
      for (uint32_t b : x.blocks) {
        // Must come before claimed[b] is read, which has one element per block.
        if (b >= blocks) {
          f.problems.push_back("block " + std::to_string(b) + " is outside the diskette (0-" +
                               std::to_string(blocks - 1) + ")");
          continue;
        }
        if (b < dirBlocks) {
          f.problems.push_back("block " + std::to_string(b) + " is the directory's");
          continue;
        }
        // The earlier file keeps a shared block. Its entry is already in v.entries, so its path
        // can be named.
        if (claimed[b] >= 0 && size_t(claimed[b]) != index) {
          f.problems.push_back("block " + std::to_string(b) + " also belongs to " +
                               v.entries[size_t(claimed[b])].path);
          continue;
        }
        claimed[b] = int(index);
        for (uint32_t k = 0; k < perBlock; ++k) {
          const uint32_t s = blockSector(b, k);
          f.sectors.push_back(s);
          // A bad sector counts against the file only if it begins before the file's end; unused
          // space at the end of its last block does not matter.
          if (!v.sectors.good(s) && position < f.size) ++f.badSectors;
          v.owners[s].entry = int(index);
          v.owners[s].position = position;
          position += v.sectorBytes;
        }
      }
      held = position;
    }
    if (held < f.size)
      f.problems.push_back("its " + std::to_string(f.size) +
                           " bytes reach past its blocks, which hold " + std::to_string(held));
    v.entries.push_back(std::move(f));
  }
  return v;
}

}  // namespace quorvik::media::fsparts
