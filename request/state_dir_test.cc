#include "request/state_dir.h"

#include "request/in_flight.h"

#include <sys/stat.h>
#include <unistd.h>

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

struct StateDirTest : ::testing::Test {
  support::TempDir tmp{"state_dir_test"};
  fs::path dir() const { return tmp.path() / "state"; }
};

TEST_F(StateDirTest, AMissingFolderIsMadeForItsOwnerAlone) {
  const mode_t old = ::umask(0);
  auto opened = openStateDir(dir().string());
  ::umask(old);
  ASSERT_TRUE(opened) << opened.error().text();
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
    auto opened = openStateDir(path);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().text(), c.error) << c.what;
  }
}

TEST_F(StateDirTest, AFolderOfAnotherAccountIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another account";
  fs::create_directory(dir());
  fs::permissions(dir(), fs::perms(0700));
  ASSERT_EQ(::chown(dir().c_str(), 4242, 4242), 0);
  // Root trusts only its own: a folder a member owns is the member's to fill.
  auto opened = openStateDir(dir().string());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), dir().string() + ": owned by uid 4242, not by root or uid 0");
}

TEST_F(StateDirTest, TheRecordOfCreationsInFlightKeepsAnyLoginAcrossRuns) {
  // Logins are bytes a member chose: long, starting with a dash, holding
  // control bytes or line feeds, or not UTF-8.
  const std::vector<std::string> logins = {std::string(255, 'a'), "-rf", "a\nb\x01c", "\xff\xfe", "bob"};
  {
    auto record = InFlightRecord::open(dir().string());
    ASSERT_TRUE(record) << record.error().text();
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
  auto again = InFlightRecord::open(dir().string());
  ASSERT_TRUE(again) << again.error().text();
  for (const auto& login : logins) EXPECT_TRUE(again->holds(login)) << login;
  EXPECT_FALSE(again->holds("a"));
  EXPECT_FALSE(again->holds("bo"));
  ASSERT_EQ(again->remove("-rf"), std::nullopt);
  EXPECT_FALSE(again->holds("-rf"));
  EXPECT_TRUE(InFlightRecord::open(dir().string())->holds("bob"));
  EXPECT_FALSE(InFlightRecord::open(dir().string())->holds("-rf"));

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

TEST_F(StateDirTest, ARecordInAnUntrustedFolderIsNotRead) {
  fs::create_directory(dir());
  fs::permissions(dir(), fs::perms::owner_all | fs::perms::others_all);
  auto record = InFlightRecord::open(dir().string());
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().text(),
            dir().string() + ": owned by uid " + std::to_string(::geteuid()) + " but writable by others too");
}

}  // namespace
}  // namespace request
