// Property of the create-user payload: whatever the login and password bytes,
// a JSON parser reads back the eight members in order with the texts given
// (each byte outside UTF-8 replaced by U+FFFD), and the encoded form is compact
// and carries nothing a browser or a JavaScript parser could trip on.
//
// The input is the login, a NUL byte and the password; without a NUL it is all
// login and the password is empty.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/config.h"
#include "tests/fuzz/require.h"
#include "tests/fuzz/utf8_reference.h"
#include "request/gitea/payload.h"

namespace {

using fuzz::require;

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Checks every backslash escape in the payload against the ones the encoding
// uses, and returns the payload with each string's content taken out ("" left),
// which shows the structure between the strings.
std::string checkEscapesAndStripStrings(std::string_view payload) {
  std::string skeleton;
  bool inString = false;
  std::size_t at = 0;
  while (at < payload.size()) {
    const char c = payload[at];
    if (!inString) {
      skeleton += c;
      if (c == '"') inString = true;
      ++at;
      continue;
    }
    if (c == '"') {
      skeleton += c;
      inString = false;
      ++at;
      continue;
    }
    if (c != '\\') {
      ++at;
      continue;
    }
    require(at + 1 < payload.size(), "a backslash is followed by an escape");
    const char kind = payload[at + 1];
    if (kind == '"' || kind == '\\' || kind == 'n' || kind == 'r' || kind == 't') {
      at += 2;
      continue;
    }
    require(kind == 'u' && payload.size() - at >= 6, "only \\\" \\\\ \\n \\r \\t and \\uXXXX escapes");
    unsigned value = 0;
    for (std::size_t k = 2; k < 6; ++k) {
      const char h = payload[at + k];
      require(isLowerHex(h), "\\u escapes in lowercase hex");
      value = value * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : h - 'a' + 10);
    }
    const bool control = value < 0x20 && value != '\n' && value != '\r' && value != '\t';
    require(control || value == '<' || value == '>' || value == '&' || value == 0x2028 || value == 0x2029 ||
                value == 0xfffd,
            "\\u only for controls without a short escape, < > &, U+2028, U+2029 and U+FFFD");
    at += 6;
  }
  require(!inString, "every string is closed");
  return skeleton;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view login = input.substr(0, nul);
  const std::string_view password = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  const std::string payload = request::encodeCreatePayload(login, password);

  for (const char c : payload) {
    require(static_cast<unsigned char>(c) >= 0x20, "no raw control byte");
    require(c != '<' && c != '>' && c != '&', "no raw < > &");
  }
  require(payload.find("\u2028") == std::string::npos && payload.find("\u2029") == std::string::npos,
          "no raw U+2028 or U+2029");

  require(checkEscapesAndStripStrings(payload) ==
              R"({"":"","":"","":"","":true,"":"","":false,"":"","":0})",
          "compact object of four texts, true, a text, false, a text and 0");

  // The parser also refuses strings that are not well-formed UTF-8.
  const auto parsed = nlohmann::ordered_json::parse(payload, nullptr, false);
  require(!parsed.is_discarded() && parsed.is_object(), "the payload parses as a JSON object");
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  require(keys == std::vector<std::string>{"email", "full_name", "login_name", "must_change_password", "password",
                                           "send_notify", "username", "source_id"},
          "exactly the eight keys in order");

  std::string email(login);
  email += '@';
  email += config::mailDomain;
  const std::string loginSeen = fuzz::replaceInvalid(login);
  require(parsed["email"] == fuzz::replaceInvalid(email), "email is login@domain, invalid bytes as U+FFFD");
  require(parsed["full_name"] == loginSeen, "full_name is the login, invalid bytes as U+FFFD");
  require(parsed["login_name"] == loginSeen, "login_name is the login, invalid bytes as U+FFFD");
  require(parsed["username"] == loginSeen, "username is the login, invalid bytes as U+FFFD");
  require(parsed["password"] == fuzz::replaceInvalid(password), "password is the password, invalid bytes as U+FFFD");
  require(parsed["must_change_password"].is_boolean() && parsed["must_change_password"] == true,
          "must_change_password is true");
  require(parsed["send_notify"].is_boolean() && parsed["send_notify"] == false, "send_notify is false");
  require(parsed["source_id"].is_number_integer() && parsed["source_id"] == 0, "source_id is 0");
  return 0;
}
