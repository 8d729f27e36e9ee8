#include "request/state_dir.h"

#include "request/in_flight.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
    std::string path;
    std::string from;  // the home the way starts from
    bool optional;
  };
  const std::string system(config::stateDirPath);
  const std::string rel(config::userStateDirPath);
  const Case cases[] = {
      // Root's is the system's, whatever root's home is, and a run cannot go without it.
      {0, "/root", system, "", false},
      {0, std::nullopt, system, "", false},
      {1000, "/home/boss", "/home/boss/" + rel, "/home/boss", true},
      {1000, "/home//boss/", "/home/boss/" + rel, "/home/boss", true},
      {1000, "/", "/" + rel, "/", true},
      // No entry, or a home that is no absolute path: nowhere to keep it.
      {1000, std::nullopt, "", "", true},
      {1000, "", "", "", true},
      {1000, "boss", "", "", true},
  };
  for (const Case& c : cases) {
    const StatePlace got = statePlaceFor(c.uid, c.home);
    const std::string what = std::to_string(c.uid) + " " + c.home.value_or("(none)");
    EXPECT_EQ(got.path, c.path) << what;
    EXPECT_EQ(got.home, c.from) << what;
    EXPECT_EQ(got.optional, c.optional) << what;
  }
}

struct HomeStateTest : StateDirTest {
  fs::path home() const { return tmp.path() / "home"; }
  StatePlace place() const {
    StatePlace p{(home() / "a/b/state").string()};
    p.home = home().string();
    p.optional = true;
    return p;
  }
  std::string owned() const { return "owned by uid " + std::to_string(::geteuid()); }
};

TEST_F(HomeStateTest, AnOptionalPlaceIsMadeInTheHomeOrIsUnavailableInSilence) {
  // No home: nothing to be had, and nothing is made.
  auto none = openStateDir(place());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().unavailable);
  EXPECT_EQ(none.error().error.text(), "open " + home().string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(home()));
  StatePlace nowhere;
  nowhere.optional = true;
  EXPECT_TRUE(openStateDir(nowhere).error().unavailable);

  // Each folder is made for its owner alone.
  fs::create_directory(home());
  fs::permissions(home(), fs::perms(0755));
  const mode_t old = ::umask(0);
  auto opened = openStateDir(place());
  ::umask(old);
  ASSERT_TRUE(opened) << opened.error().error.text();
  for (const char* folder : {"a", "a/b", "a/b/state"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((home() / folder).c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  // The descriptor is the state folder itself.
  struct stat made {};
  struct stat viaFd {};
  ASSERT_EQ(::lstat((home() / "a/b/state").c_str(), &made), 0);
  ASSERT_EQ(::fstat(opened->get(), &viaFd), 0);
  EXPECT_EQ(viaFd.st_ino, made.st_ino);

  // What is there already and cannot be trusted is for the admin to mend.
  fs::permissions(home() / "a/b/state", fs::perms(0777));
  auto untrusted = openStateDir(place());
  ASSERT_FALSE(untrusted);
  EXPECT_FALSE(untrusted.error().unavailable);
  EXPECT_EQ(untrusted.error().error.text(), (home() / "a/b/state").string() + ": " + owned() + " but writable by others too");

  // A place the run cannot go without reports every failure.
  auto required = openStateDir({(home() / "missing/state").string()});
  ASSERT_FALSE(required);
  EXPECT_FALSE(required.error().unavailable);
}

TEST_F(HomeStateTest, AHomeThatIsNotTheAccountsOrTakesNoFolderIsUnavailableInSilence) {
  fs::create_directory(home());
  if (::geteuid() == 0) {
    // Root writes anywhere: the home is another account's, open to all.
    fs::permissions(home(), fs::perms(0777));
    ASSERT_EQ(::chown(home().c_str(), 4242, 4242), 0);
  } else {
    fs::permissions(home(), fs::perms(0555));
  }
  auto opened = openStateDir(place());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().unavailable) << opened.error().error.text();
  EXPECT_TRUE(fs::is_empty(home()));
  fs::permissions(home(), fs::perms(0755));
}

// Each folder from the home on is judged as the state folder is, and entered
// without following a link: whoever could change one could put the state
// elsewhere, or swap it later.
TEST_F(HomeStateTest, AWayOthersCouldChangeIsNotTakenAndSaysSo) {
  const fs::path elsewhere = tmp.path() / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a home its group can write to", [&] { fs::permissions(home(), fs::perms(0775)); },
       home().string() + ": " + owned() + " but writable by others too"},
      {"a home all can write to, a folder on the way a link to one of a member's",
       [&] {
         fs::permissions(home(), fs::perms(0777));
         fs::create_directory_symlink(elsewhere, home() / "a");
       },
       home().string() + ": " + owned() + " but writable by others too"},
      {"a folder on the way a link", [&] { fs::create_directory_symlink(elsewhere, home() / "a"); },
       "open " + (home() / "a").string() + ": Not a directory"},
      {"a link further on",
       [&] {
         fs::create_directory(home() / "a");
         fs::create_directory_symlink(elsewhere, home() / "a/b");
       },
       "open " + (home() / "a/b").string() + ": Not a directory"},
      {"a file on the way", [&] { support::writeFile(home() / "a", ""); },
       "open " + (home() / "a").string() + ": Not a directory"},
      {"a folder on the way others can write to",
       [&] {
         fs::create_directories(home() / "a/b");
         fs::permissions(home() / "a", fs::perms(01777));
       },
       (home() / "a").string() + ": " + owned() + " but writable by others too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home());
    fs::remove_all(elsewhere);
    fs::create_directory(home());
    fs::permissions(home(), fs::perms(0755));
    fs::create_directory(elsewhere);
    c.make();
    auto opened = openStateDir(place());
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().unavailable);
    EXPECT_EQ(opened.error().error.text(), c.error);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(home() / "a/b/state"));
  }
}

TEST_F(StateDirTest, TheRecordOfCreationsInFlightKeepsAnyLoginAcrossRuns) {
  // Logins are bytes a member chose: long, starting with a dash, holding
  // control bytes or line feeds, or not UTF-8.
  const std::vector<std::string> logins = {std::string(255, 'a'), "-rf", "a\nb\x01c", "\xff\xfe", "bob"};
  {
    auto record = InFlightRecord::open({dir().string()});
    ASSERT_TRUE(record) << record.error().error.text();
    for (const auto& login : logins) {
      EXPECT_EQ(record->creation(login), InFlight::none);
      ASSERT_EQ(record->add(login), std::nullopt);
    }
    // Ended here, as a run cut off would be, with every creation in flight.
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
  for (const auto& login : logins) EXPECT_EQ(again->creation(login), InFlight::leftBehind) << login;
  EXPECT_EQ(again->creation("a"), InFlight::none);
  EXPECT_EQ(again->creation("bo"), InFlight::none);
  ASSERT_EQ(again->remove("-rf"), std::nullopt);
  EXPECT_EQ(again->creation("-rf"), InFlight::none);
  // What it found left behind is its own to clear from then on: no third
  // run tells it meanwhile.
  auto third = InFlightRecord::open({dir().string()});
  ASSERT_TRUE(third) << third.error().error.text();
  EXPECT_EQ(third->creation("bob"), InFlight::inAnotherRun);
  EXPECT_EQ(third->creation("-rf"), InFlight::none);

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

TEST_F(StateDirTest, ACreationStillGoingIsToldFromOneLeftBehind) {
  auto first = InFlightRecord::open({dir().string()});
  auto second = InFlightRecord::open({dir().string()});
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->add("ann"), std::nullopt);
  // The first run is still creating ann: the second neither reports her nor
  // takes her out of the record, and adding her changes nothing.
  EXPECT_EQ(second->creation("ann"), InFlight::inAnotherRun);
  ASSERT_EQ(second->add("ann"), std::nullopt);
  ASSERT_EQ(second->remove("ann"), std::nullopt);
  EXPECT_EQ(support::readFile(dir() / kInFlightFileName), std::string("ann") + '\0');
  EXPECT_EQ(second->creation("bob"), InFlight::none);
  // Cut off with ann in flight: now she was left behind, and the second
  // run clears her.
  first = tl::unexpected<StateDirFailure>(StateDirFailure{false, common::Error("ended")});
  EXPECT_EQ(second->creation("ann"), InFlight::leftBehind);
  ASSERT_EQ(second->remove("ann"), std::nullopt);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / kInFlightFileName)));

  // Cleared and ended between the second run's reading and its look: not
  // left behind, whatever the second read first.
  auto third = InFlightRecord::open({dir().string()});
  ASSERT_TRUE(third);
  ASSERT_EQ(third->add("cid"), std::nullopt);
  auto fourth = InFlightRecord::open({dir().string()});
  ASSERT_TRUE(fourth);
  ASSERT_EQ(third->remove("cid"), std::nullopt);
  third = tl::unexpected<StateDirFailure>(StateDirFailure{false, common::Error("ended")});
  EXPECT_EQ(fourth->creation("cid"), InFlight::none);
}

// The lock a change takes is the first byte of the record's lock file, as
// another run of the account takes it there.
struct HeldChangeLock {
  common::Fd fd;
  explicit HeldChangeLock(const fs::path& file) : fd(::open(file.c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_len = 1;
    EXPECT_EQ(::fcntl(fd.get(), F_OFD_SETLK, &lk), 0) << file;
  }
};

TEST_F(StateDirTest, AChangeWaitsForAnotherRunsChangeForTheWholeWaitAndNoLonger) {
  constexpr std::chrono::milliseconds tenth(100);
  for (const bool givenBack : {true, false}) {
    SCOPED_TRACE(givenBack ? "the other run's change ends" : "the other run is stuck in its change");
    fs::remove_all(dir());
    std::chrono::milliseconds elapsed(0);
    std::optional<HeldChangeLock> other;
    const WaitClock fake{[&] { return std::chrono::steady_clock::time_point(elapsed); },
                         [&](std::chrono::milliseconds pause) {
                           elapsed += pause;
                           // The other run writes its login, then lets go.
                           if (givenBack && other) {
                             support::writeFile(dir() / kInFlightFileName, std::string("ann") + '\0');
                             other.reset();
                           }
                         }};
    auto record = InFlightRecord::open({dir().string()}, fake);
    ASSERT_TRUE(record) << record.error().error.text();
    other.emplace(dir() / kInFlightLockName);
    const common::Status added = record->add("bob");
    if (givenBack) {
      ASSERT_EQ(added, std::nullopt) << added->text();
      EXPECT_EQ(support::readFile(dir() / kInFlightFileName), std::string("ann") + '\0' + "bob" + '\0');
      EXPECT_EQ(elapsed, tenth);
      continue;
    }
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->text(), "another run holds " + (dir() / kInFlightLockName).string() + " (waited " +
                                 std::to_string(kInFlightChangeWait.count()) + " s)");
    EXPECT_GE(elapsed, kInFlightChangeWait);
    EXPECT_LE(elapsed, kInFlightChangeWait + tenth);
    EXPECT_FALSE(fs::exists(dir() / kInFlightFileName));
  }
}

TEST_F(StateDirTest, TheRecordsLockIsOneOnlyTheAccountCanOpen) {
  // Root's folder, say, open to all to read and search.
  fs::create_directory(dir());
  fs::permissions(dir(), fs::perms(0755));
  fs::permissions(tmp.path(), fs::perms(0755));
  const mode_t old = ::umask(0);
  auto record = InFlightRecord::open({dir().string()});
  ::umask(old);
  ASSERT_TRUE(record) << record.error().error.text();
  const fs::path lock = dir() / kInFlightLockName;
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  if (::geteuid() == 0) {
    const support::ChildResult child = support::runChild([&](int) {
      constexpr uid_t nobody = 65534;
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(77);
      ::_exit(::open(lock.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
    });
    EXPECT_TRUE(child.exitedWith(0)) << "a member opened the record's lock";
  }
  // Nobody holds a change up by locking the folder, which others can open.
  common::Fd folder(::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(folder.get(), LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(record->add("ann"), std::nullopt);

  // One others could open is refused.
  fs::permissions(lock, fs::perms(0644));
  auto refused = InFlightRecord::open({dir().string()});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().unavailable);
  EXPECT_EQ(refused.error().error.text(), lock.string() + ": others can open it too");
}

TEST_F(StateDirTest, ALastLoginCutShortWasNeverRecorded) {
  // Only a login with its terminating NUL was written whole; "bo" may be the
  // start of "bob" or of "bonnie".
  fs::create_directory(dir());
  fs::permissions(dir(), fs::perms::owner_all);
  std::ofstream(dir() / kInFlightFileName) << std::string("ann") + '\0' + "bo";
  auto record = InFlightRecord::open({dir().string()});
  ASSERT_TRUE(record) << record.error().error.text();
  EXPECT_EQ(record->creation("ann"), InFlight::leftBehind);
  EXPECT_EQ(record->creation("bo"), InFlight::none);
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
