// JSON's lexical rules, for every reader that scans JSON text itself: the strict reader over a
// whole text, and the registry export's reader over a text that streams through a window.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::json {

inline bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// How many of the `count` bytes at `p` are plain string text, taken as they stand: every byte
// but the closing quotation mark, the backslash of an escape and the control characters.
inline size_t plain_string_bytes(const char* p, size_t count) {
  size_t i = 0;
  while (i < count && p[i] != '"' && p[i] != '\\' && static_cast<unsigned char>(p[i]) >= 0x20) ++i;
  return i;
}

// The character that a one-letter escape (the letter after the backslash) stands for; -1 for
// "u", whose four hexadecimal digits follow, and for any letter that is no escape.
inline int unescaped(int letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
  }
}

// A "\u" escape of a leading surrogate must be followed by one of a trailing surrogate; the two
// make one code point.
inline bool is_leading_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool is_trailing_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
inline uint32_t surrogate_pair(uint32_t leading, uint32_t trailing) {
  return (((leading - 0xD800) << 10) | (trailing - 0xDC00)) + 0x10000;
}

}  // namespace qv::json
