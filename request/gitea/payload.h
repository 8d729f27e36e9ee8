#pragma once

#include <string>
#include <string_view>

namespace request {

// Writes text as a JSON string, quotes included. The double-quote character and
// the backslash get a backslash; line feed, carriage return and tab are \n, \r
// and \t; every other control character below 0x20 is \u00XX in lowercase
// hex; "<", ">" and "&" are \u003c, \u003e and \u0026; U+2028 and U+2029 are
// \u2028 and \u2029; each byte that is not part of a valid UTF-8 sequence is
// \ufffd. Everything else, "/" and non-ASCII characters included, is copied.
[[nodiscard]] std::string jsonString(std::string_view text);

// The create-user payload for login: one compact JSON object (no whitespace,
// no final line feed) with these members in this order, each key spelt as
// Gitea's API documents it: "email" (login@mailDomain), "full_name",
// "login_name" (both the login), "must_change_password" (true), "password",
// "send_notify" (false), "username" (the login) and "source_id" (0, a local
// account). Gitea's binding after 1.25 matches keys in exact case, so that a
// key spelt otherwise fills nothing.
[[nodiscard]] std::string encodeCreatePayload(std::string_view login, std::string_view password);

}  // namespace request
