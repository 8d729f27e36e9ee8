#pragma once

#include <string>
#include <string_view>

namespace request {

// Writes bytes as a double-quoted string literal with backslash escapes, for
// showing a server's answer on one line whatever it holds: the double-quote
// character and the backslash get a backslash, and every non-printable
// character or byte outside UTF-8 is escaped as common::escapeText describes.
[[nodiscard]] std::string quoteDebug(std::string_view bytes);

}  // namespace request
