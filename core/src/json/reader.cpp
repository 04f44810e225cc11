// Reading described records and enums, from the stream or from a value taken in whole.
// Checks run in a fixed order (syntax, then keys as they come, then missing keys at the closing
// brace) and each error is placed where reading stopped, because the messages and their
// positions are part of the file formats.
#include "json/reader.h"

#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "json/stream.h"

namespace qv::json::detail {

namespace {

std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

constexpr size_t kNone = static_cast<size_t>(-1);

// `a`; `a` or `b`; one of `a`, `b`, `c`
std::string one_of(const std::vector<std::string>& names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_field(std::string_view key, const RecordShape& shape) {
  if (shape.fields.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  std::vector<std::string> names;
  for (const auto& f : shape.fields) names.push_back(f.name);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(names));
}

std::string unknown_variant(std::string_view word, const std::vector<VariantShape>& variants) {
  if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", word);
  std::vector<std::string> words;
  for (const auto& v : variants) words.push_back(v.word);
  return fmt::format("unknown variant `{}`, expected {}", word, one_of(words));
}

// "struct Target with 5 elements"
std::string with_elements(std::string_view expecting, size_t n) {
  return fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}
// "5 elements in sequence"
std::string in_sequence(size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

size_t field_index(const RecordShape& shape, std::string_view key) {
  for (size_t i = 0; i < shape.fields.size(); ++i)
    if (shape.fields[i].name == key) return i;
  return kNone;
}

size_t variant_index(const std::vector<VariantShape>& variants, std::string_view word) {
  for (size_t i = 0; i < variants.size(); ++i)
    if (variants[i].word == word) return i;
  return kNone;
}

// --- accesses over the entries of a record, from the stream or from a value in whole

struct StreamMap {
  Deserializer& de;
  bool first = true;
  Parsed<std::optional<std::string>> next_key() {
    auto more = de.has_next_key(first);
    if (!more) return fail(more.error());
    if (!*more) return std::optional<std::string>{};
    de.eat();
    auto key = de.parse_str();
    if (!key) return fail(key.error());
    return std::optional<std::string>(std::move(*key));
  }
  Done next_value(const FieldShape& f, void* out) {
    auto colon = de.parse_object_colon();
    if (!colon) return colon;
    return f.stream(de, out);
  }
  Done skip_value() {
    auto colon = de.parse_object_colon();
    if (!colon) return colon;
    return de.ignore_value();
  }
};

struct ContentMap {
  Content& c;
  size_t index = 0;
  Parsed<std::optional<std::string>> next_key() {
    if (index >= c.keys.size()) return std::optional<std::string>{};
    return std::optional<std::string>(c.keys[index]);
  }
  Done next_value(const FieldShape& f, void* out) { return f.buffered(std::move(c.items[index++]), out); }
  Done skip_value() {
    ++index;
    return {};
  }
};

struct StreamSeq {
  Deserializer& de;
  bool first = true;
  Parsed<bool> next_element(const FieldShape& f, void* out) {
    auto more = de.has_next_element(first);
    if (!more) return fail(more.error());
    if (!*more) return false;
    auto done = f.stream(de, out);
    if (!done) return fail(done.error());
    return true;
  }
};

struct ContentSeq {
  Content& c;
  size_t index = 0;
  Parsed<bool> next_element(const FieldShape& f, void* out) {
    if (index >= c.items.size()) return false;
    auto done = f.buffered(std::move(c.items[index++]), out);
    if (!done) return fail(done.error());
    return true;
  }
};

template <class Access>
Done visit_map(Access& map, const RecordShape& shape, void* out) {
  std::vector<char> seen(shape.fields.size(), 0);
  std::unordered_set<std::string> skipped;  // for SkipDistinct only
  while (true) {
    auto key = map.next_key();
    if (!key) return fail(key.error());
    if (!*key) break;
    size_t idx = field_index(shape, **key);
    if (idx == kNone) {
      if (shape.unknown_keys == UnknownKeys::Refuse) return fail(unknown_field(**key, shape));
      if (shape.unknown_keys == UnknownKeys::SkipDistinct && !skipped.insert(**key).second) {
        return fail(duplicate_field(**key));
      }
      auto skipped = map.skip_value();
      if (!skipped) return skipped;
      continue;
    }
    if (seen[idx]) return fail(duplicate_field(shape.fields[idx].name));
    seen[idx] = 1;
    auto done = map.next_value(shape.fields[idx], out);
    if (!done) return done;
  }
  for (size_t i = 0; i < shape.fields.size(); ++i)
    if (!seen[i] && shape.fields[i].presence == Presence::Required) return fail(missing_field(shape.fields[i].name));
  return {};
}

template <class Access>
Done visit_seq(Access& seq, const RecordShape& shape, void* out) {
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    auto got = seq.next_element(shape.fields[i], out);
    if (!got) return fail(got.error());
    if (*got || shape.fields[i].presence == Presence::Optional) continue;
    return fail(invalid_length(i, with_elements(shape.expecting, shape.fields.size())));
  }
  return {};
}

Parsed<size_t> variant_from_stream(Deserializer& de, const std::vector<VariantShape>& variants) {
  int p = de.parse_whitespace();
  if (p < 0) return fail(de.peek_error("EOF while parsing a value"));
  if (p != '"') return fail(de.peek_invalid_type("variant identifier"));
  de.eat();
  auto word = de.parse_str();
  if (!word) return fail(word.error());
  size_t idx = variant_index(variants, *word);
  if (idx == kNone) return fail(de.fix(Error{unknown_variant(*word, variants)}));
  return idx;
}

Parsed<size_t> variant_from_content(const Content& c, const std::vector<VariantShape>& variants) {
  if (c.type != Content::Type::String) return fail(invalid_type(describe(c), "variant identifier"));
  size_t idx = variant_index(variants, c.text);
  if (idx == kNone) return fail(unknown_variant(c.text, variants));
  return idx;
}

Done unit_from_stream(Deserializer& de) {
  int p = de.parse_whitespace();
  if (p < 0) return fail(de.peek_error("EOF while parsing a value"));
  if (p != 'n') return fail(de.peek_invalid_type("unit"));
  de.eat();
  return de.parse_ident("ull");
}

// The payload of an internally tagged variant, from what remained of the object or array.
Done internal_variant(const VariantShape& v, Content&& rest, void* out) {
  if (v.form != VariantForm::Unit) return v.buffered(std::move(rest), out);
  switch (rest.type) {
    case Content::Type::Map: break;  // other keys are ignored
    case Content::Type::Seq:
      if (!rest.items.empty()) return fail(invalid_length(rest.items.size(), in_sequence(0)));
      break;
    default: return fail(invalid_type(describe(rest), v.unit_expecting));
  }
  v.unit(out);
  return {};
}

Parsed<uint64_t> visit_unsigned(const Number& n, const IntegerShape& shape) {
  switch (n.type) {
    case Number::Type::U64:
      if (n.u <= shape.max) return n.u;
      return fail(invalid_value(describe(n), shape.expecting));
    case Number::Type::I64:
      if (n.i >= 0 && static_cast<uint64_t>(n.i) <= shape.max) return static_cast<uint64_t>(n.i);
      return fail(invalid_value(describe(n), shape.expecting));
    case Number::Type::Big: return fail(invalid_value(describe(n), shape.expecting));
    case Number::Type::F64: break;
  }
  return fail(invalid_type(describe(n), shape.expecting));
}

Parsed<int64_t> visit_signed(const Number& n, const IntegerShape& shape) {
  switch (n.type) {
    case Number::Type::U64:
      if (n.u <= shape.max) return static_cast<int64_t>(n.u);
      return fail(invalid_value(describe(n), shape.expecting));
    case Number::Type::I64:
      if (n.i >= shape.min && (n.i < 0 || static_cast<uint64_t>(n.i) <= shape.max)) return n.i;
      return fail(invalid_value(describe(n), shape.expecting));
    case Number::Type::Big: return fail(invalid_value(describe(n), shape.expecting));
    case Number::Type::F64: break;
  }
  return fail(invalid_type(describe(n), shape.expecting));
}

Parsed<Number> number_from_stream(Deserializer& de, const IntegerShape& shape, bool& not_a_number) {
  not_a_number = false;
  int p = de.parse_whitespace();
  if (p < 0) return fail(de.peek_error("EOF while parsing a value"));
  if (p == '-') {
    de.eat();
    return de.parse_integer(false);
  }
  if (p >= '0' && p <= '9') return de.parse_integer(true);
  not_a_number = true;
  return fail(de.peek_invalid_type(shape.expecting));
}

}  // namespace

// --- scalars

Parsed<std::string> string_from_stream(Deserializer& de) {
  int p = de.parse_whitespace();
  if (p < 0) return fail(de.peek_error("EOF while parsing a value"));
  if (p != '"') return fail(de.peek_invalid_type("a string"));
  de.eat();
  return de.parse_str();
}

Parsed<std::string> string_from_content(Content&& c) {
  if (c.type != Content::Type::String) return fail(invalid_type(describe(c), "a string"));
  return std::move(c.text);
}

Parsed<bool> bool_from_stream(Deserializer& de) {
  int p = de.parse_whitespace();
  if (p < 0) return fail(de.peek_error("EOF while parsing a value"));
  if (p != 't' && p != 'f') return fail(de.peek_invalid_type("a boolean"));
  de.eat();
  auto ident = de.parse_ident(p == 't' ? "rue" : "alse");
  if (!ident) return fail(ident.error());
  return p == 't';
}

Parsed<bool> bool_from_content(Content&& c) {
  if (c.type != Content::Type::Bool) return fail(invalid_type(describe(c), "a boolean"));
  return c.boolean;
}

namespace {

// A number read from the stream, then checked by `visit` against the expected integer kind.
template <class Visit>
auto integer_from_stream(Deserializer& de, const IntegerShape& shape, Visit visit)
    -> decltype(visit(std::declval<Number>(), shape)) {
  bool not_a_number = false;
  auto n = number_from_stream(de, shape, not_a_number);
  if (!n) return fail(n.error());
  auto v = visit(*n, shape);
  if (!v) return fail(de.fix(v.error()));
  return v;
}

template <class Visit>
auto integer_from_content(Content&& c, const IntegerShape& shape, Visit visit) -> decltype(visit(c.number, shape)) {
  if (c.type != Content::Type::Number) return fail(invalid_type(describe(c), shape.expecting));
  return visit(c.number, shape);
}

}  // namespace

Parsed<uint64_t> unsigned_from_stream(Deserializer& de, const IntegerShape& shape) {
  return integer_from_stream(de, shape, visit_unsigned);
}

Parsed<uint64_t> unsigned_from_content(Content&& c, const IntegerShape& shape) {
  return integer_from_content(std::move(c), shape, visit_unsigned);
}

Parsed<int64_t> signed_from_stream(Deserializer& de, const IntegerShape& shape) {
  return integer_from_stream(de, shape, visit_signed);
}

Parsed<int64_t> signed_from_content(Content&& c, const IntegerShape& shape) {
  return integer_from_content(std::move(c), shape, visit_signed);
}

Parsed<bool> null_from_stream(Deserializer& de) {
  if (de.parse_whitespace() != 'n') return false;
  de.eat();
  auto ident = de.parse_ident("ull");
  if (!ident) return fail(ident.error());
  return true;
}

bool content_is_null(const Content& c) { return c.type == Content::Type::Null; }

// --- sequences

Done seq_from_stream(Deserializer& de, const std::function<Done(Deserializer&)>& element) {
  int p = de.parse_whitespace();
  if (p < 0) return fail(de.peek_error("EOF while parsing a value"));
  if (p != '[') return fail(de.peek_invalid_type("a sequence"));
  auto guard = de.enter();
  if (!guard) return guard;
  de.eat();
  Done r;
  bool first = true;
  while (true) {
    auto more = de.has_next_element(first);
    if (!more) {
      r = fail(more.error());
      break;
    }
    if (!*more) break;
    r = element(de);
    if (!r) break;
  }
  de.leave();
  auto closed = de.end_seq();
  if (r && !closed) r = closed;
  if (!r) return fail(de.fix(r.error()));
  return {};
}

Done seq_from_content(Content&& c, const std::function<Done(Content&&)>& element) {
  if (c.type != Content::Type::Seq) return fail(invalid_type(describe(c), "a sequence"));
  for (auto& item : c.items) {
    auto r = element(std::move(item));
    if (!r) return r;
  }
  return {};
}

// --- records

Done record_from_stream(Deserializer& de, const RecordShape& shape, void* out) {
  int p = de.parse_whitespace();
  if (p < 0) return fail(de.peek_error("EOF while parsing a value"));
  Done r;
  if (p == '[') {
    auto guard = de.enter();
    if (!guard) return guard;
    de.eat();
    if (shape.array_form) {
      StreamSeq seq{de};
      r = visit_seq(seq, shape, out);
    } else {
      r = fail(invalid_type("sequence", shape.expecting));
    }
    de.leave();
    // The end is read even after a failure: it moves the position that the failure gets.
    auto closed = de.end_seq();
    if (r && !closed) r = closed;
  } else if (p == '{') {
    auto guard = de.enter();
    if (!guard) return guard;
    de.eat();
    StreamMap map{de};
    r = visit_map(map, shape, out);
    de.leave();
    auto closed = de.end_map();
    if (r && !closed) r = closed;
  } else {
    return fail(de.peek_invalid_type(shape.expecting));
  }
  if (!r) return fail(de.fix(r.error()));
  return {};
}

Done record_from_content(Content&& c, const RecordShape& shape, void* out) {
  if (c.type == Content::Type::Seq) {
    if (!shape.array_form) return fail(invalid_type("sequence", shape.expecting));
    ContentSeq seq{c};
    auto r = visit_seq(seq, shape, out);
    if (!r) return r;
    if (seq.index < c.items.size()) return fail(invalid_length(c.items.size(), in_sequence(seq.index)));
    return {};
  }
  if (c.type == Content::Type::Map) {
    ContentMap map{c};
    return visit_map(map, shape, out);
  }
  return fail(invalid_type(describe(c), shape.expecting));
}

// --- enums

Done external_enum_from_stream(Deserializer& de, const std::vector<VariantShape>& variants, void* out) {
  int p = de.parse_whitespace();
  if (p == '{') {
    auto guard = de.enter();
    if (!guard) return guard;
    de.eat();
    auto idx = variant_from_stream(de, variants);
    if (!idx) return fail(idx.error());
    auto colon = de.parse_object_colon();
    if (!colon) return colon;
    const VariantShape& v = variants[*idx];
    if (v.form == VariantForm::Unit) {
      auto unit = unit_from_stream(de);
      if (!unit) return unit;
      v.unit(out);
    } else {
      auto done = v.stream(de, out);
      if (!done) return done;
    }
    de.leave();
    int q = de.parse_whitespace();
    if (q == '}') {
      de.eat();
      return {};
    }
    if (q < 0) return fail(de.error("EOF while parsing an object"));
    return fail(de.error("expected value"));
  }
  if (p == '"') {
    auto idx = variant_from_stream(de, variants);
    if (!idx) return fail(idx.error());
    const VariantShape& v = variants[*idx];
    // Placed just after the word, where reading stopped.
    if (v.form == VariantForm::Newtype) return fail(de.fix(Error{invalid_type("unit variant", "newtype variant")}));
    if (v.form == VariantForm::Struct) return fail(de.fix(Error{invalid_type("unit variant", "struct variant")}));
    v.unit(out);
    return {};
  }
  if (p < 0) return fail(de.peek_error("EOF while parsing a value"));
  return fail(de.peek_error("expected value"));
}

Done external_enum_from_content(Content&& c, const std::vector<VariantShape>& variants, void* out) {
  Content* value = nullptr;
  const std::string* word = nullptr;
  if (c.type == Content::Type::Map) {
    if (c.keys.size() != 1) return fail(invalid_value("map", "map with a single key"));
    word = &c.keys[0];
    value = &c.items[0];
  } else if (c.type == Content::Type::String) {
    word = &c.text;
  } else {
    return fail(invalid_type(describe(c), "string or map"));
  }
  size_t idx = variant_index(variants, *word);
  if (idx == kNone) return fail(unknown_variant(*word, variants));
  const VariantShape& v = variants[idx];
  switch (v.form) {
    case VariantForm::Unit:
      if (value != nullptr && value->type != Content::Type::Null &&
          !(value->type == Content::Type::Map && value->keys.empty()))
        return fail(invalid_type(describe(*value), "unit"));
      v.unit(out);
      return {};
    case VariantForm::Newtype:
      if (value == nullptr) return fail(invalid_type("unit variant", "newtype variant"));
      return v.buffered(std::move(*value), out);
    case VariantForm::Struct:
      if (value == nullptr) return fail(invalid_type("unit variant", "struct variant"));
      if (value->type != Content::Type::Map && value->type != Content::Type::Seq)
        return fail(invalid_type(describe(*value), "struct variant"));
      return v.buffered(std::move(*value), out);
  }
  return {};
}

Done internal_enum_from_stream(Deserializer& de, const std::string& expecting, const std::string& tag_key,
                               const std::vector<VariantShape>& variants, void* out) {
  int p = de.parse_whitespace();
  if (p < 0) return fail(de.peek_error("EOF while parsing a value"));
  // The tag is read as it comes; everything else is taken in whole, then read as the variant.
  Content rest;
  size_t idx = kNone;
  Done r;
  if (p == '[') {
    auto guard = de.enter();
    if (!guard) return guard;
    de.eat();
    rest.type = Content::Type::Seq;
    bool first = true;
    auto more = de.has_next_element(first);
    if (!more) {
      r = fail(more.error());
    } else if (!*more) {
      r = fail(missing_field(tag_key));
    } else {
      auto tag = variant_from_stream(de, variants);
      if (!tag) r = fail(tag.error());
      else idx = *tag;
    }
    while (r) {
      auto next = de.has_next_element(first);
      if (!next) {
        r = fail(next.error());
        break;
      }
      if (!*next) break;
      auto item = de.any();
      if (!item) {
        r = fail(item.error());
        break;
      }
      rest.items.push_back(std::move(*item));
    }
    de.leave();
    auto closed = de.end_seq();
    if (r && !closed) r = closed;
  } else if (p == '{') {
    auto guard = de.enter();
    if (!guard) return guard;
    de.eat();
    rest.type = Content::Type::Map;
    bool first = true;
    while (true) {
      auto more = de.has_next_key(first);
      if (!more) {
        r = fail(more.error());
        break;
      }
      if (!*more) break;
      de.eat();
      auto key = de.parse_str();
      if (!key) {
        r = fail(key.error());
        break;
      }
      if (*key == tag_key) {
        if (idx != kNone) {
          r = fail(duplicate_field(tag_key));
          break;
        }
        r = de.parse_object_colon();
        if (!r) break;
        auto tag = variant_from_stream(de, variants);
        if (!tag) {
          r = fail(tag.error());
          break;
        }
        idx = *tag;
        continue;
      }
      r = de.parse_object_colon();
      if (!r) break;
      auto value = de.any();
      if (!value) {
        r = fail(value.error());
        break;
      }
      rest.keys.push_back(std::move(*key));
      rest.items.push_back(std::move(*value));
    }
    if (r && idx == kNone) r = fail(missing_field(tag_key));
    de.leave();
    auto closed = de.end_map();
    if (r && !closed) r = closed;
  } else {
    auto scalar = de.any();
    if (!scalar) return fail(scalar.error());
    return fail(de.fix(Error{invalid_type(describe(*scalar), expecting)}));
  }
  if (!r) return fail(de.fix(r.error()));
  // Errors of the variant itself carry no position: the enclosing record places them.
  return internal_variant(variants[idx], std::move(rest), out);
}

Done internal_enum_from_content(Content&& c, const std::string& expecting, const std::string& tag_key,
                                const std::vector<VariantShape>& variants, void* out) {
  Content rest;
  size_t idx = kNone;
  if (c.type == Content::Type::Map) {
    rest.type = Content::Type::Map;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      if (c.keys[i] == tag_key) {
        if (idx != kNone) return fail(duplicate_field(tag_key));
        auto tag = variant_from_content(c.items[i], variants);
        if (!tag) return fail(tag.error());
        idx = *tag;
        continue;
      }
      rest.keys.push_back(std::move(c.keys[i]));
      rest.items.push_back(std::move(c.items[i]));
    }
    if (idx == kNone) return fail(missing_field(tag_key));
  } else if (c.type == Content::Type::Seq) {
    if (c.items.empty()) return fail(missing_field(tag_key));
    auto tag = variant_from_content(c.items[0], variants);
    if (!tag) return fail(tag.error());
    idx = *tag;
    rest.type = Content::Type::Seq;
    for (size_t i = 1; i < c.items.size(); ++i) rest.items.push_back(std::move(c.items[i]));
  } else {
    return fail(invalid_type(describe(c), expecting));
  }
  return internal_variant(variants[idx], std::move(rest), out);
}

}  // namespace qv::json::detail

namespace qv::json {

namespace {
constexpr detail::IntegerShape kU8{false, 0, UINT8_MAX, "u8"};
constexpr detail::IntegerShape kU32{false, 0, UINT32_MAX, "u32"};
constexpr detail::IntegerShape kU64{false, 0, UINT64_MAX, "u64"};
constexpr detail::IntegerShape kI32{true, INT32_MIN, INT32_MAX, "i32"};

template <class T>
Reader<T> unsigned_reader(const detail::IntegerShape& shape) {
  return Reader<T>{[&shape](Deserializer& de) -> Parsed<T> {
                   auto v = detail::unsigned_from_stream(de, shape);
                   if (!v) return std::unexpected(std::move(v).error());
                   return static_cast<T>(*v);
                 },
                 [&shape](Content&& c) -> Parsed<T> {
                   auto v = detail::unsigned_from_content(std::move(c), shape);
                   if (!v) return std::unexpected(std::move(v).error());
                   return static_cast<T>(*v);
                 }};
}
}  // namespace

Reader<std::string> string() { return Reader<std::string>{detail::string_from_stream, detail::string_from_content}; }
Reader<bool> boolean() { return Reader<bool>{detail::bool_from_stream, detail::bool_from_content}; }
Reader<uint8_t> u8() { return unsigned_reader<uint8_t>(kU8); }
Reader<uint32_t> u32() { return unsigned_reader<uint32_t>(kU32); }
Reader<uint64_t> u64() { return unsigned_reader<uint64_t>(kU64); }
Reader<int32_t> i32() {
  return Reader<int32_t>{[](Deserializer& de) -> Parsed<int32_t> {
                         auto v = detail::signed_from_stream(de, kI32);
                         if (!v) return std::unexpected(std::move(v).error());
                         return static_cast<int32_t>(*v);
                       },
                       [](Content&& c) -> Parsed<int32_t> {
                         auto v = detail::signed_from_content(std::move(c), kI32);
                         if (!v) return std::unexpected(std::move(v).error());
                         return static_cast<int32_t>(*v);
                       }};
}

Done parse_erased(std::string_view text, const std::function<Done(Deserializer&)>& read) {
  Deserializer de(text);
  auto done = read(de);
  if (!done) return done;
  return de.end();
}

}  // namespace qv::json
