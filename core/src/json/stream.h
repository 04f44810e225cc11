// Internals of the JSON reader: the streaming pull reader and values taken in whole.
// Only the reader's own sources include this; formats are described through reader.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "json/reader.h"

namespace qv::json {

// "null", "boolean `true`", "integer `5`", "floating point `0.5`", "string \"x\"", "sequence", "map".
std::string describe(const Content& c);
std::string describe(const Number& n);

class Deserializer {
 public:
  explicit Deserializer(std::string_view text) : s_(text) {}
  // A text read piece by piece: the window holds what is not yet read of the pieces taken so far.
  explicit Deserializer(const Source& source) : source_(&source), source_done_(false) {}

  // Skips white space; the next byte or -1 at the end.
  int parse_whitespace();
  int peek() { return i_ < s_.size() || fill() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int peek_or_null() { return i_ < s_.size() || fill() ? static_cast<unsigned char>(s_[i_]) : 0; }
  void eat() { ++i_; }
  int next_char() { return i_ < s_.size() || fill() ? static_cast<unsigned char>(s_[i_++]) : -1; }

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
  // A number whose first byte `first` ("-" or a digit) is next.
  Parsed<Number> parse_number(int first);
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
  // The next key of the object being read, its separator passed; nullopt at the closing brace.
  Parsed<std::optional<std::string>> next_key(bool& first);

  // Calls `element()` for each element of the array being read, or `entry(key)` for each entry
  // of the object being read once its key is read (the colon and the value are entry's to read),
  // until the closing bracket, which is left for read_seq / read_map, or a failure.
  template <class Element>
  Done each_element(Element&& element);
  template <class Entry>
  Done each_entry(Entry&& entry);
  // The next element, or the colon and value of an entry whose key was read, taken in whole
  // into an array or object being taken in whole.
  Done element_into(Content& seq);
  Done entry_into(Content& map, std::string key);

  // Reads the array or object whose opening bracket is next, under the nesting guard: `inside`
  // reads what it holds, then the closing bracket is read, even after a failure, because it
  // moves the position that the failure is placed at.
  template <class Inside>
  Done read_container(Inside&& inside);

 private:
  struct Position {
    size_t line;
    size_t column;
  };
  Position position_of(size_t index) const;
  // Appends the source's next piece to the window; false at the end of the text.
  bool fill();
  // Drops what is read from the window, between two elements of an array: no token is open.
  void drop_read();
  Parsed<double> parse_long_integer(bool positive, uint64_t significand);
  Parsed<double> parse_decimal(bool positive, uint64_t significand, int64_t exponent);
  Parsed<double> parse_exponent(bool positive, uint64_t significand, int64_t starting_exp);
  Parsed<double> f64_from_parts(bool positive, uint64_t significand, int64_t exponent);
  Parsed<Number> finish_number(bool positive, uint64_t significand, size_t start);
  Done ignore_decimal();
  Done ignore_exponent();
  // A string after its opening quote, decoded into `out`; only checked when `out` is null.
  Done read_str(std::string* out);
  Done parse_escape(std::string* out);
  Done parse_unicode_escape(std::string& out);
  Parsed<uint16_t> decode_hex_escape();
  // The scalar whose first byte `first` is next, taken into `out`; only checked when `out` is null.
  Done scalar(int first, Content* out);
  // The outcome of reading an array or object: what `inside` gave, else what reading the
  // closing bracket gave, placed where reading stopped.
  Done closed(Done inside, Done end) const;

  std::string_view s_;
  size_t i_ = 0;
  int remaining_depth_ = 128;
  // Reading from a source: `s_` views `window_`; what was dropped before it is counted, so that
  // positions are those of the whole text.
  const Source* source_ = nullptr;
  bool source_done_ = true;
  std::string window_;
  size_t dropped_lines_ = 0;   // line feeds dropped
  size_t dropped_column_ = 0;  // bytes dropped since the last of them
};

template <class Element>
Done Deserializer::each_element(Element&& element) {
  bool first = true;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool more, has_next_element(first));
    if (!more) return {};
    QV_RETURN_IF_ERROR(element());
  }
}

template <class Entry>
Done Deserializer::each_entry(Entry&& entry) {
  bool first = true;
  for (;;) {
    QV_ASSIGN_OR_RETURN(std::optional<std::string> key, next_key(first));
    if (!key) return {};
    QV_RETURN_IF_ERROR(entry(std::move(*key)));
  }
}

template <class Inside>
Done Deserializer::read_container(Inside&& inside) {
  const bool seq = peek() == '[';
  QV_RETURN_IF_ERROR(enter());
  eat();
  Done read = inside();
  leave();
  return closed(std::move(read), seq ? end_seq() : end_map());
}

}  // namespace qv::json
