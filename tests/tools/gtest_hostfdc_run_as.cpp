// As whom quorvik-hostfdc --run starts its program: only when the helper
// really runs as root, as the account SUDO_UID (else PKEXEC_UID) names, which
// must be a plain number naming an existing account. No root needed.
#include <gtest/gtest.h>

#include <map>

#include "tools/HostFdcRunAs.h"

namespace quorvik::tools::hostfdc {
namespace {

TEST(HostFdcRunAs, AccountIdsAreStrictNumbers) {
  struct Case {
    const char* text;
    std::optional<uid_t> id;
  };
  for (Case c :
       {Case{"1000", 1000}, Case{"0", 0}, Case{"65534", 65534}, Case{"4294967294", 4294967294u},
        Case{"", std::nullopt}, Case{"4294967295", std::nullopt},  // (uid_t)-1: "unchanged"
        Case{"4294967296", std::nullopt}, Case{"99999999999", std::nullopt},
        Case{"-1", std::nullopt}, Case{"+5", std::nullopt}, Case{" 5", std::nullopt},
        Case{"5 ", std::nullopt}, Case{"007", std::nullopt}, Case{"0x10", std::nullopt},
        Case{"1e3", std::nullopt}, Case{"abc", std::nullopt}}) {
    EXPECT_EQ(parseAccountId(c.text), c.id) << '"' << c.text << '"';
  }
}

class RunAs : public ::testing::Test {
 protected:
  std::map<uid_t, Account> accounts{
      {0, {0, 0, "root"}}, {1000, {1000, 100, "ada"}}, {65534, {65534, 65534, "nobody"}}};
  RunAsDecision decide(uid_t real, const char* sudo, const char* pkexec) {
    return decideRunAs(real, sudo, pkexec, [&](uid_t u) -> std::optional<Account> {
      auto it = accounts.find(u);
      if (it == accounts.end()) return std::nullopt;
      return it->second;
    });
  }
};

TEST_F(RunAs, TheCallersAccountWithItsOwnPrimaryGroup) {
  auto d = decide(0, "1000", nullptr);
  ASSERT_TRUE(d.account) << d.refusal;
  EXPECT_EQ(d.account->uid, 1000u);
  EXPECT_EQ(d.account->gid, 100u);  // the account's group, not the user id
  EXPECT_EQ(d.account->name, "ada");
  auto p = decide(0, nullptr, "65534");
  ASSERT_TRUE(p.account) << p.refusal;
  EXPECT_EQ(p.account->name, "nobody");
  // sudo's variable holds over one that came in with the caller's environment.
  auto both = decide(0, "1000", "0");
  ASSERT_TRUE(both.account);
  EXPECT_EQ(both.account->uid, 1000u);
}

TEST_F(RunAs, RefusedUnlessEveryRuleHolds) {
  struct Case {
    uid_t real;
    const char* sudo;
    const char* pkexec;
    const char* says;
  };
  for (Case c : {
           Case{1000, "1000", nullptr, "must be started by root"},  // a setuid copy
           Case{65534, nullptr, nullptr, "must be started by root"},
           Case{0, nullptr, nullptr, "neither SUDO_UID nor PKEXEC_UID"},
           Case{0, "", nullptr, "SUDO_UID is \"\", which is not a user id"},
           Case{0, "", "1000", "SUDO_UID is \"\""},  // an unusable SUDO_UID is not skipped
           Case{0, "ada", nullptr, "not a user id"}, Case{0, "-1", nullptr, "not a user id"},
           Case{0, nullptr, "1000x", "PKEXEC_UID is \"1000x\", which is not a user id"},
           Case{0, "4242", nullptr, "SUDO_UID is 4242, which names no account"},
           Case{0, "a\x1b[2J", nullptr, "\"a?[2J\""},  // shown without its control bytes
       }) {
    auto d = decide(c.real, c.sudo, c.pkexec);
    EXPECT_FALSE(d.account) << c.says;
    EXPECT_NE(d.refusal.find(c.says), std::string::npos) << d.refusal;
  }
}

}  // namespace
}  // namespace quorvik::tools::hostfdc
