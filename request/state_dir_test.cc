#include "request/state_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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
       path + ": writable by others than its owner"},
      {"writable by all, even sticky",
       [&] { fs::create_directory(dir()); fs::permissions(dir(), fs::perms(01777)); },
       path + ": writable by others than its owner"},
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

}  // namespace
}  // namespace request
