#include "common/escape.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/output.h"

namespace common {
namespace {

// Every escape form is pinned by the debug quoting's table; here, what the
// standard error form does differently: quotes and backslashes stay, and the
// line's own closing line feed is kept.
TEST(TerminalSafeLine, EscapesWhatAMemberCouldUseToSteerTheTerminal) {
  struct Case {
    const char* what;
    std::string line;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"printable line unchanged", "unable to create account for \"ann\\x\": nope\n",
       "unable to create account for \"ann\\x\": nope\n"},
      {"non-ASCII letters unchanged", "failed to process gemini request for émile: x\n",
       "failed to process gemini request for émile: x\n"},
      {"tab and line feed inside a login",
       "unable to create account for tab\tx\n: failed to create user for tab\tx\n; error code 422\n",
       "unable to create account for tab\\tx\\n: failed to create user for tab\\tx\\n; error code 422\n"},
      {"escape sequence and carriage return", "for \x1b]0;owned\a\rFORGED\n", "for \\x1b]0;owned\\a\\rFORGED\n"},
      {"DEL, NEL and a right-to-left override", "a\x7f\u0085\u202e" "b\n", "a\\u007f\\u0085\\u202eb\n"},
      {"byte outside UTF-8", "for a\xff" "b\n", "for a\\xffb\n"},
      {"no closing line feed", "x\ny", "x\\ny"},
      {"a line of its own", "\n", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalSafeLine(c.line), c.written) << c.what;
}

TEST(EscapeText, QuotesOnlyWhenAsked) {
  EXPECT_EQ(escapeText(R"(a"b\c)", Quotes::keep), R"(a"b\c)");
  EXPECT_EQ(escapeText(R"(a"b\c)", Quotes::escape), R"(a\"b\\c)");
}

}  // namespace
}  // namespace common
