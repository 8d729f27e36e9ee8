#include "common/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace {

// What writeStderr writes with standard error on a scratch file and
// JOURNAL_STREAM set to `stream` ("" for unset; "self" for the file's own
// device and inode).
std::string writtenWith(const std::string& stream, Priority priority,
                        const std::string& text = "unable to create account for \x1b[2Jbob: refused\n",
                        int target = STDERR_FILENO) {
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
  const int saved = ::dup(target);
  ::dup2(fd, target);
  if (target == STDERR_FILENO) {
    writeStderr(text, priority);
  } else {
    writeStdout(text);
  }
  ::dup2(saved, target);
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

// The lines of text, each with its line feed.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size() - 1);
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

TEST(JournalPieces, ALongLineIsCutBetweenCharactersAndEachPieceCarriesTheCommandsPriority) {
  // A server's body that puts a priority of its own where the journal's
  // line limit, or this cut, would start a piece, and a two-byte character
  // across the cut.
  const std::string head = "DBG \"";
  std::string body(kJournalPiece - head.size() - 1, 'a');
  body += "\xc3\xa9<0>emergency";
  body += std::string(48 * 1024 - head.size() - body.size(), 'b') + "<0>again" + std::string(3 * kJournalPiece, 'c');
  const std::string line = head + body + "\"\n";
  const auto pieces = linesOf(journalPieces(line, Priority::info));
  ASSERT_GT(pieces.size(), 3u);
  std::string joined;
  for (const std::string& piece : pieces) {
    EXPECT_EQ(piece.substr(0, 3), "<6>");
    EXPECT_LE(piece.size(), 3 + kJournalPiece + 1);
    joined += piece.substr(3, piece.size() - 4);
  }
  EXPECT_EQ(joined + "\n", line);
  // The character is whole in the second piece.
  EXPECT_EQ(pieces[1].substr(3, 2), "\xc3\xa9");

  // A short line is one piece; a line without its line feed gets none.
  EXPECT_EQ(journalPieces("unable to check: refused\n", Priority::warning), "<4>unable to check: refused\n");
  EXPECT_EQ(journalPieces("\n", Priority::err), "<3>\n");
  EXPECT_EQ(journalPieces("no end", Priority::err), "<3>no end");
}

TEST(WriteStdout, GoesIntoTheJournalInPiecesAndElsewhereAsItIs) {
  const std::string line = "DBG \"" + std::string(2 * kJournalPiece, 'x') + "<0>\"\n";
  EXPECT_EQ(writtenWith("", Priority::info, line, STDOUT_FILENO), line);
  const auto pieces = linesOf(writtenWith("self", Priority::info, line, STDOUT_FILENO));
  ASSERT_EQ(pieces.size(), 3u);
  for (const std::string& piece : pieces) EXPECT_EQ(piece.substr(0, 3), "<6>");
  EXPECT_EQ(pieces[2], "<6>xxxxx<0>\"\n");
  // Standard error the same way, with its own priority.
  const auto errPieces = linesOf(writtenWith("self", Priority::warning, line));
  ASSERT_EQ(errPieces.size(), 3u);
  EXPECT_EQ(errPieces[2], "<4>xxxxx<0>\"\n");
}

}  // namespace
}  // namespace common
