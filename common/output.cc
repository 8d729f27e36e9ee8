#include "common/output.h"

#include <cerrno>
#include <unistd.h>

#include "common/escape.h"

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

std::string terminalSafeLine(std::string_view line) {
  const bool ends = !line.empty() && line.back() == '\n';
  if (ends) line.remove_suffix(1);
  std::string out = escapeText(line, Quotes::keep);
  if (ends) out += '\n';
  return out;
}

void writeStdout(std::string_view line) { writeAll(STDOUT_FILENO, line); }
void writeStderr(std::string_view line) { writeAll(STDERR_FILENO, terminalSafeLine(line)); }

}  // namespace common
