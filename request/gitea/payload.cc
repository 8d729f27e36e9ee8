/*
 * Builds the JSON text by appending to a string, with no JSON library. Every value the caller
 * supplies goes through jsonString, which does all the quoting and escaping, while keys and fixed
 * values are written as literals. Neither function keeps state between calls.
 */
#include "request/gitea/payload.h"

#include <utf8proc.h>

#include <cstddef>

#include "common/config.h"

namespace request {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendU00(std::string& out, unsigned char c) {
  out += "\\u00";
  out += hexDigits[c >> 4];
  out += hexDigits[c & 0xf];
}

}  // namespace

std::string jsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    // Where char is signed, a byte such as 0xe9 would be negative and pass the ASCII test below,
    // so it is compared as unsigned.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Escaped so that the payload stays inert if it is ever shown in a web page.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            appendU00(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    // The remaining length bounds the read, so a sequence cut off by the end of text gives a
    // negative result.
    const utf8proc_ssize_t len =
        utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (len < 0) {
      // Strict decoding: one byte that starts no valid sequence stands for
      // itself and is replaced; decoding resumes at the next byte.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // JSON allows both raw, but older JavaScript ends a line at them even inside a string literal.
    if (cp == 0x2028) {
      out += "\\u2028";
    } else if (cp == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(text.substr(i, static_cast<std::size_t>(len)));
    }
    i += static_cast<std::size_t>(len);
  }
  out += '"';
  return out;
}

std::string encodeCreatePayload(std::string_view login, std::string_view password) {
  // Joined raw and escaped once as a whole below; starting from quotedLogin would put quotes
  // inside the address and escape twice.
  std::string email(login);
  email += '@';
  email += config::mailDomain;
  const std::string quotedLogin = jsonString(login);

  std::string out;
  out += "{\"email\":" + jsonString(email);
  out += ",\"full_name\":" + quotedLogin;
  out += ",\"login_name\":" + quotedLogin;
  out += ",\"must_change_password\":true";
  out += ",\"password\":" + jsonString(password);
  out += ",\"send_notify\":false";
  out += ",\"username\":" + quotedLogin;
  out += ",\"source_id\":0}";
  return out;
}

}  // namespace request
