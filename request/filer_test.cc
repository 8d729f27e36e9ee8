// Runs under nss_wrapper with the accounts in testdata/passwd and
// testdata/group: alice and bob are members, ann is an administrator.

#include "request/filer.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace request {
namespace {

TEST(FiledByMember, OnlyTheMemberRootOrAnAdminMayFile) {
  struct Case {
    QueueEntry entry;
    bool accepted;
  };
  const Case cases[] = {
      {{"alice", 1001}, true},   // her own request
      {{"alice", 0}, true},      // root
      {{"alice", ::getuid()}, true},  // the administrator running the command
      {{"alice", 1003}, true},   // another administrator
      {{"ghost", 1003}, true},   // an administrator, for a name with no account
      {{"alice", 1002}, false},  // bob, for alice
      {{"ghost", 1002}, false},  // bob, for a name with no account
      {{"alice", 4242}, false},  // an owner with no account
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.name + " filed by uid " + std::to_string(c.entry.owner));
    auto filed = filedByMember(c.entry);
    ASSERT_TRUE(filed) << filed.error().text();
    EXPECT_EQ(*filed, c.accepted);
  }
}

TEST(FiledByMember, RefusalNamesTheFiler) {
  EXPECT_EQ(filedByOther({"alice", 1002}).text(), "filed by bob (uid 1002), not by alice or an admin");
  EXPECT_EQ(filedByOther({"alice", 4242}).text(), "filed by uid 4242, not by alice or an admin");
}

}  // namespace
}  // namespace request
