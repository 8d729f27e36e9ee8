#include "common/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace common {
namespace {

// What writeStderr writes with standard error on a scratch file and
// JOURNAL_STREAM set to `stream` ("" for unset; "self" for the file's own
// device and inode).
std::string writtenWith(const std::string& stream, Priority priority) {
  char path[] = "/tmp/output_test.XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  struct stat st {};
  ::fstat(fd, &st);
  const std::string value =
      stream == "self" ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) : stream;
  if (value.empty()) {
    ::unsetenv("JOURNAL_STREAM");
  } else {
    ::setenv("JOURNAL_STREAM", value.c_str(), 1);
  }
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  writeStderr("unable to create account for \x1b[2Jbob: refused\n", priority);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  ::unsetenv("JOURNAL_STREAM");
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  ::unlink(path);
  return got.str();
}

TEST(WriteStderr, CarriesItsPriorityOnlyIntoTheJournal) {
  const std::string line = "unable to create account for \\x1b[2Jbob: refused\n";
  EXPECT_EQ(writtenWith("self", Priority::err), "<3>" + line);
  EXPECT_EQ(writtenWith("self", Priority::warning), "<4>" + line);
  // By hand, or under a stream the journal gave some ancestor, the line is
  // the same bytes as ever.
  EXPECT_EQ(writtenWith("", Priority::err), line);
  EXPECT_EQ(writtenWith("1:2", Priority::err), line);
  EXPECT_EQ(writtenWith("garbage", Priority::warning), line);
}

}  // namespace
}  // namespace common
