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

#include "text.h"

namespace qv::json {

namespace {

constexpr double kPow10[] = {
#include "json/pow10.inc"
};
constexpr size_t kPow10Count = sizeof(kPow10) / sizeof(kPow10[0]);

constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

bool overflows(uint64_t a, uint64_t b, uint64_t max) { return a >= max / 10 && (a > max / 10 || b > max % 10); }

int64_t clamp_i32(int64_t v) { return std::clamp<int64_t>(v, INT32_MIN, INT32_MAX); }

void push_code_point(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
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

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shortest round-trip digits, laid out as the reader's messages show floats:
// 1.0, 0.5, 1e20 -> "100000000000000000000.0" up to 16 digits, then "1e21", "1.5e-7".
std::string format_float(double value) {
  if (!std::isfinite(value)) return value < 0 ? "-inf" : (std::isnan(value) ? "NaN" : "inf");
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  double magnitude = std::fabs(value);
  if (magnitude == 0) return out + "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int sci_exp = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), sci_exp);
  const int length = static_cast<int>(digits.size());
  const int k = sci_exp - (length - 1);  // value = digits * 10^k
  const int kk = length + k;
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
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// --- positions

Deserializer::Position Deserializer::position_of(size_t index) const {
  std::string_view before = s_.substr(0, index);
  size_t last_nl = before.rfind('\n');
  size_t start_of_line = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.begin() + static_cast<ptrdiff_t>(start_of_line), '\n'));
  return {line, index - start_of_line};
}

Error Deserializer::error(std::string message) const {
  Position p = position_of(i_);
  return Error{std::move(message), p.line, p.column};
}

Error Deserializer::peek_error(std::string message) const {
  Position p = position_of(std::min(s_.size(), i_ + 1));
  return Error{std::move(message), p.line, p.column};
}

Error Deserializer::fix(Error e) const {
  if (e.line != 0) return e;
  Position p = position_of(i_);
  e.line = p.line;
  e.column = p.column;
  return e;
}

// --- tokens

int Deserializer::parse_whitespace() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i_;
    } else {
      return static_cast<unsigned char>(c);
    }
  }
  return -1;
}

Done Deserializer::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    int c = next_char();
    if (c < 0) return fail(error(kEofValue));
    if (c != static_cast<unsigned char>(expected)) return fail(error(kExpectedIdent));
  }
  return {};
}

Done Deserializer::parse_object_colon() {
  int p = parse_whitespace();
  if (p == ':') {
    eat();
    return {};
  }
  if (p < 0) return fail(peek_error(kEofObject));
  return fail(peek_error(kExpectedColon));
}

Done Deserializer::enter() {
  if (--remaining_depth_ == 0) return fail(peek_error(kRecursionLimit));
  return {};
}

Done Deserializer::end_map() {
  int p = parse_whitespace();
  if (p == '}') {
    eat();
    return {};
  }
  if (p == ',') return fail(peek_error(kTrailingComma));
  if (p < 0) return fail(peek_error(kEofObject));
  return fail(peek_error(kTrailingCharacters));
}

Done Deserializer::end_seq() {
  int p = parse_whitespace();
  if (p == ']') {
    eat();
    return {};
  }
  if (p == ',') {
    eat();
    if (parse_whitespace() == ']') return fail(peek_error(kTrailingComma));
    return fail(peek_error(kTrailingCharacters));
  }
  if (p < 0) return fail(peek_error(kEofList));
  return fail(peek_error(kTrailingCharacters));
}

Done Deserializer::end() {
  if (parse_whitespace() >= 0) return fail(peek_error(kTrailingCharacters));
  return {};
}

Parsed<bool> Deserializer::has_next_key(bool& first) {
  int p = parse_whitespace();
  if (p < 0) return fail(peek_error(kEofObject));
  if (p == '}') return false;
  if (first) {
    first = false;
    if (p == '"') return true;
    return fail(peek_error(kKeyMustBeString));
  }
  if (p == ',') {
    eat();
    int q = parse_whitespace();
    if (q == '"') return true;
    if (q == '}') return fail(peek_error(kTrailingComma));
    if (q < 0) return fail(peek_error(kEofValue));
    return fail(peek_error(kKeyMustBeString));
  }
  return fail(peek_error(kExpectedObjectCommaOrEnd));
}

Parsed<bool> Deserializer::has_next_element(bool& first) {
  int p = parse_whitespace();
  if (p < 0) return fail(peek_error(kEofList));
  if (p == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (p == ',') {
    eat();
    int q = parse_whitespace();
    if (q == ']') return fail(peek_error(kTrailingComma));
    if (q < 0) return fail(peek_error(kEofValue));
    return true;
  }
  return fail(peek_error(kExpectedListCommaOrEnd));
}

// --- strings

// Reads the four digits one by one: reading stops at the first one that is not hexadecimal, and
// the error is placed just after it.
Parsed<uint16_t> Deserializer::decode_hex_escape() {
  int value = 0;
  for (int k = 0; k < 4; ++k) {
    if (i_ == s_.size()) return fail(error(kEofString));
    const int h = hex_value(static_cast<unsigned char>(s_[i_]));
    ++i_;
    if (h < 0) return fail(error(kInvalidEscape));
    value = (value << 4) | h;
  }
  return static_cast<uint16_t>(value);
}

Done Deserializer::parse_unicode_escape(std::string& out) {
  auto n = decode_hex_escape();
  if (!n) return fail(n.error());
  uint32_t first = *n;
  if (first >= 0xDC00 && first <= 0xDFFF) return fail(error(kLoneSurrogate));
  if (first < 0xD800 || first > 0xDBFF) {
    push_code_point(first, out);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (peek() < 0) return fail(error(kEofString));
  if (peek() != '\\') {
    eat();
    return fail(error(kEndOfHexEscape));
  }
  eat();
  if (peek() < 0) return fail(error(kEofString));
  if (peek() != 'u') {
    eat();
    return fail(error(kEndOfHexEscape));
  }
  eat();
  auto n2 = decode_hex_escape();
  if (!n2) return fail(n2.error());
  uint32_t second = *n2;
  if (second < 0xDC00 || second > 0xDFFF) return fail(error(kLoneSurrogate));
  push_code_point((((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000, out);
  return {};
}

Done Deserializer::parse_escape(std::string& out) {
  int c = next_char();
  switch (c) {
    case -1: return fail(error(kEofString));
    case '"': out.push_back('"'); break;
    case '\\': out.push_back('\\'); break;
    case '/': out.push_back('/'); break;
    case 'b': out.push_back('\b'); break;
    case 'f': out.push_back('\f'); break;
    case 'n': out.push_back('\n'); break;
    case 'r': out.push_back('\r'); break;
    case 't': out.push_back('\t'); break;
    case 'u': return parse_unicode_escape(out);
    default: return fail(error(kInvalidEscape));
  }
  return {};
}

Parsed<std::string> Deserializer::parse_str() {
  std::string out;
  size_t start = i_;
  while (true) {
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ == s_.size()) return fail(error(kEofString));
    char c = s_[i_];
    if (c == '"') {
      out.append(s_.substr(start, i_ - start));
      ++i_;
      if (!is_valid_utf8(out)) return fail(error(kInvalidCodePoint));
      return out;
    }
    if (c == '\\') {
      out.append(s_.substr(start, i_ - start));
      ++i_;
      auto done = parse_escape(out);
      if (!done) return fail(done.error());
      start = i_;
      continue;
    }
    ++i_;
    return fail(error(kControlCharacter));
  }
}

Done Deserializer::ignore_str() {
  while (true) {
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ == s_.size()) return fail(error(kEofString));
    char c = s_[i_];
    if (c == '"') {
      ++i_;
      return {};
    }
    if (c == '\\') {
      ++i_;
      int e = next_char();
      switch (e) {
        case -1: return fail(error(kEofString));
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          auto h = decode_hex_escape();
          if (!h) return fail(h.error());
          break;
        }
        default: return fail(error(kInvalidEscape));
      }
      continue;
    }
    ++i_;
    return fail(error(kControlCharacter));
  }
}

// --- numbers

Parsed<double> Deserializer::f64_from_parts(bool positive, uint64_t significand, int64_t exponent) {
  double f = static_cast<double>(significand);
  while (true) {
    uint64_t magnitude = exponent < 0 ? static_cast<uint64_t>(-exponent) : static_cast<uint64_t>(exponent);
    if (magnitude < kPow10Count) {
      double pow = kPow10[magnitude];
      if (exponent >= 0) {
        f *= pow;
        if (std::isinf(f)) return fail(error(kNumberOutOfRange));
      } else {
        f /= pow;
      }
      break;
    }
    if (f == 0.0) break;
    if (exponent >= 0) return fail(error(kNumberOutOfRange));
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
  int next = next_char();
  if (next < 0) return fail(error(kEofValue));
  if (next < '0' || next > '9') return fail(error(kInvalidNumber));
  int64_t exp = next - '0';
  while (true) {
    int c = peek_or_null();
    if (c < '0' || c > '9') break;
    eat();
    int digit = c - '0';
    if (overflows(static_cast<uint64_t>(exp), static_cast<uint64_t>(digit), INT32_MAX)) {
      // An exponent too large to hold: infinity is refused, zero is zero.
      if (significand != 0 && positive_exp) return fail(error(kNumberOutOfRange));
      while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
      return positive ? 0.0 : -0.0;
    }
    exp = exp * 10 + digit;
  }
  int64_t final_exp = clamp_i32(positive_exp ? starting_exp + exp : starting_exp - exp);
  return f64_from_parts(positive, significand, final_exp);
}

Parsed<double> Deserializer::parse_decimal(bool positive, uint64_t significand, int64_t exponent_before) {
  eat();
  int64_t after = 0;
  while (true) {
    int c = peek_or_null();
    if (c < '0' || c > '9') break;
    uint64_t digit = static_cast<uint64_t>(c - '0');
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
  if (after == 0) {
    if (peek() >= 0) return fail(peek_error(kInvalidNumber));
    return fail(error(kEofValue));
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
    auto f = c == '.' ? parse_decimal(positive, significand, 0) : parse_exponent(positive, significand, 0);
    if (!f) return fail(f.error());
    n.type = Number::Type::F64;
    n.f = *f;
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
  if (significand <= static_cast<uint64_t>(INT64_MAX) + 1) {
    n.type = Number::Type::I64;
    n.i = significand == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(significand);
    return n;
  }
  // An integer below the 64-bit range: kept as written.
  n.type = Number::Type::Big;
  n.f = -static_cast<double>(significand);
  n.literal = std::string(s_.substr(start, i_ - start));
  return n;
}

Parsed<Number> Deserializer::parse_integer(bool positive) {
  size_t start = positive ? i_ : i_ - 1;
  int next = next_char();
  if (next < 0) return fail(error(kEofValue));
  if (next == '0') {
    int c = peek_or_null();
    if (c >= '0' && c <= '9') return fail(peek_error(kInvalidNumber));
    return finish_number(positive, 0, start);
  }
  if (next < '1' || next > '9') return fail(error(kInvalidNumber));
  uint64_t significand = static_cast<uint64_t>(next - '0');
  while (true) {
    int c = peek_or_null();
    if (c < '0' || c > '9') return finish_number(positive, significand, start);
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (overflows(significand, digit, UINT64_MAX)) {
      auto f = parse_long_integer(positive, significand);
      if (!f) return fail(f.error());
      Number n;
      n.f = *f;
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

Done Deserializer::ignore_exponent() {
  eat();
  int p = peek_or_null();
  if (p == '+' || p == '-') eat();
  int c = next_char();
  if (c < '0' || c > '9') return fail(error(kInvalidNumber));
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
  if (!digit) return fail(peek_error(kInvalidNumber));
  int p = peek_or_null();
  if (p == 'e' || p == 'E') return ignore_exponent();
  return {};
}

Done Deserializer::ignore_integer() {
  int c = next_char();
  if (c == '0') {
    int p = peek_or_null();
    if (p >= '0' && p <= '9') return fail(peek_error(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
  } else {
    return fail(error(kInvalidNumber));
  }
  int p = peek_or_null();
  if (p == '.') return ignore_decimal();
  if (p == 'e' || p == 'E') return ignore_exponent();
  return {};
}

// --- whole values

Error Deserializer::peek_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n':
    case 't':
    case 'f': {
      const char first = static_cast<char>(peek());
      eat();
      auto r = parse_ident(first == 'n' ? "ull" : first == 't' ? "rue" : "alse");
      if (!r) return r.error();
      found = first == 'n' ? "null" : first == 't' ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '-': {
      eat();
      auto n = parse_integer(false);
      if (!n) return n.error();
      found = describe(*n);
      break;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      auto n = parse_integer(true);
      if (!n) return n.error();
      found = describe(*n);
      break;
    }
    case '"': {
      eat();
      auto s = parse_str();
      if (!s) return s.error();
      found = "string " + debug_quoted(*s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return peek_error(kExpectedValue);
  }
  return fix(Error{fmt::format("invalid type: {}, expected {}", found, expected)});
}

Parsed<Content> Deserializer::any() {
  int p = parse_whitespace();
  if (p < 0) return fail(peek_error(kEofValue));
  Content c;
  switch (p) {
    case 'n': {
      eat();
      auto r = parse_ident("ull");
      if (!r) return fail(r.error());
      return c;
    }
    case 't':
    case 'f': {
      eat();
      auto r = parse_ident(p == 't' ? "rue" : "alse");
      if (!r) return fail(r.error());
      c.type = Content::Type::Bool;
      c.boolean = p == 't';
      return c;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      if (p == '-') eat();
      auto n = parse_integer(p != '-');
      if (!n) return fail(n.error());
      c.type = Content::Type::Number;
      c.number = std::move(*n);
      return c;
    }
    case '"': {
      eat();
      auto s = parse_str();
      if (!s) return fail(s.error());
      c.type = Content::Type::String;
      c.text = std::move(*s);
      return c;
    }
    case '[': {
      auto guard = enter();
      if (!guard) return fail(guard.error());
      eat();
      c.type = Content::Type::Seq;
      bool first = true;
      Done r;
      while (true) {
        auto more = has_next_element(first);
        if (!more) {
          r = fail(more.error());
          break;
        }
        if (!*more) break;
        auto item = any();
        if (!item) {
          r = fail(item.error());
          break;
        }
        c.items.push_back(std::move(*item));
      }
      leave();
      auto closed = end_seq();
      if (!r) return fail(fix(r.error()));
      if (!closed) return fail(closed.error());
      return c;
    }
    case '{': {
      auto guard = enter();
      if (!guard) return fail(guard.error());
      eat();
      c.type = Content::Type::Map;
      bool first = true;
      Done r;
      while (true) {
        auto more = has_next_key(first);
        if (!more) {
          r = fail(more.error());
          break;
        }
        if (!*more) break;
        eat();
        auto key = parse_str();
        if (!key) {
          r = fail(key.error());
          break;
        }
        auto colon = parse_object_colon();
        if (!colon) {
          r = fail(colon.error());
          break;
        }
        auto value = any();
        if (!value) {
          r = fail(value.error());
          break;
        }
        c.keys.push_back(std::move(*key));
        c.items.push_back(std::move(*value));
      }
      leave();
      auto closed = end_map();
      if (!r) return fail(fix(r.error()));
      if (!closed) return fail(closed.error());
      return c;
    }
    default: return fail(peek_error(kExpectedValue));
  }
}

Done Deserializer::ignore_value() {
  // Iterative, with its own stack of open containers; the nesting limit holds here too.
  std::vector<char> frames;
  while (true) {
    int p = parse_whitespace();
    if (p < 0) return fail(peek_error(kEofValue));
    bool opened = false;
    switch (p) {
      case 'n': {
        eat();
        auto r = parse_ident("ull");
        if (!r) return r;
        break;
      }
      case 't': {
        eat();
        auto r = parse_ident("rue");
        if (!r) return r;
        break;
      }
      case 'f': {
        eat();
        auto r = parse_ident("alse");
        if (!r) return r;
        break;
      }
      case '-': {
        eat();
        auto r = ignore_integer();
        if (!r) return r;
        break;
      }
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
        auto r = ignore_integer();
        if (!r) return r;
        break;
      }
      case '"': {
        eat();
        auto r = ignore_str();
        if (!r) return r;
        break;
      }
      case '[':
      case '{': {
        auto guard = enter();
        if (!guard) return guard;
        eat();
        frames.push_back(static_cast<char>(p));
        opened = true;
        break;
      }
      default: return fail(peek_error(kExpectedValue));
    }
    // After a value (or an opening bracket): close what ends here, then find the next value.
    bool accept_comma = !opened;
    if (frames.empty()) return {};
    while (true) {
      char frame = frames.back();
      int q = parse_whitespace();
      if (q < 0) return fail(peek_error(frame == '[' ? kEofList : kEofObject));
      if (q == ',' && accept_comma) {
        eat();
        break;
      }
      if ((q == ']' && frame == '[') || (q == '}' && frame == '{')) {
        eat();
        frames.pop_back();
        leave();
        if (frames.empty()) return {};
        accept_comma = true;
        continue;
      }
      if (accept_comma) return fail(peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
      break;
    }
    if (frames.back() == '{') {
      int q = parse_whitespace();
      if (q < 0) return fail(peek_error(kEofObject));
      if (q != '"') return fail(peek_error(kKeyMustBeString));
      eat();
      auto r = ignore_str();
      if (!r) return r;
      auto colon = parse_object_colon();
      if (!colon) return colon;
    }
  }
}

}  // namespace qv::json
