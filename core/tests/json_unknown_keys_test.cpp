// Unknown keys given twice: passed over by a record that skips them (rule files keep reading so),
// refused by one that wants all its keys distinct (journal lines), whether the record is read
// from the stream or from a value taken in whole.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "journal.h"
#include "json/reader.h"
#include "rules.h"

namespace qv::json {
namespace {

struct Item {
  std::string kind;
};
using Tagged = std::variant<Item>;

// The same one-field record under a given policy; with array_form false, only the object form is
// read.
Record<Item> item_record(UnknownKeys unknown_keys) {
  return Record<Item>{.expecting = "struct Item",
                      .unknown_keys = unknown_keys,
                      .array_form = false,
                      .fields = {field("kind", &Item::kind, string())}};
}

template <class T>
std::string outcome(std::string_view text, const Reader<T>& kind) {
  auto r = parse(text, kind);
  return r ? "OK" : r.error().text();
}

TEST(UnknownKeysTwice, EachPolicyFromTheStream) {
  struct Case {
    UnknownKeys policy;
    std::string text;
    std::string expected;
  };
  // Under SkipDistinct the second x is refused at column 21, the end of that key; under Refuse the
  // first x is refused at column 4; Skip takes both.
  const Case cases[] = {
      {UnknownKeys::Skip, R"({"x":1,"kind":"a","x":[2]})", "OK"},
      {UnknownKeys::SkipDistinct, R"({"x":1,"kind":"a","x":[2]})", "duplicate field `x` at line 1 column 21"},
      {UnknownKeys::SkipDistinct, R"({"x":1,"y":{"x":1,"x":2},"kind":"a"})", "OK"},  // nested values are not records
      {UnknownKeys::SkipDistinct, R"({"x":1,"X":2,"kind":"a"})", "OK"},                // keys compare exactly
      {UnknownKeys::SkipDistinct, R"({"kind":"a","kind":"b"})", "duplicate field `kind` at line 1 column 18"},
      {UnknownKeys::Refuse, R"({"x":1,"kind":"a","x":[2]})", "unknown field `x`, expected `kind` at line 1 column 4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.text, record(item_record(c.policy))), c.expected) << c.text;
  }
}

// An internally tagged enum finds the variant by the "type" key, so the record's keys are read
// from the value taken whole rather than from the stream. Only the start of the message is
// checked, so its position is left out.
TEST(UnknownKeysTwice, EachPolicyFromAValueTakenWhole) {
  auto tagged = [](UnknownKeys policy) {
    return internal_enum<Tagged>("internally tagged enum Tagged", "type",
                                 {struct_variant<Tagged>("item", item_record(policy))});
  };
  const std::string twice = R"({"type":"item","x":1,"kind":"a","x":2})";
  EXPECT_EQ(outcome(twice, tagged(UnknownKeys::Skip)), "OK");
  EXPECT_EQ(outcome(twice, tagged(UnknownKeys::SkipDistinct)).rfind("duplicate field `x`", 0), 0u);
  EXPECT_EQ(outcome(R"({"type":"item","x":1,"y":2,"kind":"a"})", tagged(UnknownKeys::SkipDistinct)), "OK");
}

// Each action repeats a key, "linux" inside command and "note" in remove_ads, and parse_rule must
// still accept the rule.
TEST(UnknownKeysTwice, RuleFilesStillPassThemOver) {
  const std::string rule_start =
      R"({"id": "r", "name": "n", "category": "c", "explanation": "e", "os": [], "risk": "faible", )"
      R"("requires_admin": false, "restorable": true, "action": )";
  for (const std::string action : {
           R"({"type": "command", "command": {"windows": "x", "linux": 1, "linux": 2}})",
           R"({"type": "remove_ads", "targets": [], "note": 1, "note": 2})",
       }) {
    auto rule = qv::parse_rule(rule_start + action + "}");
    EXPECT_TRUE(rule.has_value()) << action << ": " << rule.error().message;
  }
}

// The distinct unknown keys x and y pass; x given twice is refused, whether its values are equal
// or differ, as null and {} do.
TEST(UnknownKeysTwice, AJournalLineWithAnUnknownKeyTwiceIsSkipped) {
  const std::string rest = R"("started_unix":1,"duration_ms":2,"files":3,"bytes":4,"status":"success","code":0})";
  EXPECT_TRUE(qv::parse_journal_line(R"({"kind":"scan","x":1,"y":1,)" + rest).has_value());
  EXPECT_FALSE(qv::parse_journal_line(R"({"kind":"scan","x":1,"x":1,)" + rest).has_value());
  EXPECT_FALSE(qv::parse_journal_line(R"({"x":null,"kind":"scan","x":{},)" + rest).has_value());
}

}  // namespace
}  // namespace qv::json
