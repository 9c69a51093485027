// quorvik-image scan over a whole collection: any number of files and
// folders (folders walked, KryoFlux sets taken as sets), scanned in parallel,
// reported one file after the other (text, or one JSON object a line), with a
// summary, a progress line on a terminal, resumption from an earlier JSON-lines
// output and a share of the inputs for one machine of several.
#pragma once

#include <string>
#include <vector>

#include "media/scan/DisketteScan.h"

namespace quorvik::tools {

// How the tool shows a name or message on a terminal (control characters
// and bytes that are not UTF-8 escaped).
using Printable = std::string (*)(const std::string&);

// Whether the scan command line asks for more than one file: several
// inputs, a folder that is not a KryoFlux set, or an option only the
// collection scan has.
bool isCollectionScan(const std::vector<std::string>& args);

// The JSON object a single `scan --json` prints for a file, given its
// report and format; every JSON line carries the same fields.
using ScanObjectJson = std::string (*)(const std::string& file, const media::DisketteReport& report,
                                       const std::string& format);

// Runs it. Exit status: 0 every input clean, 3 damage found in one, 1 one
// could not be read (whatever the others gave), 2 wrong usage.
int scanCollection(const std::vector<std::string>& args, Printable printable,
                   ScanObjectJson objectJson);

extern const char* const kCollectionScanHelp;

}  // namespace quorvik::tools
