#include "request/queue.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace request {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path().string();
    // Reachable by the unprivileged child of the permission cases.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    queue_ = root_ + "/gemini";
    fs::create_directory(queue_);
  }
  void touch(const std::string& path) { std::ofstream(path) << "x"; }
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  support::TempDir tmp_{"queue_test"};
  std::string root_;
  std::string queue_;
};

std::string textOf(const common::Result<Names>& listed) {
  if (!listed) return "error: " + listed.error().text();
  std::string out;
  for (const std::string& name : *listed) out += "[" + name + "]";
  return out;
}

TEST_F(QueueTest, EmptyQueue) {
  auto listed = listQueue(queue_);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_TRUE(listed->empty());
}

// Every kind of entry counts, dot names included, and the order is by bytes:
// upper case before lower case, bytes from 0x80 after all of ASCII.
TEST_F(QueueTest, ListsEveryEntryInByteOrder) {
  touch(queue_ + "/bob");
  fs::create_directory(queue_ + "/alice");
  touch(queue_ + "/.carol");
  touch(queue_ + "/B");
  touch(queue_ + "/\xc3\xa9mile");
  ASSERT_EQ(::mkfifo((queue_ + "/fifo").c_str(), 0600), 0);
  fs::create_symlink(root_ + "/nowhere", queue_ + "/zed");

  auto listed = listQueue(queue_);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(*listed, (Names{".carol", "B", "alice", "bob", "fifo", "zed", "\xc3\xa9mile"}));
}

TEST_F(QueueTest, EntryGoneBeforeItsStatusIsLeftOut) {
  for (const char* name : {"alice", "bob", "carol"}) touch(queue_ + "/" + name);
  auto names = readQueueNames(queue_);
  ASSERT_TRUE(names) << names.error().text();
  fs::remove(queue_ + "/bob");
  auto listed = keepPresentEntries(std::move(*names));
  ASSERT_TRUE(listed) << listed.error().text();
  Names left;
  for (const QueueEntry& entry : *listed) left.push_back(entry.name);
  EXPECT_EQ(left, (Names{"alice", "carol"}));
}

// The filer of a request is the entry's owner as the listing saw it: a link's
// own, never its target's (a member's link to one of root's files is hers),
// and one removed after the listing keeps the filer it had.
TEST_F(QueueTest, EachRequestIsChargedToTheEntrysOwnerAtTheListing) {
  touch(queue_ + "/ann");
  // /etc/passwd is root's on every host.
  fs::create_symlink("/etc/passwd", queue_ + "/link");
  const uid_t self = ::geteuid();
  const uid_t member = self == 0 ? 4242 : self;
  if (self == 0) {
    ASSERT_EQ(::lchown((queue_ + "/ann").c_str(), member, member), 0);
    ASSERT_EQ(::lchown((queue_ + "/link").c_str(), member, member), 0);
  }
  auto listed = listRequests(queue_);
  ASSERT_TRUE(listed) << listed.error().text();
  fs::remove(queue_ + "/ann");
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "ann");
  EXPECT_EQ((*listed)[0].filer, std::optional<uid_t>(member));
  EXPECT_EQ((*listed)[1].name, "link");
  EXPECT_EQ((*listed)[1].filer, std::optional<uid_t>(member));
}

TEST_F(QueueTest, UnusableQueueDirectory) {
  touch(root_ + "/file");
  struct Case {
    std::string dir;
    std::string want;
  };
  const Case cases[] = {
      {root_ + "/missing", "error: open " + root_ + "/missing: No such file or directory"},
      {root_ + "/file", "error: open " + root_ + "/file: Not a directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(textOf(listQueue(c.dir)), c.want);
}

// Runs `list` as an unprivileged user and returns textOf its result. Root
// passes every permission check, so as root the listing runs in a child that
// has given up root first.
std::string listUnprivileged(const std::function<common::Result<Names>()>& list) {
  if (::geteuid() != 0) return textOf(list());
  const support::ChildResult child = support::runChild([&](int out) {
    constexpr uid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(77);
    const std::string text = textOf(list());
    ::_exit(::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
  });
  if (child.exitedWith(77)) return "skip";
  if (!child.exitedWith(0)) return child.output + " (child status " + std::to_string(child.status) + ")";
  return child.output;
}

TEST_F(QueueTest, PermissionFailures) {
  touch(queue_ + "/alice");
  touch(queue_ + "/bob");

  // Unreadable: the directory cannot be opened at all.
  fs::permissions(queue_, fs::perms::none);
  std::string got = listUnprivileged([&] { return listQueue(queue_); });
  if (got == "skip") GTEST_SKIP() << "running as root and cannot switch to an unprivileged user";
  EXPECT_EQ(got, "error: open " + queue_ + ": Permission denied");

  // Readable but not searchable: the names come in but no status can be
  // read. A name is a request whatever its status, so both are listed, with
  // no filer known.
  fs::permissions(queue_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(listUnprivileged([&]() -> common::Result<Names> {
              auto listed = listRequests(queue_);
              if (!listed) return common::fail(listed.error());
              Names names;
              for (const QueueEntry& entry : *listed) names.push_back(entry.name + (entry.filer ? "+filer" : ""));
              return names;
            }),
            "[alice][bob]");
}

TEST_F(QueueTest, CompleteRequestRemovesTheEntryOnly) {
  const std::string outside = root_ + "/outside";
  fs::create_directory(outside);
  fs::create_directory(outside + "/emptydir");
  touch(outside + "/target");

  touch(queue_ + "/file");
  fs::create_symlink(outside + "/target", queue_ + "/link");
  fs::create_symlink(outside + "/emptydir", queue_ + "/dirlink");
  fs::create_symlink(root_ + "/nowhere", queue_ + "/dangling");
  fs::create_directory(queue_ + "/empty");
  fs::create_directory(queue_ + "/full");
  touch(queue_ + "/full/content");

  for (const char* name : {"file", "link", "dirlink", "dangling", "empty", "full", "gone"}) {
    completeRequest(queue_, name);
  }

  auto left = listQueue(queue_);
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_EQ(*left, Names{"full"});
  EXPECT_TRUE(exists(queue_ + "/full/content"));
  // Links went, their targets stayed.
  EXPECT_TRUE(exists(outside + "/target"));
  EXPECT_TRUE(exists(outside + "/emptydir"));
}

}  // namespace
}  // namespace request
