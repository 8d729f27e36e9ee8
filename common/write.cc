/*
 * Keeps calling write on the unwritten tail of the data until none is left.
 */
#include "common/write.h"

#include <unistd.h>

#include <cerrno>

namespace common {

Status writeAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // On failure, EAGAIN included, an earlier part of data may already be written.
      return sysError("write", what, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace common
