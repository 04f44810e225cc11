// The scan and plan commands through the dispatcher, on real rule files and folders.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_env.h"
#include "commands.h"
#include "deep_tree.h"
#include "journal.h"
#include "pending.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing_support::keys_of;
using qv::testing_support::write_bytes;

// Fixture whose environment names sub-folders of root_ for the rules, the local data, TEMP and XDG
// data, so %TEMP% in a rule resolves under root_/temp and the journal lands under root_/local.
class ScanCommands : public qv::testing_support::CommandTest {
 protected:
  ScanCommands()
      : CommandTest({{"QUORVANE_RULES_DIR", "rules"}, {"LOCALAPPDATA", "local"}, {"TEMP", "temp"},
                     {"XDG_DATA_HOME", "data"}}) {}
  void SetUp() override {
    CommandTest::SetUp();
    // Made before every test because rules resolve %TEMP% even in tests that never write a file
    // below it.
    fs::create_directories(root_ / "temp");
  }
  // The rules here are named after their identifier.
  void write_rule(const std::string& id, const std::string& action) {
    // Every rule is named "Nom " plus its id, so rule "files" answers with the name "Nom files",
    // which the summaries below check.
    CommandTest::write_rule(id, action, {.name = "Nom " + id});
  }

  // Names the cache folder under %TEMP%, which is root_/temp/cache here. The doubled backslash is
  // JSON escaping for a single one.
  static constexpr const char* FILES_ACTION =
      R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\cache"}]})";
};

// With no rule at all, the scan still writes one success entry, with zero totals and no operation
// or rule id.
TEST_F(ScanCommands, ScanAllOfAnEmptyCatalogueStillJournals) {
  EXPECT_EQ(invoke("scan_all"), json::array());
  const auto entries = qv::read_journal_file(journal());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "scan");
  EXPECT_EQ(entries[0].status, "success");
  EXPECT_EQ(entries[0].files, 0u);
  EXPECT_EQ(entries[0].bytes, 0u);
  EXPECT_FALSE(entries[0].operation_id.has_value());
  EXPECT_FALSE(entries[0].rule_id.has_value());
}

TEST_F(ScanCommands, ScanAllAnswersEveryRuleWithItsThirteenKeys) {
  // Two files of 10 and 5 bytes, one of them in a sub-folder, give the 2 files and 15 bytes
  // expected below.
  write_bytes(root_ / "temp" / "cache" / "a", 10);
  write_bytes(root_ / "temp" / "cache" / "b" / "c", 5);
  // A folder link back to an ancestor of the cache. It is counted once in skipped_links and never
  // followed, so nothing under temp is counted twice.
  fs::create_directory_symlink(root_ / "temp", root_ / "temp" / "cache" / "link");
  write_rule("files", FILES_ACTION);
  write_rule("bin", R"({"type": "empty_recycle_bin"})");
  const json answer = invoke("scan_all");
  ASSERT_EQ(answer.size(), 2u);
  // "bin" comes first although it was written second, so the answer is not in the order the rules
  // were written.
  const json& bin = answer[0];
  const json& files = answer[1];
  EXPECT_EQ(bin["id"], "bin");
  // nlohmann::json keeps object keys sorted, so the dump has a fixed text that checks all thirteen
  // keys and their values at once.
  EXPECT_EQ(files.dump(),
            R"({"action_type":"delete_files","bytes":15,"category":"systeme","errors":[],"files":2,"id":"files",)"
            R"("locked":0,"name":"Nom files","note":null,"requires_admin":false,"restorable":true,)"
            R"("risk":"faible","skipped_links":1})");
  // Both action kinds answer the same key set; only the bin rule fills in note.
  EXPECT_EQ(keys_of(bin), keys_of(files));
  EXPECT_EQ(bin["note"], "0 élément(s) dans la corbeille — suppression DÉFINITIVE, non restaurable.");
  // scan_all writes a single entry whose totals add up every rule: 2 files and 15 bytes from
  // "files", plus none from "bin".
  const auto entries = qv::read_journal_file(journal());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].files, 2u);
  EXPECT_EQ(entries[0].bytes, 15u);
}

// scan_one only reads. It writes no journal and does not even create the local data folder.
TEST_F(ScanCommands, ScanOneAnswersOneRuleAndWritesNoJournal) {
  write_bytes(root_ / "temp" / "cache" / "a", 10);
  write_rule("files", FILES_ACTION);
  const json answer = invoke("scan_one", {{"ruleId", "files"}});
  EXPECT_EQ(answer["files"], 1);
  EXPECT_EQ(answer["bytes"], 10);
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_FALSE(fs::exists(root_ / "local"));
}

// Rule ids must match exactly, so "Files" is not "files". A refused lookup writes nothing to the
// journal.
TEST_F(ScanCommands, UnknownRuleIsRefusedByName) {
  write_rule("files", FILES_ACTION);
  EXPECT_EQ(invoke_error("scan_one", {{"ruleId", "Files"}}), "règle inconnue : Files");
  EXPECT_EQ(invoke_error("plan_rule", {{"ruleId", "absente"}}), "règle inconnue : absente");
  EXPECT_FALSE(fs::exists(journal()));
}

// Of the two files, logins.json is excluded and kept. The plan counts 1 eligible file of 10 bytes
// and 1 excluded, while the stored plan still holds both as items.
TEST_F(ScanCommands, PlanRuleJournalsStoresAndAnswersTheSummary) {
  write_bytes(root_ / "temp" / "cache" / "a", 10);
  write_bytes(root_ / "temp" / "cache" / "logins.json", 3);
  write_rule("files", FILES_ACTION);
  const json answer = invoke("plan_rule", {{"ruleId", "files"}});
  // The keys come back sorted, which is why dry_run is first and rule_name last.
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"dry_run", "eligible_bytes", "eligible_count",
                                                       "excluded_count", "operation_id", "restorable", "risk",
                                                       "rule_id", "rule_name"}));
  const std::string id = answer["operation_id"];
  EXPECT_EQ(answer["rule_id"], "files");
  EXPECT_EQ(answer["rule_name"], "Nom files");
  EXPECT_EQ(answer["risk"], "faible");
  EXPECT_EQ(answer["restorable"], true);
  EXPECT_EQ(answer["eligible_count"], 1);
  EXPECT_EQ(answer["eligible_bytes"], 10);
  EXPECT_EQ(answer["excluded_count"], 1);
  EXPECT_EQ(answer["dry_run"], "Plan " + id + " — règle « Nom files » (risque faible)\n"
                               "  À mettre en quarantaine : 1 élément(s), 10 octets\n"
                               "  Exclus (conservés)    : 1\n");
  const auto entries = qv::read_journal_file(journal());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "plan");
  EXPECT_EQ(entries[0].operation_id, id);
  EXPECT_EQ(entries[0].rule_id, "files");
  EXPECT_EQ(entries[0].files, 1u);
  EXPECT_EQ(entries[0].bytes, 10u);

  // plan_rule stores the plan as a pending dry-run under its operation id. Taking it removes it,
  // so the second take below is refused as missing.
  auto pending = qv::app::take_pending_dry_run(id);
  ASSERT_TRUE(pending.has_value()) << pending.error();
  EXPECT_EQ(pending->rule.id, "files");
  EXPECT_EQ(pending->plan.items.size(), 2u);
  EXPECT_EQ(qv::app::take_pending_dry_run(id).error(),
            "aucun dry-run en attente pour cet identifiant — générez-le puis confirmez (rien n'a été supprimé)");
}

TEST_F(ScanCommands, PlanRuleAnswersOnTwelveThousandLevels) {
  const fs::path cache = root_ / "temp" / "cache";
  // A folder chain 12000 levels deep under the cache. The loop below expects a file every 500
  // levels, the file at level L holding L bytes.
  ASSERT_TRUE(qv_test::make_deep_tree(cache, 12000, 500, false));
  write_rule("files", FILES_ACTION);
  const json answer = invoke("plan_rule", {{"ruleId", "files"}});
  qv_test::remove_deep_tree(cache);
  // Eligible: the files whose path the system resolves; the deeper ones are kept out.
  int files = 0;
  // The path length of the file at level L is the cache path, plus 2 characters per level, plus 2,
  // plus the digits of L. For example, with a cache path of 40 characters and a PATH_MAX of 4096,
  // level 2000 gives 4046 and is eligible, while level 2500 gives 5047 and is excluded.
  int bytes = 0;
  for (int level = 500; level <= 12000; level += 500) {
    const size_t length = cache.string().size() + 2 * static_cast<size_t>(level) + 2 + std::to_string(level).size();
    if (length < PATH_MAX) ++files, bytes += level;
  }
  // Makes sure the root path left room for a few eligible files, so the counts compared below are
  // not trivially zero.
  ASSERT_GT(files, 2);
  EXPECT_EQ(answer["eligible_count"], files);
  EXPECT_EQ(answer["eligible_bytes"], bytes);
  // 24 is the number of levels from 500 to 12000 in steps of 500; every file that is not eligible
  // counts as excluded.
  EXPECT_EQ(answer["excluded_count"], 24 - files);
}

TEST_F(ScanCommands, UnwritableJournalFailsTheCommandsAndStoresNothing) {
  // The file takes the place of the data folder, so creating that folder fails with errno 17. Both
  // commands answer that text, as "path: message (os error 17)".
  write_bytes(root_ / "local" / "Quorvane", 1);  // the data folder's place is taken by a file
  write_bytes(root_ / "temp" / "cache" / "a", 10);
  write_rule("files", FILES_ACTION);
  const std::string taken = (root_ / "local" / "Quorvane").string() + ": File exists (os error 17)";
  EXPECT_EQ(invoke_error("scan_all"), taken);
  // The count is taken before the call so the refused plan can be shown to have stored no pending
  // dry-run, even though the plan itself was computed.
  const size_t before = qv::app::pending_dry_run_count();
  EXPECT_EQ(invoke_error("plan_rule", {{"ruleId", "files"}}), taken);
  EXPECT_EQ(qv::app::pending_dry_run_count(), before);
  // The work was done all the same, and left everything in place.
  EXPECT_TRUE(fs::exists(root_ / "temp" / "cache" / "a"));
}

TEST_F(ScanCommands, PlanRuleSweepsOutExpiredPlans) {
  write_rule("files", FILES_ACTION);
  qv::Plan stale;
  stale.operation_id = "op-stale";
  qv::Rule rule;
  rule.id = "files";
  // Stored 300 s in the past, which is already expired. The store made by plan_rule sweeps it out,
  // so taking it finds nothing rather than refusing it as too old.
  qv::app::store_pending_dry_run(stale, rule, std::chrono::steady_clock::now() - 300s);
  const std::string id = invoke("plan_rule", {{"ruleId", "files"}})["operation_id"];
  // Swept out by the store of the new plan: not even found to be refused as too old.
  EXPECT_EQ(qv::app::take_pending_dry_run("op-stale").error(),
            "aucun dry-run en attente pour cet identifiant — générez-le puis confirmez (rien n'a été supprimé)");
  EXPECT_TRUE(qv::app::take_pending_dry_run(id).has_value());
}

TEST(PendingDryRuns, AgeAndExpiry) {
  using qv::app::dry_run_age_secs;
  const auto t = std::chrono::steady_clock::now();
  // Ages are truncated to whole seconds, so 299.999 s counts as 299.
  EXPECT_EQ(dry_run_age_secs(t, t + 299999ms), 299u);
  EXPECT_EQ(dry_run_age_secs(t, t + 300s), 300u);
  // A start later than the reading clamps to 0 instead of wrapping around as unsigned.
  EXPECT_EQ(dry_run_age_secs(t + 5s, t), 0u);

  auto plan_with_id = [](std::string id) {
    qv::Plan plan;
    plan.operation_id = std::move(id);
    return plan;
  };
  qv::Rule rule;
  rule.id = "r";
  const std::string too_old = "ce dry-run a plus de 5 minutes : relancez l'analyse avant de confirmer";
  const std::string missing =
      "aucun dry-run en attente pour cet identifiant — générez-le puis confirmez (rien n'a été supprimé)";

  // The overloads that take an explicit time test expiry without waiting; 299999 ms is just under
  // the 300 s limit.
  qv::app::store_pending_dry_run(plan_with_id("op-young"), rule, t);
  EXPECT_TRUE(qv::app::take_pending_dry_run("op-young", t + 299999ms).has_value());

  qv::app::store_pending_dry_run(plan_with_id("op-old"), rule, t);
  // At exactly 300 s the take is refused as too old, and the plan is still removed.
  EXPECT_EQ(qv::app::take_pending_dry_run("op-old", t + 300s).error(), too_old);
  EXPECT_EQ(qv::app::take_pending_dry_run("op-old", t).error(), missing);  // taken out even when refused

  // A later store sweeps the expired plans out; a refused confirmation then finds nothing.
  qv::app::store_pending_dry_run(plan_with_id("op-swept"), rule, t);
  // This store, at t + 300 s, sweeps op-swept, which is 300 s old by then. op-later itself is new,
  // so it survives.
  qv::app::store_pending_dry_run(plan_with_id("op-later"), rule, t + 300s);
  EXPECT_EQ(qv::app::take_pending_dry_run("op-swept", t + 300s).error(), missing);
  EXPECT_TRUE(qv::app::take_pending_dry_run("op-later", t + 300s).has_value());
  // The overload that reads the clock (the one plan_rule uses) sweeps the same way.
  const auto now = std::chrono::steady_clock::now();
  // At store time, which is about now, the first entry is 300 s old and the second 299 s. The
  // clock-reading store sweeps the first and keeps the second, which is then taken with a time
  // that makes it age 0.
  qv::app::store_pending_dry_run(plan_with_id("op-expired"), rule, now - 300s);
  qv::app::store_pending_dry_run(plan_with_id("op-young-2"), rule, now - 299s);
  qv::app::store_pending_dry_run(plan_with_id("op-now"), rule);
  EXPECT_EQ(qv::app::take_pending_dry_run("op-expired", now - 300s).error(), missing);
  EXPECT_TRUE(qv::app::take_pending_dry_run("op-young-2", now - 299s).has_value());
  EXPECT_TRUE(qv::app::take_pending_dry_run("op-now").has_value());

  // Same identifier twice: the second replaces the first.
  rule.id = "first";
  // A second store under the same id replaces the first: the one take that succeeds sees rule
  // "second", and the next take finds nothing.
  qv::app::store_pending_dry_run(plan_with_id("op-same"), rule, t);
  rule.id = "second";
  qv::app::store_pending_dry_run(plan_with_id("op-same"), rule, t);
  EXPECT_EQ(qv::app::take_pending_dry_run("op-same", t)->rule.id, "second");
  EXPECT_EQ(qv::app::take_pending_dry_run("op-same", t).error(), missing);
}

}  // namespace
