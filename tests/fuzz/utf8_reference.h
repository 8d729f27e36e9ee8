#pragma once

// A deliberately plain UTF-8 reference for the fuzz targets, written from the
// table of well-formed byte sequences rather than with the library the code
// under test uses, so that a fault in one is not hidden by the same fault in
// the other.

#include <cstddef>
#include <string>
#include <string_view>

namespace fuzz {

// Length of the well-formed UTF-8 sequence that starts at text[at], with its
// code point in *cp; 0 when the byte there starts none (stray continuation
// byte, overlong form, surrogate, beyond U+10FFFF, cut short).
inline std::size_t validSequenceLength(std::string_view text, std::size_t at, char32_t* cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const std::size_t left = text.size() - at;
  const unsigned b0 = byte(0);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t length = 0;
  unsigned low = 0x80;  // allowed range of the second byte
  unsigned high = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    length = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3;
    if (b0 == 0xe0) low = 0xa0;   // no overlong three-byte form
    if (b0 == 0xed) high = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4;
    if (b0 == 0xf0) low = 0x90;   // no overlong four-byte form
    if (b0 == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (left < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xbf) return 0;
  }
  char32_t value = b0 & (0xffu >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (byte(k) & 0x3fu);
  *cp = value;
  return length;
}

// The text with each byte that is not part of a well-formed sequence replaced,
// one byte at a time, by U+FFFD.
inline std::string replaceInvalid(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t cp = 0;
    const std::size_t length = validSequenceLength(text, at, &cp);
    if (length == 0) {
      out += "\xef\xbf\xbd";
      ++at;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

// UTF-8 for a scalar value (not a surrogate, at most U+10FFFF).
inline std::string encodeUtf8(char32_t cp) {
  std::string out;
  const auto put = [&](char32_t bits) { out += static_cast<char>(static_cast<unsigned char>(bits)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xc0 | (cp >> 6));
    put(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    put(0xe0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3f));
    put(0x80 | (cp & 0x3f));
  } else {
    put(0xf0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3f));
    put(0x80 | ((cp >> 6) & 0x3f));
    put(0x80 | (cp & 0x3f));
  }
  return out;
}

}  // namespace fuzz
