// The strict reader on its own: records that skip unknown keys, integer widths, enums with data,
// value descriptions in messages and the nesting limit inside skipped values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "json/reader.h"

namespace qv::json {
namespace {

// A journal-like line: unknown keys skipped, several integer widths, optional texts.
struct Line {
  std::string kind;
  std::optional<std::string> rule_id;
  // Read with u64(): the cases accept 18446744073709551615 and refuse one more, a negative
  // integer, 0.5 and -0.
  uint64_t bytes = 0;
  // Read with i32(): -2147483648 is accepted, while 2147483648 and -2147483649 are refused as
  // integers out of range.
  int32_t code = 0;
  // Optional in the reader, so the 1 set here stays when the key is absent, as
  // ValuesAreKeptAfterSkipping checks.
  uint32_t schema_version = 1;
  // Optional as a key, but a null value is refused with "expected a sequence" (list_null), unlike
  // rule_id, whose optional() reader takes null.
  std::vector<std::string> errors;
};

// Built once in a function-local static, so every test and both reading paths share one reader.
// Skip lets any unknown key and its value through. array_form also accepts the fields as a JSON
// array in declaration order, where trailing optional fields may be left out: array_form takes
// four of the six, and array_form_short refuses three. Keys without Presence::Optional must
// appear, or the parse fails with a missing field error.
const Reader<Line>& line_reader() {
  static const Reader<Line> kind = record(Record<Line>{
      .expecting = "struct Line",
      .unknown_keys = UnknownKeys::Skip,
      .array_form = true,
      .fields = {
          field("kind", &Line::kind, string()),
          field("rule_id", &Line::rule_id, optional(string()), Presence::Optional),
          field("bytes", &Line::bytes, u64()),
          field("code", &Line::code, i32()),
          field("schema_version", &Line::schema_version, u32(), Presence::Optional),
          field("errors", &Line::errors, list(string()), Presence::Optional),
      }});
  return kind;
}

// A registry-export-like enum: a newtype variant and a struct variant.
struct Value {
  std::string name;
  uint32_t kind = 0;
  // Read with list(u8()): byte_too_big shows 256 refused as out of range.
  std::vector<uint8_t> data;
};
struct Subtree {
  // Elements are read with the same Value reader, so each may be an object or an array such as
  // ["n",1,[]].
  std::vector<Value> values;
};
using Export = std::variant<Value, Subtree>;

// External tagging: the text is an object with one key naming the variant, and that key's value
// holds the variant's data. A newtype variant wraps the Value reader, and a struct variant reads a
// Subtree record in place. The unknown_word case expects the variant names in the order they are
// listed here.
const Reader<Export>& export_reader() {
  static const Reader<Value> value = record(Record<Value>{
      .expecting = "struct Value",
      .unknown_keys = UnknownKeys::Skip,
      .array_form = true,
      .fields = {field("name", &Value::name, string()), field("kind", &Value::kind, u32()),
                 field("data", &Value::data, list(u8()))}});
  static const Reader<Export> kind = external_enum<Export>({
      newtype_variant<Export>("Value", value),
      struct_variant<Export>("Subtree", Record<Subtree>{.expecting = "struct variant Export::Subtree",
                                                        .unknown_keys = UnknownKeys::Skip,
                                                        .array_form = true,
                                                        .fields = {field("values", &Subtree::values, list(value))}}),
  });
  return kind;
}

// Collapses a parse to "OK" or to the error's text(), which carries the "at line L column C"
// suffix the tables compare; Descriptions reads message instead, which lacks it.
template <class T>
std::string outcome(std::string_view text, const Reader<T>& kind) {
  auto r = parse(text, kind);
  return r ? "OK" : r.error().text();
}

// One table row: name becomes the gtest parameter name through the generators below, so it holds
// only letters, digits and underscores; expected is "OK" or the full error text.
struct Case {
  const char* name;
  std::string text;
  std::string expected;
};

class LineMessages : public ::testing::TestWithParam<Case> {};
TEST_P(LineMessages, Reads) { EXPECT_EQ(outcome(GetParam().text, line_reader()), GetParam().expected); }

// Kept in a function-local static so the parameterized suite and ReadingInPieces go over one
// table. Columns point at the last character read: in missing, the closing brace at column 25 is
// where `code` is found absent; in duplicate, column 18 ends the second "kind"; in u64_over, the
// digits at columns 20 to 39 end on 39. -0 is read as a floating point and reported as `-0.0`, and
// a value under a skipped key must still be well-formed JSON.
const std::vector<Case>& line_cases() {
  static const std::vector<Case> cases = {
        Case{"minimal", R"({"kind":"scan","bytes":0,"code":0})", "OK"},
        Case{"crlf", "{\"kind\":\"scan\",\"bytes\":0,\"code\":0}\r\n", "OK"},
        Case{"extra_keys_any_value", R"({"x":{"y":[1,-2,3.5e9,"\u00e9",true,null,{}]},"kind":"k","bytes":1,"code":-1,"z":1e400})", "OK"},
        Case{"missing", R"({"kind":"scan","bytes":0})", "missing field `code` at line 1 column 25"},
        Case{"duplicate", R"({"kind":"a","kind":"b"})", "duplicate field `kind` at line 1 column 18"},
        Case{"u64_max", R"({"kind":"","bytes":18446744073709551615,"code":0})", "OK"},
        Case{"u64_over", R"({"kind":"","bytes":18446744073709551616,"code":0})",
             "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 39"},
        Case{"u64_negative", R"({"kind":"","bytes":-1,"code":0})",
             "invalid value: integer `-1`, expected u64 at line 1 column 21"},
        Case{"u64_fraction", R"({"kind":"","bytes":0.5,"code":0})",
             "invalid type: floating point `0.5`, expected u64 at line 1 column 22"},
        Case{"u64_negative_zero", R"({"kind":"","bytes":-0,"code":0})",
             "invalid type: floating point `-0.0`, expected u64 at line 1 column 21"},
        Case{"i32_min", R"({"kind":"","bytes":0,"code":-2147483648})", "OK"},
        Case{"i32_over", R"({"kind":"","bytes":0,"code":2147483648})",
             "invalid value: integer `2147483648`, expected i32 at line 1 column 38"},
        Case{"i32_under", R"({"kind":"","bytes":0,"code":-2147483649})",
             "invalid value: integer `-2147483649`, expected i32 at line 1 column 39"},
        Case{"u32_string", R"({"kind":"","bytes":0,"code":0,"schema_version":"1"})",
             "invalid type: string \"1\", expected u32 at line 1 column 50"},
        Case{"optional_null", R"({"kind":"","rule_id":null,"bytes":0,"code":0})", "OK"},
        Case{"list_null", R"({"kind":"","bytes":0,"code":0,"errors":null})",
             "invalid type: null, expected a sequence at line 1 column 43"},
        Case{"two_objects", R"({"kind":"","bytes":0,"code":0}{})", "trailing characters at line 1 column 31"},
        Case{"cut_short", R"({"kind":"","bytes":0,"co)", "EOF while parsing a string at line 1 column 24"},
        Case{"skipped_bad_number", R"({"x":1.,"kind":""})", "invalid number at line 1 column 8"},
        Case{"skipped_trailing_comma", R"({"x":[1,],"kind":""})", "expected value at line 1 column 9"},
        Case{"skipped_bad_key", R"({"x":{1:2}})", "key must be a string at line 1 column 7"},
        Case{"array_form", R"(["scan", null, 5, 1])", "OK"},
        Case{"array_form_short", R"(["scan", null, 5])",
             "invalid length 3, expected struct Line with 6 elements at line 1 column 17"},
        Case{"not_an_object", R"(true)", "invalid type: boolean `true`, expected struct Line at line 1 column 4"}};
  return cases;
}

// The lambda names each instance after Case::name instead of its index, so a failure names its
// row.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineMessages, ::testing::ValuesIn(line_cases()),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The limit counts the record's own level: at(n) puts n-1 nested arrays under the skipped key x,
// so the depth is n. at(127) passes, and at(128) fails at column 132, its 127th '[', which follows
// the 5 characters {"x": at columns 1 to 5.
TEST(SkippedValues, NestingLimitHoldsInsideSkippedKeys) {
  auto at = [](int levels) {  // the record is level 1
    return "{\"x\":" + std::string(static_cast<size_t>(levels - 1), '[') +
           std::string(static_cast<size_t>(levels - 1), ']') + ",\"kind\":\"\",\"bytes\":0,\"code\":0}";
  };
  EXPECT_EQ(outcome(at(127), line_reader()), "OK");
  EXPECT_EQ(outcome(at(128), line_reader()), "recursion limit exceeded at line 1 column 132");
}

// The skipped value holds a string "}" that must not close the record early; the fields after it
// are still stored, and schema_version, absent here, keeps its default 1.
TEST(SkippedValues, ValuesAreKeptAfterSkipping) {
  auto line = parse(R"({"a":[{"b":"}"}],"kind":"plan","rule_id":"r","bytes":7,"code":1,"errors":["e1","e2"]})",
                    line_reader());
  ASSERT_TRUE(line.has_value()) << line.error().text();
  EXPECT_EQ(line->kind, "plan");
  EXPECT_EQ(line->rule_id, "r");
  EXPECT_EQ(line->bytes, 7u);
  EXPECT_EQ(line->code, 1);
  EXPECT_EQ(line->schema_version, 1u);
  EXPECT_EQ(line->errors, (std::vector<std::string>{"e1", "e2"}));
}

class ExportMessages : public ::testing::TestWithParam<Case> {};
TEST_P(ExportMessages, Reads) { EXPECT_EQ(outcome(GetParam().text, export_reader()), GetParam().expected); }

// subtree shows surrounding spaces allowed, array-form Value elements, and an unknown key skipped
// inside the struct variant. bare_word and bare_struct_word show a lone string read as a unit
// variant and refused for both kinds. second_key shows a second key after the variant refused.
const std::vector<Case>& export_cases() {
  static const std::vector<Case> cases = {
        Case{"value", R"({"Value":{"name":"n","kind":3,"data":[0,255]}})", "OK"},
        Case{"subtree", R"( {"Subtree":{"values":[["n",1,[]]],"other":{}}} )", "OK"},
        Case{"byte_too_big", R"({"Value":{"name":"n","kind":3,"data":[256]}})",
             "invalid value: integer `256`, expected u8 at line 1 column 41"},
        Case{"unknown_word", R"({"Other":1})", "unknown variant `Other`, expected `Value` or `Subtree` at line 1 column 8"},
        Case{"word_not_string", R"({1:1})", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
        Case{"bare_word", R"("Value")", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
        Case{"bare_struct_word", R"("Subtree")", "invalid type: unit variant, expected struct variant at line 1 column 9"},
        Case{"second_key", R"({"Value":{"name":"n","kind":3,"data":[]},"x":1})", "expected value at line 1 column 40"},
        Case{"unclosed", R"({"Value":{"name":"n","kind":3,"data":[]})", "EOF while parsing an object at line 1 column 40"},
        Case{"number", R"(5)", "expected value at line 1 column 1"},
        Case{"missing", R"({"Value":{"name":"n","data":[]}})", "missing field `kind` at line 1 column 31"}};
  return cases;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExportMessages, ::testing::ValuesIn(export_cases()),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// How found values are written in messages.
struct Found {
  const char* json;
  const char* description;
};
class Descriptions : public ::testing::TestWithParam<Found> {};
// Compares message, not text(), so the expected string has no position. Integers are written as
// given, even beyond u64; a whole float gets ".0" up to 1e15 here and is written in exponent form
// from 1e16.
TEST_P(Descriptions, AreWrittenAsTheReaderWritesThem) {
  auto r = parse(GetParam().json, string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, std::string("invalid type: ") + GetParam().description + ", expected a string");
}
INSTANTIATE_TEST_SUITE_P(Values, Descriptions,
                         ::testing::Values(Found{"null", "null"}, Found{"false", "boolean `false`"},
                                           Found{"-12", "integer `-12`"}, Found{"0.5", "floating point `0.5`"},
                                           Found{"1E2", "floating point `100.0`"},
                                           Found{"1e15", "floating point `1000000000000000.0`"},
                                           Found{"1e16", "floating point `1e16`"},
                                           Found{"123.456", "floating point `123.456`"},
                                           Found{"0.0001", "floating point `0.0001`"},
                                           Found{"1.5e-7", "floating point `1.5e-7`"},
                                           Found{"-0.0", "floating point `-0.0`"},
                                           Found{"99999999999999999999", "integer `99999999999999999999`"},
                                           Found{"[1]", "sequence"}, Found{"{}", "map"}));

TEST(Descriptions, StringsAreQuotedWithEscapes) {
  auto r = parse(R"({"a": "x\"y\\z\n\t\u0001\u00e9"})", Reader<bool>{boolean()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid type: map, expected a boolean");
  auto s = parse(R"("x\"y\\z\n\t\u0001\u00e9")", u32());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "invalid type: string \"x\\\"y\\\\z\\n\\t\\u{1}\xC3\xA9\", expected u32");
}

// These records are built without unknown_keys, and both refuse key b at column 4, the end of "b".
// The message lists the field names or says there are none, and an empty object satisfies the
// record with no fields.
TEST(KeyLists, OneTwoAndNoNames) {
  struct One { std::string a; };
  struct None {};
  auto one = record(Record<One>{.expecting = "struct One", .fields = {field("a", &One::a, string())}});
  EXPECT_EQ(outcome(R"({"b":1})", one), "unknown field `b`, expected `a` at line 1 column 4");
  auto none = record(Record<None>{.expecting = "struct None", .fields = {}});
  EXPECT_EQ(outcome(R"({"b":1})", none), "unknown field `b`, there are no fields at line 1 column 4");
  EXPECT_EQ(outcome(R"({})", none), "OK");
}

// 1e309 exceeds a double and is refused as a number, while 1e-400 becomes 0.0 and is then refused
// as a float for u32. A number cut by the end of the text gives an EOF error at its last column,
// while a bad character after it ("1.x") or a leading zero ("00") makes an invalid number.
TEST(Numbers, OutOfRangeAndMalformed) {
  EXPECT_EQ(outcome("1e309", u32()), "number out of range at line 1 column 5");
  EXPECT_EQ(outcome("1e-400", u32()), "invalid type: floating point `0.0`, expected u32 at line 1 column 6");
  EXPECT_EQ(outcome("1.", u32()), "EOF while parsing a value at line 1 column 2");
  EXPECT_EQ(outcome("1.x", u32()), "invalid number at line 1 column 3");
  EXPECT_EQ(outcome("1e", u32()), "EOF while parsing a value at line 1 column 2");
  EXPECT_EQ(outcome("-", u32()), "EOF while parsing a value at line 1 column 1");
  EXPECT_EQ(outcome("00", u32()), "invalid number at line 1 column 2");
}

// ---- reading from a source, piece by piece

// A source giving `text` at most `piece` bytes at a time.
Source pieces_of(std::string_view text, size_t piece) {
  // The lambda owns a position, at, and copies the next part of text into the buffer. It keeps
  // only a view of text, so the string must outlive the source.
  return [text, piece, at = size_t{0}](std::span<char> buffer) mutable {
    // Takes the smallest of the piece size, the room in buffer and what is left: with piece 3, 10
    // bytes left and a larger buffer, it copies 3. Once at reaches the end, it returns 0.
    const size_t n = std::min({piece, buffer.size(), text.size() - at});
    std::copy_n(text.data() + at, n, buffer.data());
    at += n;
    return n;
  };
}

template <class T>
std::string outcome_in_pieces(std::string_view text, const Reader<T>& kind, size_t piece) {
  // Same as outcome, but the reader pulls the text through the piece-by-piece source.
  auto r = parse_source(pieces_of(text, piece), kind);
  return r ? "OK" : r.error().text();
}

// Every case of the tables above reads the same from a source, whatever its pieces' size.
TEST(ReadingInPieces, GivesWhatTheWholeTextGives) {
  // Pieces of 1 and 3 bytes split keys, numbers and escapes across calls; 1 << 20 is larger than
  // any text in the tables.
  for (const size_t piece : {size_t{1}, size_t{3}, size_t{1} << 20}) {
    for (const Case& c : line_cases()) {
      EXPECT_EQ(outcome_in_pieces(c.text, line_reader(), piece), c.expected) << c.name << ", pieces of " << piece;
    }
    for (const Case& c : export_cases()) {
      EXPECT_EQ(outcome_in_pieces(c.text, export_reader(), piece), c.expected) << c.name << ", pieces of " << piece;
    }
  }
}

// A long list is dropped from memory as it is read: what follows it, a value or an error, is read
// and placed (line and column) as in the whole text, the list written on many lines or on one.
TEST(ReadingInPieces, AfterALongListValuesAndErrorsArePlacedAsInTheWholeText) {
  // 40000 strings of 0 to 12 e's, each followed by a comma and the separator. The list stays open,
  // so each tail closes it or breaks it.
  const auto long_list = [](const char* separator) {
    std::string list;
    for (int i = 0; i < 40000; ++i) list += "\"" + std::string(static_cast<size_t>(i % 13), 'e') + "\"," + separator;
    return list;
  };
  // Each tail either ends the errors list and the record or stops with a fault after the long
  // list. The repeated key follows a newline, so its line differs from the list's.
  const std::vector<std::pair<const char*, std::string>> tails = {
      {"well formed", R"("last"],"bytes":1,"code":2})"},
      {"a trailing comma", R"("last",],"bytes":1,"code":2})"},
      {"a bad escape", R"("la\qst"],"bytes":1,"code":2})"},
      {"a surrogate pair and a lone one", R"("\ud83d\ude00","\ud83d"],"bytes":1,"code":2})"},
      {"a control character", "\"a\tb\"],\"bytes\":1,\"code\":2}"},
      {"a value out of range", R"("last"],"bytes":-1,"code":2})"},
      {"a missing key", R"("last"],"bytes":1})"},
      {"a key given twice", "\"last\"],\n\"kind\":\"again\",\"bytes\":1,\"code\":2}"},
      {"the end of the text", R"("last")"},
      {"trailing characters", "\"last\"],\"bytes\":1,\"code\":2}\n\n  x"},
      {"a number cut by the end", R"("last"],"bytes":12)"},
  };
  for (const char* separator : {"\n  ", ""}) {
    const std::string head = "{\"kind\":\"k\",\n\"errors\":[" + long_list(separator);
    for (const auto& [name, tail] : tails) {
      const std::string text = head + tail;
      // The whole-text result is the reference, so a piece-by-piece read must match it, whatever
      // it is.
      const std::string whole = outcome(text, line_reader());
      // A size other than a power of two makes the piece ends fall at changing offsets within the
      // elements.
      for (const size_t piece : {size_t{1} << 20, size_t{4093}, size_t{1}}) {
        EXPECT_EQ(outcome_in_pieces(text, line_reader(), piece), whole)
            << name << (*separator ? ", on many lines" : ", on one line") << ", pieces of " << piece;
      }
    }
  }
  // The values themselves come through whole.
  const std::string text = "{\"kind\":\"k\",\"bytes\":1,\"code\":2,\"errors\":[" + long_list("\n") + "\"z\"]}";
  // Pieces of 1000 bytes; every string of the long list must match the whole-text parse.
  auto read = parse_source(pieces_of(text, 1000), line_reader());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->errors, parse(text, line_reader())->errors);
}

}  // namespace
}  // namespace qv::json
