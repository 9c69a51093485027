// quorvik-image's file commands: `files` lists the files on a diskette,
// `get` extracts one; and what `scan` adds about them (which file or
// structure each damaged sector belongs to).
#pragma once

#include <string>
#include <vector>

#include "media/scan/DisketteScan.h"
#include "media/layouts/LayoutMatch.h"
#include "tools/LayoutCommands.h"

namespace quorvik::tools {

// quorvik-image files IMAGE [--json] [--format NAME] [--layouts FILE]
int filesCommand(std::vector<std::string> args, Escape escape);
// quorvik-image get IMAGE PATH [OUT] [--format NAME] [--layouts FILE]
int getCommand(std::vector<std::string> args, Escape escape);

// For scan: the lines naming what each damaged sector belongs to (none when
// nothing is damaged), and the same as JSON fields.
std::string damagedOwnersText(const media::Diskette& d, const media::DisketteReport& report,
                              const media::LayoutMatch& match,
                              const media::LayoutDefinition* chosen, Escape escape);
std::vector<std::pair<std::string, std::string>> damagedOwnersJson(
    const media::Diskette& d, const media::DisketteReport& report, const media::LayoutMatch& match,
    const media::LayoutDefinition* chosen);

}  // namespace quorvik::tools
