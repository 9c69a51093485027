// Fuzz target: any bytes as a track stream through the diskette scan and the
// texts made from it. Input: the first byte chooses FM (bit 0 clear) or MFM,
// then byte pairs give each stream byte and its flags. The scan must keep
// every position it reports on the track, whatever the stream holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/scan/DisketteScan.h"
#include "media/scan/ScanText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvik::media;
  if (size < 3) return 0;
  Diskette d(1, 1);
  Track& t = d.at(0, 0);
  t = Track::unformatted(500, data[0] & 1 ? Modulation::MFM : Modulation::FM, 300);
  for (size_t i = 1; i + 1 < size; i += 2) {
    t.bytes.push_back(data[i]);
    t.flags.push_back(data[i + 1]);
  }
  const DisketteReport r = scanDiskette(d);
  const uint32_t n = uint32_t(t.size());
  for (const TrackReport& tr : r.tracks) {
    if (tr.used > n) std::abort();
    for (const SectorReport& s : tr.sectors)
      if (s.idOffset >= n || s.endOffset <= s.idOffset || s.endOffset > uint64_t(s.idOffset) + n ||
          (s.mark != DataMark::None && s.dataOffset >= n))
        std::abort();
    (void)sectorMapLine(tr);
    (void)trackDetails(tr);
  }
  (void)scanJson(r, "fuzz", "memory");
  return 0;
}
