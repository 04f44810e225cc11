/*
 * Classifies code points as Unicode white space and uses that to trim, search and split UTF-8
 * text, returning views into the caller's text. Forward scans decode one character at a time with
 * decode_at. Trimming from the end uses space_before, which finds the well-formed character ending
 * at a position. Ill-formed bytes end trimming and stay inside words.
 */
#include "unicode_space.h"

#include <cstdint>

namespace qv {
namespace {

// Result of decoding one character: the code point, its byte count, and whether those bytes are
// well-formed; the default is an invalid one-byte unit.
struct Decoded {
  char32_t code = 0;
  size_t length = 1;
  bool valid = false;
};

// Decodes the well-formed UTF-8 sequence at `pos`; an ill-formed byte counts as one invalid unit.
Decoded decode_at(std::string_view s, size_t pos) {
  const auto b0 = static_cast<uint8_t>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need = 0;
  char32_t code = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07;
  } else {
    return {};
  }
  // The last continuation byte sits at pos + need and must lie inside the string: a 3-byte lead at
  // index 8 of a 10-byte string fails.
  if (pos + need >= s.size()) return {};
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<uint8_t>(s[pos + k]);
    if ((b & 0xC0) != 0x80) return {};
    code = (code << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  const bool overlong = (need == 2 && code < 0x800) || (need == 3 && code < 0x10000);
  if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return {};
  return {code, need + 1, true};
}

// Length in bytes of the white space character ending at `end` (exclusive), 0 when none.
size_t space_before(std::string_view s, size_t end) {
  // A character is at most 4 bytes; try each possible start.
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    const size_t start = end - len;
    const Decoded d = decode_at(s, start);
    // The first start, counting back from `end`, whose character ends exactly at `end` decides; a
    // match that is not white space stops the search with 0.
    if (d.valid && d.length == len) return is_unicode_space(d.code) ? len : 0;
  }
  return 0;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space_start(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode_at(text, pos);
    if (!d.valid || !is_unicode_space(d.code)) break;
    pos += d.length;
  }
  return text.substr(pos);
}

std::string_view trim_unicode_space_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    const size_t len = space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_space(std::string_view text) {
  return trim_unicode_space_end(trim_unicode_space_start(text));
}

size_t find_unicode_space(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode_at(text, pos);
    if (d.valid && is_unicode_space(d.code)) return pos;
    // An ill-formed byte is stepped over alone, so the scan picks up again at the very next byte.
    pos += d.valid ? d.length : 1;
  }
  return text.size();
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::string_view rest = trim_unicode_space_start(text);
  while (!rest.empty()) {
    const size_t end = find_unicode_space(rest);
    words.push_back(rest.substr(0, end));
    // Skipping the whole run after each word keeps empty words out: "a  b" gives "a" then "b".
    rest = trim_unicode_space_start(rest.substr(end));
  }
  return words;
}

}  // namespace qv
