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

// Both overloads produce the error side of a Parsed or Done result. The string form wraps the
// message in an Error that carries no position.
std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

// The largest size_t, returned by the index searches when a name is not found. It cannot be a real
// index into a vector of fields or variants.
constexpr size_t NONE = static_cast<size_t>(-1);

// `a`; `a` or `b`; one of `a`, `b`, `c`
std::string one_of(const std::vector<std::string>& names) {
  // Quotes each name and joins them as English. For example, {"a"} gives "`a`", {"a","b"} gives
  // "`a` or `b`", and {"a","b","c"} gives "one of `a`, `b`, `c`". Callers handle the empty list
  // themselves before calling this.
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// These builders fix the wording of every message, which is part of the file formats. For example,
// missing_field("kind") gives "missing field `kind`", and invalid_length(3, "x") gives "invalid
// length 3, expected x".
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

// Lists every declared field name in declared order, using one_of's wording.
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
  // For an eleven-field record, this gives "struct JournalEntry with 11 elements". The plural "s"
  // is left off only when n is 1.
  return fmt::format("{} with {} element{}", expecting, n, n == 1 ? "" : "s");
}
// "5 elements in sequence"
std::string in_sequence(size_t n) {
  // Gives "1 element in sequence" or, for example, "0 elements in sequence".
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

// A linear search that returns the first field with this name, or NONE.
size_t field_index(const RecordShape& shape, std::string_view key) {
  for (size_t i = 0; i < shape.fields.size(); ++i)
    if (shape.fields[i].name == key) return i;
  return NONE;
}

size_t variant_index(const std::vector<VariantShape>& variants, std::string_view word) {
  for (size_t i = 0; i < variants.size(); ++i)
    if (variants[i].word == word) return i;
  return NONE;
}

// --- accesses over the entries of a record, from the stream or from a value in whole

struct StreamMap {
  // Reads an object's entries directly from the text. `first` persists across next_key calls for
  // the whole object. Each value is preceded by its colon, which next_value and skip_value
  // consume.
  Deserializer& de;
  bool first = true;
  Parsed<std::optional<std::string>> next_key() { return de.next_key(first); }
  Done next_value(const FieldShape& f, void* out) {
    QV_RETURN_IF_ERROR(de.parse_object_colon());
    return f.stream(de, out);
  }
  Done skip_value() {
    QV_RETURN_IF_ERROR(de.parse_object_colon());
    return de.ignore_value();
  }
};

// Reads an object taken in whole, where keys and items are parallel vectors. next_key does not
// advance; only next_value or skip_value move to the next entry, so each key must be followed by
// exactly one of them, as visit_map does.
struct ContentMap {
  Content& c;
  size_t index = 0;
  Parsed<std::optional<std::string>> next_key() {
    if (index >= c.keys.size()) return std::optional<std::string>{};
    return std::optional<std::string>(c.keys[index]);
  }
  // Moves the item out of the buffered content, which is left unusable for a second read.
  Done next_value(const FieldShape& f, void* out) { return f.buffered(std::move(c.items[index++]), out); }
  Done skip_value() {
    ++index;
    return {};
  }
};

// Reads array elements directly from the text. False means the array has ended.
struct StreamSeq {
  Deserializer& de;
  bool first = true;
  Parsed<bool> next_element(const FieldShape& f, void* out) {
    QV_ASSIGN_OR_RETURN(const bool more, de.has_next_element(first));
    if (!more) return false;
    QV_RETURN_IF_ERROR(f.stream(de, out));
    return true;
  }
};

// Reads buffered array elements in order. The caller can use `index` to count how many were taken.
struct ContentSeq {
  Content& c;
  size_t index = 0;
  Parsed<bool> next_element(const FieldShape& f, void* out) {
    if (index >= c.items.size()) return false;
    QV_RETURN_IF_ERROR(f.buffered(std::move(c.items[index++]), out));
    return true;
  }
};

// Checks run in this order. An unknown key is refused under Refuse. Under SkipDistinct it is
// refused only if it repeats, and any other mode skips it every time. A known key that repeats
// fails before its second value is read. Missing required fields are reported only after the last
// entry, naming the first one in declared order.
template <class Access>
Done visit_map(Access& map, const RecordShape& shape, void* out) {
  std::vector<char> seen(shape.fields.size(), 0);
  std::unordered_set<std::string> skipped;  // for SkipDistinct only
  while (true) {
    QV_ASSIGN_OR_RETURN(const std::optional<std::string> key, map.next_key());
    if (!key) break;
    size_t idx = field_index(shape, *key);
    if (idx == NONE) {
      if (shape.unknown_keys == UnknownKeys::Refuse) return fail(unknown_field(*key, shape));
      if (shape.unknown_keys == UnknownKeys::SkipDistinct && !skipped.insert(*key).second) {
        return fail(duplicate_field(*key));
      }
      QV_RETURN_IF_ERROR(map.skip_value());
      continue;
    }
    // For example, {"kind":"a","kind":"a"} fails with "duplicate field `kind`" even though both
    // values are the same.
    if (seen[idx]) return fail(duplicate_field(shape.fields[idx].name));
    seen[idx] = 1;
    QV_RETURN_IF_ERROR(map.next_value(shape.fields[idx], out));
  }
  for (size_t i = 0; i < shape.fields.size(); ++i)
    if (!seen[i] && shape.fields[i].presence == Presence::Required) return fail(missing_field(shape.fields[i].name));
  return {};
}

// Fills fields in declared order from successive elements. A missing element is allowed only for
// an Optional field. A shortage at a required field i reports i as the length found: for example,
// an array of 3 for an 11-field record whose fourth field is required gives "invalid length 3,
// expected struct … with 11 elements".
template <class Access>
Done visit_seq(Access& seq, const RecordShape& shape, void* out) {
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    QV_ASSIGN_OR_RETURN(const bool got, seq.next_element(shape.fields[i], out));
    if (got || shape.fields[i].presence == Presence::Optional) continue;
    return fail(invalid_length(i, with_elements(shape.expecting, shape.fields.size())));
  }
  return {};
}

// Used both for the bare variant word and for the object key of an externally tagged enum. An
// unknown word is placed by de.fix at the point where reading stopped, just after the string.
Parsed<size_t> variant_from_stream(Deserializer& de, const std::vector<VariantShape>& variants) {
  int p = de.parse_whitespace();
  if (p < 0) return fail(de.peek_error("EOF while parsing a value"));
  if (p != '"') return fail(de.peek_invalid_type("variant identifier"));
  de.eat();
  QV_ASSIGN_OR_RETURN(const std::string word, de.parse_str());
  size_t idx = variant_index(variants, word);
  if (idx == NONE) return fail(de.fix(Error{unknown_variant(word, variants)}));
  return idx;
}

// The buffered form has no position to attach, so its errors carry none.
Parsed<size_t> variant_from_content(const Content& c, const std::vector<VariantShape>& variants) {
  if (c.type != Content::Type::String) return fail(invalid_type(describe(c), "variant identifier"));
  size_t idx = variant_index(variants, c.text);
  if (idx == NONE) return fail(unknown_variant(c.text, variants));
  return idx;
}

// Accepts only the literal null. Anything else is an "invalid type" error placed at the next
// character.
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

// Integers out of range give "invalid value", while fractional numbers give "invalid type". With
// the u8 shape, 300 fails as an invalid value and 1.5 as an invalid type. A negative value is
// refused for every unsigned kind.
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

// For a negative i, the max test is skipped, so no negative is cast to unsigned. Only the min
// bound applies. With I32_SHAPE, -5 passes, while INT32_MIN − 1 and INT32_MAX + 1 both fail as
// invalid values.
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

// Only '-' or a digit starts a number. Any other character gives an "invalid type" error at that
// character, and end of input gives the EOF message.
Parsed<Number> number_from_stream(Deserializer& de, const IntegerShape& shape, bool& not_a_number) {
  not_a_number = false;
  int p = de.parse_whitespace();
  if (p < 0) return fail(de.peek_error("EOF while parsing a value"));
  if (p == '-' || (p >= '0' && p <= '9')) return de.parse_number(p);
  not_a_number = true;
  return fail(de.peek_invalid_type(shape.expecting));
}

}  // namespace

// --- scalars

Parsed<std::string> string_from_stream(Deserializer& de) {
  // Only a double quote starts a string. The quote is consumed before parse_str reads the body.
  int p = de.parse_whitespace();
  if (p < 0) return fail(de.peek_error("EOF while parsing a value"));
  if (p != '"') return fail(de.peek_invalid_type("a string"));
  de.eat();
  return de.parse_str();
}

// Moves the text out of the buffered content rather than copying it.
Parsed<std::string> string_from_content(Content&& c) {
  if (c.type != Content::Type::String) return fail(invalid_type(describe(c), "a string"));
  return std::move(c.text);
}

// The first letter chooses which remaining letters parse_ident must find, so "tru" or "fals" fail
// inside parse_ident.
Parsed<bool> bool_from_stream(Deserializer& de) {
  int p = de.parse_whitespace();
  if (p < 0) return fail(de.peek_error("EOF while parsing a value"));
  if (p != 't' && p != 'f') return fail(de.peek_invalid_type("a boolean"));
  de.eat();
  QV_RETURN_IF_ERROR(de.parse_ident(p == 't' ? "rue" : "alse"));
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
  // Range errors from `visit` carry no position, so de.fix places them where reading stopped, just
  // after the number. Errors from number_from_stream already carry a position.
  bool not_a_number = false;
  QV_ASSIGN_OR_RETURN(const Number n, number_from_stream(de, shape, not_a_number));
  auto v = visit(n, shape);
  if (!v) return fail(de.fix(v.error()));
  return v;
}

template <class Visit>
auto integer_from_content(Content&& c, const IntegerShape& shape, Visit visit) -> decltype(visit(c.number, shape)) {
  // Only Number content is checked against the range. Any other kind gives "invalid type" with the
  // shape's name, for example "u64".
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

// Consumes nothing and returns false when the next character is not 'n', end of input included.
// The caller can then read the value itself.
Parsed<bool> null_from_stream(Deserializer& de) {
  if (de.parse_whitespace() != 'n') return false;
  de.eat();
  QV_RETURN_IF_ERROR(de.parse_ident("ull"));
  return true;
}

bool content_is_null(const Content& c) { return c.type == Content::Type::Null; }

// --- sequences

Error pair_length_error(size_t count) { return Error{invalid_length(count, "a tuple of size 2")}; }

// Only '[' opens a sequence. Each element is read by `element` inside read_container's bracketing.
Done seq_from_stream(Deserializer& de, const std::function<Done(Deserializer&)>& element) {
  int p = de.parse_whitespace();
  if (p < 0) return fail(de.peek_error("EOF while parsing a value"));
  if (p != '[') return fail(de.peek_invalid_type("a sequence"));
  return de.read_container([&] { return de.each_element([&] { return element(de); }); });
}

// Stops at the first element that fails, and the later elements are left unread.
Done seq_from_content(Content&& c, const std::function<Done(Content&&)>& element) {
  if (c.type != Content::Type::Seq) return fail(invalid_type(describe(c), "a sequence"));
  for (auto& item : c.items) QV_RETURN_IF_ERROR(element(std::move(item)));
  return {};
}

// --- records

Done record_from_stream(Deserializer& de, const RecordShape& shape, void* out) {
  // A record may come as an array, in declared field order, only when array_form allows it.
  // Otherwise it comes as an object, and any other value is an "invalid type" error naming
  // shape.expecting.
  int p = de.parse_whitespace();
  if (p < 0) return fail(de.peek_error("EOF while parsing a value"));
  if (p == '[') {
    return de.read_container([&]() -> Done {
      if (!shape.array_form) return fail(invalid_type("sequence", shape.expecting));
      StreamSeq seq{de};
      return visit_seq(seq, shape, out);
    });
  }
  if (p == '{') {
    return de.read_container([&] {
      StreamMap map{de};
      return visit_map(map, shape, out);
    });
  }
  return fail(de.peek_invalid_type(shape.expecting));
}

// Unlike the streamed form, leftover array elements are checked here. For example, 12 items for an
// 11-field record give "invalid length 12, expected 11 elements in sequence".
Done record_from_content(Content&& c, const RecordShape& shape, void* out) {
  if (c.type == Content::Type::Seq) {
    if (!shape.array_form) return fail(invalid_type("sequence", shape.expecting));
    ContentSeq seq{c};
    QV_RETURN_IF_ERROR(visit_seq(seq, shape, out));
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
  // An externally tagged enum is either {"word": payload} with a single key, or the bare "word",
  // which is valid only for a unit variant. After the payload only '}' is accepted, so a second
  // key fails with "expected value".
  int p = de.parse_whitespace();
  if (p == '{') {
    QV_RETURN_IF_ERROR(de.enter());
    de.eat();
    QV_ASSIGN_OR_RETURN(const size_t idx, variant_from_stream(de, variants));
    QV_RETURN_IF_ERROR(de.parse_object_colon());
    const VariantShape& v = variants[idx];
    if (v.form == VariantForm::Unit) {
      QV_RETURN_IF_ERROR(unit_from_stream(de));
      v.unit(out);
    } else {
      QV_RETURN_IF_ERROR(v.stream(de, out));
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
    QV_ASSIGN_OR_RETURN(const size_t idx, variant_from_stream(de, variants));
    const VariantShape& v = variants[idx];
    // Placed just after the word, where reading stopped.
    if (v.form == VariantForm::Newtype) return fail(de.fix(Error{invalid_type("unit variant", "newtype variant")}));
    if (v.form == VariantForm::Struct) return fail(de.fix(Error{invalid_type("unit variant", "struct variant")}));
    v.unit(out);
    return {};
  }
  if (p < 0) return fail(de.peek_error("EOF while parsing a value"));
  return fail(de.peek_error("expected value"));
}

// The buffered form of the same rules. A map must hold exactly one key. A unit variant accepts
// null or an empty map as its value, and a struct variant needs a map or an array.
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
  if (idx == NONE) return fail(unknown_variant(*word, variants));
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

// The tag is read as it arrives: in an object under tag_key, or in an array as the first element.
// All other entries are buffered into `rest`, which the chosen variant reads afterwards. A second
// tag fails as a duplicate, and a tag that never appears is reported only once the container has
// been read without error.
Done internal_enum_from_stream(Deserializer& de, const std::string& expecting, const std::string& tag_key,
                               const std::vector<VariantShape>& variants, void* out) {
  int p = de.parse_whitespace();
  if (p < 0) return fail(de.peek_error("EOF while parsing a value"));
  // The tag is read as it comes; everything else is taken in whole, then read as the variant.
  Content rest;
  size_t idx = NONE;
  // What the array or object gave, once its last entry is read: the tag must have been there.
  const auto tag_found = [&](Done read) -> Done {
    if (read && idx == NONE) return fail(missing_field(tag_key));
    return read;
  };
  if (p == '[') {
    rest.type = Content::Type::Seq;
    // The first element is the tag.
    const auto element = [&]() -> Done {
      if (idx != NONE) return de.element_into(rest);
      QV_ASSIGN_OR_RETURN(idx, variant_from_stream(de, variants));
      return {};
    };
    QV_RETURN_IF_ERROR(de.read_container([&] { return tag_found(de.each_element(element)); }));
  } else if (p == '{') {
    rest.type = Content::Type::Map;
    const auto entry = [&](std::string key) -> Done {
      if (key != tag_key) return de.entry_into(rest, std::move(key));
      if (idx != NONE) return fail(duplicate_field(tag_key));
      QV_RETURN_IF_ERROR(de.parse_object_colon());
      QV_ASSIGN_OR_RETURN(idx, variant_from_stream(de, variants));
      return {};
    };
    QV_RETURN_IF_ERROR(de.read_container([&] { return tag_found(de.each_entry(entry)); }));
  } else {
    // The whole scalar is read first, so the "invalid type" error is placed after it.
    QV_ASSIGN_OR_RETURN(const Content scalar, de.any());
    return fail(de.fix(Error{invalid_type(describe(scalar), expecting)}));
  }
  // Errors of the variant itself carry no position: the enclosing record places them.
  return internal_variant(variants[idx], std::move(rest), out);
}

// The same split over buffered content. The tag's entry is removed from `rest`, so the variant
// never sees it. An empty array has no tag and fails with "missing field".
Done internal_enum_from_content(Content&& c, const std::string& expecting, const std::string& tag_key,
                                const std::vector<VariantShape>& variants, void* out) {
  Content rest;
  size_t idx = NONE;
  if (c.type == Content::Type::Map) {
    rest.type = Content::Type::Map;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      if (c.keys[i] == tag_key) {
        if (idx != NONE) return fail(duplicate_field(tag_key));
        QV_ASSIGN_OR_RETURN(idx, variant_from_content(c.items[i], variants));
        continue;
      }
      rest.keys.push_back(std::move(c.keys[i]));
      rest.items.push_back(std::move(c.items[i]));
    }
    if (idx == NONE) return fail(missing_field(tag_key));
  } else if (c.type == Content::Type::Seq) {
    if (c.items.empty()) return fail(missing_field(tag_key));
    QV_ASSIGN_OR_RETURN(idx, variant_from_content(c.items[0], variants));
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
// Each shape gives signedness, bounds and the name used in messages. Every integer reader checks
// against these bounds before narrowing to its type.
constexpr detail::IntegerShape U8_SHAPE{false, 0, UINT8_MAX, "u8"};
constexpr detail::IntegerShape U32_SHAPE{false, 0, UINT32_MAX, "u32"};
constexpr detail::IntegerShape U64_SHAPE{false, 0, UINT64_MAX, "u64"};
constexpr detail::IntegerShape I32_SHAPE{true, INT32_MIN, INT32_MAX, "i32"};

// An integer kind of `shape`, read as 64 bits (unsigned or signed: `Wide`), then narrowed to T,
// which the shape's range holds.
template <class T, class Wide>
Reader<T> integer_reader(const detail::IntegerShape& shape,
                         Parsed<Wide> (*from_stream)(Deserializer&, const detail::IntegerShape&),
                         Parsed<Wide> (*from_content)(Content&&, const detail::IntegerShape&)) {
  // The lambdas keep a reference to the shape, which is a namespace-level constant and outlives
  // every Reader. Each static_cast follows a range check against the same shape, so no value is
  // truncated.
  return Reader<T>{[&shape, from_stream](Deserializer& de) -> Parsed<T> {
                     QV_ASSIGN_OR_RETURN(const Wide v, from_stream(de, shape));
                     return static_cast<T>(v);
                   },
                   [&shape, from_content](Content&& c) -> Parsed<T> {
                     QV_ASSIGN_OR_RETURN(const Wide v, from_content(std::move(c), shape));
                     return static_cast<T>(v);
                   }};
}

template <class T>
Reader<T> unsigned_reader(const detail::IntegerShape& shape) {
  return integer_reader<T, uint64_t>(shape, detail::unsigned_from_stream, detail::unsigned_from_content);
}
}  // namespace

// The string and boolean readers use no shape: their only failure is a wrong JSON type.
Reader<std::string> string() { return Reader<std::string>{detail::string_from_stream, detail::string_from_content}; }
Reader<bool> boolean() { return Reader<bool>{detail::bool_from_stream, detail::bool_from_content}; }
Reader<uint8_t> u8() { return unsigned_reader<uint8_t>(U8_SHAPE); }
Reader<uint32_t> u32() { return unsigned_reader<uint32_t>(U32_SHAPE); }
Reader<uint64_t> u64() { return unsigned_reader<uint64_t>(U64_SHAPE); }
// A signed kind is read as int64_t and checked against both I32_SHAPE bounds before narrowing.
Reader<int32_t> i32() {
  return integer_reader<int32_t, int64_t>(I32_SHAPE, detail::signed_from_stream, detail::signed_from_content);
}

// The reader runs first, and de.end() runs only if it succeeded. A read error is therefore
// returned before whatever end() checks about the remaining text.
Done parse_erased(std::string_view text, const std::function<Done(Deserializer&)>& read) {
  Deserializer de(text);
  QV_RETURN_IF_ERROR(read(de));
  return de.end();
}

// The same order for a Source instead of an in-memory text.
Done parse_erased(const Source& source, const std::function<Done(Deserializer&)>& read) {
  Deserializer de(source);
  QV_RETURN_IF_ERROR(read(de));
  return de.end();
}

}  // namespace qv::json
