// As whom `quorvik-hostfdc --run` starts its program: the user who asked
// for the helper through sudo or pkexec, and only when the helper really runs
// as root (a copy made setuid root must not start programs for whoever calls
// it). The rules are plain functions over what the process was given, so that
// they are tested without root; the helper applies their answer.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quorvik::tools::hostfdc {

// A user id as sudo and pkexec write it: decimal digits only (no sign, no
// space, no leading zero but for "0"), within uid_t, and never (uid_t)-1,
// which the system calls take as "unchanged".
inline std::optional<uid_t> parseAccountId(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v >= uint64_t(std::numeric_limits<uid_t>::max())) return std::nullopt;
  return uid_t(v);
}

// An account of the system's user database.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;  // its primary group
  std::string name;
};

struct RunAsDecision {
  std::optional<Account> account;  // the child becomes this user
  std::string refusal;             // or --run is refused, for this reason
};

// `sudoUid` and `pkexecUid` are the environment's SUDO_UID and PKEXEC_UID
// (null when unset); `lookup` finds an account by its id (getpwuid).
inline RunAsDecision decideRunAs(uid_t realUid, const char* sudoUid, const char* pkexecUid,
                                 const std::function<std::optional<Account>(uid_t)>& lookup) {
  RunAsDecision d;
  if (realUid != 0) {
    d.refusal =
        "--run must be started by root (through sudo or pkexec); this process's real "
        "user is " +
        std::to_string(realUid);
    return d;
  }
  // sudo sets SUDO_UID itself, so it holds even where the caller's
  // environment is kept; pkexec clears the environment and sets PKEXEC_UID.
  const char* name = sudoUid ? "SUDO_UID" : "PKEXEC_UID";
  const char* text = sudoUid ? sudoUid : pkexecUid;
  if (!text) {
    d.refusal =
        "--run starts its program as the user who called sudo or pkexec, and neither SUDO_UID "
        "nor PKEXEC_UID says who that is";
    return d;
  }
  auto uid = parseAccountId(text);
  if (!uid) {
    std::string shown(text, std::min<size_t>(std::char_traits<char>::length(text), 40));
    for (char& c : shown)
      if (c < 0x20 || c > 0x7E) c = '?';
    d.refusal = std::string(name) + " is \"" + shown + "\", which is not a user id";
    return d;
  }
  auto account = lookup(*uid);
  if (!account) {
    d.refusal = std::string(name) + " is " + text + ", which names no account";
    return d;
  }
  d.account = std::move(account);
  return d;
}

}  // namespace quorvik::tools::hostfdc
