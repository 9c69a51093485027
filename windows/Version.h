// The program's version and the year notice that every window's caption
// carries, kept in one place so that the windows cannot drift apart.
#pragma once

#include <string_view>

namespace Version {

inline constexpr std::string_view kYearNotice = "(c) 1998-2026";
inline constexpr std::string_view kVersion = "1.2.0.1";

}  // namespace Version
