#include "request/run_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace request {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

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

// The wait on a clock that moves only when the lock pauses between tries: the
// whole wait is seen without being spent.
TEST_F(RunLockTest, AHeldLockIsWaitedForTheWholeWaitAndNoLonger) {
  // The lock's own pause between tries.
  constexpr milliseconds tenth(100);
  struct Case {
    const char* what;
    milliseconds wait;
    std::optional<milliseconds> givenBackAt;  // when the holder lets go, on the fake clock
    std::string waited;                       // the give-up line's figure; empty: the lock is had
  };
  const Case cases[] = {
      {"held for good: given up once the wait has passed", seconds(540), std::nullopt, "540"},
      {"a wait that is no whole number of tries", milliseconds(1250), std::nullopt, "1"},
      {"given back one try before the wait ends", seconds(540), seconds(540) - tenth, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto holder = holdRunLock({dir()}, milliseconds(0));
    ASSERT_TRUE(holder) << holder.error().error.text();
    milliseconds elapsed(0);
    const WaitClock fake{[&] { return std::chrono::steady_clock::time_point(elapsed); },
                         [&](milliseconds pause) {
                           elapsed += pause;
                           if (c.givenBackAt && elapsed >= *c.givenBackAt) holder->reset();
                         }};
    auto waiter = holdRunLock({dir()}, c.wait, fake);
    if (c.waited.empty()) {
      ASSERT_TRUE(waiter) << waiter.error().error.text();
      continue;
    }
    ASSERT_FALSE(waiter);
    EXPECT_TRUE(waiter.error().busy);
    EXPECT_EQ(waiter.error().error.text(), "another run holds " + dir() + "/lock (waited " + c.waited + " s)");
    // Not given up before the wait has passed, and at the first try after.
    EXPECT_GE(elapsed, c.wait);
    EXPECT_LE(elapsed, c.wait + tenth);
  }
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
