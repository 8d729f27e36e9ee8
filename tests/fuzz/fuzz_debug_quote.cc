// Property of the debug quoting: the literal is one line, reads back to exactly
// the input bytes, and writes each piece in the one form the quoting rules give
// it (a byte outside UTF-8 as \xNN, a control as its short escape or \xNN, a
// non-printable character as \u or \U, a printable one unchanged).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/quoted_reader.h"
#include "tests/fuzz/require.h"
#include "tests/fuzz/utf8_reference.h"
#include "request/gitea/debug_quote.h"

namespace {

using fuzz::require;

// Characters whose category is fixed for good and is not L, M, N, P or S:
// controls, space and line separators, some format characters, private use and
// noncharacters. A short, stable list in place of a full Unicode table.
bool knownNonPrintable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0xa0 || cp == 0xad || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202f) ||
         (cp >= 0x205f && cp <= 0x2064) || cp == 0x3000 || cp == 0xfeff ||
         (cp >= 0xe000 && cp <= 0xf8ff) || (cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) == 0xfffe ||
         cp >= 0xf0000;
}

// Characters that are letters, numbers, punctuation or symbols in every
// Unicode version the library may carry.
bool knownPrintable(char32_t cp) {
  return (cp >= 0x20 && cp < 0x7f) || (cp >= 0xa1 && cp <= 0x17f && cp != 0xad) ||
         (cp >= 0x4e00 && cp <= 0x9fa5) || (cp >= 0x1f600 && cp <= 0x1f64f);
}

bool hasShortEscape(char32_t cp) { return (cp >= '\a' && cp <= '\r') || cp == '"' || cp == '\\'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string quoted = request::quoteDebug(input);

  const auto pieces = fuzz::readQuoted(quoted);
  require(pieces.has_value(), "the output is a well-formed literal");

  // Walk the input as the quoting rules see it, one well-formed character or
  // one stray byte at a time, alongside the pieces read back.
  using Kind = fuzz::Piece::Kind;
  std::size_t at = 0;
  for (const auto& piece : *pieces) {
    require(at < input.size(), "no piece beyond the input");
    char32_t cp = 0;
    const std::size_t length = fuzz::validSequenceLength(input, at, &cp);
    if (length == 0) {
      require(piece.kind == Kind::byteEscape && piece.bytes == input.substr(at, 1),
              "a byte outside UTF-8 is \\xNN of that byte");
      at += 1;
      continue;
    }
    require(piece.bytes == input.substr(at, length), "each piece stands for one whole input character");
    switch (piece.kind) {
      case Kind::raw:
        require(!knownNonPrintable(cp) && cp != '"' && cp != '\\', "only printable characters are unchanged");
        break;
      case Kind::shortEscape:
        break;  // the reader accepts only the nine that exist
      case Kind::byteEscape:
        require(cp < 0x20 && !hasShortEscape(cp), "\\xNN only for a control without a short escape");
        break;
      case Kind::charEscape:
        require(cp >= 0x7f && !knownPrintable(cp), "\\uNNNN only for a non-printable character");
        break;
      case Kind::wideEscape:
        require(cp > 0xffff && !knownPrintable(cp), "\\UNNNNNNNN only above U+FFFF for a non-printable");
        break;
    }
    if (hasShortEscape(cp)) {
      require(piece.kind == Kind::shortEscape, "the short escape where one exists");
    } else if (knownPrintable(cp)) {
      require(piece.kind == Kind::raw, "a printable character is unchanged");
    }
    at += length;
  }
  require(at == input.size(), "the pieces give the whole input back");
  return 0;
}
