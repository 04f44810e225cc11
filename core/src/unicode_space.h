// Unicode white space (the White_Space property) in UTF-8 text: trimming and splitting into words.
// Ill-formed bytes are never white space.
#pragma once

#include <string_view>
#include <vector>

namespace qv {

bool is_unicode_space(char32_t c);
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_start(std::string_view text);
std::string_view trim_unicode_space_end(std::string_view text);
// Words separated by runs of white space; white space at both ends yields no empty word.
std::vector<std::string_view> split_unicode_space(std::string_view text);
// Byte offset of the first white space character, or text.size() when there is none.
size_t find_unicode_space(std::string_view text);

}  // namespace qv
