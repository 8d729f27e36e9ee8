#include "user/user.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/output.h"
#include "tests/support/support.h"

// The user and group databases come from nss_wrapper and fixture files.
// nss_wrapper only takes effect when it is preloaded at process start, so each
// case runs this binary again as a probe with the fixture in its environment
// and compares what the probe reports.

namespace {

constexpr std::string_view probeFlag = "--nss-probe";
constexpr const char* nssWrapper = NSS_WRAPPER_LIBRARY;

// Runs inside the preloaded child: one line for the account lookup, one for
// the admin check.
int runProbe(const char* uidText) {
  const auto uid = static_cast<uid_t>(std::strtoul(uidText, nullptr, 10));
  auto account = user::LookupAccount(uid);
  if (!account) {
    common::writeStdout("lookup error: " + account.error().text() + "\n");
    return 0;
  }
  common::writeStdout("account " + account->name + " " + std::to_string(account->uid) + " " +
                      std::to_string(account->gid) + "\n");
  auto admin = user::IsAdmin(*account);
  if (!admin) {
    common::writeStdout("admin error: " + admin.error().text() + "\n");
  } else {
    common::writeStdout(*admin ? "admin yes\n" : "admin no\n");
  }
  return 0;
}

// Runs the probe for `uid` against the given passwd and group file contents
// and returns its standard output.
std::string probe(const std::string& passwd, const std::string& group, uid_t uid) {
  const support::TempDir dir("user_test");
  if (dir.path().empty()) return "mkdtemp failed";
  const std::string passwdPath = dir.path() / "passwd";
  const std::string groupPath = dir.path() / "group";
  support::writeFile(passwdPath, passwd);
  support::writeFile(groupPath, group);
  const std::string uidText = std::to_string(uid);

  support::ChildResult child = support::runChild([&](int out) {
    ::dup2(out, STDOUT_FILENO);
    ::setenv("LD_PRELOAD", nssWrapper, 1);
    ::setenv("NSS_WRAPPER_PASSWD", passwdPath.c_str(), 1);
    ::setenv("NSS_WRAPPER_GROUP", groupPath.c_str(), 1);
    // The sanitizer runtime insists on coming first in the library list;
    // the preloaded wrapper comes before it.
    std::string asan = "verify_asan_link_order=0";
    if (const char* old = std::getenv("ASAN_OPTIONS")) asan = std::string(old) + ":" + asan;
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    const char* argv[] = {"user_test", probeFlag.data(), uidText.c_str(), nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  });
  if (!child.exitedWith(0)) child.output += "probe exited abnormally: status " + std::to_string(child.status) + "\n";
  return child.output;
}

class IsAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(nssWrapper, R_OK), 0) << nssWrapper << " is missing (package libnss-wrapper)";
  }
};

const std::string passwd =
    "ann:x:2001:1500::/home/ann:/bin/sh\n"
    "bob:x:2002:2002::/home/bob:/bin/sh\n"
    "carol:x:2003:2003::/home/carol:/bin/sh\n"
    "dan:x:2004:2004::/home/dan:/bin/sh\n"
    "erin:x:2005:2005::/home/erin:/bin/sh\n";

TEST_F(IsAdminTest, MissingAdminGroupIsAnError) {
  const std::string group =
      "bob:x:2002:\n"
      "staff:x:1600:bob\n"
      "wheel:x:1500:bob\n";
  EXPECT_EQ(probe(passwd, group, 2002),
            "account bob 2002 2002\n"
            "admin error: failed to get admin group info: unknown group admin\n");
}

TEST_F(IsAdminTest, UnknownUserId) {
  EXPECT_EQ(probe(passwd, "admin:x:1500:\n", 4242), "lookup error: unknown user id 4242\n");
}

// None of these logins exist in the host's real databases, and only ann has
// the admin group as primary group: every other "yes" proves that the group
// list was read through the fixture.
TEST_F(IsAdminTest, MembershipByGroupId) {
  const std::string group =
      "admin:x:1500:dan\n"
      "bob:x:2002:\n"
      "carol:x:2003:\n"
      "dan:x:2004:\n"
      "staff:x:1600:bob,carol\n"
      "dev:x:1700:bob\n"
      "wheel:x:1500:carol\n";
  struct Case {
    uid_t uid;
    std::string want;
  };
  const Case cases[] = {
      // Primary group only; listed as a member nowhere.
      {2001, "account ann 2001 1500\nadmin yes\n"},
      // Several groups, none of them admin.
      {2002, "account bob 2002 2002\nadmin no\n"},
      // Member of another group name that carries admin's id.
      {2003, "account carol 2003 2003\nadmin yes\n"},
      // Supplementary member of admin itself.
      {2004, "account dan 2004 2004\nadmin yes\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe(passwd, group, c.uid), c.want) << "uid " << c.uid;
  }
}

// Both lookups outgrow their first buffer: erin is in a thousand groups with
// admin listed last, and the admin group's own entry is long.
TEST_F(IsAdminTest, LargeGroupListsAndEntries) {
  std::string group;
  for (int i = 1; i <= 1000; ++i) {
    group += "g" + std::to_string(i) + ":x:" + std::to_string(5000 + i) + ":erin\n";
  }
  std::string admins;
  for (int i = 1; i <= 1000; ++i) admins += "member" + std::to_string(i) + ",";
  EXPECT_EQ(probe(passwd, group + "admin:x:1500:" + admins + "erin\n", 2005),
            "account erin 2005 2005\nadmin yes\n");
  EXPECT_EQ(probe(passwd, group + "admin:x:1500:" + admins + "dan\n", 2005),
            "account erin 2005 2005\nadmin no\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && argv[1] == probeFlag) return runProbe(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
