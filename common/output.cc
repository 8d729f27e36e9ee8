#include "common/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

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
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  // An inherited variable names the journal stream of some ancestor; only the
  // very same device and inode mean the journal reads this one.
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) == stream;
}

void writeStderr(std::string_view line, Priority priority) {
  std::string out = terminalSafeLine(line);
  if (stderrIsJournal()) out.insert(0, "<" + std::to_string(static_cast<int>(priority)) + ">");
  writeAll(STDERR_FILENO, out);
}

}  // namespace common
