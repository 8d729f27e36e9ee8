#pragma once

#include <string>
#include <string_view>

namespace request {

// Writes bytes as a double-quoted string literal with backslash escapes, for
// showing a server's answer on one line whatever it holds. The double-quote
// character and the backslash get a backslash; bell, backspace, form feed, line
// feed, carriage return, tab and vertical tab are \a \b \f \n \r \t \v; other
// bytes below 0x20 and each byte outside a valid UTF-8 sequence are \xNN; every
// other non-printable character (DEL included) is \uNNNN, or \UNNNNNNNN above
// U+FFFF, in lowercase hex. Printable means a letter, mark, number,
// punctuation character or symbol (Unicode general categories L, M, N, P, S) or
// the ASCII space; printable characters are copied unchanged.
[[nodiscard]] std::string quoteDebug(std::string_view bytes);

}  // namespace request
