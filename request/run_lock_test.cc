#include "request/run_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace request {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

struct RunLockTest : ::testing::Test {
  support::TempDir tmp{"run_lock_test"};
  std::string dir() const { return (tmp.path() / "state").string(); }
};

TEST_F(RunLockTest, OneRunAtATimeAndTheSecondGetsItOnceTheFirstEnds) {
  auto first = holdRunLock({dir()}, milliseconds(0));
  ASSERT_TRUE(first) << first.error().error.text();
  struct stat st {};
  ASSERT_EQ(::lstat((dir() + "/lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The descriptor does not outlive the process image: a program the run
  // starts gets no copy of the lock.
  EXPECT_NE(::fcntl(first->get(), F_GETFD) & FD_CLOEXEC, 0);

  auto second = holdRunLock({dir()}, milliseconds(300));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().busy);
  EXPECT_EQ(second.error().error.text(), "another run holds " + dir() + "/lock (waited 0 s)");

  // Given back while the next one waits: that one goes ahead.
  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(300));
    first->reset();
  });
  auto third = holdRunLock({dir()}, milliseconds(10000));
  release.join();
  ASSERT_TRUE(third) << third.error().error.text();
}

TEST_F(RunLockTest, ALockItCannotTrustIsNoLockAndNotABusyOne) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& dir);
    std::string error;
  };
  const std::string lock = dir() + "/lock";
  const Case cases[] = {
      {"a link where the lock belongs",
       [](const fs::path& d) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms(0700));
         fs::create_symlink("/dev/null", d / "lock");
       },
       "open " + lock + ": Too many levels of symbolic links"},
      {"a folder where the lock belongs",
       [](const fs::path& d) {
         fs::create_directories(d / "lock");
         fs::permissions(d, fs::perms(0700));
       },
       "open " + lock + ": Is a directory"},
      {"a state folder others can write to",
       [](const fs::path& d) {
         fs::create_directory(d);
         fs::permissions(d, fs::perms(0777));
       },
       dir() + ": owned by uid " + std::to_string(::geteuid()) + " but writable by others too"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir());
    c.make(dir());
    auto held = holdRunLock({dir()}, milliseconds(0));
    ASSERT_FALSE(held) << c.what;
    EXPECT_FALSE(held.error().busy) << c.what;
    EXPECT_EQ(held.error().error.text(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace request
