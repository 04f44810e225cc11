// quarantine_plan through the dispatcher: the pending plan taken once, the quarantine answer,
// direct actions answered without a journal line, and the text of a direct action's outcome.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_support.h"
#include "command_test_env.h"
#include "commands.h"
#include "journal.h"
#include "pending.h"
#include "quarantine_commands.h"
#include "test_database.h"
#include "text.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qv::testing_support;

// Same text as the store's answer for an identifier it does not hold, here given back through
// confirm.
constexpr const char* MISSING =
    "aucun dry-run en attente pour cet identifiant — générez-le puis confirmez (rien n'a été supprimé)";
// Given once a plan is 300 s old or more, as the age test below shows at 299 s, 300 s and 3600 s.
constexpr const char* EXPIRED = "ce dry-run a plus de 5 minutes : relancez l'analyse avant de confirmer";

class QuarantineCommand : public CommandTest {
 protected:
  QuarantineCommand() : CommandTest(user_home()) {}
  void SetUp() override {
    CommandTest::SetUp();
    // Every rule in these tests aims under temp, and the direct actions test puts its trash under
    // data.
    fs::create_directories(root_ / "temp");
  }

  // One delete_files rule on %TEMP%\cache, written under the identifier cache by several tests.
  static constexpr const char* CACHE_RULE = R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\cache"}]})";
};

TEST_F(QuarantineCommand, ConfirmedPlanAnswersTheQuarantineAndItsGap) {
  write_rule("cache", CACHE_RULE);
  for (const char* name : {"a", "b", "c"}) spit(root_ / "temp" / "cache" / name, name);
  const std::string id = plan_id("cache");
  // Announced 3, quarantined 2 (a and c): the gap is 3 - 2 = 1.
  fs::remove(root_ / "temp" / "cache" / "b");  // gone since the plan

  const json answer = confirm(id);
  // The answer holds exactly these six keys and no others.
  EXPECT_EQ(keys_of(answer),
            (std::vector<std::string>{"annonce_dry_run", "ecart", "op_dir", "operation_id", "quarantined", "rule_id"}));
  EXPECT_EQ(answer["annonce_dry_run"], 3);
  EXPECT_EQ(answer["quarantined"], 2);
  EXPECT_EQ(answer["ecart"], 1);
  EXPECT_EQ(answer["operation_id"], id);
  EXPECT_EQ(answer["rule_id"], "cache");
  const fs::path op_dir = quarantine() / id;
  EXPECT_EQ(answer["op_dir"], qv::path_text(op_dir));
  EXPECT_TRUE(fs::exists(op_dir / "manifest.json"));
  // The cache folder is left empty: b was already gone, and a and c were moved.
  EXPECT_EQ(fs::directory_iterator(root_ / "temp" / "cache"), fs::directory_iterator());

  // One plan line from plan_id, then one quarantine line; its 2 bytes are the one-byte contents of
  // a and c.
  const auto lines = qv::read_journal_file(journal());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, "plan");
  EXPECT_EQ(lines[1].kind, "quarantine");
  EXPECT_EQ(lines[1].files, 2u);
  EXPECT_EQ(lines[1].bytes, 2u);

  // A plan is confirmed once only.
  EXPECT_EQ(confirm_error(id), MISSING);
}

TEST_F(QuarantineCommand, EmptyPlanIsStillConfirmedIntoANewFolder) {
  write_rule("cache", CACHE_RULE);
  fs::create_directories(root_ / "temp" / "cache");
  const std::string id = plan_id("cache");
  const json answer = confirm(id);
  EXPECT_EQ(answer["annonce_dry_run"], 0);
  EXPECT_EQ(answer["quarantined"], 0);
  EXPECT_EQ(answer["ecart"], 0);
  // An operation with nothing to move still gets its own folder with a payload folder.
  EXPECT_TRUE(fs::is_directory(quarantine() / id / "payload"));
}

TEST_F(QuarantineCommand, FailedQuarantineIsTakenOutOfTheStoreToo) {
  write_rule("cache", CACHE_RULE);
  spit(root_ / "temp" / "cache" / "a", "a");
  // A key file that holds no usable key makes the quarantine fail after the plan was taken.
  spit(quarantine() / "key.bin", "no key");
  const std::string id = plan_id("cache");
  // The first confirmation reports the key error; the plan is gone all the same, so the second
  // finds nothing, and the journal keeps the failure as an error line.
  EXPECT_NE(confirm_error(id).find("clé de quarantaine inutilisable"), std::string::npos);
  EXPECT_EQ(confirm_error(id), MISSING);
  const auto lines = qv::read_journal_file(journal());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].status, "error");
}

TEST_F(QuarantineCommand, PlansAreRefusedFromThreeHundredSeconds) {
  write_rule("cache", CACHE_RULE);
  fs::create_directories(root_ / "temp" / "cache");
  auto rule = qv::app::find_rule("cache");
  ASSERT_TRUE(rule);
  struct Case {
    std::chrono::seconds age;
    std::optional<std::string> error;
  };
  int round = 0;
  for (const Case& c : {Case{299s, std::nullopt}, Case{300s, EXPIRED}, Case{3600s, EXPIRED}}) {
    SCOPED_TRACE(c.age.count());
    // Built and stored directly instead of through plan_id, so the stored instant can be set back
    // by the case's age.
    qv::Plan plan = qv::build_plan(*rule);
    // The round counter keeps each case's identifier apart, so an earlier case's plan cannot
    // answer for a later one.
    plan.operation_id = "op-aged-" + std::to_string(round++);
    qv::app::store_pending_dry_run(plan, *rule, std::chrono::steady_clock::now() - c.age);
    if (c.error) {
      EXPECT_EQ(confirm_error(plan.operation_id), *c.error);
      // A refused plan makes no operation folder.
      EXPECT_FALSE(fs::exists(quarantine() / plan.operation_id));
    } else {
      EXPECT_EQ(confirm(plan.operation_id)["quarantined"], 0);
    }
    // Accepted or refused, a plan is taken on its first confirmation, so a second one finds
    // nothing.
    EXPECT_EQ(confirm_error(plan.operation_id), MISSING);
  }
  // An identifier never stored gets the same answer as one already taken.
  EXPECT_EQ(confirm_error("op-never-planned"), MISSING);
}

TEST_F(QuarantineCommand, ConfirmationUsesTheRuleAsItWasWhenPlanned) {
  // Whatever happens to the rule file after the plan, the plan is carried out with the copy of the
  // rule stored beside it.
  struct Case {
    std::string name;
    std::function<void()> edit;
  };
  const fs::path file = root_ / "rules" / "windows" / "cache.json";
  // Each edit changes the rule file between plan and confirmation; the other folder and the trash
  // file show that neither the new target nor a direct action was run.
  const std::vector<Case> cases = {
      {"removed", [&] { fs::remove(file); }},
      {"malformed", [&] { std::ofstream(file, std::ios::trunc) << "{"; }},
      {"turned into a direct action", [&] { write_rule("cache", R"({"type": "empty_recycle_bin"})"); }},
      {"aimed elsewhere", [&] { write_rule("cache", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\other"}]})"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_rule("cache", CACHE_RULE);
    for (const char* name : {"a", "b"}) spit(root_ / "temp" / "cache" / name, name);
    spit(root_ / "temp" / "other" / "o", "o");
    spit(root_ / "data" / "Trash" / "files" / "old.txt", "old");
    const std::string id = plan_id("cache");
    c.edit();
    const json answer = confirm(id);
    EXPECT_EQ(answer["rule_id"], "cache");
    EXPECT_EQ(answer["quarantined"], 2);
    EXPECT_EQ(fs::directory_iterator(root_ / "temp" / "cache"), fs::directory_iterator());
    EXPECT_TRUE(fs::exists(root_ / "temp" / "other" / "o"));
    EXPECT_TRUE(fs::exists(root_ / "data" / "Trash" / "files" / "old.txt"));
  }
}

// Planned with DELETE ... WHERE x = 1, then rewritten to DELETE FROM t: two of the three rows
// remain, so the planned statement ran, not the new one.
TEST_F(QuarantineCommand, ConfirmedDatabaseRunsTheStatementsOfThePlannedRule) {
  const fs::path db = root_ / "temp" / "base" / "history.sqlite";
  fs::create_directories(db.parent_path());
  // Stops the test when the database could not be made, since the row count below would mean
  // nothing.
  ASSERT_NO_FATAL_FAILURE(exec_sql(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1),(2),(3);"));
  const auto rule_with = [&](const std::string& statement) {
    write_rule("base", R"({"type": "sql_delete", "targets": [{"path": "%TEMP%\\base\\history.sqlite", "statements": [")" +
                           statement + R"("]}]})");
  };
  rule_with("DELETE FROM t WHERE x = 1");
  const std::string id = plan_id("base");
  rule_with("DELETE FROM t");
  EXPECT_EQ(confirm(id)["quarantined"], 1);
  EXPECT_EQ(row_count(db), 2);
}

TEST_F(QuarantineCommand, DirectActionsAnswerExecReplyWithoutAJournalLine) {
  // A stand-in for the white-listed program, found through PATH.
  const fs::path bin = root_ / "bin";
  // Exits with 3, so the answer's exit code shows that this script ran.
  spit(bin / "ipconfig", "#!/bin/sh\nexit 3\n");
  fs::permissions(bin / "ipconfig", fs::perms::owner_all);
  const char* path = ::getenv("PATH");
  // The script's folder comes first in PATH; when PATH is unset, the usual system folders follow
  // it.
  set_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  write_rule("flush", R"({"type": "command", "command": {"windows": "ipconfig /flushdns"}})");
  write_rule("bin", R"({"type": "empty_recycle_bin"})");
  spit(root_ / "data" / "Trash" / "files" / "old.txt", "old");

  const std::string flush_id = plan_id("flush");
  const json flushed = confirm(flush_id);
  EXPECT_EQ(keys_of(flushed), (std::vector<std::string>{"irreversible", "operation_id", "resultat", "rule_id"}));
  EXPECT_EQ(flushed["irreversible"], true);
  EXPECT_EQ(flushed["operation_id"], flush_id);
  EXPECT_EQ(flushed["rule_id"], "flush");
  EXPECT_EQ(flushed["resultat"], R"(Command { command: "ipconfig /flushdns", exit_code: Some(3) })");

  const json emptied = confirm(plan_id("bin"));
  EXPECT_EQ(emptied["resultat"], "RecycleBinEmptied");
  EXPECT_FALSE(fs::exists(root_ / "data" / "Trash" / "files" / "old.txt"));

  // Only the two plan lines are journaled: neither direct action adds a line or makes a quarantine
  // folder.
  const auto lines = qv::read_journal_file(journal());
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line.kind, "plan");
  EXPECT_FALSE(fs::exists(quarantine()));
}

TEST(ExecOutcomeText, DebugFormOfTheOutcome) {
  using qv::exec::Command;
  struct Case {
    qv::ExecOutcome outcome;
    std::string text;
  };
  const std::vector<Case> cases = {
      {qv::exec::RecycleBinEmptied{}, "RecycleBinEmptied"},
      {Command{"ipconfig /flushdns", 0}, R"(Command { command: "ipconfig /flushdns", exit_code: Some(0) })"},
      {Command{"x", -1}, R"(Command { command: "x", exit_code: Some(-1) })"},
      {Command{"x", std::nullopt}, R"(Command { command: "x", exit_code: None })"},
      {Command{"a\"b\\c", 1}, R"(Command { command: "a\"b\\c", exit_code: Some(1) })"},
      {Command{"a\tb\nc\rd", 1}, R"(Command { command: "a\tb\nc\rd", exit_code: Some(1) })"},
      {Command{std::string("a\x01\x1f\x7f", 4) + "\xC2\x85" + "é", 1},
       R"(Command { command: "a\u{1}\u{1f}\u{7f}\u{85}é", exit_code: Some(1) })"},
  };
  for (const Case& c : cases) EXPECT_EQ(qv::app::exec_outcome_text(c.outcome), c.text);
}

// The plan announced 1 and the manifest holds 3 entries: quarantined counts the manifest entries,
// and the gap is 1 - 3 = -2, kept as a signed integer.
TEST(QuarantineReply, GapIsSignedWhenTheManifestHoldsMore) {
  qv::Plan plan;
  plan.operation_id = "op-x";
  plan.eligible_count = 1;
  qv::Rule rule;
  rule.id = "r";
  qv::QuarantineOutcome outcome{fs::path("/q/op-x"), {}};
  outcome.manifest.operation_id = "op-x";
  outcome.manifest.entries.resize(3);
  const json answer = qv::app::quarantine_reply_json(plan, rule, outcome);
  EXPECT_EQ(answer["ecart"], -2);
  EXPECT_TRUE(answer["ecart"].is_number_integer());
  // The whole answer as text: keys in sorted order and op_dir as the path's text.
  EXPECT_EQ(answer.dump(), R"({"annonce_dry_run":1,"ecart":-2,"op_dir":"/q/op-x","operation_id":"op-x","quarantined":3,"rule_id":"r"})");
}

}  // namespace
