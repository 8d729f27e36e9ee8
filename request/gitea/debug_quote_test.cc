#include "request/gitea/debug_quote.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace request {
namespace {

struct QuoteCase {
  const char* what;
  // A std::string so that a row can hold a NUL: the row starting with \0 passes its length, 4,
  // since a bare literal would end there.
  std::string bytes;
  std::string quoted;
};

TEST(QuoteDebug, WritesOneLineLiteral) {
  // The literal with \xff before b is split because a hex escape takes in every hex digit that
  // follows, so \xffb would be read as one value.
  const std::vector<QuoteCase> cases = {
      {"empty", "", R"("")"},
      {"refusal body from the server",
       "{\"message\":\"user already exists [name: bob]\",\"url\":\"https://git.bramlet.example/api/swagger\"}\n",
       R"("{\"message\":\"user already exists [name: bob]\",\"url\":\"https://git.bramlet.example/api/swagger\"}\n")"},
      {"escape sequence in the body is shown literally", R"(a \u003c b\)", R"("a \\u003c b\\")"},
      {"printable ASCII, space and HTML characters", "a b~<&>'`", R"("a b~<&>'`")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls as \\x", std::string("\0\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"DEL", "\x7f", R"("\u007f")"},
      {"C1 control", "\u0085", R"("\u0085")"},
      {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
      {"ideographic space and line separator", "\u3000\u2028", R"("\u3000\u2028")"},
      {"byte order mark and soft hyphen (format)", "\ufeff\u00ad", R"("\ufeff\u00ad")"},
      {"private use", "\ue000\U000f0000", R"("\ue000\U000f0000")"},
      {"unassigned", "\u0378\U00040000", R"("\u0378\U00040000")"},
      // The same line on every release: what Unicode 15.1 assigned (Debian
      // 13's utf8proc knows it) is unassigned as in 15.0; 15.0's neighbours
      // stay printable.
      {"assigned only after Unicode 15.0", "\u2ffc\u2fff\u31ef\U0002ebf0\U0002ee5d",
       R"("\u2ffc\u2fff\u31ef\U0002ebf0\U0002ee5d")"},
      {"Unicode 15.0's neighbours of them", "\u2ffb\u31e3\U0002ebe0", "\"\u2ffb\u31e3\U0002ebe0\""},
      {"noncharacters at the top of a plane", "\uffff\U0010ffff", R"("\uffff\U0010ffff")"},
      {"letters, marks, numbers, symbols unchanged", "e\u0301é漢½€😀", "\"e\u0301é漢½€😀\""},
      {"invalid byte", "a\xff" "b", R"("a\xffb")"},
      {"lone continuation byte", "\x80", R"("\x80")"},
      {"overlong form", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"sequence cut short, then a valid one", "\xe2\x82" "\xe2\x82\xac", R"("\xe2\x82€")"},
  };
  // A mismatch does not stop the loop, so one run names each failing row.
  for (const auto& c : cases) EXPECT_EQ(quoteDebug(c.bytes), c.quoted) << c.what;
}

}  // namespace
}  // namespace request
