// Which layout definition a scanned diskette is in: the definitions whose
// every track has the same sectors (IDs and sizes), modulation and bit
// density as the diskette's, or, when none has, the nearest one and how the
// diskette differs from it. Works from the scan, so a damaged diskette is
// still named by the IDs that were found.
#pragma once

#include <string>
#include <vector>

#include "media/scan/DisketteScan.h"
#include "media/layouts/LayoutCatalogue.h"

namespace quorvik::media {

struct LayoutMatch {
  // The definitions the diskette is in exactly (their sector order first),
  // or empty.
  std::vector<const LayoutDefinition*> exact;
  // Without an exact one: the nearest, and how the diskette differs.
  const LayoutDefinition* nearest = nullptr;
  int differingTracks = 0;
  std::vector<std::string> differences;  // the first few, "track 3.0: 17 sectors, not 18"
  // Tracks whose sectors are those of the first exact definition but lie
  // in another order (another interleave or skew).
  int otherOrderTracks = 0;
};

LayoutMatch matchLayout(const DisketteReport& report, const LayoutCatalogue& catalogue);

// "layout: ibm.1440" / "layout: nearest ibm.1440, 2 tracks differ: ..."
std::string layoutMatchText(const LayoutMatch& m);
// The "layout" field of the scan's JSON: an object.
std::string layoutMatchJson(const LayoutMatch& m);

}  // namespace quorvik::media
