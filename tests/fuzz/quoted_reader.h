#pragma once

// Reads back a double-quoted literal of the debug line: the inverse of the
// escaping, written independently of the code that produces it. The reader is
// strict: anything the escaping never writes (an unknown escape, uppercase hex,
// a raw double quote or control byte, raw bytes that are not well-formed UTF-8)
// makes it fail, so that a fuzz target using it checks the form as well as the
// bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/utf8_reference.h"

namespace fuzz {

// One unit of the literal and the bytes it stands for.
struct Piece {
  enum class Kind {
    raw,          // a character copied unchanged
    shortEscape,  // \a \b \f \n \r \t \v \\ or \"
    byteEscape,   // \xNN
    charEscape,   // \uNNNN
    wideEscape,   // \UNNNNNNNN
  };
  Kind kind;
  std::string bytes;
  char32_t value;  // the code point, or the byte for \xNN
};

namespace detail {

inline std::optional<char32_t> lowerHex(std::string_view text, std::size_t at, std::size_t digits) {
  if (text.size() - at < digits) return std::nullopt;
  char32_t value = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const char c = text[at + k];
    char32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<char32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

inline std::optional<char> shortEscapeByte(char c) {
  switch (c) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    case '\\': return '\\';
    case '"': return '"';
    default: return std::nullopt;
  }
}

}  // namespace detail

// The pieces of literal, which must be a whole literal: a double quote, the
// pieces, a double quote. No value when it is not one.
inline std::optional<std::vector<Piece>> readQuoted(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  const std::string_view body = literal.substr(1, literal.size() - 2);
  std::vector<Piece> pieces;
  std::size_t at = 0;
  while (at < body.size()) {
    const auto c = static_cast<unsigned char>(body[at]);
    if (c == '"' || c < 0x20 || c == 0x7f) return std::nullopt;
    if (c != '\\') {
      char32_t cp = 0;
      const std::size_t length = validSequenceLength(body, at, &cp);
      if (length == 0) return std::nullopt;
      pieces.push_back({Piece::Kind::raw, std::string(body.substr(at, length)), cp});
      at += length;
      continue;
    }
    if (at + 1 >= body.size()) return std::nullopt;  // the backslash escapes the closing quote
    const char kind = body[at + 1];
    if (const auto b = detail::shortEscapeByte(kind)) {
      pieces.push_back({Piece::Kind::shortEscape, std::string(1, *b), static_cast<unsigned char>(*b)});
      at += 2;
      continue;
    }
    std::size_t digits = 0;
    Piece::Kind pieceKind{};
    if (kind == 'x') {
      digits = 2;
      pieceKind = Piece::Kind::byteEscape;
    } else if (kind == 'u') {
      digits = 4;
      pieceKind = Piece::Kind::charEscape;
    } else if (kind == 'U') {
      digits = 8;
      pieceKind = Piece::Kind::wideEscape;
    } else {
      return std::nullopt;
    }
    const auto value = detail::lowerHex(body, at + 2, digits);
    if (!value) return std::nullopt;
    if (pieceKind == Piece::Kind::byteEscape) {
      pieces.push_back({pieceKind, std::string(1, static_cast<char>(static_cast<unsigned char>(*value))), *value});
    } else {
      if (*value > 0x10ffff || (*value >= 0xd800 && *value <= 0xdfff)) return std::nullopt;
      pieces.push_back({pieceKind, encodeUtf8(*value), *value});
    }
    at += 2 + digits;
  }
  return pieces;
}

}  // namespace fuzz
