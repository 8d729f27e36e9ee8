#include "common/escape.h"

#include <utf8proc.h>

#include <cstddef>
#include <cstdint>

namespace common {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Printable is what Unicode 15.0 makes printable, whichever version the
// installed utf8proc knows (Debian 12's knows 15.0, Debian 13's 15.1), so
// that the same bytes give the same line on every release. These are the
// code points that the later version of a supported release assigned:
// Ideographic Description Characters, a CJK stroke and CJK Extension I.
struct CodePoints {
  utf8proc_int32_t first, last;
};
constexpr CodePoints kAssignedAfterUnicode15[] = {{0x2FFC, 0x2FFF}, {0x31EF, 0x31EF}, {0x2EBF0, 0x2EE5D}};

bool isPrintable(utf8proc_int32_t cp) {
  if (cp == ' ') return true;
  for (const CodePoints& later : kAssignedAfterUnicode15) {
    if (cp >= later.first && cp <= later.last) return false;
  }
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      // Separators (Z*), controls, format characters, surrogates, private use
      // and unassigned code points.
      return false;
  }
}

void appendHex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hexDigits[(value >> shift) & 0xf];
}

}  // namespace

std::string escapeText(std::string_view bytes, Quotes quotes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t len =
        utf8proc_iterate(data + i, static_cast<utf8proc_ssize_t>(bytes.size() - i), &cp);
    if (len < 0) {
      // Not valid UTF-8 (stray continuation byte, overlong form, surrogate,
      // beyond U+10FFFF, cut short): show this one byte and go on with the next.
      appendHex(out, "\\x", static_cast<unsigned char>(bytes[i]), 2);
      ++i;
      continue;
    }
    const auto n = static_cast<std::size_t>(len);
    switch (cp) {
      case '"':
      case '\\':
        if (quotes == Quotes::escape) out += '\\';
        out += static_cast<char>(cp);
        break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default: {
        const auto value = static_cast<std::uint32_t>(cp);
        if (isPrintable(cp)) {
          out.append(bytes.substr(i, n));
        } else if (value < 0x20) {
          appendHex(out, "\\x", value, 2);
        } else if (value < 0x10000) {
          appendHex(out, "\\u", value, 4);
        } else {
          appendHex(out, "\\U", value, 8);
        }
      }
    }
    i += n;
  }
  return out;
}

}  // namespace common
