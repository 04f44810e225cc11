// Text helpers shared by every module: UTF-8 validity, lossy conversion, ASCII case folding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace qv {

bool is_valid_utf8(std::string_view bytes);
// is_valid_utf8 of a text given in pieces, a sequence cut between two pieces included.
class Utf8Check {
 public:
  void feed(std::string_view piece);
  // Whether the whole text fed was valid, nothing left cut at its end.
  bool valid() const { return valid_ && carry_.empty(); }

 private:
  bool valid_ = true;
  std::string carry_;  // the start of a sequence cut by the last piece's end
};
// Each ill-formed sequence becomes U+FFFD (maximal subparts, as the Unicode standard recommends).
std::string lossy_utf8(std::string_view bytes);
// A path's text: its bytes as UTF-8, ill-formed sequences replaced; nothing else changed.
std::string path_text(const std::filesystem::path& path);
// Appends the UTF-8 form of a Unicode code point.
void append_utf8(uint32_t code_point, std::string& out);
// The value of a hexadecimal digit ("0".."9", "a".."f", "A".."F"), -1 for any other character.
inline int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Inline: the guards call these for every name of every walked folder.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c);
std::string ascii_uppercase(std::string_view text);
// Equal when same characters in the same order, "A".."Z" matching "a".."z"; all else identical.
inline bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}
// `text` is ascii_iequal to one of `table`'s entries.
inline bool ascii_iequal_any(std::string_view text, std::span<const std::string_view> table) {
  for (std::string_view entry : table) {
    if (ascii_iequal(text, entry)) return true;
  }
  return false;
}

}  // namespace qv
