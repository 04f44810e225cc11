/*
 * Checks and repairs UTF-8 with one rule: utf8_sequence measures the sequence at a position, and
 * is_valid_utf8, Utf8Check::feed and lossy_utf8 walk the text with it, stopping, carrying over or
 * replacing wherever it finds none. The rest encodes code points and upper-cases ASCII.
 */
#include "text.h"

#include <cstdint>

namespace qv {
namespace {

// Length of the well-formed UTF-8 sequence at `pos`, or 0 when ill-formed; `maximal` receives
// the length of the maximal subpart to replace with one U+FFFD.
size_t utf8_sequence(std::string_view s, size_t pos, size_t& maximal) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b0 = byte(pos);
  maximal = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 fall through to the refusal because they could only begin overlong two-byte
  // forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    // Narrowing the second byte's range refuses overlong forms after 0xE0 and the surrogates
    // U+D800..U+DFFF after 0xED.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    // In the same way, 0xF0 needs a second byte of 0x90 or more, which refuses overlong forms, and
    // 0xF4 allows at most 0x8F, so nothing goes past U+10FFFF.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text is refused while maximal still counts the bytes
    // matched so far, which lets feed tell it apart from a bad byte: for E2 82 at the end, maximal
    // is 2.
    if (pos + k >= s.size()) return 0;
    const uint8_t b = byte(pos + k);
    const uint8_t l = k == 1 ? lo : 0x80;
    const uint8_t h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    maximal = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t maximal;
    const size_t n = utf8_sequence(bytes, i, maximal);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void Utf8Check::feed(std::string_view piece) {
  if (!valid_) return;
  std::string joined;
  if (!carry_.empty()) {
    joined = std::move(carry_) + std::string(piece);
    carry_.clear();
    piece = joined;
  }
  for (size_t i = 0; i < piece.size();) {
    size_t maximal;
    const size_t n = utf8_sequence(piece, i, maximal);
    if (n == 0) {
      // Well formed as far as the piece goes: the next piece tells.
      if (i + maximal == piece.size()) {
        // The cut sequence is kept whole (for example a lone E2 at a piece's end) and joined ahead
        // of the next piece; valid() stays false while it is held.
        carry_ = std::string(piece.substr(i));
      } else {
        valid_ = false;
      }
      return;
    }
    i += n;
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t maximal;
    const size_t n = utf8_sequence(bytes, i, maximal);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only the maximal subpart is skipped: for E2 41, one U+FFFD replaces E2, and 41 is then
      // copied as itself.
      i += maximal;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

void append_utf8(uint32_t code_point, std::string& out) {
  const uint32_t cp = code_point;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For U+00E9, 0xC0|(0xE9>>6) gives 0xC3 and 0x80|(0xE9&0x3F) gives 0xA9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

}  // namespace qv
