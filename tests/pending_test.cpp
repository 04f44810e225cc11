// The store of pending dry runs: its bound (the oldest plans dropped, the newest confirmable,
// through the commands too) and the plans it gives back exactly as they were stored.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_env.h"
#include "commands.h"
#include "pending.h"
#include "plan.h"
#include "rules.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using qv::app::PENDING_DRY_RUN_LIMIT;
using qv::testing_support::spit;
using namespace std::chrono_literals;

// The exact text take_pending_dry_run gives for an identifier it does not hold; the tests compare
// the whole string, so a plan dropped by the bound answers exactly as one never stored.
constexpr const char* MISSING =
    "aucun dry-run en attente pour cet identifiant — générez-le puis confirmez (rien n'a été supprimé)";

// A plan with nothing but its identifier, the key under which the store keeps it and gives it
// back.
qv::Plan plan_with_id(std::string id) {
  qv::Plan plan;
  plan.operation_id = std::move(id);
  return plan;
}

// The rule stored beside a plan; only its identifier, and in one test its name, is checked on the
// way back.
qv::Rule rule_with_id(std::string id) {
  qv::Rule rule;
  rule.id = std::move(id);
  return rule;
}

// Takes every plan out whose identifier is listed, so that no test leaves plans to the next.
void drain(const std::vector<std::string>& ids) {
  // The result is thrown away: an identifier already taken or dropped only comes back as an error,
  // so a test can pass every identifier it used.
  for (const std::string& id : ids) (void)qv::app::take_pending_dry_run(id);
}

// Were the bound 4, eight plans go in at t to t+7 s; ids 0 to 3 are dropped and 4 to 7 are taken
// back.
TEST(PendingBound, TheOldestPlansAreDroppedAndTheNewestStayConfirmable) {
  const auto t = std::chrono::steady_clock::now();
  std::vector<std::string> ids;
  // Twice the bound, each stored a second after the last (all young): only the last ones stay.
  for (size_t i = 0; i < 2 * PENDING_DRY_RUN_LIMIT; ++i) {
    ids.push_back("op-bound-" + std::to_string(i));
    qv::app::store_pending_dry_run(plan_with_id(ids.back()), rule_with_id("r"), t + std::chrono::seconds(i));
    EXPECT_LE(qv::app::pending_dry_run_count(), PENDING_DRY_RUN_LIMIT);
  }
  EXPECT_EQ(qv::app::pending_dry_run_count(), PENDING_DRY_RUN_LIMIT);
  // Taking at a fixed later instant, one second after the last store, keeps each plan's age known;
  // the oldest plan looked up is then twice the bound in seconds old.
  const auto later = t + std::chrono::seconds(2 * PENDING_DRY_RUN_LIMIT);
  for (size_t i = 0; i < ids.size(); ++i) {
    auto taken = qv::app::take_pending_dry_run(ids[i], later);
    // The first half were pushed out by the bound, and each asks for its plan in vain with the
    // same MISSING answer.
    if (i < PENDING_DRY_RUN_LIMIT) {
      ASSERT_FALSE(taken.has_value()) << ids[i];
      EXPECT_EQ(taken.error(), MISSING) << ids[i];
    } else {
      ASSERT_TRUE(taken.has_value()) << ids[i] << ": " << taken.error();
      EXPECT_EQ(taken->plan.operation_id, ids[i]);
    }
  }
  // Each successful take removed its plan, so the store ends empty without drain.
  EXPECT_EQ(qv::app::pending_dry_run_count(), 0u);
}

// All plans share the instant t, so which one is oldest can come only from the order of storing.
TEST(PendingBound, OldestMeansFirstStoredAndAReplacedPlanCountsOnce) {
  const auto t = std::chrono::steady_clock::now();
  std::vector<std::string> ids;
  for (size_t i = 0; i < PENDING_DRY_RUN_LIMIT; ++i) {
    ids.push_back("op-order-" + std::to_string(i));
    qv::app::store_pending_dry_run(plan_with_id(ids.back()), rule_with_id("r"), t);
  }
  // Stored again under its identifier: still one plan, and now the newest.
  qv::app::store_pending_dry_run(plan_with_id(ids[0]), rule_with_id("again"), t);
  // Replacing did not add an entry nor push one out.
  EXPECT_EQ(qv::app::pending_dry_run_count(), PENDING_DRY_RUN_LIMIT);
  // One more: the first stored of the others (ids[1]) goes, not the replaced one.
  ids.push_back("op-order-extra");
  qv::app::store_pending_dry_run(plan_with_id(ids.back()), rule_with_id("r"), t);
  // With ids[0] moved to newest, ids[1] was the first stored left and is the one pushed out.
  EXPECT_EQ(qv::app::take_pending_dry_run(ids[1], t).error(), MISSING);
  auto replaced = qv::app::take_pending_dry_run(ids[0], t);
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  // The plan under ids[0] carries the rule of its second store, not of its first.
  EXPECT_EQ(replaced->rule.id, "again");
  EXPECT_TRUE(qv::app::take_pending_dry_run(ids[2], t).has_value());
  EXPECT_TRUE(qv::app::take_pending_dry_run(ids.back(), t).has_value());
  drain(ids);
}

// ids[0] is stored at t, the rest at t+200 s; at t+300 s the first is 300 s old and swept, the
// others only 100 s old.
TEST(PendingBound, ExpiredPlansAreSweptBeforeTheBoundDropsAYoungOne) {
  const auto t = std::chrono::steady_clock::now();
  std::vector<std::string> ids;
  qv::app::store_pending_dry_run(plan_with_id("op-sweep-old"), rule_with_id("r"), t);
  ids.push_back("op-sweep-old");
  for (size_t i = 1; i < PENDING_DRY_RUN_LIMIT; ++i) {
    ids.push_back("op-sweep-" + std::to_string(i));
    qv::app::store_pending_dry_run(plan_with_id(ids.back()), rule_with_id("r"), t + 200s);
  }
  // Full; the next store, 300 s after the first, sweeps that one out and drops nothing else.
  ids.push_back("op-sweep-new");
  qv::app::store_pending_dry_run(plan_with_id(ids.back()), rule_with_id("r"), t + 300s);
  // One swept, one added: the store is full again and no young plan was dropped.
  EXPECT_EQ(qv::app::pending_dry_run_count(), PENDING_DRY_RUN_LIMIT);
  EXPECT_EQ(qv::app::take_pending_dry_run(ids[0], t + 300s).error(), MISSING);
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_TRUE(qv::app::take_pending_dry_run(ids[i], t + 300s).has_value()) << ids[i];
  }
}

// Storing and taking keeps every field, including items with an empty path, an embedded NUL kept
// by an explicit length of 10, high bytes, a 5000-character path, and a reason that is empty
// rather than absent.
TEST(PendingStore, APlanComesBackItemForItem) {
  qv::Plan plan = plan_with_id("op-items");
  plan.rule_id = "r";
  plan.rule_name = "Nom";
  plan.action_label = "delete_files";
  plan.risk = "moyen";
  plan.created_unix = 1234;
  plan.eligible_count = 3;
  plan.eligible_bytes = 42;
  plan.excluded_count = 2;
  plan.requires_admin = true;
  const std::string reason = "donnée protégée (sanctuaire) — jamais supprimée";
  plan.items = {
      qv::PlanItem{"/t/a", std::nullopt, 40, true, false},
      qv::PlanItem{"", std::nullopt, 0, false, false},  // an empty path stays empty
      qv::PlanItem{"/t/logins.json", reason, 7, false, true},
      qv::PlanItem{std::string("/t/n\0ul\xff\xfe", 10), std::nullopt, 2, true, false},
      qv::PlanItem{"/t/" + std::string(5000, 'x'), "lien ou point de jonction", 0, false, true},
      qv::PlanItem{"/t/other.json", reason, 9, false, true},
      qv::PlanItem{"/t/empty-reason", std::string(), 0, false, true},
  };
  qv::Rule rule = rule_with_id("r");
  rule.name = "Nom";
  // Compared against a copy made before storing, so the check does not depend on what
  // store_pending_dry_run does with its argument.
  const qv::Plan stored = plan;
  qv::app::store_pending_dry_run(plan, rule);
  auto taken = qv::app::take_pending_dry_run("op-items");
  ASSERT_TRUE(taken.has_value()) << taken.error();
  const qv::Plan& back = taken->plan;
  EXPECT_EQ(back.operation_id, stored.operation_id);
  EXPECT_EQ(back.rule_id, stored.rule_id);
  EXPECT_EQ(back.rule_name, stored.rule_name);
  EXPECT_EQ(back.action_label, stored.action_label);
  EXPECT_EQ(back.risk, stored.risk);
  EXPECT_EQ(back.created_unix, stored.created_unix);
  EXPECT_EQ(back.eligible_count, stored.eligible_count);
  EXPECT_EQ(back.eligible_bytes, stored.eligible_bytes);
  EXPECT_EQ(back.excluded_count, stored.excluded_count);
  EXPECT_EQ(back.requires_admin, stored.requires_admin);
  // Asserted so that the loop below never indexes past the plan that came back.
  ASSERT_EQ(back.items.size(), stored.items.size());
  for (size_t i = 0; i < stored.items.size(); ++i) {
    EXPECT_EQ(back.items[i].path, stored.items[i].path) << i;
    // An absent reason and an empty one are different optionals, so items 0 and 6 check that
    // neither turns into the other.
    EXPECT_EQ(back.items[i].reason, stored.items[i].reason) << i;
    EXPECT_EQ(back.items[i].bytes, stored.items[i].bytes) << i;
    EXPECT_EQ(back.items[i].restorable, stored.items[i].restorable) << i;
    EXPECT_EQ(back.items[i].excluded, stored.items[i].excluded) << i;
  }
  EXPECT_EQ(taken->rule.name, "Nom");
}

class PendingCommands : public qv::testing_support::CommandTest {
 protected:
  // Each variable names a folder by a relative name; the test below reaches the files under temp
  // through root_.
  PendingCommands()
      : CommandTest({{"QUORVANE_RULES_DIR", "rules"}, {"LOCALAPPDATA", "local"}, {"TEMP", "temp"},
                     {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"}}) {}
};

// Plans made and never confirmed: past the bound the first plan's confirmation finds nothing and
// changes nothing, while the last one still quarantines what it announced.
TEST_F(PendingCommands, PlansBeyondTheBoundDropTheOldest) {
  write_rule("cache", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\cache"}]})");
  for (const char* name : {"a", "b"}) spit(root_ / "temp" / "cache" / name, name);

  std::vector<std::string> ids;
  // One plan more than the bound, all for the same rule through the plan command, so storing the
  // last pushes out the first.
  for (size_t i = 0; i < PENDING_DRY_RUN_LIMIT + 1; ++i) ids.push_back(plan_id("cache"));
  // The dropped plan's confirmation quarantines nothing: no operation folder, and the file it
  // listed is still there.
  EXPECT_EQ(confirm_error(ids.front()), MISSING);
  EXPECT_FALSE(fs::exists(quarantine() / ids.front()));
  EXPECT_TRUE(fs::exists(root_ / "temp" / "cache" / "a"));

  const json answer = confirm(ids.back());
  // Both files a and b were announced and both quarantined, so the gap, announced minus
  // quarantined, is 0.
  EXPECT_EQ(answer["annonce_dry_run"], 2);
  EXPECT_EQ(answer["quarantined"], 2);
  EXPECT_EQ(answer["ecart"], 0);
  EXPECT_FALSE(fs::exists(root_ / "temp" / "cache" / "a"));
  // Only the middle plans are still pending; the first was dropped and the last confirmed.
  drain(ids);
}

}  // namespace
