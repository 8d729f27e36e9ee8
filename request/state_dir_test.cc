#include "request/state_dir.h"

#include "request/in_flight.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/config.h"

#include "tests/support/support.h"

namespace request {
namespace {

namespace fs = std::filesystem;

struct StateDirTest : ::testing::Test {
  support::TempDir tmp{"state_dir_test"};
  fs::path dir() const { return tmp.path() / "state"; }
};

TEST_F(StateDirTest, AMissingFolderIsMadeForItsOwnerAlone) {
  const mode_t old = ::umask(0);
  auto opened = openStateDir({dir().string()});
  ::umask(old);
  ASSERT_TRUE(opened) << opened.error().error.text();
  struct stat st {};
  ASSERT_EQ(::lstat(dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The descriptor is the folder itself.
  struct stat viaFd {};
  ASSERT_EQ(::fstat(opened->get(), &viaFd), 0);
  EXPECT_EQ(viaFd.st_ino, st.st_ino);
}

TEST_F(StateDirTest, AFolderOthersCouldChangeIsNotTrusted) {
  const std::string path = dir().string();
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;
  };
  const fs::path elsewhere = tmp.path() / "elsewhere";
  const std::vector<Case> cases = {
      {"writable by its group", [&] { fs::create_directory(dir()); fs::permissions(dir(), fs::perms(0770)); },
       path + ": owned by uid " + std::to_string(::geteuid()) + " but writable by others too"},
      {"writable by all, even sticky",
       [&] { fs::create_directory(dir()); fs::permissions(dir(), fs::perms(01777)); },
       path + ": owned by uid " + std::to_string(::geteuid()) + " but writable by others too"},
      {"a link to a folder", [&] { fs::create_directory(elsewhere); fs::create_directory_symlink(elsewhere, dir()); },
       "open " + path + ": Not a directory"},
      {"a file", [&] { support::writeFile(dir(), ""); }, "open " + path + ": Not a directory"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir());
    fs::remove_all(elsewhere);
    c.make();
    auto opened = openStateDir({path});
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().error.text(), c.error) << c.what;
  }
}

TEST_F(StateDirTest, AFolderOfAnotherAccountIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another account";
  fs::create_directory(dir());
  fs::permissions(dir(), fs::perms(0700));
  ASSERT_EQ(::chown(dir().c_str(), 4242, 4242), 0);
  // Root trusts only its own: a folder a member owns is the member's to fill.
  auto opened = openStateDir({dir().string()});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().error.text(), dir().string() + ": owned by uid 4242, not by root or uid 0");
}

TEST(StatePlaceTest, RootUsesTheSystemsFolderAndEveryOtherAccountOneInItsHome) {
  struct Case {
    uid_t uid;
    std::optional<std::string> home;
    StatePlace want;
  };
  const std::string system(config::stateDirPath);
  const std::string rel(config::userStateDirPath);
  std::vector<std::string> onTheWay;
  for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    onTheWay.push_back("/home/boss/" + rel.substr(0, slash));
  }
  const Case cases[] = {
      // Root's is the system's, whatever root's home is, and a run cannot go without it.
      {0, "/root", {system, {}, false}},
      {0, std::nullopt, {system, {}, false}},
      {1000, "/home/boss", {"/home/boss/" + rel, onTheWay, true}},
      {1000, "/home//boss/", {"/home/boss/" + rel, onTheWay, true}},
      // No entry, or a home that is no absolute path: nowhere to keep it.
      {1000, std::nullopt, {"", {}, true}},
      {1000, "", {"", {}, true}},
      {1000, "boss", {"", {}, true}},
  };
  for (const Case& c : cases) {
    const StatePlace got = statePlaceFor(c.uid, c.home);
    const std::string what = std::to_string(c.uid) + " " + c.home.value_or("(none)");
    EXPECT_EQ(got.path, c.want.path) << what;
    EXPECT_EQ(got.madeOnTheWay, c.want.madeOnTheWay) << what;
    EXPECT_EQ(got.optional, c.want.optional) << what;
  }
}

TEST_F(StateDirTest, AnOptionalPlaceIsMadeInTheHomeOrIsUnavailableInSilence) {
  const fs::path home = tmp.path() / "home";
  const StatePlace place = {(home / "a/b/state").string(), {(home / "a").string(), (home / "a/b").string()}, true};
  // No home: nothing to be had, and nothing is made.
  auto none = openStateDir(place);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().unavailable);
  EXPECT_EQ(none.error().error.text(), "mkdir " + (home / "a").string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(home));
  EXPECT_TRUE(openStateDir(StatePlace{"", {}, true}).error().unavailable);
  // A home that cannot take a folder (here a file where one would go).
  fs::create_directory(home);
  support::writeFile(home / "a", "");
  EXPECT_TRUE(openStateDir(place).error().unavailable);
  fs::remove(home / "a");

  // Each folder is made for its owner alone.
  const mode_t old = ::umask(0);
  auto opened = openStateDir(place);
  ::umask(old);
  ASSERT_TRUE(opened) << opened.error().error.text();
  for (const char* folder : {"a", "a/b", "a/b/state"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((home / folder).c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }

  // What is there already and cannot be trusted is for the admin to mend.
  fs::permissions(home / "a/b/state", fs::perms(0777));
  auto untrusted = openStateDir(place);
  ASSERT_FALSE(untrusted);
  EXPECT_FALSE(untrusted.error().unavailable);
  EXPECT_EQ(untrusted.error().error.text(), (home / "a/b/state").string() + ": owned by uid " +
                                                std::to_string(::geteuid()) + " but writable by others too");
  fs::remove(home / "a/b/state");
  support::writeFile(home / "a/b/state", "");
  EXPECT_FALSE(openStateDir(place).error().unavailable);

  // A place the run cannot go without reports every failure.
  auto required = openStateDir({(home / "missing/state").string()});
  ASSERT_FALSE(required);
  EXPECT_FALSE(required.error().unavailable);
}

TEST_F(StateDirTest, TheRecordOfCreationsInFlightKeepsAnyLoginAcrossRuns) {
  // Logins are bytes a member chose: long, starting with a dash, holding
  // control bytes or line feeds, or not UTF-8.
  const std::vector<std::string> logins = {std::string(255, 'a'), "-rf", "a\nb\x01c", "\xff\xfe", "bob"};
  {
    auto record = InFlightRecord::open({dir().string()});
    ASSERT_TRUE(record) << record.error().error.text();
    for (const auto& login : logins) {
      EXPECT_FALSE(record->holds(login));
      ASSERT_EQ(record->add(login), std::nullopt);
    }
  }
  const fs::path file = dir() / kInFlightFileName;
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Nothing of a password or of anything but the logins is in it.
  std::string want;
  for (const auto& login : logins) want += login + '\0';
  EXPECT_EQ(support::readFile(file), want);

  // A later run reads what this one left; "a" alone was never recorded.
  auto again = InFlightRecord::open({dir().string()});
  ASSERT_TRUE(again) << again.error().error.text();
  for (const auto& login : logins) EXPECT_TRUE(again->holds(login)) << login;
  EXPECT_FALSE(again->holds("a"));
  EXPECT_FALSE(again->holds("bo"));
  ASSERT_EQ(again->remove("-rf"), std::nullopt);
  EXPECT_FALSE(again->holds("-rf"));
  EXPECT_TRUE(InFlightRecord::open({dir().string()})->holds("bob"));
  EXPECT_FALSE(InFlightRecord::open({dir().string()})->holds("-rf"));

  // A link planted under the name of the new file is removed, not written through.
  const fs::path victim = tmp.path() / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir() / "creations-in-flight.new");
  for (const auto& login : logins) ASSERT_EQ(again->remove(login), std::nullopt);
  EXPECT_EQ(support::readFile(victim), "keep");
  // Empty, the record is no file at all.
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "creations-in-flight.new")));
}

TEST_F(StateDirTest, OverlappingRunsKeepEachOthersLogins) {
  // Two runs that could not keep apart, each with the record open.
  auto first = InFlightRecord::open({dir().string()});
  auto second = InFlightRecord::open({dir().string()});
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->add("ann"), std::nullopt);
  ASSERT_EQ(second->add("bob"), std::nullopt);
  ASSERT_EQ(first->remove("ann"), std::nullopt);
  EXPECT_EQ(support::readFile(dir() / kInFlightFileName), std::string("bob") + '\0');
  ASSERT_EQ(second->remove("bob"), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / kInFlightFileName)));
}

TEST_F(StateDirTest, ALastLoginCutShortWasNeverRecorded) {
  // Only a login with its terminating NUL was written whole; "bo" may be the
  // start of "bob" or of "bonnie".
  fs::create_directory(dir());
  fs::permissions(dir(), fs::perms::owner_all);
  std::ofstream(dir() / kInFlightFileName) << std::string("ann") + '\0' + "bo";
  auto record = InFlightRecord::open({dir().string()});
  ASSERT_TRUE(record) << record.error().error.text();
  EXPECT_TRUE(record->holds("ann"));
  EXPECT_FALSE(record->holds("bo"));
}

TEST_F(StateDirTest, ARecordThatCannotBeWrittenWholeIsAFailure) {
  // A file size limit (a full disk would do the same) cuts the write short:
  // the change fails, and the record on disk is the one before it.
  auto record = InFlightRecord::open({dir().string()});
  ASSERT_TRUE(record) << record.error().error.text();
  ASSERT_EQ(record->add("ann"), std::nullopt);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 6;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const common::Status added = record->add("bonnie");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->text(), "write " + (dir() / "creations-in-flight.new").string() + ": File too large");
  EXPECT_EQ(support::readFile(dir() / kInFlightFileName), std::string("ann") + '\0');
}

TEST_F(StateDirTest, ARecordInAnUntrustedFolderIsNotRead) {
  fs::create_directory(dir());
  fs::permissions(dir(), fs::perms::owner_all | fs::perms::others_all);
  auto record = InFlightRecord::open({dir().string()});
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().error.text(),
            dir().string() + ": owned by uid " + std::to_string(::geteuid()) + " but writable by others too");
}

}  // namespace
}  // namespace request
