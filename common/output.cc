#include "common/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/escape.h"
#include "common/write.h"

namespace common {
namespace {

// There is nowhere left to report a failing standard stream.
void writeOut(int fd, std::string_view data, std::string_view what) { static_cast<void>(writeAll(fd, data, what)); }

}  // namespace

std::string terminalSafeLine(std::string_view line) {
  const bool ends = !line.empty() && line.back() == '\n';
  if (ends) line.remove_suffix(1);
  std::string out = escapeText(line, Quotes::keep);
  if (ends) out += '\n';
  return out;
}

void writeStdout(std::string_view line) { writeOut(STDOUT_FILENO, line, "standard output"); }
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
  writeOut(STDERR_FILENO, out, "standard error");
}

}  // namespace common
