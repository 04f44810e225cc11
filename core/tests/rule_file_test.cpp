// Reading rule files: every sample file of data/rule-files against its exact expected result,
// then cases for each message form and position rule, and the values a rule carries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "rules.h"

namespace qv {
namespace {

// Reads the whole file in binary mode, so bytes such as a leading byte order mark or a carriage
// return reach the parser and the comparison exactly as they sit on disk, with no newline
// translation.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Gives the lowercase word for each cleanup mode, the same spelling the parser accepts and lists
// in its unknown variant message. With no default case, a value outside the three named modes
// falls through to "?".
std::string cleanup_word(CleanupMode mode) {
  switch (mode) {
    case CleanupMode::Auto: return "auto";
    case CleanupMode::Warn: return "warn";
    case CleanupMode::Quarantine: return "quarantine";
  }
  return "?";
}

// The rule as one line: the fourteen fields in order, the action as its tag word.
std::string summary_line(const Rule& r) {
  // An ordered_json keeps keys in insertion order, so dump() writes them in the order set below,
  // on one line with no indentation. That is the form each .expected file must match byte for
  // byte.
  nlohmann::ordered_json j;
  j["id"] = r.id;
  j["version"] = r.version;
  j["name"] = r.name;
  j["category"] = r.category;
  j["explanation"] = r.explanation;
  j["os"] = r.os;
  j["risk"] = r.risk;
  j["requires_admin"] = r.requires_admin;
  j["restorable"] = r.restorable;
  // An absent frequency is written as JSON null instead of dropping the key, so every summary line
  // carries all fourteen keys whatever the rule holds.
  j["recommended_frequency"] =
      r.recommended_frequency ? nlohmann::ordered_json(*r.recommended_frequency) : nlohmann::ordered_json();
  j["enabled_by_default"] = r.enabled_by_default;
  j["peut_deconnecter"] = r.peut_deconnecter;
  j["cleanup_mode"] = cleanup_word(r.cleanup_mode);
  // Only the action's tag word is recorded, not its targets, so the sample files check which
  // action was read but not the values inside it.
  j["action_type"] = std::string(action_type(r.action));
  return j.dump();
}

// "OK\n<line>" or "ERR <message>", as the .expected files hold it.
std::string outcome(std::string_view text) {
  // On success the result is "OK", a newline, then the one line summary. On failure it is "ERR "
  // followed by the parser's full message, including its line and column.
  auto rule = parse_rule(text);
  if (rule) return "OK\n" + summary_line(*rule);
  return "ERR " + rule.error().message;
}

// Drops only trailing newlines and carriage returns, so an expected file saved with a final
// newline or with CRLF endings still matches. For example, "ERR x\r\n" becomes "ERR x". Line
// breaks inside the text are kept.
std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Each .json sample in the folder is paired with the .expected file of the same stem. The test
// asserts that the partner exists before comparing, so a sample without one fails here instead of
// being skipped.
TEST(RuleFileSamples, EverySampleReadsExactlyAsExpected) {
  const std::filesystem::path dir = std::filesystem::path(QUORVANE_TEST_DATA) / "rule-files";
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Only .json files are read. The .expected files and anything else in the folder are passed
    // over by this check.
    if (entry.path().extension() != ".json") continue;
    auto expected_path = entry.path();
    expected_path.replace_extension(".expected");
    ASSERT_TRUE(std::filesystem::exists(expected_path)) << expected_path;
    // The sample's file name is streamed into the failure message, so a mismatch names the sample
    // that caused it.
    EXPECT_EQ(outcome(read_bytes(entry.path())), trim_end(read_bytes(expected_path))) << entry.path().filename();
    ++checked;
  }
  // Guards against the loop running zero times, which would let a folder with no .json samples
  // pass silently.
  EXPECT_GT(checked, 0);
}

// A valid rule with `{A}` where the action goes and `{X}` for extra members after the nine keys.
std::string rule_with(std::string_view action, std::string_view extra = "") {
  std::string text =
      R"({"id": "r", "name": "n", "category": "c", "explanation": "e", "os": [], "risk": "faible", )"
      R"("requires_admin": false, "restorable": true, )";
  text += extra;
  text += R"("action": )";
  text += action;
  text += "}";
  return text;
}

// One table row. Its name becomes the test's suffix, so it must be unique and hold only letters,
// digits and underscores.
struct Case {
  const char* name;
  std::string text;
  std::string expected;  // "OK" (rule read) or the full error text
};

// A parameterised suite over Case, filled by INSTANTIATE_TEST_SUITE_P below.
class RuleMessages : public ::testing::TestWithParam<Case> {};

// An "OK" row only requires the rule to parse, and it prints the parser's message if parsing
// fails. Any other row asserts failure first, so error() is never read from a success, and then
// compares the whole message, position included.
TEST_P(RuleMessages, GivesExactMessage) {
  const Case& c = GetParam();
  auto rule = parse_rule(c.text);
  if (c.expected == "OK") {
    EXPECT_TRUE(rule.has_value()) << (rule ? "" : rule.error().message);
  } else {
    ASSERT_FALSE(rule.has_value());
    EXPECT_EQ(rule.error().message, c.expected);
  }
}

// The smallest action, with no fields of its own, used wherever a test needs a valid rule and the
// action does not matter.
const std::string RECYCLE = R"({"type": "empty_recycle_bin"})";
// The fourteen accepted keys in the order the unknown field message lists them. It is the same
// order summary_line writes them.
const std::string RULE_KEYS =
    "one of `id`, `version`, `name`, `category`, `explanation`, `os`, `risk`, `requires_admin`, `restorable`, "
    "`recommended_frequency`, `enabled_by_default`, `peut_deconnecter`, `cleanup_mode`, `action`";

// Wraps inner in the given number of brackets on each side. For example, nested(2, "1") gives
// "[[1]]", and zero levels returns inner unchanged.
std::string nested(int levels, std::string_view inner) {
  return std::string(static_cast<size_t>(levels), '[') + std::string(inner) + std::string(static_cast<size_t>(levels), ']');
}

// Where the action object of rule_with() ends: its errors are placed after it (and the brace).
size_t after_action(std::string_view action) { return rule_with(action).size(); }

// The last argument names each generated test after Case::name, so a failure reads as
// Cases/RuleMessages.GivesExactMessage/<name>.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuleMessages,
    ::testing::Values(
        Case{"empty", "", "EOF while parsing a value at line 1 column 0"},
        Case{"blank", " \n ", "EOF while parsing a value at line 2 column 1"},
        Case{"bom", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        Case{"string_top", R"("x")", "invalid type: string \"x\", expected struct Rule at line 1 column 3"},
        Case{"null_top", "null", "invalid type: null, expected struct Rule at line 1 column 4"},
        Case{"two_objects", rule_with(RECYCLE) + " {}",
             "trailing characters at line 1 column " + std::to_string(rule_with(RECYCLE).size() + 2)},
        Case{"trailing_comma_in_rule", R"({"id": "r",})", "trailing comma at line 1 column 12"},
        Case{"unknown_capital_id", R"({"Id": 1})", "unknown field `Id`, expected " + RULE_KEYS + " at line 1 column 5"},
        Case{"unknown_before_missing", R"({"id": "r", "x": 1})",
             "unknown field `x`, expected " + RULE_KEYS + " at line 1 column 15"},
        Case{"unknown_before_colon_space", R"({"x" : 1})",
             "unknown field `x`, expected " + RULE_KEYS + " at line 1 column 5"},
        Case{"missing_after_brace", "{\"id\": \"r\"  }", "missing field `name` at line 1 column 13"},
        Case{"version_max", rule_with(RECYCLE, R"("version": 4294967295, )"), "OK"},
        Case{"version_zero", rule_with(RECYCLE, R"("version": 0, )"), "OK"},
        Case{"version_too_big", R"({"version": 4294967296})",
             "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
        Case{"version_float", R"({"version": 1.0})",
             "invalid type: floating point `1.0`, expected u32 at line 1 column 15"},
        Case{"version_exp", R"({"version": 1e3})",
             "invalid type: floating point `1000.0`, expected u32 at line 1 column 15"},
        Case{"version_tiny", R"({"version": 1e-7})",
             "invalid type: floating point `1e-7`, expected u32 at line 1 column 16"},
        Case{"version_huge_float", R"({"version": 1.5e300})",
             "invalid type: floating point `1.5e300`, expected u32 at line 1 column 19"},
        Case{"version_neg_big", R"({"version": -9223372036854775809})",
             "invalid value: integer `-9223372036854775809`, expected u32 at line 1 column 32"},
        Case{"freq_number", R"({"recommended_frequency": 3})",
             "invalid type: integer `3`, expected a string at line 1 column 27"},
        Case{"freq_null", rule_with(RECYCLE, R"("recommended_frequency": null, )"), "OK"},
        Case{"cleanup_number", R"({"cleanup_mode": 2})", "expected value at line 1 column 18"},
        Case{"cleanup_capital", R"({"cleanup_mode": "Warn"})",
             "unknown variant `Warn`, expected one of `auto`, `warn`, `quarantine` at line 1 column 23"},
        Case{"cleanup_object", rule_with(RECYCLE, R"("cleanup_mode": {"auto": null}, )"), "OK"},
        Case{"cleanup_object_value", R"({"cleanup_mode": {"auto": 1}})",
             "invalid type: integer `1`, expected unit at line 1 column 27"},
        Case{"cleanup_object_unclosed", R"({"cleanup_mode": {"auto": null)",
             "EOF while parsing an object at line 1 column 30"},
        Case{"os_element", R"({"os": ["a", 1]})", "invalid type: integer `1`, expected a string at line 1 column 14"},
        Case{"os_trailing_comma", R"({"os": ["a",]})", "trailing comma at line 1 column 13"},
        Case{"bool_misspelt", R"({"restorable": tru})", "expected ident at line 1 column 19"},
        Case{"string_escape_bad", R"({"id": "\x"})", "invalid escape at line 1 column 10"},
        // A \u escape stops at its first digit that is not hexadecimal.
        Case{"hex_escape_first_digit", R"({"id": "\uZ000"})", "invalid escape at line 1 column 11"},
        Case{"hex_escape_third_digit", R"({"id": "\u00G0"})", "invalid escape at line 1 column 13"},
        Case{"hex_escape_fourth_digit", R"({"id": "\u000g"})", "invalid escape at line 1 column 14"},
        Case{"hex_escape_cut_short", "{\"id\": \"\\u00", "EOF while parsing a string at line 1 column 12"},
        Case{"hex_escape_bad_before_end", "{\"id\": \"\\u0G", "invalid escape at line 1 column 12"},
        Case{"trailing_surrogate_bad_digit", R"({"id": "\ud800\udZ00"})", "invalid escape at line 1 column 18"},
        Case{"string_control", "{\"id\": \"a\tb\"}",
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
        Case{"string_unclosed", R"({"id": "abc)", "EOF while parsing a string at line 1 column 11"},
        Case{"surrogate_end", R"({"id": "\ud800x"})", "unexpected end of hex escape at line 1 column 15"},
        Case{"lone_trailing", R"({"id": "\udc00"})", "lone leading surrogate in hex escape at line 1 column 14"},
        Case{"leading_zero", R"({"version": 01})", "invalid number at line 1 column 14"},
        Case{"missing_colon", R"({"id" "r"})", "expected `:` at line 1 column 7"},
        Case{"missing_comma", R"({"id": "r" "name": "n"})", "expected `,` or `}` at line 1 column 12"},
        // the action
        Case{"action_string", R"({"action": "x"})",
             "invalid type: string \"x\", expected internally tagged enum Action at line 1 column 14"},
        Case{"action_no_type_last", rule_with(R"({"Type": "command"})"),
             "missing field `type` at line 1 column " + std::to_string(after_action(R"({"Type": "command"})") - 1)},
        Case{"action_type_twice", R"({"action": {"type": "command", "type": "command"}})",
             "duplicate field `type` at line 1 column 37"},
        Case{"action_type_not_string", R"({"action": {"type": 0}})",
             "invalid type: integer `0`, expected variant identifier at line 1 column 21"},
        Case{"action_type_after_targets", rule_with(R"({"targets": [], "type": "delete_files"})"), "OK"},
        Case{"action_missing_targets", rule_with(R"({"type": "remove_ads"} )"),
             "missing field `targets` at line 1 column " + std::to_string(after_action(R"({"type": "remove_ads"} )"))},
        Case{"action_error_not_last", R"({"action": {"type": "sql_delete"}  , "id": "r"})",
             "missing field `targets` at line 1 column 35"},
        Case{"action_targets_twice", rule_with(R"({"type": "remove_ads", "targets": [], "targets": []})"),
             "duplicate field `targets` at line 1 column " +
                 std::to_string(after_action(R"({"type": "remove_ads", "targets": [], "targets": []})"))},
        Case{"action_array_empty", R"({"action": []})", "missing field `type` at line 1 column 13"},
        Case{"action_array_unit_extra", rule_with(R"(["empty_recycle_bin", 1])"),
             "invalid length 1, expected 0 elements in sequence at line 1 column " +
                 std::to_string(after_action(R"(["empty_recycle_bin", 1])"))},
        Case{"action_array_files", rule_with(R"(["delete_files", [["a", null, false, true, ["x"]]]])"), "OK"},
        Case{"action_array_files_missing", rule_with(R"(["delete_files"])"),
             "invalid length 0, expected struct variant Action::DeleteFiles with 1 element at line 1 column " +
                 std::to_string(after_action(R"(["delete_files"])"))},
        Case{"action_array_files_extra", rule_with(R"(["delete_files", [], 1])"),
             "invalid length 2, expected 1 element in sequence at line 1 column " +
                 std::to_string(after_action(R"(["delete_files", [], 1])"))},
        Case{"ignored_key_any_value", rule_with(R"({"type": "empty_recycle_bin", "k": {"a": [1, -2.5e3, "x", null]}})"),
             "OK"},
        // targets (read from the action taken in whole, so placed after it)
        Case{"target_too_long", rule_with(R"({"type": "delete_files", "targets": [["a", null, true, true, [], 1]]})"),
             "invalid length 6, expected 5 elements in sequence at line 1 column " +
                 std::to_string(after_action(R"({"type": "delete_files", "targets": [["a", null, true, true, [], 1]]})"))},
        Case{"target_glob_null", rule_with(R"({"type": "delete_files", "targets": [{"path": "a", "glob": null}]})"), "OK"},
        Case{"target_glob_number",
             rule_with(R"({"type": "delete_files", "targets": [{"path": "a", "glob": 1.5}]})"),
             "invalid type: floating point `1.5`, expected a string at line 1 column " +
                 std::to_string(after_action(R"({"type": "delete_files", "targets": [{"path": "a", "glob": 1.5}]})"))},
        Case{"target_duplicate", rule_with(R"({"type": "delete_files", "targets": [{"path": "a", "path": "b"}]})"),
             "duplicate field `path` at line 1 column " +
                 std::to_string(after_action(R"({"type": "delete_files", "targets": [{"path": "a", "path": "b"}]})"))},
        Case{"hive_object_null", rule_with(R"({"type": "delete_registry_values", "keys": [{"hive": {"HKLM": null}, "path": "a"}]})"),
             "OK"},
        Case{"hive_object_empty", rule_with(R"({"type": "delete_registry_values", "keys": [{"hive": {"HKLM": {}}, "path": "a"}]})"),
             "OK"},
        Case{"hive_two_keys", rule_with(R"({"type": "delete_registry_values", "keys": [{"hive": {"HKLM": null, "HKU": null}, "path": "a"}]})"),
             "invalid value: map, expected map with a single key at line 1 column " +
                 std::to_string(after_action(R"({"type": "delete_registry_values", "keys": [{"hive": {"HKLM": null, "HKU": null}, "path": "a"}]})"))},
        Case{"hive_number", rule_with(R"({"type": "delete_registry_values", "keys": [{"hive": 1, "path": "a"}]})"),
             "invalid type: integer `1`, expected string or map at line 1 column " +
                 std::to_string(after_action(R"({"type": "delete_registry_values", "keys": [{"hive": 1, "path": "a"}]})"))},
        Case{"regtarget_missing_path", rule_with(R"({"type": "delete_registry_values", "keys": [{"hive": "HKU"}]})"),
             "missing field `path` at line 1 column " +
                 std::to_string(after_action(R"({"type": "delete_registry_values", "keys": [{"hive": "HKU"}]})"))},
        Case{"command_extra_key", rule_with(R"({"type": "command", "command": {"windows": "x", "linux": [1]}})"), "OK"},
        Case{"command_empty", rule_with(R"({"type": "command", "command": {}})"), "OK"},
        Case{"command_array_empty", rule_with(R"({"type": "command", "command": []})"),
             "invalid length 0, expected struct CommandSpec with 1 element at line 1 column " +
                 std::to_string(after_action(R"({"type": "command", "command": []})"))},
        Case{"command_windows_twice", rule_with(R"({"type": "command", "command": {"windows": null, "windows": null}})"),
             "duplicate field `windows` at line 1 column " +
                 std::to_string(after_action(R"({"type": "command", "command": {"windows": null, "windows": null}})"))},
        Case{"sql_array_short", rule_with(R"({"type": "sql_delete", "targets": [["a"]]})"),
             "invalid length 1, expected struct SqlTarget with 2 elements at line 1 column " +
                 std::to_string(after_action(R"({"type": "sql_delete", "targets": [["a"]]})"))},
        Case{"ads_array_ok", rule_with(R"({"type": "remove_ads", "targets": [["a"], ["b", false]]})"), "OK"},
        // the rule's array form
        Case{"rule_array_extra", R"(["x", 1, "n", "c", "e", [], "r", true, true, null, true, false, "auto", {"type": "empty_recycle_bin"}, 5])",
             "trailing characters at line 1 column 104"},
        Case{"rule_array_trailing_comma", R"(["x", 1, "n", "c", "e", [], "r", true, true, null, true, false, "auto", {"type": "empty_recycle_bin"},])",
             "trailing comma at line 1 column 103"},
        Case{"rule_array_short_defaults", R"(["x", 1, "n", "c", "e", [], "r", true, true])",
             "invalid length 13, expected struct Rule with 14 elements at line 1 column 44"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// at(n) builds a text whose total depth is n: the rule object is level 1, the action object level
// 2, and n - 2 brackets around the ignored value. So at(127) has 125 brackets and at(128) has 126.
TEST(RuleNesting, Level127IsReadAnd128IsRefused) {
  // The rule object is level 1, the action 2, its ignored key's value 3 and below.
  auto at = [](int total_levels) {
    return rule_with("{\"type\": \"empty_recycle_bin\", \"k\": " + nested(total_levels - 2, "1") + "}");
  };
  EXPECT_TRUE(parse_rule(at(127)).has_value());
  auto refused = parse_rule(at(128));
  ASSERT_FALSE(refused.has_value());
  const std::string text = at(128);
  // find() locates the run of 126 consecutive brackets. The single "[" of `"os": []` earlier in
  // the text cannot match it. The run's 0-based start plus 126 equals the 1-based column of its
  // 126th bracket, which is the one opening level 128.
  const size_t column = text.find(std::string(126, '[')) + 126;  // just past the 128th bracket
  EXPECT_EQ(refused.error().message, "recursion limit exceeded at line 1 column " + std::to_string(column));
}

// Both forms, bare arrays and objects keyed "a", are opened 200000 times with nothing closed. The
// test only checks that the parse fails, which requires the process to return from parse_rule at
// all rather than crash at that depth.
TEST(RuleNesting, DeepTextNeverExhaustsTheStack) {
  for (std::string_view open : {"[", "{\"a\":"}) {
    std::string text;
    for (int i = 0; i < 200000; ++i) text += open;
    auto rule = parse_rule(text);
    ASSERT_FALSE(rule.has_value());
  }
}

// rule_with(RECYCLE) supplies only the required members, so the other five rule fields must come
// from defaults: version 1, no frequency, enabled by default, peut_deconnecter false and
// quarantine mode.
TEST(RuleValues, NineRequiredKeysTakeTheDefaults) {
  auto rule = parse_rule(rule_with(RECYCLE));
  ASSERT_TRUE(rule.has_value()) << rule.error().message;
  EXPECT_EQ(rule->version, 1u);
  EXPECT_FALSE(rule->recommended_frequency.has_value());
  EXPECT_TRUE(rule->enabled_by_default);
  EXPECT_FALSE(rule->peut_deconnecter);
  EXPECT_EQ(rule->cleanup_mode, CleanupMode::Quarantine);
  EXPECT_TRUE(std::holds_alternative<action::EmptyRecycleBin>(rule->action));
}

// Covers three target shapes. The first is an object with only a path, so every other field takes
// its default. The second is a fully spelled object. The third is the positional array ["e", "*"],
// whose missing trailing fields also default. The unknown "x" member inside the action is ignored.
TEST(RuleValues, TargetsKeepEveryValueAndDefault) {
  auto rule = parse_rule(rule_with(
      R"({"type": "delete_files", "x": 1, "targets": [{"path": "%TEMP%"}, )"
      R"({"path": "b", "glob": "*.log", "recursive": false, "keep_root": false, "exclude": ["c", "d"]}, ["e", "*"]]})"));
  ASSERT_TRUE(rule.has_value()) << rule.error().message;
  // std::get throws if the action is not DeleteFiles. An unexpected variant therefore shows up as
  // a thrown exception in this test rather than a wrong value.
  const auto& targets = std::get<action::DeleteFiles>(rule->action).targets;
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].path, "%TEMP%");
  EXPECT_FALSE(targets[0].glob.has_value());
  EXPECT_TRUE(targets[0].recursive);
  EXPECT_TRUE(targets[0].keep_root);
  EXPECT_TRUE(targets[0].exclude.empty());
  EXPECT_EQ(targets[1].glob, "*.log");
  EXPECT_FALSE(targets[1].recursive);
  EXPECT_FALSE(targets[1].keep_root);
  EXPECT_EQ(targets[1].exclude, (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(targets[2].path, "e");
  EXPECT_EQ(targets[2].glob, "*");
  EXPECT_TRUE(targets[2].recursive);
}

// A hive can be given as a bare string, as a single key map whose value is null, or positionally
// in an array. An omitted values list defaults to {"*"} and recursive_subkeys to false, while an
// explicit empty list stays empty.
TEST(RuleValues, RegistryTargetsReadHivesAndDefaults) {
  auto rule = parse_rule(rule_with(
      R"({"type": "delete_registry_values", "keys": [{"hive": "HKLM", "path": "S\\a"}, )"
      R"({"hive": {"HKCR": null}, "path": "p", "values": [], "recursive_subkeys": true}, ["HKU", "q", ["v"]]]})"));
  ASSERT_TRUE(rule.has_value()) << rule.error().message;
  const auto& keys = std::get<action::DeleteRegistryValues>(rule->action).keys;
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].hive, Hive::HKLM);
  EXPECT_EQ(keys[0].path, "S\\a");
  EXPECT_EQ(keys[0].values, (std::vector<std::string>{"*"}));
  EXPECT_FALSE(keys[0].recursive_subkeys);
  EXPECT_EQ(keys[1].hive, Hive::HKCR);
  EXPECT_TRUE(keys[1].values.empty());
  EXPECT_TRUE(keys[1].recursive_subkeys);
  EXPECT_EQ(keys[2].hive, Hive::HKU);
  EXPECT_EQ(keys[2].values, (std::vector<std::string>{"v"}));
}

// A command object with an extra "n" member still parses. The array form [null] leaves the windows
// command absent, and an SQL target keeps an empty statements list rather than rejecting it.
TEST(RuleValues, CommandAndSqlRecords) {
  auto cmd = parse_rule(rule_with(R"({"type": "command", "command": {"windows": "cleanmgr /sagerun:1", "n": 1}})"));
  ASSERT_TRUE(cmd.has_value()) << cmd.error().message;
  EXPECT_EQ(std::get<action::Command>(cmd->action).command.windows, "cleanmgr /sagerun:1");
  auto none = parse_rule(rule_with(R"({"type": "command", "command": [null]})"));
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_FALSE(std::get<action::Command>(none->action).command.windows.has_value());
  auto sql = parse_rule(rule_with(R"({"type": "sql_delete", "targets": [{"path": "db", "statements": []}]})"));
  ASSERT_TRUE(sql.has_value()) << sql.error().message;
  const auto& targets = std::get<action::SqlDelete>(sql->action).targets;
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_TRUE(targets[0].statements.empty());
}

TEST(RuleValues, StringsKeepEscapesAndUnicode) {
  auto rule = parse_rule(
      R"({"id": "a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00", "name": "", "category": "", "explanation": "", "os": ["\u0000"], )"
      R"("risk": "", "requires_admin": true, "restorable": false, "action": {"type": "empty_recycle_bin"}})");
  ASSERT_TRUE(rule.has_value()) << rule.error().message;
  EXPECT_EQ(rule->id, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(rule->os, (std::vector<std::string>{std::string(1, '\0')}));
}

}  // namespace
}  // namespace qv
