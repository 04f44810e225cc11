// Internals of the JSON reader: the streaming pull reader and values taken in whole.
// Only the reader's own sources include this; formats are described through reader.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"

namespace qv::json {

// "null", "boolean `true`", "integer `5`", "floating point `0.5`", "string \"x\"", "sequence", "map".
std::string describe(const Content& c);
std::string describe(const Number& n);

class Deserializer {
 public:
  explicit Deserializer(std::string_view text) : s_(text) {}

  // Skips white space; the next byte or -1 at the end.
  int parse_whitespace();
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int peek_or_null() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }
  void eat() { ++i_; }
  int next_char() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }

  // Error at the last consumed byte / at the peeked byte.
  Error error(std::string message) const;
  Error peek_error(std::string message) const;
  // Gives an error without position the current one.
  Error fix(Error e) const;

  Done parse_ident(std::string_view rest);
  // After the opening quote.
  Parsed<std::string> parse_str();
  Done ignore_str();
  // After the sign, if any.
  Parsed<Number> parse_integer(bool positive);
  Done ignore_integer();
  Done parse_object_colon();

  // Reads the scalar at hand (or notes the container) to say what was found instead of `expected`.
  Error peek_invalid_type(std::string_view expected);

  Done end_map();
  Done end_seq();
  // Nesting guard around every array or object.
  Done enter();
  void leave() { ++remaining_depth_; }

  // Any value, taken in whole.
  Parsed<Content> any();
  // Any value, skipped.
  Done ignore_value();
  // Only white space may follow.
  Done end();

  // Iteration over the entries of an object or the elements of an array being read.
  // Both return whether there is one more (the separator consumed).
  Parsed<bool> has_next_key(bool& first);
  Parsed<bool> has_next_element(bool& first);

 private:
  struct Position {
    size_t line;
    size_t column;
  };
  Position position_of(size_t index) const;
  Parsed<double> parse_long_integer(bool positive, uint64_t significand);
  Parsed<double> parse_decimal(bool positive, uint64_t significand, int64_t exponent);
  Parsed<double> parse_exponent(bool positive, uint64_t significand, int64_t starting_exp);
  Parsed<double> f64_from_parts(bool positive, uint64_t significand, int64_t exponent);
  Parsed<Number> finish_number(bool positive, uint64_t significand, size_t start);
  Done ignore_decimal();
  Done ignore_exponent();
  Done parse_escape(std::string& out);
  Done parse_unicode_escape(std::string& out);
  Parsed<uint16_t> decode_hex_escape();

  std::string_view s_;
  size_t i_ = 0;
  int remaining_depth_ = 128;
};

}  // namespace qv::json
