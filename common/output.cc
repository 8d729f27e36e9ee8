#include "common/output.h"

#include <cerrno>
#include <unistd.h>

namespace common {
namespace {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing standard stream.
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void writeStdout(std::string_view line) { writeAll(STDOUT_FILENO, line); }
void writeStderr(std::string_view line) { writeAll(STDERR_FILENO, line); }

}  // namespace common
