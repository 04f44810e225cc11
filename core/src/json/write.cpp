/*
 * Writes text as a JSON string literal. append_string wraps the text in quotation marks. If the
 * text is not valid UTF-8, it first replaces the bad bytes. It then passes the text to
 * append_escaped, which copies each run of plain bytes with a single append.
 */
#include "json/write.h"

#include "text.h"

namespace qv::json {
namespace {

// plain marks the start of the pending unescaped run. Each escaped byte flushes that run, and the
// tail is flushed after the loop.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // c is unsigned, so bytes 0x80 and above pass through unchanged as UTF-8.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0x0F]);
    }
  }
  out.append(text.substr(plain));
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  if (is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, lossy_utf8(text));
  }
  out.push_back('"');
}

}  // namespace qv::json
