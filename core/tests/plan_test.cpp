/*
 * Checks that build_plan turns each kind of rule action into the items it announces, and that
 * collect_plan_files lists a folder against a given root, using trees that ScanFixture makes under
 * temp_ and base_. Most tests compare items as multisets of (path, reason, bytes, restorable,
 * excluded) rows, so listing order matters only in the walk-order test. Each kept-out item is
 * checked with its reason text and its weight, and the plan's eligible and excluded totals are
 * checked against the rows. The last tests cover operation identifiers, describe_plan's summary
 * text and action_label, without any tree.
 */
#include "plan.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "deep_tree.h"
#include "registry.h"
#include "scan_fixture.h"
#include "scan.h"
#include "skip_reason.h"
#include "operation_id.h"
#include "platform/fs.h"
#include "text.h"

namespace {

using namespace qv;
using namespace qv_test;

using Row = std::tuple<std::string, std::optional<std::string>, uint64_t, bool, bool>;

// A multiset, not a vector: the same path may be listed twice, and a folder's listing order is not
// fixed.
std::multiset<Row> rows(const std::vector<PlanItem>& items) {
  std::multiset<Row> out;
  for (const PlanItem& item : items) out.emplace(item.path, item.reason, item.bytes, item.restorable, item.excluded);
  return out;
}

// Reason texts come from skip_reason_text, so a change of wording there does not break these
// tests.
const std::string LINK_TEXT(skip_reason_text(SkipReason::ReparsePoint));
const std::string PROTECTED(skip_reason_text(SkipReason::ProtectedData));

using PlanTest = ScanFixture;

TEST_F(PlanTest, FilesAreListedWithTheirReasons) {
  const fs::path tree = make_tree();
  const Plan plan = build_plan(rule_with(action::DeleteFiles{{target("%TEMP%\\tree")}}));
  const std::string t = tree.string();
  EXPECT_EQ(rows(plan.items), (std::multiset<Row>{
                                  {t + "/a.txt", std::nullopt, 3, true, false},
                                  {t + "/b.log", std::nullopt, 5, true, false},
                                  {t + "/sub/c.txt", std::nullopt, 13, true, false},
                                  {t + "/sub/d.tmp", std::nullopt, 17, true, false},
                                  {t + "/skip/e.txt", std::nullopt, 19, true, false},
                                  {t + "/logins.json", PROTECTED, 7, false, true},
                                  // The plan enters a protected folder and refuses its files one by one.
                                  {t + "/.ssh/id", PROTECTED, 11, false, true},
                                  {t + "/link", LINK_TEXT, 0, false, true},
                                  {t + "/fifo", LINK_TEXT, 0, false, true},
                              }));
  EXPECT_EQ(plan.eligible_count, 5u);
  // 57 = 3 + 5 + 13 + 17 + 19, the five rows kept in; the four excluded rows, the fifo among them
  // under the link reason, add nothing.
  EXPECT_EQ(plan.eligible_bytes, 57u);
  EXPECT_EQ(plan.excluded_count, 4u);
  EXPECT_EQ(plan.action_label, "delete_files");
  EXPECT_EQ(plan.rule_id, "test.rule");
  EXPECT_EQ(plan.rule_name, "Règle");
  // The rule's id, name and risk are carried into the plan as rule_with set them.
  EXPECT_EQ(plan.risk, "moyen");
}

// An item's text is UTF-8; a name that is not cannot be named again by it, so whatever else it
// is (a protected extension here), the file cannot be canonicalized and is kept out.
TEST_F(PlanTest, NamesThatAreNotUtf8AreKeptOutAsUncanonicalizable) {
  const fs::path odd = temp_ / "odd";
  write_bytes(odd / "\xFFsecret.pem", 5);
  write_bytes(odd / "\xFEwallet.KDBX", 7);
  write_bytes(odd / "\xFFnotes.txt", 11);
  const Plan plan = build_plan(rule_with(action::DeleteFiles{{target("%TEMP%\\odd")}}));
  const std::string o = odd.string();
  // The .pem and .KDBX names would otherwise count as protected, yet all three files get
  // UNCANONICALIZABLE_TEXT as their reason.
  const std::optional<std::string> UNCANONICALIZABLE{std::string(UNCANONICALIZABLE_TEXT)};
  // Each invalid byte shows in the item's text as the UTF-8 replacement character, while the size
  // stays that of the file.
  EXPECT_EQ(rows(plan.items), (std::multiset<Row>{
                                  {o + "/\xEF\xBF\xBDsecret.pem", UNCANONICALIZABLE, 5, false, true},
                                  {o + "/\xEF\xBF\xBDwallet.KDBX", UNCANONICALIZABLE, 7, false, true},
                                  {o + "/\xEF\xBF\xBDnotes.txt", UNCANONICALIZABLE, 11, false, true},
                              }));
  EXPECT_EQ(plan.eligible_count, 0u);
  EXPECT_EQ(plan.excluded_count, 3u);
}

TEST_F(PlanTest, WalkIsDepthFirstInListingOrder) {
  const fs::path tree = temp_ / "deep";
  write_bytes(tree / "x" / "y" / "f1", 1);
  write_bytes(tree / "x" / "f2", 1);
  const Plan plan = build_plan(rule_with(action::DeleteFiles{{target("%TEMP%/deep")}}));
  ASSERT_EQ(plan.items.size(), 2u);
  // Each folder's own entries keep the listing order; a subfolder's items come where it stands.
  std::vector<std::string> names;
  for (const PlanItem& item : plan.items) names.push_back(fs::path(item.path).filename());
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(tree / "x")) listed.push_back(entry.path().filename());
  // The order is read back from the system: if y is listed before f2, the f1 inside y comes first;
  // otherwise f2 does.
  EXPECT_EQ(names, (listed[0] == "y" ? std::vector<std::string>{"f1", "f2"} : std::vector<std::string>{"f2", "f1"}));
}

TEST_F(PlanTest, ExcludeGlobAndRecursionFilter) {
  const fs::path tree = make_tree();
  Target t = target("%TEMP%\\tree");
  // "LINK" still removes the entry named link, so the exclude matches without regard to case;
  // "skip" drops skip/e.txt and "*.json" drops logins.json.
  t.exclude = {"skip", "LINK", "*.json"};
  t.glob = "*.t??";
  // The false passed to rule_with shows up as restorable false in every row.
  const Plan filtered = build_plan(rule_with(action::DeleteFiles{{t}}, false));
  const std::string s = tree.string();
  EXPECT_EQ(rows(filtered.items), (std::multiset<Row>{
                                      {s + "/a.txt", std::nullopt, 3, false, false},
                                      {s + "/sub/c.txt", std::nullopt, 13, false, false},
                                      {s + "/sub/d.tmp", std::nullopt, 17, false, false},
                                      {s + "/fifo", LINK_TEXT, 0, false, true},
                                  }));
  t = target("%TEMP%\\tree");
  t.recursive = false;
  t.glob = "";
  const Plan flat = build_plan(rule_with(action::DeleteFiles{{t}}));
  // An empty glob keeps no file; links are refused before the glob is looked at.
  EXPECT_EQ(rows(flat.items), (std::multiset<Row>{{s + "/link", LINK_TEXT, 0, false, true},
                                                  {s + "/fifo", LINK_TEXT, 0, false, true}}));
}

TEST_F(PlanTest, ItemsCarryCanonicalPathsWhenTheTargetGoesThroughALink) {
  const fs::path tree = make_tree();
  fs::create_directory_symlink(tree, temp_ / "alias");
  Target t = target("%TEMP%/alias/sub");
  const Plan plan = build_plan(rule_with(action::DeleteFiles{{t}}));
  // The target names alias/sub, but the items carry tree/sub, its canonical form.
  EXPECT_EQ(rows(plan.items), (std::multiset<Row>{
                                  {tree.string() + "/sub/c.txt", std::nullopt, 13, true, false},
                                  {tree.string() + "/sub/d.tmp", std::nullopt, 17, true, false},
                              }));
  // Listing a folder given through a link, with its canonical form as root.
  std::vector<PlanItem> items;
  collect_plan_files(temp_ / "alias" / "sub", tree / "sub", true, std::nullopt, {}, true, items);
  EXPECT_EQ(rows(items), rows(plan.items));
  // The same listing judged against a root the files are not in.
  items.clear();
  // Against tree/skip, both files are out of scope: excluded and not restorable, yet still
  // weighing 13 and 17 bytes.
  collect_plan_files(temp_ / "alias" / "sub", tree / "skip", true, std::nullopt, {}, true, items);
  const std::string outside(skip_reason_text(SkipReason::OutsideScope));
  EXPECT_EQ(rows(items), (std::multiset<Row>{{tree.string() + "/sub/c.txt", outside, 13, false, true},
                                             {tree.string() + "/sub/d.tmp", outside, 17, false, true}}));
}

TEST_F(PlanTest, TargetsLeadingOutsideGiveNothing) {
  const fs::path tree = make_tree();
  const fs::path outside = make_outside_and_links();
  struct Case {
    std::string name;
    Action action;
    std::multiset<Row> items;
  };
  // Every target except "in" leads outside through a link and lists nothing; the link "in"
  // resolves into the tree, so only that case lists files, under their canonical paths.
  const std::vector<Case> cases = {
      {"files, link target", action::DeleteFiles{{target("%TEMP%\\out")}}, {}},
      {"files, link in the middle", action::DeleteFiles{{target("%TEMP%\\up\\outside")}}, {}},
      {"files, wildcard through a link", action::DeleteFiles{{target("%TEMP%\\up\\out*")}}, {}},
      {"files, link inside", action::DeleteFiles{{target("%TEMP%\\in")}},
       {{(tree / "sub" / "c.txt").string(), std::nullopt, 13, true, false},
        {(tree / "sub" / "d.tmp").string(), std::nullopt, 17, true, false}}},
      {"databases", action::SqlDelete{{SqlTarget{"%TEMP%\\out\\places.sqlite", {"DELETE FROM t"}},
                                       SqlTarget{"%TEMP%\\up\\outside\\places.sqlite", {"DELETE FROM t"}}}}, {}},
      {"streams", action::RemoveAds{{AdsTarget{"%TEMP%\\out", true}, AdsTarget{"%TEMP%\\up\\outside", true}}}, {}},
  };
  for (const Case& c : cases) {
    const Plan plan = build_plan(rule_with(c.action));
    EXPECT_EQ(rows(plan.items), c.items) << c.name;
  }
}

// Every level is walked; a file whose path is longer than the system resolves cannot be
// canonicalized, so it is kept out with its reason instead of being announced and then missed.
TEST_F(PlanTest, TwelveThousandLevelsArePlannedAndPathsTooLongToResolveKeptOut) {
  const fs::path deep = temp_ / "deep";
  ASSERT_TRUE(make_deep_tree(deep, 12000, 1000, false));
  const Plan plan = build_plan(rule_with(action::DeleteFiles{{target("%TEMP%\\deep")}}));
  // The tree is removed before the checks, and from here on only the plan's texts are compared.
  remove_deep_tree(deep);
  // Each item is its folder's canonical path, every level named, then its name.
  std::string folder = deep.string();
  std::set<std::string> eligible;
  std::set<std::string> too_long;
  uint64_t eligible_bytes = 0;
  for (int level = 1; level <= 12000; ++level) {
    folder += "/d";
    if (level % 1000 != 0) continue;
    const std::string path = folder + "/f" + std::to_string(level);
    // Each level adds "/d", two characters: where PATH_MAX is 4096 and temp_ is short, level 1000
    // adds about 2000 characters and fits, while level 2000 adds about 4000 which, with the base
    // and "/f2000", does not.
    if (path.size() < PATH_MAX) {
      eligible.insert(path);
      eligible_bytes += static_cast<uint64_t>(level);
    } else {
      too_long.insert(path);
    }
  }
  ASSERT_FALSE(eligible.empty());
  // Both sets must be non-empty, so the test covers each side of the limit.
  ASSERT_FALSE(too_long.empty());
  std::set<std::string> planned;
  std::set<std::string> kept_out;
  for (const PlanItem& item : plan.items) {
    if (!item.excluded) {
      planned.insert(item.path);
      continue;
    }
    kept_out.insert(item.path);
    EXPECT_EQ(item.reason, std::string(UNCANONICALIZABLE_TEXT));
    EXPECT_FALSE(item.restorable);
  }
  EXPECT_EQ(planned, eligible);
  EXPECT_EQ(kept_out, too_long);
  // Each file weighs its level in bytes, so eligible_bytes is the sum of the eligible levels.
  EXPECT_EQ(plan.eligible_bytes, eligible_bytes);
}

// Files the quarantine would leave in place are not announced: a second name (a hard link) and
// a name that is not UTF-8 (an item's text could not name it again) are kept out with reasons.
TEST_F(PlanTest, FilesTheQuarantineCannotTakeAreKeptOut) {
  write_bytes(temp_ / "c" / "plain.txt", 3);
  write_bytes(temp_ / "c" / "linked.txt", 5);
  write_bytes(temp_ / "c" / "n\xFFme.txt", 7);
  // The second name lies outside c, yet linked.txt is still kept out as having several names.
  fs::create_hard_link(temp_ / "c" / "linked.txt", temp_ / "other-name");
  const Plan plan = build_plan(rule_with(action::DeleteFiles{{target("%TEMP%\\c")}}));
  std::map<std::string, std::optional<std::string>> reasons;
  for (const PlanItem& item : plan.items) reasons[item.path] = item.reason;
  // The non-UTF-8 file is keyed by lossy_utf8 of its path, which is the text an item carries.
  EXPECT_EQ(reasons, (std::map<std::string, std::optional<std::string>>{
                         {(temp_ / "c" / "plain.txt").string(), std::nullopt},
                         {(temp_ / "c" / "linked.txt").string(), std::string(SEVERAL_NAMES_TEXT)},
                         {lossy_utf8((temp_ / "c" / "n\xFFme.txt").string()), std::string(UNCANONICALIZABLE_TEXT)}}));
  EXPECT_EQ(plan.eligible_count, 1u);
  EXPECT_EQ(plan.eligible_bytes, 3u);
  EXPECT_EQ(plan.excluded_count, 2u);
  // The scan counts what the plan announces.
  const ScanResult scanned = scan_rule(rule_with(action::DeleteFiles{{target("%TEMP%\\c")}}));
  EXPECT_EQ(scanned.files, 1u);
  // The scan reports the single eligible file and its 3 bytes, not the files that are kept out.
  EXPECT_EQ(scanned.bytes, 3u);
}

TEST_F(PlanTest, FileTargetMissingTargetAndUnlistableFolderGiveNothing) {
  write_bytes(temp_ / "file.txt", 4);
  // A target that is a file and a target that does not exist both give no item.
  const Plan plan = build_plan(rule_with(action::DeleteFiles{{target("%TEMP%\\file.txt"), target("%TEMP%\\missing")}}));
  EXPECT_TRUE(plan.items.empty());
  EXPECT_EQ(plan.eligible_count, 0u);
  std::vector<PlanItem> items;
  // Listing a file instead of a folder gives no item either.
  collect_plan_files(temp_ / "file.txt", temp_, true, std::nullopt, {}, true, items);
  EXPECT_TRUE(items.empty());
}

TEST_F(PlanTest, SameFileThroughTwoTargetsIsListedTwice) {
  write_bytes(temp_ / "twice" / "f", 6);
  const Plan plan = build_plan(rule_with(action::DeleteFiles{{target("%TEMP%\\twice"), target("%TEMP%/twice")}}));
  EXPECT_EQ(plan.items.size(), 2u);
  EXPECT_EQ(plan.eligible_count, 2u);
  // The two spellings of one folder are not merged: two items of 6 bytes, 6 + 6 = 12.
  EXPECT_EQ(plan.eligible_bytes, 12u);
}

TEST_F(PlanTest, RecycleBin) {
  const fs::path files = base_ / "data" / "Trash" / "files";
  fs::create_directories(files);
  fs::create_directories(base_ / "data" / "Trash" / "info");
  const Rule rule = rule_with(action::EmptyRecycleBin{});
  // An empty files folder gives no item and zero totals.
  const Plan empty = build_plan(rule);
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(empty.eligible_count, 0u);
  EXPECT_EQ(empty.eligible_bytes, 0u);

  write_bytes(files / "one", 300);
  write_bytes(files / "two", 300);
  write_bytes(files / "dir" / "three", 300);
  const Plan full = build_plan(rule);
  // Three files, one of them nested in dir, give a single RECYCLE_BIN_ITEM row of 900 bytes that
  // is not restorable, while eligible_count counts the 3 files.
  EXPECT_EQ(rows(full.items), (std::multiset<Row>{{std::string(RECYCLE_BIN_ITEM), std::nullopt, 900, false, false}}));
  EXPECT_EQ(full.eligible_count, 3u);
  EXPECT_EQ(full.eligible_bytes, 900u);
  EXPECT_EQ(full.action_label, "empty_recycle_bin");
}

TEST_F(PlanTest, CommandHasNoItem) {
  const Plan plan = build_plan(rule_with(action::Command{CommandSpec{"ipconfig /flushdns"}}));
  EXPECT_TRUE(plan.items.empty());
  EXPECT_EQ(plan.eligible_count, 0u);
  // A command lists nothing and is labelled "other".
  EXPECT_EQ(plan.action_label, "other");
}

TEST_F(PlanTest, RegistryItemsWeighTheirData) {
  ASSERT_TRUE(write_reg_value(Hive::HKCU, "Software\\QvTest", RegValue{"v1", 3, {1, 2, 3, 4}}));
  ASSERT_TRUE(write_reg_value(Hive::HKCU, "Software\\QvTest", RegValue{"v2", 1, {1, 2, 3, 4, 5, 6}}));
  ASSERT_TRUE(write_reg_value(Hive::HKCU, "Software\\QvTest\\Sub", RegValue{"v3", 3, std::vector<uint8_t>(8)}));
  ASSERT_TRUE(write_reg_value(Hive::HKCU, "Software\\QvTest\\Sub\\Deeper", RegValue{"v4", 3, std::vector<uint8_t>(2)}));
  RegTarget all{Hive::HKCU, "Software\\QvTest", {"*"}, true};
  RegTarget absent{Hive::HKCU, "Software\\QvTest", {"absent"}, false};
  const Plan plan = build_plan(rule_with(action::DeleteRegistryValues{{all, absent}}));
  // The recursive "*" target lists each value of the key by name and folds the subkey Sub into one
  // row weighing 8 + 2 = 10, its own value plus the one in Deeper; the named absent value is still
  // listed, weighing 0.
  EXPECT_EQ(rows(plan.items), (std::multiset<Row>{
                                  {"HKCU\\Software\\QvTest!v1", std::nullopt, 4, true, false},
                                  {"HKCU\\Software\\QvTest!v2", std::nullopt, 6, true, false},
                                  {"HKCU\\Software\\QvTest\\Sub", std::nullopt, 10, true, false},
                                  {"HKCU\\Software\\QvTest!absent", std::nullopt, 0, true, false},
                              }));
  // 4 + 6 + 10 + 0 = 20.
  EXPECT_EQ(plan.eligible_bytes, 20u);
}

TEST_F(PlanTest, StreamItemsWeighTheMark) {
  const fs::path downloads = temp_ / "dl";
  write_bytes(downloads / "marked", 50);
  write_bytes(downloads / "empty-mark", 50);
  write_bytes(downloads / "plain", 50);
  mark_downloaded(downloads / "marked", "[ZoneTransfer]\nZoneId=3\n");
  mark_downloaded(downloads / "empty-mark", "");
  const Plan plan = build_plan(rule_with(action::RemoveAds{{AdsTarget{"%TEMP%\\dl", true}}}));
  // marked weighs 24, the length of its mark text; an empty mark still gives a row of 0 bytes, and
  // the unmarked file gives none.
  EXPECT_EQ(rows(plan.items), (std::multiset<Row>{
                                  {(downloads / "marked").string(), std::nullopt, 24, true, false},
                                  {(downloads / "empty-mark").string(), std::nullopt, 0, true, false},
                              }));
}

TEST_F(PlanTest, DatabaseItemsAreCanonicalExistingPaths) {
  write_bytes(temp_ / "real" / "places.sqlite", 100);
  fs::create_directory_symlink(temp_ / "real", temp_ / "via");
  // A folder has a link for each subfolder: that is no second name, and nothing keeps it out.
  fs::create_directories(temp_ / "folder.sqlite" / "sub");
  // The folder's size is read from the platform's metadata rather than fixed in the test.
  const uint64_t folder_size = platform::metadata(temp_ / "folder.sqlite")->size;
  const Plan plan = build_plan(rule_with(action::SqlDelete{{
      SqlTarget{"%TEMP%\\via\\places.sqlite", {"DELETE FROM t"}},
      SqlTarget{"%TEMP%\\missing.sqlite", {}},
      SqlTarget{"%TEMP%\\folder.sqlite", {}},
  }}));
  // The link via is resolved to the real path, the missing database is left out, and the folder is
  // listed with its own size.
  EXPECT_EQ(rows(plan.items),
            (std::multiset<Row>{{(temp_ / "real" / "places.sqlite").string(), std::nullopt, 100, true, false},
                                {(temp_ / "folder.sqlite").string(), std::nullopt, folder_size, true, false}}));
}

TEST_F(PlanTest, ADatabaseWithASecondNameIsKeptOut) {
  const fs::path outside = make_outside_and_links();
  fs::create_hard_link(outside / "places.sqlite", temp_ / "places.sqlite");
  const Plan plan = build_plan(rule_with(action::SqlDelete{{SqlTarget{"%TEMP%\\places.sqlite", {"DELETE FROM t"}}}}));
  const uint64_t size = fs::file_size(temp_ / "places.sqlite");
  // The hard link keeps the database out with SEVERAL_NAMES_TEXT, yet its size is still given, and
  // the totals count nothing as eligible.
  EXPECT_EQ(rows(plan.items), (std::multiset<Row>{{(temp_ / "places.sqlite").string(),
                                                   std::string(SEVERAL_NAMES_TEXT), size, false, true}}));
  EXPECT_EQ(plan.eligible_count, 0u);
  EXPECT_EQ(plan.eligible_bytes, 0u);
  EXPECT_EQ(plan.excluded_count, 1u);
}

TEST_F(PlanTest, IdentifiersDifferAndClockIsRead) {
  const Rule rule = rule_with(action::Command{});
  const Plan first = build_plan(rule);
  const Plan second = build_plan(rule);
  // Two plans built one after the other get different identifiers, even for the same rule.
  EXPECT_NE(first.operation_id, second.operation_id);
  EXPECT_TRUE(is_valid_operation_id(first.operation_id));
  // The clock must read above a fixed threshold, so an unset or zero time fails.
  EXPECT_GT(first.created_unix, 1600000000u);
}

TEST(OperationId, FormatIsLowerCaseHexWithoutPadding) {
  // The arguments are seconds, nanoseconds and counter, each written in lower-case hex with no
  // padding: 0x1F gives "1f" and 255 gives "ff".
  EXPECT_EQ(format_operation_id(0x65A1B2C3, 0x1F, 0), "op-65a1b2c3-1f-0");
  EXPECT_EQ(format_operation_id(0, 0, 255), "op-0-0-ff");
  EXPECT_EQ(format_operation_id(UINT64_MAX, 999999999, UINT64_MAX), "op-ffffffffffffffff-3b9ac9ff-ffffffffffffffff");
  // The longest identifier, 3 + 16 + 1 + 8 + 1 + 16 = 45 characters, still passes the validity
  // check; 999999999, the largest nanosecond count, is written 3b9ac9ff.
  EXPECT_TRUE(is_valid_operation_id(format_operation_id(UINT64_MAX, 999999999, UINT64_MAX)));
}

TEST(DescribePlan, SummaryLines) {
  Plan plan;
  plan.operation_id = "op-1-2-3";
  plan.rule_name = "Cache";
  plan.risk = "faible";
  struct Case {
    std::string label;
    bool admin;
    uint64_t count, bytes, excluded;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"delete_files", false, 2, 1024, 0,
       "Plan op-1-2-3 — règle « Cache » (risque faible)\n"
       "  À mettre en quarantaine : 2 élément(s), 1024 octets\n"},
      {"other", true, 0, 0, 0,
       "Plan op-1-2-3 — règle « Cache » (risque faible, admin)\n"
       "  À mettre en quarantaine : 0 élément(s), 0 octets\n"},
      {"empty_recycle_bin", false, 3, 900, 0,
       "Plan op-1-2-3 — règle « Cache » (risque faible)\n"
       "  À supprimer DÉFINITIVEMENT   3 élément(s), 900 octets\n"},
      {"sql_delete", false, 1, 5, 12,
       "Plan op-1-2-3 — règle « Cache » (risque faible)\n"
       "  À mettre en quarantaine : 1 élément(s), 5 octets\n"
       "  Exclus (conservés)    : 12\n"},
  };
  for (const Case& c : cases) {
    plan.action_label = c.label;
    plan.requires_admin = c.admin;
    plan.eligible_count = c.count;
    plan.eligible_bytes = c.bytes;
    plan.excluded_count = c.excluded;
    // Admin adds ", admin" to the header, the recycle bin replaces the quarantine line with a
    // permanent deletion line, and the excluded line appears only when that count is non-zero.
    EXPECT_EQ(describe_plan(plan), c.text) << c.label;
  }
}

TEST(ActionLabel, CommandIsOther) {
  EXPECT_EQ(action_label(action::Command{}), "other");
  EXPECT_EQ(action_label(action::DeleteFiles{}), "delete_files");
  EXPECT_EQ(action_label(action::EmptyRecycleBin{}), "empty_recycle_bin");
  EXPECT_EQ(action_label(action::DeleteRegistryValues{}), "delete_registry_values");
  EXPECT_EQ(action_label(action::RemoveAds{}), "remove_ads");
  // Each action kind maps to its own label; of these six, Command is the only one shown as
  // "other".
  EXPECT_EQ(action_label(action::SqlDelete{}), "sql_delete");
}

}  // namespace
