#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Standard output and standard error are written without buffering: each call
// is one line (the caller includes the line feed) handed to the kernel whole,
// so the two streams keep their relative order when they share one file.
// When standard output is the journal's stream (see writeStderr), the line
// goes there as journalPieces at priority info, as a line there always did.
void writeStdout(std::string_view line);

// Standard error lines carry names that members chose (entry names are logins
// of their choosing), and an admin reads them on a terminal or in cron mail:
// every non-printable character and byte outside UTF-8 in the line is written
// as an escape (see terminalSafeLine), so nothing in it can move the cursor,
// retitle the terminal or start a line of its own.
//
// When standard error is the journal's stream (systemd says so in
// JOURNAL_STREAM, its device and inode), the line also carries its priority as
// a "<N>" prefix, which the journal takes off and keeps: err for what asks the
// admin to act, warning for a request that failed (see journalPieces).
// Anywhere else the line is written as it is.
enum class Priority { err = 3, warning = 4, info = 6 };
void writeStderr(std::string_view line, Priority priority);

// The journal cuts a line longer than its line limit (LineMax, 48 KiB unless
// set lower) into entries of its own, and takes a "<N>" at the start of each
// piece for that piece's priority: a server's answer quoted in a debug line
// could put a "<0>" where a piece would start and make an emergency of it. A
// line for the journal is therefore cut here, between characters, into pieces
// of at most kJournalPiece bytes, each a line with the "<N>" of priority.
inline constexpr std::size_t kJournalPiece = 16 * 1024;
[[nodiscard]] std::string journalPieces(std::string_view line, Priority priority);

// Whether standard error is the stream JOURNAL_STREAM names.
[[nodiscard]] bool stderrIsJournal();

// While a QuietLines made with `on` lives, the lines of either stream below
// err are not written: what asks the admin to act always is. Whether a line at
// warning (a failed request) was written, or would have been, while it lived
// is kept either way. Scopes nest; the command has one thread that writes.
class QuietLines {
 public:
  explicit QuietLines(bool on);
  ~QuietLines();
  QuietLines(const QuietLines&) = delete;
  QuietLines& operator=(const QuietLines&) = delete;
  [[nodiscard]] bool sawWarning() const;

 private:
  bool on_;
  unsigned long warningsBefore_;
};

// The line as writeStderr writes it: its closing line feed stays, everything
// before it goes through escapeText with quotes and backslashes unchanged, so
// a line of printable text is returned as it is.
[[nodiscard]] std::string terminalSafeLine(std::string_view line);

}  // namespace common
