// The dispatcher's name and argument rules, and the rule summary's form.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "command_support.h"
#include "command_test_env.h"
#include "commands.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The pairs set environment variables for the test; the values end up under root_, as the tests
// below show: the rules come from root_/rules/windows and the data folder is root_/local/Quorvane.
class Dispatch : public qv::testing_support::CommandTest {
 protected:
  Dispatch() : CommandTest({{"QUORVANE_RULES_DIR", "rules"}, {"LOCALAPPDATA", "local"}}) {}
  void write_rule(const std::string& file, const std::string& text) {
    // The ofstream is a temporary, so it is flushed and closed at the end of this statement, and
    // the whole file is on disk before any handler reads it.
    std::ofstream(root_ / "rules" / "windows" / file) << text;
  }
};

// An unknown name gives an empty optional. Case, a trailing space and a dash each make a name
// unknown, and so does the empty string.
TEST_F(Dispatch, NamesAreComparedExactly) {
  for (const char* name : {"List_rules", "list_rules ", "", "list-rules", "LIST_RULES"}) {
    EXPECT_FALSE(qv::app::invoke_handler(name, json::object()).has_value()) << name;
  }
  // Each of these twelve names is known, so invoke_handler returns a present optional even when
  // the command itself fails on the id "x".
  for (const char* name : {"list_rules", "scan_all", "scan_one", "plan_rule", "quarantine_plan",
                           "list_quarantine", "list_interrupted", "restore_op", "purge_op",
                           "recover_restore_op", "recover_finalize_op", "read_journal"}) {
    // Both keys are passed so that every command finds the key it needs. Only whether a handler
    // was found is checked, not whether the command succeeded.
    EXPECT_TRUE(qv::app::invoke_handler(name, json{{"ruleId", "x"}, {"operationId", "x"}}).has_value())
        << name;
  }
}

TEST_F(Dispatch, ArgumentMustBeAString) {
  struct Case {
    const char* command;
    json args;
    std::string error;
  };
  // A missing key reads the same whether the arguments are an empty object, an object with only
  // the other key, or an array. Each message names the key and then the command twice.
  const Case cases[] = {
      {"scan_one", json::object(), "invalid args `ruleId` for command `scan_one`: command scan_one missing required key ruleId"},
      {"restore_op", json{{"ruleId", "x"}},
       "invalid args `operationId` for command `restore_op`: command restore_op missing required key operationId"},
      {"plan_rule", json::array(), "invalid args `ruleId` for command `plan_rule`: command plan_rule missing required key ruleId"},
      // The key is there with a value of another type: said so, with the value's description.
      {"scan_one", json{{"ruleId", 3}}, "invalid args `ruleId` for command `scan_one`: invalid type: integer `3`, expected a string"},
      {"scan_one", json{{"ruleId", -3}}, "invalid args `ruleId` for command `scan_one`: invalid type: integer `-3`, expected a string"},
      {"scan_one", json{{"ruleId", 1.5}},
       "invalid args `ruleId` for command `scan_one`: invalid type: floating point `1.5`, expected a string"},
      {"plan_rule", json{{"ruleId", nullptr}}, "invalid args `ruleId` for command `plan_rule`: invalid type: null, expected a string"},
      {"quarantine_plan", json{{"operationId", true}},
       "invalid args `operationId` for command `quarantine_plan`: invalid type: boolean `true`, expected a string"},
      {"purge_op", json{{"operationId", json::array()}},
       "invalid args `operationId` for command `purge_op`: invalid type: sequence, expected a string"},
      {"recover_restore_op", json{{"operationId", json{{"a", "b"}}}},
       "invalid args `operationId` for command `recover_restore_op`: invalid type: map, expected a string"},
  };
  for (const Case& c : cases) {
    auto result = qv::app::invoke_handler(c.command, c.args);
    // The outer optional says the name is known; the inner value holds the error, whose message
    // must match exactly.
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value()) << c.command;
    EXPECT_EQ(result->error().message, c.error) << c.args.dump();
  }
}

TEST_F(Dispatch, ListRulesAnswersSummariesInCatalogueOrderWithSortedKeys) {
  // b.json is written first, yet the answer lists a before b.
  write_rule("b.json",
             R"({"id": "b", "name": "B", "category": "systeme", "explanation": "e", "os": [],
                 "risk": "faible", "requires_admin": false, "restorable": true,
                 "action": {"type": "empty_recycle_bin"}})");
  write_rule("a.json",
             R"({"id": "a", "version": 3, "name": "A", "category": "reseau", "explanation": "x",
                 "os": ["windows"], "risk": "eleve", "requires_admin": true, "restorable": false,
                 "recommended_frequency": "hebdomadaire", "enabled_by_default": false,
                 "peut_deconnecter": true, "action": {"type": "command", "command": {}}})");
  // Keys come out sorted in each summary, and action.type becomes action_type. Fields a rule
  // leaves out get the defaults shown for b: version 1, enabled_by_default true, peut_deconnecter
  // false, recommended_frequency null.
  auto result = qv::app::invoke_handler("list_rules", json::object());
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error().message;
  EXPECT_EQ(result->value().dump(),
            R"([{"action_type":"command","category":"reseau","enabled_by_default":false,)"
            R"("explanation":"x","id":"a","name":"A","peut_deconnecter":true,)"
            R"("recommended_frequency":"hebdomadaire","requires_admin":true,"restorable":false,)"
            R"("risk":"eleve","version":3},)"
            R"({"action_type":"empty_recycle_bin","category":"systeme","enabled_by_default":true,)"
            R"("explanation":"e","id":"b","name":"B","peut_deconnecter":false,)"
            R"("recommended_frequency":null,"requires_admin":false,"restorable":true,)"
            R"("risk":"faible","version":1}])");
}

TEST_F(Dispatch, EmptyCatalogueAnswersEmptyArray) {
  // With no rule file written, the listing succeeds and gives an empty array rather than an error.
  auto result = qv::app::invoke_handler("list_rules", json::object());
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(result->value().dump(), "[]");
}

TEST_F(Dispatch, MalformedRuleFileFailsWithItsPath) {
  // A single truncated file fails the whole listing, and the parser's message is prefixed with the
  // file's full path.
  write_rule("bad.json", "{");
  auto result = qv::app::invoke_handler("list_rules", json::object());
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().message, (root_ / "rules" / "windows" / "bad.json").string() +
                                 ": EOF while parsing an object at line 1 column 1");
}

TEST_F(Dispatch, RuleFileThatIsNoRegularFileFailsWithItsPath) {
  // A link to a device that never ends, and a FIFO that would wait for a writer.
  const fs::path file = root_ / "rules" / "windows" / "zero.json";
  // The link is refused before any read, so the test ends instead of reading zeros forever.
  fs::create_symlink("/dev/zero", file);
  auto result = qv::app::invoke_handler("list_rules", json::object());
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().message, file.string() + ": fichier de règle refusé : ce n'est pas un fichier ordinaire");
  // The link is removed first so the FIFO can take the same name. The check is made again through
  // scan_all, since opening a FIFO would block waiting for a writer.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  result = qv::app::invoke_handler("scan_all", json::object());
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().message, file.string() + ": fichier de règle refusé : ce n'est pas un fichier ordinaire");
}

TEST_F(Dispatch, DataFolderFollowsLocalAppData) {
  // The data folder is LOCALAPPDATA joined with "Quorvane".
  EXPECT_EQ(qv::app::app_data_dir(), root_ / "local" / "Quorvane");
  ::unsetenv("LOCALAPPDATA");
  // When the variable is unset, the data folder is "./Quorvane".
  EXPECT_EQ(qv::app::app_data_dir(), fs::path("./Quorvane"));
  ::setenv("LOCALAPPDATA", "", 1);
  // When the variable is set but empty, the path is the bare relative "Quorvane", without the "./"
  // prefix.
  EXPECT_EQ(qv::app::app_data_dir(), fs::path("Quorvane"));
}

}  // namespace
