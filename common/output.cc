#include "common/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/escape.h"
#include "common/write.h"

namespace common {
namespace {

// There is nowhere left to report a failing standard stream.
void writeOut(int fd, std::string_view data, std::string_view what) { static_cast<void>(writeAll(fd, data, what)); }

// Whether fd is the stream JOURNAL_STREAM names. An inherited variable names
// the journal stream of some ancestor; only the very same device and inode
// mean the journal reads this one.
bool isJournal(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) == stream;
}

// Lines at warning so far, and how many QuietLines scopes that are on live.
unsigned long warningsWritten = 0;
int quietScopes = 0;

// The line on fd: in pieces with its priority when fd is the journal's
// stream, as it is anywhere else.
void writeLine(int fd, std::string_view line, Priority priority, std::string_view what) {
  if (priority == Priority::warning) ++warningsWritten;
  if (quietScopes > 0 && priority != Priority::err) return;
  if (isJournal(fd)) {
    writeOut(fd, journalPieces(line, priority), what);
  } else {
    writeOut(fd, line, what);
  }
}

}  // namespace

std::string journalPieces(std::string_view line, Priority priority) {
  const bool ends = !line.empty() && line.back() == '\n';
  if (ends) line.remove_suffix(1);
  const std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";
  std::string out;
  do {
    std::size_t n = std::min(kJournalPiece, line.size());
    // Cut between characters, not inside one: back over UTF-8 continuation bytes.
    if (n < line.size()) {
      std::size_t cut = n;
      while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
      if (cut > 0) n = cut;
    }
    out += prefix;
    out.append(line.substr(0, n));
    line.remove_prefix(n);
    if (!line.empty() || ends) out += '\n';
  } while (!line.empty());
  return out;
}

std::string terminalSafeLine(std::string_view line) {
  const bool ends = !line.empty() && line.back() == '\n';
  if (ends) line.remove_suffix(1);
  std::string out = escapeText(line, Quotes::keep);
  if (ends) out += '\n';
  return out;
}

void writeStdout(std::string_view line) { writeLine(STDOUT_FILENO, line, Priority::info, "standard output"); }

bool stderrIsJournal() { return isJournal(STDERR_FILENO); }

QuietLines::QuietLines(bool on) : on_(on), warningsBefore_(warningsWritten) {
  if (on_) ++quietScopes;
}

QuietLines::~QuietLines() {
  if (on_) --quietScopes;
}

bool QuietLines::sawWarning() const { return warningsWritten != warningsBefore_; }

void writeStderr(std::string_view line, Priority priority) {
  writeLine(STDERR_FILENO, terminalSafeLine(line), priority, "standard error");
}

}  // namespace common
