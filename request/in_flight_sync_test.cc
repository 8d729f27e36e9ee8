// The record of creations in flight is on disk before a creation goes out:
// a state folder made for it synced into the folder it is in, the new file
// synced before it is renamed into place, and the folder synced after the
// rename or the removal, or a power cut can leave the old record (or none,
// or no folder) behind. Only the order of the calls shows it, so this test's
// build wraps fsync, renameat, unlinkat and mkdirat (-Wl,--wrap) and notes
// each call.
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

// The folder a descriptor is open on, by its inode: "folder INODE".
std::string folderOf(const struct stat& st) { return "folder " + std::to_string(st.st_ino); }
std::string folderOf(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return folderOf(st);
}

}  // namespace

extern "C" {
int __real_fsync(int fd);
int __real_renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
int __real_unlinkat(int dirfd, const char* path, int flags);
int __real_mkdirat(int dirfd, const char* path, mode_t mode);

int __wrap_fsync(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  calls.push_back(S_ISDIR(st.st_mode) ? "fsync " + folderOf(st) : "fsync file");
  return __real_fsync(fd);
}

int __wrap_mkdirat(int dirfd, const char* path, mode_t mode) {
  const int rc = __real_mkdirat(dirfd, path, mode);
  if (rc == 0) calls.push_back(std::string("mkdir ") + path);
  return rc;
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
  const std::filesystem::path state = tmp.path() / "state";
  // From the very first call: the state folder is made as the record is opened.
  calls.clear();
  auto record = InFlightRecord::open({state.string()});
  ASSERT_TRUE(record) << record.error().error.text();
  EXPECT_EQ(calls, (std::vector<std::string>{"mkdir state", "fsync " + folderOf(tmp.path())}));
  const std::string folder = "fsync " + folderOf(state);
  calls.clear();
  ASSERT_EQ(record->add("ann"), std::nullopt);
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync file", "rename creations-in-flight.new creations-in-flight",
                                             folder}));
  calls.clear();
  ASSERT_EQ(record->remove("ann"), std::nullopt);
  EXPECT_EQ(calls, (std::vector<std::string>{"unlink creations-in-flight", folder}));
}

}  // namespace
}  // namespace request
