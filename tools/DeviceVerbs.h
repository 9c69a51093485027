// quorvik-image's verbs for a USB flux reader (a Greaseweazle): read, write,
// rpm, erase and seek. Kept apart from the image verbs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvik::tools {

// The lines the main help gives these verbs.
extern const char* const kDeviceVerbsHelp;

// Runs `command` when it is one of these verbs (its exit status), else
// nothing. `printable` makes names safe for a terminal.
std::optional<int> runDeviceVerb(const std::string& command, const std::vector<std::string>& args,
                                 std::string (*printable)(const std::string&));

}  // namespace quorvik::tools
