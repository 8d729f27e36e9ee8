// The record of creations in flight is on disk before a creation goes out:
// the new file synced before it is renamed into place, and the folder synced
// after the rename or the removal, or a power cut can leave the old record
// (or none) behind. Only the order of the calls shows it, so this test's
// build wraps fsync, renameat and unlinkat (-Wl,--wrap) and notes each call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "request/in_flight.h"
#include "tests/support/support.h"

namespace {

std::vector<std::string> calls;

}  // namespace

extern "C" {
int __real_fsync(int fd);
int __real_renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
int __real_unlinkat(int dirfd, const char* path, int flags);

int __wrap_fsync(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  calls.push_back(S_ISDIR(st.st_mode) ? "fsync folder" : "fsync file");
  return __real_fsync(fd);
}

int __wrap_renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  calls.push_back(std::string("rename ") + oldpath + " " + newpath);
  return __real_renameat(olddirfd, oldpath, newdirfd, newpath);
}

int __wrap_unlinkat(int dirfd, const char* path, int flags) {
  const int rc = __real_unlinkat(dirfd, path, flags);
  if (rc == 0) calls.push_back(std::string("unlink ") + path);
  return rc;
}
}

namespace request {
namespace {

TEST(InFlightRecordOnDisk, EachChangeIsSyncedBeforeItCounts) {
  support::TempDir tmp{"in_flight_sync_test"};
  auto record = InFlightRecord::open({(tmp.path() / "state").string()});
  ASSERT_TRUE(record) << record.error().error.text();
  calls.clear();
  ASSERT_EQ(record->add("ann"), std::nullopt);
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync file", "rename creations-in-flight.new creations-in-flight",
                                             "fsync folder"}));
  calls.clear();
  ASSERT_EQ(record->remove("ann"), std::nullopt);
  EXPECT_EQ(calls, (std::vector<std::string>{"unlink creations-in-flight", "fsync folder"}));
}

}  // namespace
}  // namespace request
