/*
 * Checks the escaping and the payload from two sides: the exact bytes written, and the values a
 * JSON parser gets back from them. The exact comparisons pin escapes, member order and
 * compactness, which a parser would not show. The expected mail addresses are built from
 * config::mailDomain, so they follow the configured domain.
 */
#include "request/gitea/payload.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/config.h"

namespace request {
namespace {

// One input and its exact output, quotes included; what labels a failure. The text is a
// std::string so that it can hold a NUL.
struct JsonCase {
  const char* what;
  std::string text;
  std::string json;
};

TEST(JsonString, EscapesExactlyAsTheServerExpects) {
  const std::vector<JsonCase> cases = {
      {"plain", "alice", R"("alice")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other controls in lowercase hex", "\b\f\x01\x1f\x1b", R"("\u0008\u000c\u0001\u001f\u001b")"},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")"},
      {"HTML characters", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"slash, DEL and space unchanged", "a/b \x7f", "\"a/b \x7f\""},
      {"line and paragraph separators", "x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"non-ASCII unchanged", "é€漢😀\u00a0\ufeff\u2027", "\"é€漢😀\u00a0\ufeff\u2027\""},
      {"invalid byte", "a\xff" "b", R"("a\ufffdb")"},
      {"lone continuation byte", "\x80", R"("\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"sequence cut short", "\xe2\x82" "x\xe2\x82", R"("\ufffd\ufffdx\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.text), c.json) << c.what;
}

TEST(EncodeCreatePayload, HasTheMembersInOrderCompactly) {
  const std::string domain(config::mailDomain);
  EXPECT_EQ(encodeCreatePayload("alice", "pa ss<&>?5K"),
            "{\"email\":\"alice@" + domain +
                "\",\"full_name\":\"alice\",\"login_name\":\"alice\",\"must_change_password\":true,"
                "\"password\":\"pa ss\\u003c\\u0026\\u003e?5K\",\"send_notify\":false,"
                "\"username\":\"alice\",\"source_id\":0}");
}

// A real JSON parser must read back what the server is meant to see: the
// password unchanged and an invalid login byte as U+FFFD.
TEST(EncodeCreatePayload, AJsonParserReadsBackTheIntendedValues) {
  struct Case {
    std::string login;
    std::string password;
    std::string loginSeen;
  };
  // The first password carries the characters escaped for HTML, the third login a tab, a line feed
  // and U+2028.
  const std::vector<Case> cases = {
      {"bob", "<<>>&& ()[]{}:;,./?!@#$%^*0?5K", "bob"},
      {"b\xff" "o\xc0" "b", "x?5K", "b\ufffdo\ufffdb"},
      {"tab\there\n\x01\u2028", "\"\\?5K", "tab\there\n\x01\u2028"},
      {"zoë", "😀?5K", "zoë"},
  };
  const std::string domain(config::mailDomain);
  for (const auto& c : cases) {
    const std::string payload = encodeCreatePayload(c.login, c.password);
    // A raw line feed or HTML character anywhere in the payload would mean that a value got in
    // unescaped.
    EXPECT_EQ(payload.find_first_of("<>&\n"), std::string::npos) << payload;
    // The ordered variant keeps members as they were written; plain nlohmann::json would sort the
    // keys and hide a wrong order.
    const auto parsed = nlohmann::ordered_json::parse(payload);
    std::vector<std::string> keys;
    for (const auto& item : parsed.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"email", "full_name", "login_name", "must_change_password",
                                              "password", "send_notify", "username", "source_id"}));
    EXPECT_EQ(parsed["email"], c.loginSeen + "@" + domain);
    EXPECT_EQ(parsed["full_name"], c.loginSeen);
    EXPECT_EQ(parsed["login_name"], c.loginSeen);
    EXPECT_EQ(parsed["username"], c.loginSeen);
    EXPECT_EQ(parsed["password"], c.password);
    EXPECT_EQ(parsed["must_change_password"], true);
    EXPECT_EQ(parsed["send_notify"], false);
    // The type is checked first because 0.0 would also compare equal to 0.
    ASSERT_TRUE(parsed["source_id"].is_number_integer());
    EXPECT_EQ(parsed["source_id"], 0);
  }
}

}  // namespace
}  // namespace request
