/*
 * Runs scan_rule and scan_rules against real folders made by ScanFixture: a temporary TEMP holding
 * a tree of files with known sizes, links, a fifo, a registry store and a trash. Each test builds
 * a Rule with rule_with carrying one kind of action, scans it, and checks the ScanResult counts
 * (files, bytes, skipped_links, locked), its error lines and its French note. Several tests pin
 * the guards the scan shares with the plan: protected names, links leading outside the allowed
 * folders, file names that are second names, and paths too long to resolve are all left uncounted.
 * make_outside_and_links is called after make_tree because it links into temp/tree/sub.
 */
#include "scan.h"

#include <gtest/gtest.h>

#include <climits>

#include <string>
#include <vector>

#include "deep_tree.h"
#include "registry.h"
#include "scan_fixture.h"

namespace {

using namespace qv;
using namespace qv_test;

using ScanTest = ScanFixture;

// Worked sums over a 3, b 5, c 13, d 17, e 19. "everything" is 57 bytes in 5 files. Excluding
// "SKIP" and "b.*" drops e 19 and b 5, leaving 33 in 3 files, so the pattern SKIP matches the
// folder "skip" in either case. Not recursive keeps a and b, 8 bytes. "*.TXT" matches a, c and e,
// 35 bytes, so globs also ignore case. An empty glob matches nothing. Excluding "link" changes
// nothing, since the link is never followed anyway.
TEST_F(ScanTest, FileWalkTable) {
  make_tree();
  struct Case {
    std::string name;
    std::optional<std::string> glob;
    bool recursive;
    std::vector<std::string> exclude;
    uint64_t files;
    uint64_t bytes;
  };
  // a 3, b 5, c 13, d 17, e 19; logins.json and .ssh never; link and fifo never followed.
  const std::vector<Case> cases = {
      {"everything", std::nullopt, true, {}, 5, 57},
      {"exclude a folder and a file", std::nullopt, true, {"SKIP", "b.*"}, 3, 33},
      {"not recursive", std::nullopt, false, {}, 2, 8},
      {"glob", "*.TXT", true, {}, 3, 35},
      {"empty glob", "", true, {}, 0, 0},
      {"exclude matching the link", std::nullopt, true, {"link"}, 5, 57},
  };
  for (const Case& c : cases) {
    // %TEMP% expands to the fixture's temp_ folder, and the backslash separator works on this
    // platform too.
    Target t = target("%TEMP%\\tree");
    t.glob = c.glob;
    t.recursive = c.recursive;
    t.exclude = c.exclude;
    const ScanResult result = scan_rule(rule_with(action::DeleteFiles{{t}}));
    EXPECT_EQ(result.files, c.files) << c.name;
    EXPECT_EQ(result.bytes, c.bytes) << c.name;
    // Links are counted before the exclude patterns are looked at.
    EXPECT_EQ(result.skipped_links, 2u) << c.name;
    EXPECT_EQ(result.locked, 0u) << c.name;
    EXPECT_TRUE(result.errors.empty()) << c.name;
    EXPECT_FALSE(result.note.has_value()) << c.name;
  }
}

// The identity fields come from the rule unchanged. restorable is true because rule_with defaults
// it, and "delete_files" names the action kind. An action with no targets counts nothing.
TEST_F(ScanTest, IdentityIsCopiedFromTheRule) {
  Rule rule = rule_with(action::DeleteFiles{});
  rule.category = "Système";
  rule.risk = "faible";
  rule.requires_admin = true;
  const ScanResult result = scan_rule(rule);
  EXPECT_EQ(result.id, "test.rule");
  EXPECT_EQ(result.name, "Règle");
  EXPECT_EQ(result.category, "Système");
  EXPECT_EQ(result.risk, "faible");
  EXPECT_TRUE(result.requires_admin);
  EXPECT_TRUE(result.restorable);
  EXPECT_EQ(result.action_type, "delete_files");
  EXPECT_EQ(result.files, 0u);
}

// A target must be a folder. A file named there is not counted, and gives one error line made of
// its expanded path and the system's error text.
TEST_F(ScanTest, TargetNamingAFileIsAnErrorLine) {
  write_bytes(temp_ / "file.txt", 4);
  const ScanResult result = scan_rule(rule_with(action::DeleteFiles{{target("%TEMP%/file.txt")}}));
  EXPECT_EQ(result.files, 0u);
  EXPECT_EQ(result.errors,
            std::vector<std::string>{(temp_ / "file.txt").string() + ": Not a directory (os error 20)"});
}

// A missing folder, /etc outside the allowed folders, a path holding "..", and an unset variable
// are all refused without any error line. The ".." path is refused even though it would lead back
// into temp.
TEST_F(ScanTest, MissingOrRefusedTargetGivesNothing) {
  for (const std::string path : {"%TEMP%\\missing", "/etc", "%TEMP%\\..\\temp\\x", "%UNSET_QV_VAR%\\x"}) {
    const ScanResult result = scan_rule(rule_with(action::DeleteFiles{{target(path)}}));
    EXPECT_EQ(result.files, 0u) << path;
    EXPECT_TRUE(result.errors.empty()) << path;
  }
}

// A root that is itself a link staying inside temp is walked: sub holds c 13 and d 17, which gives
// 2 files and 30 bytes.
TEST_F(ScanTest, RootReachedThroughALinkIsListed) {
  const fs::path tree = make_tree();
  fs::create_directory_symlink(tree / "sub", temp_ / "alias");
  const ScanResult result = scan_rule(rule_with(action::DeleteFiles{{target("%TEMP%/alias")}}));
  EXPECT_EQ(result.files, 2u);
  EXPECT_EQ(result.bytes, 30u);
}

// A target is walked where it really is: through a link leading outside the allowed folders,
// anywhere on its path, it gives nothing; a link that stays inside is followed as before.
TEST_F(ScanTest, TargetsLeadingOutsideGiveNothing) {
  make_tree();
  const fs::path outside = make_outside_and_links();
  struct Case {
    std::string name;
    Action action;
    uint64_t files;
  };
  // "in" stays inside and reaches c and d. Each route through "out" or "up" counts nothing and
  // writes no error line, for file, database and stream targets alike.
  const std::vector<Case> cases = {
      {"files, link target", action::DeleteFiles{{target("%TEMP%\\out")}}, 0},
      {"files, link in the middle", action::DeleteFiles{{target("%TEMP%\\up\\outside")}}, 0},
      {"files, wildcard through a link", action::DeleteFiles{{target("%TEMP%\\up\\out*")}}, 0},
      {"files, link inside", action::DeleteFiles{{target("%TEMP%\\in")}}, 2},
      {"databases", action::SqlDelete{{SqlTarget{"%TEMP%\\out\\places.sqlite", {}},
                                       SqlTarget{"%TEMP%\\up\\outside\\places.sqlite", {}}}}, 0},
      {"streams", action::RemoveAds{{AdsTarget{"%TEMP%\\out", true}, AdsTarget{"%TEMP%\\up\\outside", true}}}, 0},
  };
  for (const Case& c : cases) {
    const ScanResult result = scan_rule(rule_with(c.action));
    EXPECT_EQ(result.files, c.files) << c.name;
    EXPECT_TRUE(result.errors.empty()) << c.name;
  }
}

TEST_F(ScanTest, TwelveThousandLevelsAreCounted) {
  const fs::path deep = temp_ / "deep";
  // Twelve thousand nested levels exercise the walk on a tree far deeper than a system path can
  // name.
  ASSERT_TRUE(make_deep_tree(deep, 12000, 1000, false));
  const ScanResult result = scan_rule(rule_with(action::DeleteFiles{{target("%TEMP%\\deep")}}));
  // The tree is removed before any ASSERT below can return early, so a failure does not leave it
  // on disk.
  remove_deep_tree(deep);
  // Only the files whose path the system can resolve are counted, as the plan announces them.
  uint64_t files = 0;
  uint64_t bytes = 0;
  // The expected counts follow the test's formula: a file at level L has L bytes and a path of
  // deep's length plus 2·L plus 2 plus the digits of L. It counts only while that stays below
  // PATH_MAX. With PATH_MAX 4096 and a 40-character deep, level 2000 gives 40+4000+2+4 = 4046 and
  // is counted, while level 3000 is not.
  for (size_t level = 1000; level <= 12000; level += 1000) {
    if (deep.string().size() + 2 * level + 2 + std::to_string(level).size() < PATH_MAX) ++files, bytes += level;
  }
  ASSERT_GT(files, 0u);
  EXPECT_EQ(result.files, files);
  EXPECT_EQ(result.bytes, bytes);
  // The message after << is only built when the check fails, that is when errors holds at least
  // one line, so front() is never called on an empty vector.
  EXPECT_TRUE(result.errors.empty()) << result.errors.front();
  EXPECT_EQ(result.locked, 0u);
}

// Targets are not merged. Each non-recursive pass over tree finds a and b (8 bytes) and skips link
// and fifo, so two passes give 4 files, 16 bytes and 4 skipped links.
TEST_F(ScanTest, TwoTargetsReachingTheSameFilesCountTwice) {
  make_tree();
  Target t = target("%TEMP%\\tree");
  t.recursive = false;
  const ScanResult result = scan_rule(rule_with(action::DeleteFiles{{t, t}}));
  EXPECT_EQ(result.files, 4u);
  EXPECT_EQ(result.bytes, 16u);
  EXPECT_EQ(result.skipped_links, 4u);
}

// The trash lives where QUORVANE_TRASH_DIRS points. Even an empty trash gets a note, with a count
// of 0.
TEST_F(ScanTest, RecycleBinCountsEntriesAndSizes) {
  const fs::path trash = base_ / "data" / "Trash";
  fs::create_directories(trash / "info");
  fs::create_directories(trash / "files");
  auto scan = [] { return scan_rule(rule_with(action::EmptyRecycleBin{})); };
  ScanResult empty = scan();
  EXPECT_EQ(empty.files, 0u);
  EXPECT_EQ(empty.bytes, 0u);
  EXPECT_EQ(empty.note, "0 élément(s) dans la corbeille — suppression DÉFINITIVE, non restaurable.");
  EXPECT_EQ(empty.action_type, "empty_recycle_bin");

  // Three entries of 300 bytes give 3 and 900. The note repeats the count in its fixed text.
  write_bytes(trash / "files" / "one", 300);
  write_bytes(trash / "files" / "two", 300);
  write_bytes(trash / "files" / "folder" / "three", 300);
  const ScanResult full = scan();
  EXPECT_EQ(full.files, 3u);
  EXPECT_EQ(full.bytes, 900u);
  EXPECT_EQ(full.note, "3 élément(s) dans la corbeille — suppression DÉFINITIVE, non restaurable.");
}

// The note embeds the command text as given. An empty CommandSpec leaves two spaces after the
// colon.
TEST_F(ScanTest, CommandNoteNamesTheCommand) {
  const ScanResult with = scan_rule(rule_with(action::Command{CommandSpec{"ipconfig /flushdns"}}));
  EXPECT_EQ(with.note, "Action : ipconfig /flushdns — aucun octet sur disque.");
  EXPECT_EQ(with.action_type, "command");
  EXPECT_EQ(with.files, 0u);
  const ScanResult without = scan_rule(rule_with(action::Command{}));
  EXPECT_EQ(without.note, "Action :  — aucun octet sur disque.");
}

// These writes go to the temporary store that QUORVANE_REGISTRY names in the fixture.
TEST_F(ScanTest, RegistryCountsEveryAddress) {
  ASSERT_TRUE(write_reg_value(Hive::HKCU, "Software\\QvTest", RegValue{"v1", 3, {1, 2, 3, 4}}));
  ASSERT_TRUE(write_reg_value(Hive::HKCU, "Software\\QvTest", RegValue{"v2", 1, {1, 2, 3, 4, 5, 6}}));
  ASSERT_TRUE(write_reg_value(Hive::HKCU, "Software\\QvTest\\Sub", RegValue{"v3", 3, std::vector<uint8_t>(8)}));
  // With "*" the key's own values v1 and v2 count, and Sub counts as one entry, with v3 inside it
  // not counted on its own. A named value counts without being read, so "absent" adds one more,
  // which makes 4 and 0 bytes.
  RegTarget values{Hive::HKCU, "Software\\QvTest", {"*"}, true};
  RegTarget absent{Hive::HKCU, "Software\\QvTest", {"absent"}, false};
  const ScanResult result = scan_rule(rule_with(action::DeleteRegistryValues{{values, absent}}));
  EXPECT_EQ(result.files, 4u);  // two values, one subkey, one named value counted unread
  EXPECT_EQ(result.bytes, 0u);
  EXPECT_EQ(result.note, "4 entrée(s) de registre (valeurs/sous-clés).");
}

// A file counts when it carries a download mark at all, even an empty one. "plain" has none, so 2.
// Marks add no bytes.
TEST_F(ScanTest, StreamsCountMarkedFiles) {
  const fs::path downloads = temp_ / "dl";
  write_bytes(downloads / "marked", 1);
  write_bytes(downloads / "empty-mark", 1);
  write_bytes(downloads / "plain", 1);
  mark_downloaded(downloads / "marked", "[ZoneTransfer]\nZoneId=3\n");
  mark_downloaded(downloads / "empty-mark", "");
  const ScanResult result = scan_rule(rule_with(action::RemoveAds{{AdsTarget{"%TEMP%\\dl", true}}}));
  EXPECT_EQ(result.files, 2u);
  EXPECT_EQ(result.bytes, 0u);
  EXPECT_EQ(result.note, "2 fichier(s) portant une URL de téléchargement.");
}

// places.sqlite is listed twice and counts twice, and the folder counts once, which makes 3. The
// missing path counts nothing. linked.sqlite counts nothing because of its second name.
TEST_F(ScanTest, DatabasesCountEveryReadablePath) {
  write_bytes(temp_ / "places.sqlite", 100);
  fs::create_directories(temp_ / "folder" / "sub");
  // A file with a second name is not counted, as the plan keeps it out; a folder's links are no
  // second name.
  write_bytes(temp_ / "linked.sqlite", 100);
  fs::create_hard_link(temp_ / "linked.sqlite", temp_ / "folder" / "other-name");
  const ScanResult result = scan_rule(rule_with(action::SqlDelete{{
      SqlTarget{"%TEMP%\\places.sqlite", {"DELETE FROM t"}},
      SqlTarget{"%TEMP%\\missing.sqlite", {}},
      SqlTarget{"%TEMP%\\folder", {}},
      SqlTarget{"%TEMP%\\linked.sqlite", {}},
      SqlTarget{"%TEMP%\\places.sqlite", {}},
  }}));
  EXPECT_EQ(result.files, 3u);
  EXPECT_EQ(result.bytes, 0u);
  EXPECT_EQ(result.note, "3 base(s) à nettoyer par SQL ciblé (favoris préservés).");
}

TEST_F(ScanTest, CountExistingPathsAddsToTheStart) {
  write_bytes(temp_ / "x", 1);
  fs::create_directory_symlink(temp_ / "nowhere", temp_ / "dangling");
  fs::create_directories(temp_ / "sub");
  write_bytes(temp_ / "linked", 1);
  fs::create_hard_link(temp_ / "linked", temp_ / "sub" / "linked");
  // Of these five paths (a file, a missing path, a dangling link, a folder, a file with a second
  // name) only two count. They add to the start value 10, giving 12.
  EXPECT_EQ(count_existing_paths({temp_ / "x", temp_ / "missing", temp_ / "dangling", temp_, temp_ / "linked"}, 10),
            12u);
}

// An empty list gives no results. Results follow the input order, not the ids: "b" stays before
// "a".
TEST_F(ScanTest, ScanRulesKeepsRuleOrder) {
  EXPECT_TRUE(scan_rules({}).empty());
  Rule first = rule_with(action::Command{});
  first.id = "b";
  Rule second = rule_with(action::EmptyRecycleBin{});
  second.id = "a";
  const auto results = scan_rules({first, second});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].id, "b");
  EXPECT_EQ(results[1].id, "a");
}

}  // namespace
