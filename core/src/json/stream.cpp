// The streaming reader: syntax, numbers, strings, positions. Each error is placed where reading
// stops (the line, and the column in bytes from the line's start), since the texts and their
// positions are part of the file formats.
#include "json/stream.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "json/syntax.h"
#include "text.h"

namespace qv::json {

namespace {

// Powers of ten, indexed by the exponent's magnitude in f64_from_parts, so that a decimal exponent
// inside the table costs one multiplication or division.
constexpr double POW10[] = {
#include "json/pow10.inc"
};
// An exponent whose magnitude reaches this count is not looked up directly: f64_from_parts first
// steps it toward zero by 308 at a time.
constexpr size_t POW10_COUNT = sizeof(POW10) / sizeof(POW10[0]);

// A source is asked for this much at a time.
constexpr size_t SOURCE_PIECE = size_t{64} * 1024;

// Each text goes through error or peek_error, which add the position, and Error::text then appends
// " at line L column C" to it.
constexpr const char* EOF_LIST = "EOF while parsing a list";
constexpr const char* EOF_OBJECT = "EOF while parsing an object";
constexpr const char* EOF_STRING = "EOF while parsing a string";
constexpr const char* EOF_VALUE = "EOF while parsing a value";
constexpr const char* EXPECTED_COLON = "expected `:`";
constexpr const char* EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
constexpr const char* EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
constexpr const char* EXPECTED_IDENT = "expected ident";
constexpr const char* EXPECTED_VALUE = "expected value";
constexpr const char* INVALID_ESCAPE = "invalid escape";
constexpr const char* INVALID_NUMBER = "invalid number";
constexpr const char* NUMBER_OUT_OF_RANGE = "number out of range";
constexpr const char* INVALID_CODE_POINT = "invalid unicode code point";
constexpr const char* CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* KEY_MUST_BE_STRING = "key must be a string";
constexpr const char* LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr const char* TRAILING_COMMA = "trailing comma";
constexpr const char* TRAILING_CHARACTERS = "trailing characters";
constexpr const char* END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr const char* RECURSION_LIMIT = "recursion limit exceeded";

// Wraps the error so that it converts to the failing state of Done or of any Parsed<T> that the
// caller returns.
std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// True when a * 10 + b would exceed max, tested without computing it: with max INT32_MAX (max / 10
// = 214748364, max % 10 = 7), a = 214748364 and b = 8 overflows, while b = 7 does not.
bool overflows(uint64_t a, uint64_t b, uint64_t max) { return a >= max / 10 && (a > max / 10 || b > max % 10); }

// Keeps exponent sums inside the 32-bit range, so that adding further digits or a parsed exponent
// cannot overflow int64_t.
int64_t clamp_i32(int64_t v) { return std::clamp<int64_t>(v, INT32_MIN, INT32_MAX); }

// Shortest round-trip digits, laid out as the reader's messages show floats:
// 1.0, 0.5, 1e20 -> "100000000000000000000.0" up to 16 digits, then "1e21", "1.5e-7".
std::string format_float(double value) {
  // NaN compares false with zero, so it is reported as "NaN" whatever its sign bit.
  if (!std::isfinite(value)) return value < 0 ? "-inf" : (std::isnan(value) ? "NaN" : "inf");
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  double magnitude = std::fabs(value);
  if (magnitude == 0) return out + "0.0";
  char buf[64];
  // Scientific format with no precision gives the shortest digits that round-trip; the sign was
  // taken off above, so only the magnitude is written.
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int sci_exp = 0;
  // std::from_chars does not accept a leading '+', so it is skipped before the exponent digits are
  // read.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), sci_exp);
  const int length = static_cast<int>(digits.size());
  // Example 12.5: to_chars gives "1.25e+01", so digits is "125", sci_exp 1, k = -1 and kk = 2, the
  // count of digits before the point.
  const int k = sci_exp - (length - 1);  // value = digits * 10^k
  const int kk = length + k;
  // Whole numbers of at most 16 digits are written out with ".0": 1e15 gives k = 15 and kk = 16,
  // so "1000000000000000.0"; 1e16 has kk = 17 and takes the exponent form "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// Code points that the reader's messages show escaped inside a quoted string.
bool shown_escaped(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return true;
  if (cp >= 0x300 && cp <= 0x36F) return true;  // combining marks
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F))
    return true;
  // For code points of 0x10000 and above, the cp >= 0xFFFE test is true, but only those from
  // 0xE0000 pass the next line; the rest fall through to the later checks.
  if (cp == 0xFEFF || (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xFFF0 && cp <= 0xFFFB) || cp >= 0xFFFE) {
    if (cp < 0x10000 || cp >= 0xE0000) return true;
  }
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;  // private use
  if (cp >= 0xE0000) return true;                 // tags, variation selectors, private planes
  return false;
}

// A string as the reader's messages quote it: "a\"b\n".
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t len = 1;
    // The lead byte sets the sequence length only when enough bytes remain; otherwise the byte
    // stands alone as its own value, so a final 0xE2 becomes cp 0xE2 and is copied as that one
    // byte.
    if (c >= 0xF0 && i + 3 < s.size() + 0) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      len = 2;
    }
    switch (cp) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (shown_escaped(cp)) out += fmt::format("\\u{{{:x}}}", cp);
        else out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace

std::string describe(const Number& n) {
  switch (n.type) {
    case Number::Type::U64: return fmt::format("integer `{}`", n.u);
    case Number::Type::I64: return fmt::format("integer `{}`", n.i);
    case Number::Type::F64: return fmt::format("floating point `{}`", format_float(n.f));
    // An integer outside the 64-bit range is shown exactly as it was written, for example integer
    // `-9223372036854775809`, not as its floating approximation.
    case Number::Type::Big: return fmt::format("integer `{}`", n.literal);
  }
  return "integer";
}

std::string describe(const Content& c) {
  switch (c.type) {
    case Content::Type::Null: return "null";
    case Content::Type::Bool: return c.boolean ? "boolean `true`" : "boolean `false`";
    case Content::Type::Number: return describe(c.number);
    case Content::Type::String: return "string " + debug_quoted(c.text);
    case Content::Type::Seq: return "sequence";
    case Content::Type::Map: return "map";
  }
  return "map";
}

std::string Error::text() const {
  // A line of 0 marks an error that has no position yet; fix supplies one once the reader knows
  // where it stopped.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// --- positions

Deserializer::Position Deserializer::position_of(size_t index) const {
  std::string_view before = s_.substr(0, index);
  size_t last_nl = before.rfind('\n');
  if (last_nl == std::string_view::npos) return {1 + dropped_lines_, dropped_column_ + index};
  size_t start_of_line = last_nl + 1;
  size_t line = 1 + dropped_lines_ +
                static_cast<size_t>(std::count(before.begin(), before.begin() + static_cast<ptrdiff_t>(start_of_line), '\n'));
  return {line, index - start_of_line};
}

// --- reading from a source

bool Deserializer::fill() {
  // A text given whole starts with source_done_ set, so every peek at its end fails here without
  // further work.
  if (source_done_) return false;
  const size_t kept = window_.size();
  size_t got = 0;
  // The new room is not filled with zeros first: a source may give a few bytes at a time.
  window_.resize_and_overwrite(kept + SOURCE_PIECE, [&](char* data, size_t) {
    // A source that reports more than it was asked for is capped, and the bytes kept from earlier
    // pieces are never touched.
    got = std::min((*source_)(std::span(data + kept, SOURCE_PIECE)), SOURCE_PIECE);
    return kept + got;
  });
  // Resizing may move the buffer, so the view is re-pointed each time even when nothing new
  // arrived.
  s_ = window_;
  // A piece of zero bytes ends the source for good; later calls return false at once without
  // asking the source again.
  if (got == 0) source_done_ = true;
  return got > 0;
}

void Deserializer::drop_read() {
  // Only once a piece's worth is read, so that moving the rest down costs little per byte.
  if (source_ == nullptr || i_ < SOURCE_PIECE) return;
  // Drops only the read bytes before i_; the line and column counters below take over what
  // position_of can no longer count in the window.
  const std::string_view read = s_.substr(0, i_);
  const size_t last_nl = read.rfind('\n');
  if (last_nl == std::string_view::npos) {
    dropped_column_ += i_;
  } else {
    dropped_lines_ += static_cast<size_t>(std::count(read.begin(), read.end(), '\n'));
    // Assigned, not added: the column restarts after the last line feed dropped. For example,
    // 70000 read bytes whose last line feed is at 69990 leave a column of 9.
    dropped_column_ = i_ - (last_nl + 1);
  }
  // Indices held into s_, such as the start of a number in parse_integer, would go stale here,
  // which is why this runs only from has_next_element, before an element begins.
  window_.erase(0, i_);
  s_ = window_;
  i_ = 0;
}

Error Deserializer::error(std::string message) const {
  // i_ is one past the last consumed byte, so the column is that byte's 1-based column: after 'a'
  // is consumed in "ab", i_ is 1 and the column is 1.
  Position p = position_of(i_);
  return Error{std::move(message), p.line, p.column};
}

Error Deserializer::peek_error(std::string message) const {
  // One past i_ gives the 1-based column of the byte not yet consumed; at the end of the text it
  // is clamped to the length.
  Position p = position_of(std::min(s_.size(), i_ + 1));
  return Error{std::move(message), p.line, p.column};
}

Error Deserializer::fix(Error e) const {
  // An error that already has a position keeps it, so an error built deep inside is not moved to
  // where the outer reading stopped.
  if (e.line != 0) return e;
  Position p = position_of(i_);
  e.line = p.line;
  e.column = p.column;
  return e;
}

// --- tokens

int Deserializer::parse_whitespace() {
  while (i_ < s_.size() || fill()) {
    const char c = s_[i_];
    // The byte goes out as unsigned, so every byte, 0x80 and above included, is non-negative and
    // -1 means only the end of the text.
    if (!is_whitespace(c)) return static_cast<unsigned char>(c);
    ++i_;
  }
  return -1;
}

Done Deserializer::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    int c = next_char();
    if (c < 0) return fail(error(EOF_VALUE));
    // The mismatching byte is already consumed, so for "nux" the error is placed at the 'x'.
    if (c != static_cast<unsigned char>(expected)) return fail(error(EXPECTED_IDENT));
  }
  return {};
}

Done Deserializer::parse_object_colon() {
  int p = parse_whitespace();
  if (p == ':') {
    eat();
    return {};
  }
  if (p < 0) return fail(peek_error(EOF_OBJECT));
  return fail(peek_error(EXPECTED_COLON));
}

Done Deserializer::closed(Done inside, Done end) const {
  // The inside's failure takes precedence; the closing bracket's result is used only when the
  // inside succeeded.
  if (inside && !end) inside = std::move(end);
  if (!inside) return fail(fix(std::move(inside).error()));
  return {};
}

Done Deserializer::enter() {
  // The count is lowered before it is tested, so from 128 at most 127 arrays or objects can be
  // open at once; the 128th fails here.
  if (--remaining_depth_ == 0) return fail(peek_error(RECURSION_LIMIT));
  return {};
}

Done Deserializer::end_map() {
  int p = parse_whitespace();
  if (p == '}') {
    eat();
    return {};
  }
  // This is reached when the content failed: a successful each_entry stops only at '}'.
  if (p == ',') return fail(peek_error(TRAILING_COMMA));
  if (p < 0) return fail(peek_error(EOF_OBJECT));
  return fail(peek_error(TRAILING_CHARACTERS));
}

Done Deserializer::end_seq() {
  int p = parse_whitespace();
  if (p == ']') {
    eat();
    return {};
  }
  if (p == ',') {
    eat();
    // The comma is consumed first, so a following ']' is reported as a trailing comma at the
    // bracket.
    if (parse_whitespace() == ']') return fail(peek_error(TRAILING_COMMA));
    return fail(peek_error(TRAILING_CHARACTERS));
  }
  if (p < 0) return fail(peek_error(EOF_LIST));
  return fail(peek_error(TRAILING_CHARACTERS));
}

Done Deserializer::end() {
  // Only white space may follow the value; any other byte, for example the second value in "1 2",
  // is reported at its position.
  if (parse_whitespace() >= 0) return fail(peek_error(TRAILING_CHARACTERS));
  return {};
}

Parsed<bool> Deserializer::has_next_key(bool& first) {
  int p = parse_whitespace();
  if (p < 0) return fail(peek_error(EOF_OBJECT));
  if (p == '}') return false;
  if (first) {
    first = false;
    // The quote is left in place for next_key to consume; a first entry must start with a key, so
    // "{1:2}" fails here.
    if (p == '"') return true;
    return fail(peek_error(KEY_MUST_BE_STRING));
  }
  if (p == ',') {
    eat();
    int q = parse_whitespace();
    if (q == '"') return true;
    if (q == '}') return fail(peek_error(TRAILING_COMMA));
    // After a comma the text may not end, and that is reported as EOF_VALUE, not EOF_OBJECT.
    if (q < 0) return fail(peek_error(EOF_VALUE));
    return fail(peek_error(KEY_MUST_BE_STRING));
  }
  return fail(peek_error(EXPECTED_OBJECT_COMMA_OR_END));
}

Parsed<bool> Deserializer::has_next_element(bool& first) {
  int p = parse_whitespace();
  if (p < 0) return fail(peek_error(EOF_LIST));
  if (p == ']') return false;
  if (first) {
    first = false;
    // Between elements no token is open, so this is where already-read bytes of a source may be
    // dropped; the element's first byte is still unread.
    drop_read();
    return true;
  }
  if (p == ',') {
    eat();
    int q = parse_whitespace();
    if (q == ']') return fail(peek_error(TRAILING_COMMA));
    if (q < 0) return fail(peek_error(EOF_VALUE));
    drop_read();
    return true;
  }
  return fail(peek_error(EXPECTED_LIST_COMMA_OR_END));
}

Parsed<std::optional<std::string>> Deserializer::next_key(bool& first) {
  QV_ASSIGN_OR_RETURN(const bool more, has_next_key(first));
  if (!more) return std::nullopt;
  // Consumes the key's opening quote that has_next_key left in place.
  eat();
  return parse_str();
}

Done Deserializer::element_into(Content& seq) {
  QV_ASSIGN_OR_RETURN(Content item, any());
  seq.items.push_back(std::move(item));
  return {};
}

Done Deserializer::entry_into(Content& map, std::string key) {
  QV_RETURN_IF_ERROR(parse_object_colon());
  QV_ASSIGN_OR_RETURN(Content value, any());
  // The key is pushed only after its value was read, so on failure keys and items keep the same
  // length.
  map.keys.push_back(std::move(key));
  map.items.push_back(std::move(value));
  return {};
}

// --- strings

// Reads the four digits one by one: reading stops at the first one that is not hexadecimal, and
// the error is placed just after it.
Parsed<uint16_t> Deserializer::decode_hex_escape() {
  int value = 0;
  for (int k = 0; k < 4; ++k) {
    if (i_ == s_.size() && !fill()) return fail(error(EOF_STRING));
    // A byte from 0x80 up is converted as unsigned, so it cannot be mistaken for a negative value.
    const int h = hex_digit(static_cast<unsigned char>(s_[i_]));
    ++i_;
    if (h < 0) return fail(error(INVALID_ESCAPE));
    value = (value << 4) | h;
  }
  return static_cast<uint16_t>(value);
}

Done Deserializer::parse_unicode_escape(std::string& out) {
  QV_ASSIGN_OR_RETURN(const uint32_t first, decode_hex_escape());
  // A trailing surrogate may only come second in a pair, so one met first is refused.
  if (is_trailing_surrogate(first)) return fail(error(LONE_SURROGATE));
  if (!is_leading_surrogate(first)) {
    append_utf8(first, out);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (peek() < 0) return fail(error(EOF_STRING));
  // The offending byte is consumed before the error is made, so the error is placed at that byte
  // rather than before it.
  if (peek() != '\\') {
    eat();
    return fail(error(END_OF_HEX_ESCAPE));
  }
  eat();
  if (peek() < 0) return fail(error(EOF_STRING));
  if (peek() != 'u') {
    eat();
    return fail(error(END_OF_HEX_ESCAPE));
  }
  eat();
  QV_ASSIGN_OR_RETURN(const uint32_t second, decode_hex_escape());
  if (!is_trailing_surrogate(second)) return fail(error(LONE_SURROGATE));
  append_utf8(surrogate_pair(first, second), out);
  return {};
}

// A string that is only checked takes any four hexadecimal digits after "\u".
Done Deserializer::parse_escape(std::string* out) {
  const int c = next_char();
  if (c < 0) return fail(error(EOF_STRING));
  if (c == 'u') {
    if (out != nullptr) return parse_unicode_escape(*out);
    QV_RETURN_IF_ERROR(decode_hex_escape());
    return {};
  }
  // 'u' was handled above, so -1 here means the letter is not an escape, for example "\x".
  const int decoded = unescaped(c);
  if (decoded < 0) return fail(error(INVALID_ESCAPE));
  if (out != nullptr) out->push_back(static_cast<char>(decoded));
  return {};
}

Done Deserializer::read_str(std::string* out) {
  size_t start = i_;
  while (true) {
    // Skips a run of plain bytes at once; the byte it stops at is a quote, a backslash or a
    // control character, or the run reaches the end of the window.
    i_ += plain_string_bytes(s_.data() + i_, s_.size() - i_);
    if (i_ == s_.size()) {
      // After a fill, start and i_ are still valid indices: nothing is dropped while a string is
      // open.
      if (fill()) continue;
      return fail(error(EOF_STRING));
    }
    const char c = s_[i_];
    // The plain run is copied before the stopping byte is handled, so escapes are appended after
    // the text that came before them.
    if (out != nullptr) out->append(s_.substr(start, i_ - start));
    ++i_;
    if (c == '"') {
      // UTF-8 is checked on the decoded string as a whole, escapes included, and the error is
      // placed at the closing quote; a string that is only checked is not tested.
      if (out != nullptr && !is_valid_utf8(*out)) return fail(error(INVALID_CODE_POINT));
      return {};
    }
    // Any byte other than a quote or a backslash that stops the run is below 0x20, and the error
    // is placed at it.
    if (c != '\\') return fail(error(CONTROL_CHARACTER));
    QV_RETURN_IF_ERROR(parse_escape(out));
    // Decoded text now restarts after the escape.
    start = i_;
  }
}

Parsed<std::string> Deserializer::parse_str() {
  std::string out;
  QV_RETURN_IF_ERROR(read_str(&out));
  return out;
}

Done Deserializer::ignore_str() { return read_str(nullptr); }

// --- numbers

Parsed<double> Deserializer::f64_from_parts(bool positive, uint64_t significand, int64_t exponent) {
  double f = static_cast<double>(significand);
  while (true) {
    uint64_t magnitude = exponent < 0 ? static_cast<uint64_t>(-exponent) : static_cast<uint64_t>(exponent);
    // Inside the table, one multiplication or division gives the result; overflow to infinity is
    // refused, while a division that underflows yields zero.
    if (magnitude < POW10_COUNT) {
      double pow = POW10[magnitude];
      if (exponent >= 0) {
        f *= pow;
        if (std::isinf(f)) return fail(error(NUMBER_OUT_OF_RANGE));
      } else {
        f /= pow;
      }
      break;
    }
    // Once the value has reached zero, further division changes nothing, so the loop stops.
    if (f == 0.0) break;
    // A positive exponent beyond the table with a nonzero value would give infinity.
    if (exponent >= 0) return fail(error(NUMBER_OUT_OF_RANGE));
    // A large negative exponent is reduced in steps: with exponent -400, if 400 is past the table,
    // f becomes significand / 1e308 and the exponent -92, which is then looked up.
    f /= 1e308;
    exponent += 308;
  }
  return positive ? f : -f;
}

Parsed<double> Deserializer::parse_exponent(bool positive, uint64_t significand, int64_t starting_exp) {
  eat();
  bool positive_exp = true;
  int p = peek_or_null();
  if (p == '+') {
    eat();
  } else if (p == '-') {
    eat();
    positive_exp = false;
  }
  // An exponent needs at least one digit after its optional sign: "1e" fails with EOF_VALUE,
  // "1e+x" with INVALID_NUMBER at the 'x'.
  int next = next_char();
  if (next < 0) return fail(error(EOF_VALUE));
  if (next < '0' || next > '9') return fail(error(INVALID_NUMBER));
  int64_t exp = next - '0';
  while (true) {
    int c = peek_or_null();
    if (c < '0' || c > '9') break;
    eat();
    int digit = c - '0';
    // Exponent digits stop accumulating before they pass INT32_MAX, so exp stays within int64_t.
    if (overflows(static_cast<uint64_t>(exp), static_cast<uint64_t>(digit), INT32_MAX)) {
      // An exponent too large to hold: infinity is refused, zero is zero.
      if (significand != 0 && positive_exp) return fail(error(NUMBER_OUT_OF_RANGE));
      while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
      // The sign of the significand is kept, so "-1e-9999999999" gives -0.0.
      return positive ? 0.0 : -0.0;
    }
    exp = exp * 10 + digit;
  }
  // The exponent carried in from the integer and fraction digits is combined with the written one:
  // "1.25e3" arrives with 125 and -2, and 3 makes 1.
  int64_t final_exp = clamp_i32(positive_exp ? starting_exp + exp : starting_exp - exp);
  return f64_from_parts(positive, significand, final_exp);
}

Parsed<double> Deserializer::parse_decimal(bool positive, uint64_t significand, int64_t exponent_before) {
  eat();
  // Counts the fraction digits as a negative exponent: "1.5" ends with significand 15 and exponent
  // -1.
  int64_t after = 0;
  while (true) {
    int c = peek_or_null();
    if (c < '0' || c > '9') break;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Digits that no longer fit are consumed but neither added nor counted, so the exponent
    // matches the digits kept.
    if (overflows(significand, digit, UINT64_MAX)) {
      // Further digits cannot change the value any more.
      while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
      int q = peek_or_null();
      if (q == 'e' || q == 'E') return parse_exponent(positive, significand, clamp_i32(exponent_before + after));
      return f64_from_parts(positive, significand, clamp_i32(exponent_before + after));
    }
    eat();
    significand = significand * 10 + digit;
    --after;
  }
  // A point must be followed by a digit: "1." fails with EOF_VALUE at the end, "1.x" with
  // INVALID_NUMBER at the 'x'.
  if (after == 0) {
    if (peek() >= 0) return fail(peek_error(INVALID_NUMBER));
    return fail(error(EOF_VALUE));
  }
  int64_t exponent = clamp_i32(exponent_before + after);
  int q = peek_or_null();
  if (q == 'e' || q == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

Parsed<double> Deserializer::parse_long_integer(bool positive, uint64_t significand) {
  int64_t exponent = 0;
  while (true) {
    int c = peek_or_null();
    if (c >= '0' && c <= '9') {
      eat();
      // Each integer digit that no longer fits is dropped and counted as a factor of ten:
      // "18446744073709551616" keeps 1844674407370955161, and the final '6' gives exponent 1.
      exponent = clamp_i32(exponent + 1);
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent);
    } else {
      return f64_from_parts(positive, significand, exponent);
    }
  }
}

Parsed<Number> Deserializer::finish_number(bool positive, uint64_t significand, size_t start) {
  Number n;
  int c = peek_or_null();
  if (c == '.' || c == 'e' || c == 'E') {
    // Both helpers start by consuming the '.' or 'e' seen here.
    QV_ASSIGN_OR_RETURN(n.f, c == '.' ? parse_decimal(positive, significand, 0) : parse_exponent(positive, significand, 0));
    n.type = Number::Type::F64;
    return n;
  }
  if (positive) {
    n.type = Number::Type::U64;
    n.u = significand;
    return n;
  }
  if (significand == 0) {  // "-0" reads as a float, as the reference reader does
    n.type = Number::Type::F64;
    n.f = -0.0;
    return n;
  }
  // Magnitudes up to 2^63 fit a negative int64_t.
  if (significand <= static_cast<uint64_t>(INT64_MAX) + 1) {
    n.type = Number::Type::I64;
    // Negating 2^63 as an int64_t would overflow, so that one value, "-9223372036854775808", is
    // set directly.
    n.i = significand == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(significand);
    return n;
  }
  // An integer below the 64-bit range: kept as written.
  n.type = Number::Type::Big;
  // The approximation is kept next to the literal written in the text.
  n.f = -static_cast<double>(significand);
  n.literal = std::string(s_.substr(start, i_ - start));
  return n;
}

Parsed<Number> Deserializer::parse_integer(bool positive) {
  // When negative, the '-' was already consumed by parse_number, so start steps back to include it
  // in a kept literal.
  size_t start = positive ? i_ : i_ - 1;
  int next = next_char();
  if (next < 0) return fail(error(EOF_VALUE));
  if (next == '0') {
    int c = peek_or_null();
    // A leading zero may not be followed by another digit: "01" fails at the '1'.
    if (c >= '0' && c <= '9') return fail(peek_error(INVALID_NUMBER));
    return finish_number(positive, 0, start);
  }
  // The first byte was consumed, so the error for "-x" is placed at the 'x'.
  if (next < '1' || next > '9') return fail(error(INVALID_NUMBER));
  uint64_t significand = static_cast<uint64_t>(next - '0');
  while (true) {
    int c = peek_or_null();
    if (c < '0' || c > '9') return finish_number(positive, significand, start);
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // The digit that would overflow is not consumed here; parse_long_integer reads it and every
    // later digit.
    if (overflows(significand, digit, UINT64_MAX)) {
      Number n;
      QV_ASSIGN_OR_RETURN(n.f, parse_long_integer(positive, significand));
      // The literal spans the whole number, sign included, so a fraction or exponent found after
      // the overflow makes it a float.
      std::string_view literal = s_.substr(start, i_ - start);
      if (literal.find_first_of(".eE") == std::string_view::npos) {
        // An integer beyond 64 bits stays an integer in messages, written as given.
        n.type = Number::Type::Big;
        n.literal = std::string(literal);
      } else {
        n.type = Number::Type::F64;
      }
      return n;
    }
    eat();
    significand = significand * 10 + digit;
  }
}

Parsed<Number> Deserializer::parse_number(int first) {
  // The byte was only peeked by the caller; the sign is consumed here so that parse_integer starts
  // on a digit.
  if (first == '-') eat();
  return parse_integer(first != '-');
}

Done Deserializer::ignore_exponent() {
  eat();
  int p = peek_or_null();
  if (p == '+' || p == '-') eat();
  int c = next_char();
  if (c < '0' || c > '9') return fail(error(INVALID_NUMBER));
  while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
  return {};
}

Done Deserializer::ignore_decimal() {
  eat();
  bool digit = false;
  while (peek_or_null() >= '0' && peek_or_null() <= '9') {
    eat();
    digit = true;
  }
  // Like parse_decimal, a point needs at least one digit, reported at the byte found instead.
  if (!digit) return fail(peek_error(INVALID_NUMBER));
  int p = peek_or_null();
  if (p == 'e' || p == 'E') return ignore_exponent();
  return {};
}

Done Deserializer::ignore_integer() {
  int c = next_char();
  if (c == '0') {
    int p = peek_or_null();
    // Only the syntax is checked when skipping: an integer of any length is accepted without range
    // tests.
    if (p >= '0' && p <= '9') return fail(peek_error(INVALID_NUMBER));
  } else if (c >= '1' && c <= '9') {
    while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
  } else {
    return fail(error(INVALID_NUMBER));
  }
  int p = peek_or_null();
  if (p == '.') return ignore_decimal();
  if (p == 'e' || p == 'E') return ignore_exponent();
  return {};
}

// --- whole values

Done Deserializer::scalar(int first, Content* out) {
  switch (first) {
    case 'n':
    case 't':
    case 'f': {
      // The first letter is consumed here, and parse_ident matches the rest, so "tru" at the end
      // fails with EOF_VALUE.
      eat();
      QV_RETURN_IF_ERROR(parse_ident(first == 'n' ? "ull" : first == 't' ? "rue" : "alse"));
      // For null nothing is written into out.
      if (out != nullptr && first != 'n') {
        out->type = Content::Type::Bool;
        out->boolean = first == 't';
      }
      return {};
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      // When skipping, no value is built and no range is checked, so a number too large to hold is
      // skipped without error.
      if (out == nullptr) {
        if (first == '-') eat();
        return ignore_integer();
      }
      QV_ASSIGN_OR_RETURN(out->number, parse_number(first));
      out->type = Content::Type::Number;
      return {};
    }
    case '"': {
      eat();
      if (out == nullptr) return ignore_str();
      QV_ASSIGN_OR_RETURN(out->text, parse_str());
      out->type = Content::Type::String;
      return {};
    }
    // Any other byte, a closing bracket or a comma included, is reported as not starting a value,
    // at that byte.
    default: return fail(peek_error(EXPECTED_VALUE));
  }
}

Error Deserializer::peek_invalid_type(std::string_view expected) {
  const int p = peek();
  Content found;
  if (p == '[') {
    found.type = Content::Type::Seq;
  } else if (p == '{') {
    found.type = Content::Type::Map;
  } else if (auto read = scalar(p, &found); !read) {
    return std::move(read).error();
  }
  // A scalar is consumed before the error is made, so the position falls just after it; a
  // container is only peeked. For example: invalid type: integer `5`, expected a string.
  return fix(Error{fmt::format("invalid type: {}, expected {}", describe(found), expected)});
}

Parsed<Content> Deserializer::any() {
  const int p = parse_whitespace();
  if (p < 0) return fail(peek_error(EOF_VALUE));
  Content c;
  if (p != '[' && p != '{') {
    QV_RETURN_IF_ERROR(scalar(p, &c));
    return c;
  }
  c.type = p == '[' ? Content::Type::Seq : Content::Type::Map;
  // Both lambdas fill c in place, and recursion comes through element_into and entry_into calling
  // any for each nested value.
  const auto element = [&] { return element_into(c); };
  const auto entry = [&](std::string key) { return entry_into(c, std::move(key)); };
  // read_container consumes the opening bracket, applies the nesting guard and reads the closing
  // bracket.
  QV_RETURN_IF_ERROR(read_container([&] { return p == '[' ? each_element(element) : each_entry(entry); }));
  return c;
}

Done Deserializer::ignore_value() {
  // Iterative, with its own stack of open containers; the nesting limit holds here too.
  std::vector<char> frames;
  // Each entry of frames is the opening byte, '[' or '{', of an array or object still open.
  while (true) {
    const int p = parse_whitespace();
    if (p < 0) return fail(peek_error(EOF_VALUE));
    // An opened container is matched by leave when its closing bracket is found below, so depth
    // counting matches any().
    const bool opened = p == '[' || p == '{';
    if (opened) {
      QV_RETURN_IF_ERROR(enter());
      eat();
      frames.push_back(static_cast<char>(p));
    } else {
      QV_RETURN_IF_ERROR(scalar(p, nullptr));
    }
    // After a value (or an opening bracket): close what ends here, then find the next value.
    bool accept_comma = !opened;
    // A scalar at the top level is the whole value.
    if (frames.empty()) return {};
    while (true) {
      char frame = frames.back();
      int q = parse_whitespace();
      if (q < 0) return fail(peek_error(frame == '[' ? EOF_LIST : EOF_OBJECT));
      // A comma is taken only after a complete value, never directly after an opening bracket.
      if (q == ',' && accept_comma) {
        eat();
        break;
      }
      // A closing bracket ends the innermost container; that container then counts as a complete
      // value of the one around it.
      if ((q == ']' && frame == '[') || (q == '}' && frame == '{')) {
        eat();
        frames.pop_back();
        leave();
        if (frames.empty()) return {};
        accept_comma = true;
        continue;
      }
      // After a complete value only a comma or the matching bracket may follow.
      if (accept_comma) return fail(peek_error(frame == '[' ? EXPECTED_LIST_COMMA_OR_END : EXPECTED_OBJECT_COMMA_OR_END));
      // Right after an opening bracket the next value is read at the loop's top, so in "[1,]" the
      // ']' is met there and scalar reports EXPECTED_VALUE.
      break;
    }
    // In an object, a key and its colon come before each value, both after a comma and right after
    // '{'.
    if (frames.back() == '{') {
      int q = parse_whitespace();
      if (q < 0) return fail(peek_error(EOF_OBJECT));
      // The key must be a string; a comma right after '{' fails here.
      if (q != '"') return fail(peek_error(KEY_MUST_BE_STRING));
      eat();
      QV_RETURN_IF_ERROR(ignore_str());
      QV_RETURN_IF_ERROR(parse_object_colon());
    }
  }
}

}  // namespace qv::json
