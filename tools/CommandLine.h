// The conventions every command-line tool and sub-command keeps:
//   "--" ends the options: what follows is an operand even when it starts
//   with '-';
//   a lone "-" is an operand (standard output for a report, standard input
//   for a stream), never an option;
//   --help, -h and --version are understood anywhere before "--".
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorvik::tools {

inline constexpr std::string_view kEndOfOptions = "--";

// Removes the first "--" from args and returns the index at which the
// operands it announced begin (args.size() when there is none).
inline size_t takeEndOfOptions(std::vector<std::string>& args) {
  const auto at = std::find(args.begin(), args.end(), kEndOfOptions);
  const size_t index = size_t(at - args.begin());
  if (at != args.end()) args.erase(at);
  return index;
}

// Whether an argument, in the options' part, is an option: it starts with
// '-' and is more than the lone "-".
inline bool looksLikeOption(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

// Whether any of names is given before "--".
inline bool givenBeforeEnd(const std::vector<std::string>& args,
                           std::initializer_list<std::string_view> names) {
  for (const std::string& a : args) {
    if (a == kEndOfOptions) return false;
    for (std::string_view n : names)
      if (a == n) return true;
  }
  return false;
}

inline bool asksForHelp(const std::vector<std::string>& args) {
  return givenBeforeEnd(args, {"--help", "-h"});
}

inline bool asksForVersion(const std::vector<std::string>& args) {
  return givenBeforeEnd(args, {"--version"});
}

}  // namespace quorvik::tools
