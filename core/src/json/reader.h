// The strict JSON reader that every file format of the system goes through.
// Written by hand because its messages and their positions are part of the file formats
// ("missing field `id` at line 1 column 2", "trailing comma", ...): a reader from a library
// would word and place them otherwise.
//
// A format is described as data: a Reader<T> says how to read one T. Records list their keys in
// order with each key's reader and presence; nothing else is needed to read them. Example:
//
//   struct Point { std::string name; uint32_t x = 0; std::optional<std::string> note; };
//   const json::Reader<Point> POINT_READER = json::record(json::Record<Point>{
//       .expecting = "struct Point",            // named in "invalid type: ..., expected struct Point"
//       .unknown_keys = json::UnknownKeys::Skip,  // or Refuse, or SkipDistinct (see UnknownKeys)
//       .array_form = true,                       // also accept ["a", 3, null]
//       .fields = {
//           json::field("name", &Point::name, json::string()),                       // required
//           json::field("x", &Point::x, json::u32(), json::Presence::Optional),       // keeps Point{}.x
//           json::field("note", &Point::note, json::optional(json::string()), json::Presence::Optional),
//       }});
//   json::Parsed<Point> p = json::parse(text, POINT_READER);   // error: p.error().text()
//
// Enums: external_enum<EntryKind>({unit_variant("file", EntryKind::File), ...}) reads "file" (or
// {"file": null}); newtype_variant / struct_variant give a word followed by data, as in
// {"Value": {...}}. pair(string(), u32()) reads ["a", 3]. Build each Reader once (a
// function-local static) and reuse it; deferred() lets a format contain itself.
//
// Reading is streaming: an error is reported where it is met (an unknown key right after the key,
// before its value; a missing key just after the closing brace). Nesting is limited to 127 levels.
// Record types must be default-constructible; absent optional keys keep the default value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace qv::json {

// One reading failure: the reader's message and where reading stopped (line from 1, column in
// bytes from the line start). line == 0 means no position (only possible for errors that no
// enclosing record placed, e.g. a bare enum word where data was needed).
struct Error {
  std::string message;
  size_t line = 0;
  size_t column = 0;
  // "message at line L column C", or the message alone without a position.
  std::string text() const;
};

template <class T>
using Parsed = std::expected<T, Error>;
using Done = Parsed<void>;

class Deserializer;  // the streaming reader (internal, json/stream.h)

// Where a text read piece by piece comes from: fills the buffer and gives the count, 0 at the end
// (a source that fails keeps its error and gives 0).
using Source = std::function<size_t(std::span<char>)>;

// A JSON number as read: unsigned, negative, floating, or an integer literal too large for
// 64 bits (kept as written so that messages can show it).
struct Number {
  enum class Type { U64, I64, F64, Big } type = Type::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string literal;
};

// A value taken in whole. Object keys are always strings in JSON.
struct Content {
  enum class Type { Null, Bool, Number, String, Seq, Map } type = Type::Null;
  bool boolean = false;
  Number number;
  std::string text;
  std::vector<std::string> keys;  // Map only, parallel to items
  std::vector<Content> items;     // Seq elements or Map values
};

// How to read one T: from the text as it streams, or from a value already taken in whole
// (the inside of an internally tagged enum).
template <class T>
struct Reader {
  std::function<Parsed<T>(Deserializer&)> stream;
  std::function<Parsed<T>(Content&&)> buffered;
};

// Reads the whole text as one T; only JSON white space may surround it.
template <class T>
Parsed<T> parse(std::string_view text, const Reader<T>& kind);

// --- Scalars. Expected descriptions: "a string", "a boolean", "u8", "u32", "u64", "i32".
Reader<std::string> string();
Reader<bool> boolean();
Reader<uint8_t> u8();
Reader<uint32_t> u32();
Reader<uint64_t> u64();
Reader<int32_t> i32();
// null or absent key -> nullopt; otherwise the inner kind.
template <class T>
Reader<std::optional<T>> optional(Reader<T> inner);
// A JSON array of T, order kept ("a sequence").
template <class T>
Reader<std::vector<T>> list(Reader<T> element);
// A JSON array of exactly two values, an A then a B ("a tuple of size 2").
template <class A, class B>
Reader<std::pair<A, B>> pair(Reader<A> first, Reader<B> second);
// The reader that `get` gives, looked up each time it reads: a format that holds values of its
// own kind (a key's export holds its subkeys' exports) refers to its reader while building it.
template <class T>
Reader<T> deferred(const Reader<T>& (*get)());

// --- Records.
enum class Presence {
  Required,          // absent -> "missing field `k`" (first missing in field order)
  Optional,          // absent -> default; may also be left out at the end of the array form
  OptionalInObject,  // absent from an object -> default; must be given in the array form
};
enum class UnknownKeys {
  Refuse,        // "unknown field `k`, expected one of ..."
  Skip,          // passed over with their values, even a key given twice
  SkipDistinct,  // passed over with their values; a key given twice is refused like a known one
};

template <class Rec>
struct Field {
  std::string name;
  Presence presence = Presence::Required;
  std::function<Done(Deserializer&, Rec&)> stream;
  std::function<Done(Content&&, Rec&)> buffered;
};

template <class Rec, class M>
Field<Rec> field(std::string name, M Rec::*member, Reader<M> kind, Presence presence = Presence::Required);

template <class Rec>
struct Record {
  std::string expecting;  // "struct Target", "struct variant Action::DeleteFiles", ...
  UnknownKeys unknown_keys = UnknownKeys::Refuse;
  bool array_form = true;  // accept the values in field order as a JSON array
  std::vector<Field<Rec>> fields;
};

template <class Rec>
Reader<Rec> record(Record<Rec> description);

// --- Enums. A variant is a word with nothing, one value (newtype) or a record (struct) after it.
enum class VariantForm { Unit, Newtype, Struct };

template <class T>
struct Variant {
  std::string word;
  VariantForm form = VariantForm::Unit;
  std::string unit_expecting;   // internally tagged unit variant: "unit variant Action::EmptyRecycleBin"
  std::function<T()> unit;      // the value of a unit variant
  Reader<T> payload;              // newtype / struct variants
};

template <class T>
Variant<T> unit_variant(std::string word, T value, std::string expecting = {});
template <class T, class P>
Variant<T> newtype_variant(std::string word, Reader<P> payload);  // T built from P
template <class T, class P>
Variant<T> struct_variant(std::string word, Record<P> payload);  // T built from P

// Externally tagged: "word" or {"word": payload} (null or {} for a unit variant); anything else
// read from the stream fails with "expected value". Unknown words: "unknown variant `w`, expected ...".
template <class T>
Reader<T> external_enum(std::vector<Variant<T>> variants);
// Internally tagged: an object whose key `tag_key` names the variant, taken in whole first
// (or an array: the word, then the payload's values). `expecting`: "internally tagged enum Action".
template <class T>
Reader<T> internal_enum(std::string expecting, std::string tag_key, std::vector<Variant<T>> variants);

// ---------------------------------------------------------------------------------------------
// Implementation details of the templates above.
namespace detail {

struct FieldShape {
  std::string name;
  Presence presence;
  std::function<Done(Deserializer&, void*)> stream;
  std::function<Done(Content&&, void*)> buffered;
};
struct RecordShape {
  std::string expecting;
  UnknownKeys unknown_keys;
  bool array_form;
  std::vector<FieldShape> fields;
};
struct VariantShape {
  std::string word;
  VariantForm form;
  std::string unit_expecting;
  std::function<void(void*)> unit;
  std::function<Done(Deserializer&, void*)> stream;
  std::function<Done(Content&&, void*)> buffered;
};
struct IntegerShape {
  bool is_signed;
  int64_t min;
  uint64_t max;
  const char* expecting;
};

Parsed<std::string> string_from_stream(Deserializer& de);
Parsed<std::string> string_from_content(Content&& c);
Parsed<bool> bool_from_stream(Deserializer& de);
Parsed<bool> bool_from_content(Content&& c);
Parsed<uint64_t> unsigned_from_stream(Deserializer& de, const IntegerShape& shape);
Parsed<uint64_t> unsigned_from_content(Content&& c, const IntegerShape& shape);
Parsed<int64_t> signed_from_stream(Deserializer& de, const IntegerShape& shape);
Parsed<int64_t> signed_from_content(Content&& c, const IntegerShape& shape);
// True when a null was read (and consumed); false leaves the value for the inner kind.
Parsed<bool> null_from_stream(Deserializer& de);
bool content_is_null(const Content& c);
Done seq_from_stream(Deserializer& de, const std::function<Done(Deserializer&)>& element);
Done seq_from_content(Content&& c, const std::function<Done(Content&&)>& element);
Done record_from_stream(Deserializer& de, const RecordShape& shape, void* out);
Done record_from_content(Content&& c, const RecordShape& shape, void* out);
Done external_enum_from_stream(Deserializer& de, const std::vector<VariantShape>& variants, void* out);
Done external_enum_from_content(Content&& c, const std::vector<VariantShape>& variants, void* out);
Done internal_enum_from_stream(Deserializer& de, const std::string& expecting, const std::string& tag_key,
                               const std::vector<VariantShape>& variants, void* out);
Done internal_enum_from_content(Content&& c, const std::string& expecting, const std::string& tag_key,
                                const std::vector<VariantShape>& variants, void* out);

// A T read into a default one by `fill(&out)`.
template <class T, class Fill>
Parsed<T> filled(Fill&& fill) {
  T out{};
  QV_RETURN_IF_ERROR(fill(&out));
  return out;
}

// "invalid length N, expected a tuple of size 2", placed by the enclosing reader.
Error pair_length_error(size_t count);

// Reads [a, b] from the elements that `each` walks (from the stream or from a value taken in
// whole); `first` and `second` read one element each.
template <class A, class B, class Each, class First, class Second>
Parsed<std::pair<A, B>> pair_from(Each&& each, const First& first, const Second& second) {
  std::pair<A, B> out;
  size_t count = 0;
  const auto take = [&](auto&& element) -> Done {
    if (count == 0) {
      QV_ASSIGN_OR_RETURN(out.first, first(std::forward<decltype(element)>(element)));
    } else if (count == 1) {
      QV_ASSIGN_OR_RETURN(out.second, second(std::forward<decltype(element)>(element)));
    } else {
      return std::unexpected(Error{"trailing characters"});
    }
    ++count;
    return {};
  };
  QV_RETURN_IF_ERROR(each(take));
  if (count < 2) return std::unexpected(pair_length_error(count));
  return out;
}

template <class T>
std::vector<VariantShape> variant_shapes(const std::vector<Variant<T>>& variants) {
  std::vector<VariantShape> shapes;
  for (const auto& v : variants) {
    VariantShape s{v.word, v.form, v.unit_expecting, {}, {}, {}};
    if (v.unit) s.unit = [make = v.unit](void* out) { *static_cast<T*>(out) = make(); };
    if (v.payload.stream) {
      s.stream = [k = v.payload](Deserializer& de, void* out) -> Done {
        QV_ASSIGN_OR_RETURN(*static_cast<T*>(out), k.stream(de));
        return {};
      };
      s.buffered = [k = v.payload](Content&& c, void* out) -> Done {
        QV_ASSIGN_OR_RETURN(*static_cast<T*>(out), k.buffered(std::move(c)));
        return {};
      };
    }
    shapes.push_back(std::move(s));
  }
  return shapes;
}

}  // namespace detail

template <class T>
Reader<std::optional<T>> optional(Reader<T> inner) {
  return Reader<std::optional<T>>{
      [inner](Deserializer& de) -> Parsed<std::optional<T>> {
        QV_ASSIGN_OR_RETURN(const bool null, detail::null_from_stream(de));
        if (null) return std::optional<T>{};
        QV_ASSIGN_OR_RETURN(T v, inner.stream(de));
        return std::optional<T>(std::move(v));
      },
      [inner](Content&& c) -> Parsed<std::optional<T>> {
        if (detail::content_is_null(c)) return std::optional<T>{};
        QV_ASSIGN_OR_RETURN(T v, inner.buffered(std::move(c)));
        return std::optional<T>(std::move(v));
      }};
}

template <class T>
Reader<std::vector<T>> list(Reader<T> element) {
  return Reader<std::vector<T>>{
      [element](Deserializer& de) -> Parsed<std::vector<T>> {
        std::vector<T> out;
        const auto take = [&](Deserializer& d) -> Done {
          QV_ASSIGN_OR_RETURN(T v, element.stream(d));
          out.push_back(std::move(v));
          return {};
        };
        QV_RETURN_IF_ERROR(detail::seq_from_stream(de, take));
        return out;
      },
      [element](Content&& c) -> Parsed<std::vector<T>> {
        std::vector<T> out;
        const auto take = [&](Content&& item) -> Done {
          QV_ASSIGN_OR_RETURN(T v, element.buffered(std::move(item)));
          out.push_back(std::move(v));
          return {};
        };
        QV_RETURN_IF_ERROR(detail::seq_from_content(std::move(c), take));
        return out;
      }};
}

template <class A, class B>
Reader<std::pair<A, B>> pair(Reader<A> first, Reader<B> second) {
  return Reader<std::pair<A, B>>{
      [first, second](Deserializer& de) {
        return detail::pair_from<A, B>(
            [&](auto&& take) { return detail::seq_from_stream(de, [&](Deserializer& e) { return take(e); }); },
            first.stream, second.stream);
      },
      [first, second](Content&& c) {
        return detail::pair_from<A, B>(
            [&](auto&& take) {
              return detail::seq_from_content(std::move(c), [&](Content&& e) { return take(std::move(e)); });
            },
            first.buffered, second.buffered);
      }};
}

template <class T>
Reader<T> deferred(const Reader<T>& (*get)()) {
  return Reader<T>{[get](Deserializer& de) { return get().stream(de); },
                   [get](Content&& c) { return get().buffered(std::move(c)); }};
}

template <class Rec, class M>
Field<Rec> field(std::string name, M Rec::*member, Reader<M> kind, Presence presence) {
  return Field<Rec>{
      std::move(name), presence,
      [member, k = kind.stream](Deserializer& de, Rec& rec) -> Done {
        QV_ASSIGN_OR_RETURN(rec.*member, k(de));
        return {};
      },
      [member, k = kind.buffered](Content&& c, Rec& rec) -> Done {
        QV_ASSIGN_OR_RETURN(rec.*member, k(std::move(c)));
        return {};
      }};
}

template <class Rec>
Reader<Rec> record(Record<Rec> description) {
  auto shape = std::make_shared<detail::RecordShape>();
  shape->expecting = std::move(description.expecting);
  shape->unknown_keys = description.unknown_keys;
  shape->array_form = description.array_form;
  for (auto& f : description.fields) {
    shape->fields.push_back(detail::FieldShape{
        f.name, f.presence,
        [s = f.stream](Deserializer& de, void* out) { return s(de, *static_cast<Rec*>(out)); },
        [b = f.buffered](Content&& c, void* out) { return b(std::move(c), *static_cast<Rec*>(out)); }});
  }
  std::shared_ptr<const detail::RecordShape> frozen = std::move(shape);
  return Reader<Rec>{
      [frozen](Deserializer& de) {
        return detail::filled<Rec>([&](void* out) { return detail::record_from_stream(de, *frozen, out); });
      },
      [frozen](Content&& c) {
        return detail::filled<Rec>([&](void* out) { return detail::record_from_content(std::move(c), *frozen, out); });
      }};
}

template <class T>
Variant<T> unit_variant(std::string word, T value, std::string expecting) {
  Variant<T> v;
  v.word = std::move(word);
  v.form = VariantForm::Unit;
  v.unit_expecting = std::move(expecting);
  v.unit = [value]() { return value; };
  return v;
}

template <class T, class P>
Variant<T> newtype_variant(std::string word, Reader<P> payload) {
  Variant<T> v;
  v.word = std::move(word);
  v.form = VariantForm::Newtype;
  v.payload = Reader<T>{
      [k = payload.stream](Deserializer& de) -> Parsed<T> {
        QV_ASSIGN_OR_RETURN(P p, k(de));
        return T(std::move(p));
      },
      [k = payload.buffered](Content&& c) -> Parsed<T> {
        QV_ASSIGN_OR_RETURN(P p, k(std::move(c)));
        return T(std::move(p));
      }};
  return v;
}

template <class T, class P>
Variant<T> struct_variant(std::string word, Record<P> payload) {
  Variant<T> v = newtype_variant<T, P>(std::move(word), record(std::move(payload)));
  v.form = VariantForm::Struct;
  return v;
}

template <class T>
Reader<T> external_enum(std::vector<Variant<T>> variants) {
  auto shapes = std::make_shared<const std::vector<detail::VariantShape>>(
      detail::variant_shapes<T>(variants));
  return Reader<T>{
      [shapes](Deserializer& de) {
        return detail::filled<T>([&](void* out) { return detail::external_enum_from_stream(de, *shapes, out); });
      },
      [shapes](Content&& c) {
        return detail::filled<T>(
            [&](void* out) { return detail::external_enum_from_content(std::move(c), *shapes, out); });
      }};
}

template <class T>
Reader<T> internal_enum(std::string expecting, std::string tag_key, std::vector<Variant<T>> variants) {
  auto shapes = std::make_shared<const std::vector<detail::VariantShape>>(
      detail::variant_shapes<T>(variants));
  return Reader<T>{
      [shapes, expecting, tag_key](Deserializer& de) {
        return detail::filled<T>([&](void* out) {
          return detail::internal_enum_from_stream(de, expecting, tag_key, *shapes, out);
        });
      },
      [shapes, expecting, tag_key](Content&& c) {
        return detail::filled<T>([&](void* out) {
          return detail::internal_enum_from_content(std::move(c), expecting, tag_key, *shapes, out);
        });
      }};
}

// The reader over a whole text or a source; defined in reader.cpp, usable through parse() and
// parse_source().
Done parse_erased(std::string_view text, const std::function<Done(Deserializer&)>& read);
Done parse_erased(const Source& source, const std::function<Done(Deserializer&)>& read);

template <class T, class Text>
Parsed<T> parse_from(const Text& text, const Reader<T>& kind) {
  std::optional<T> value;
  const auto read = [&](Deserializer& de) -> Done {
    QV_ASSIGN_OR_RETURN(T v, kind.stream(de));
    value.emplace(std::move(v));
    return {};
  };
  QV_RETURN_IF_ERROR(parse_erased(text, read));
  return std::move(*value);
}

template <class T>
Parsed<T> parse(std::string_view text, const Reader<T>& kind) {
  return parse_from(text, kind);
}

// Reads the text that `source` gives as one T without holding it whole: between two elements of
// an array, what is read is dropped. The same value, or the same error at the same place, as
// parse() of the whole text.
template <class T>
Parsed<T> parse_source(const Source& source, const Reader<T>& kind) {
  return parse_from(source, kind);
}

}  // namespace qv::json
