#pragma once

#include <string>
#include <string_view>

namespace common {

// What escapeText does with the double-quote character and the backslash.
enum class Quotes {
  keep,    // unchanged: the text is shown as it is, only made harmless
  escape,  // preceded by a backslash: the text is the inside of a string literal
};

// Writes bytes so that none of them can act on a terminal or split a line:
// bell, backspace, form feed, line feed, carriage return, tab and vertical tab
// become \a \b \f \n \r \t \v; other bytes below 0x20 and each byte outside a
// valid UTF-8 sequence become \xNN; every other non-printable character (DEL
// included) becomes \uNNNN, or \UNNNNNNNN above U+FFFF, in lowercase hex.
// Printable means a letter, mark, number, punctuation character or symbol
// (Unicode general categories L, M, N, P, S) or the ASCII space; printable
// characters are copied unchanged, so printable text comes back as it was.
[[nodiscard]] std::string escapeText(std::string_view bytes, Quotes quotes);

}  // namespace common
