// Fuzz target: any bytes as the sectors of a diskette, through the file-
// system view. Input: the first byte chooses the reader (bit 0: FAT on a
// 160K diskette, else CP/M on an Amstrad data diskette) and whether sectors
// starting "BD" read with a data CRC error (bit 1); the rest are the
// diskette's sectors in order, zeros after them. A diskette may be refused
// only with a FileSystemError; a view that reads lists every entry, reads
// every file within the diskette's size and names every sector's owner.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/filesystems/FileSystemView.h"
#include "media/layouts/LayoutCatalogue.h"
#include "media/TrackScan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvik::media;
  if (size < 1) return 0;
  static const LayoutCatalogue catalogue;
  const LayoutDefinition& l = *catalogue.find(data[0] & 1 ? "ibm.160" : "amstrad.cpc.data");
  const std::span<const uint8_t> image(data + 1,
                                       std::min<size_t>(size - 1, size_t(l.imageBytes())));
  Diskette d = l.buildDiskette(image);
  if (data[0] & 2)
    for (int c = 0; c < d.cylinders(); ++c) {
      Track& t = d.at(c, 0);
      for (const IdField& id : scanTrack(t))
        if (t.bytes[id.data.dataPos] == 'B' && t.bytes[(id.data.dataPos + 1) % t.size()] == 'D')
          t.bytes[(id.data.dataPos + 2) % t.size()] ^= 1;
    }
  try {
    const FileSystemView v = readFileSystem(d, &l);
    const uint64_t room = l.imageBytes();
    for (const FileEntry& e : v.entries) {
      std::vector<BadStretch> bad;
      if (v.read(e, &bad).size() > room) std::abort();
      if (v.find(e.path) == nullptr) std::abort();
    }
    for (uint32_t s = 0; s <= v.sectors.count(); ++s)
      if (v.ownerOf(s).empty()) std::abort();
  } catch (const FileSystemError&) {
  }
  return 0;
}
