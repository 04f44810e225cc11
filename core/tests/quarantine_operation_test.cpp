// The quarantine driver and its file items, on real folders: what is taken, what stays, what an
// interrupted operation leaves, and what reaches the journal.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "journal.h"
#include "plan.h"
#include "platform/fs.h"
#include "platform/folder.h"
#include "quarantine/operation.h"
#include "quarantine_fixture.h"
#include "text.h"

namespace {

using namespace qv_test;

// Runs the quarantine driver on real trees under temp_, with payloads going under quarantine_ and
// one journal line per operation going to journal_. These members and helpers such as spit, slurp,
// files_rule, plan_of, item, key and open_payload are inherited from QuarantineFixture or brought
// in from qv_test.
class QuarantineOperation : public QuarantineFixture {
 protected:
  // quarantine_/<operation_id> is where the driver puts an operation, so tests can inspect it even
  // when a failed run returns no outcome carrying op_dir.
  fs::path op_dir(const qv::Plan& plan) const { return quarantine_ / plan.operation_id; }

  // The numbers written at the front of the payload names, in manifest order.
  static std::vector<uint64_t> payload_numbers(const qv::Manifest& manifest) {
    std::vector<uint64_t> numbers;
    // Each payload name starts with its item number and "__"; for example, "00004__f.txt.enc"
    // gives 4, with stoull dropping the leading zeros.
    for (const auto& entry : manifest.entries) numbers.push_back(std::stoull(entry.payload_name.substr(0, entry.payload_name.find("__"))));
    return numbers;
  }

  // Once the manifest is written, the in-progress marker and the entry log must both be gone;
  // their presence is what marks an interrupted operation.
  void expect_finished(const fs::path& op) const {
    EXPECT_TRUE(fs::exists(op / "manifest.json"));
    EXPECT_FALSE(fs::exists(op / "inprogress.json"));
    EXPECT_FALSE(fs::exists(op / "entries.jsonl"));
  }

  // The entry log holds one line per item taken; tests read it to see what an interrupted
  // operation recorded before it stopped.
  std::vector<qv::QuarantineEntry> log_entries(const fs::path& op) const {
    return qv::read_entries_lines(slurp(op / "entries.jsonl"));
  }
};

TEST_F(QuarantineOperation, EmptyPlanGivesAFinishedOperationAndAZeroJournalLine) {
  // The rule's folder exists but is empty, so the plan has no eligible item and the driver runs
  // with nothing to move.
  fs::create_directories(temp_ / "empty");
  const qv::Rule rule = files_rule("%TEMP%\\empty");
  const qv::Plan plan = qv::build_plan(rule);
  ASSERT_EQ(plan.eligible_count, 0u);

  auto outcome = qv::journaled_quarantine(plan, rule, quarantine_, journal_);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->op_dir, op_dir(plan));
  EXPECT_TRUE(outcome->manifest.entries.empty());
  EXPECT_EQ(outcome->manifest.operation_id, plan.operation_id);
  EXPECT_EQ(outcome->manifest.rule_version, 3u);
  expect_finished(outcome->op_dir);
  EXPECT_TRUE(fs::is_directory(outcome->op_dir / "payload"));
  EXPECT_EQ(count_entries(outcome->op_dir / "payload"), 0u);
  // The manifest read back from disk must equal the one returned, so the file is the complete
  // record, not a partial one.
  auto on_disk = qv::read_manifest(outcome->op_dir);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, outcome->manifest);

  // Even an operation that moves nothing appends exactly one journal line, counting 0 files and 0
  // bytes with status "success".
  const auto journal = qv::read_journal_file(journal_);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].kind, "quarantine");
  EXPECT_EQ(journal[0].operation_id, plan.operation_id);
  EXPECT_EQ(journal[0].rule_id, "test-files");
  EXPECT_EQ(journal[0].files, 0u);
  EXPECT_EQ(journal[0].bytes, 0u);
  EXPECT_EQ(journal[0].status, "success");
  EXPECT_EQ(journal[0].code, 0);
}

TEST_F(QuarantineOperation, TakesEveryFileIntoPayloadsThatOpenToTheSameBytes) {
  const fs::path tree = temp_ / "tree";
  std::map<fs::path, std::string> contents = {
      {tree / "a.txt", varied_content(100, 1)},
      {tree / "sub" / "a.txt", varied_content(2000, 2)},
      // Larger than the streaming buffer, not a multiple of it.
      {tree / "big.bin", varied_content((size_t{3} << 19) + 7, 3)},
      {tree / "empty.dat", ""},
      {tree / "ro.txt", varied_content(10, 4)},
  };
  for (const auto& [path, content] : contents) spit(path, content);
  ::chmod((tree / "ro.txt").c_str(), 0444);
  const qv::Rule rule = files_rule("%TEMP%\\tree");
  const qv::Plan plan = qv::build_plan(rule);
  ASSERT_EQ(plan.eligible_count, contents.size());

  auto outcome = qv::journaled_quarantine(plan, rule, quarantine_, journal_);
  ASSERT_TRUE(outcome) << outcome.error().message;
  const qv::Manifest& manifest = outcome->manifest;
  ASSERT_EQ(manifest.entries.size(), contents.size());
  expect_finished(outcome->op_dir);

  const auto numbers = payload_numbers(manifest);
  // Payload numbers read in manifest order must ascend, so entries are listed in numbering order.
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  std::set<std::string> names;
  uint64_t total = 0;
  for (const auto& entry : manifest.entries) {
    SCOPED_TRACE(entry.original_path);
    const std::string& content = contents.at(fs::path(entry.original_path));
    // symlink_status is used so that even a dangling link left at the original path would count as
    // still present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry.original_path)));
    EXPECT_EQ(entry.bytes, content.size());
    EXPECT_EQ(entry.sha256, qv::sha256_hex(content));
    EXPECT_EQ(entry.kind, qv::EntryKind::File);
    EXPECT_TRUE(entry.encrypted);
    EXPECT_EQ(entry.status, "quarantined");
    // No file's move time may be later than the manifest's creation time.
    EXPECT_LE(entry.moved_unix, manifest.created_unix);
    EXPECT_EQ(open_payload(outcome->op_dir / "payload", entry), content);
    names.insert(entry.payload_name);
    total += entry.bytes;
  }
  // Both a.txt files give the same name part, so only the number prefix keeps their payloads
  // apart.
  EXPECT_EQ(names.size(), contents.size()) << "same file names in two folders must not share a payload";
  EXPECT_EQ(count_entries(outcome->op_dir / "payload"), contents.size());

  const auto journal = qv::read_journal_file(journal_);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].files, contents.size());
  EXPECT_EQ(journal[0].bytes, total);
}

TEST_F(QuarantineOperation, ManyFilesAcrossSeveralFlushGroupsComeBackInItemOrder) {
  const fs::path tree = temp_ / "many";
  constexpr int FILES = 600;
  // Sizes cycle through 0 to 96 bytes (i % 97) and each seed differs, so no two payloads are alike
  // and empty files are included.
  for (int i = 0; i < FILES; ++i) spit(tree / ("f" + std::to_string(i)), varied_content(static_cast<size_t>(i % 97), static_cast<uint32_t>(i)));
  const qv::Rule rule = files_rule("%TEMP%\\many");
  const qv::Plan plan = qv::build_plan(rule);

  // quarantine_operation is the driver without the journal step, so this test writes no journal
  // line.
  auto outcome = qv::quarantine_operation(plan, rule, quarantine_);
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_EQ(outcome->manifest.entries.size(), static_cast<size_t>(FILES));
  const auto numbers = payload_numbers(outcome->manifest);
  // Numbers run 0 to 599 with no gap, matching each item's place in the manifest.
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], i);
  // Manifest order follows the plan, whatever order the workers finished in.
  const auto numbered = qv::number_eligible_items(plan.items);
  for (size_t i = 0; i < numbered.size(); ++i) EXPECT_EQ(outcome->manifest.entries[i].original_path, numbered[i].item->path);
  EXPECT_EQ(count_entries(tree), 0u);
}

// A file that changed after the plan, or that the guards refuse, stays exactly where it is.
TEST_F(QuarantineOperation, FilesChangedSinceThePlanStayInPlace) {
  // change alters the victim after the plan is built, and check then confirms that what stands at
  // that path was left as it was.
  struct Case {
    const char* name;
    std::function<void(const fs::path& victim)> change;
    std::function<void(const fs::path& victim)> check;
  };
  // outside lies in base_, outside the rule's folder, so a link pointing to it must not get its
  // target taken.
  const fs::path outside = base_ / "outside.txt";
  const auto still_a_file = [](const fs::path& victim) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(victim)));
  };
  const std::vector<Case> cases = {
      {"replaced by a link",
       [&](const fs::path& v) { fs::remove(v); spit(outside, "outside"); fs::create_symlink(outside, v); },
       [&](const fs::path& v) { EXPECT_TRUE(fs::is_symlink(v)); EXPECT_EQ(slurp(outside), "outside"); }},
      {"replaced by a folder",
       [](const fs::path& v) { fs::remove(v); fs::create_directories(v / "inner"); },
       [](const fs::path& v) { EXPECT_TRUE(fs::is_directory(v / "inner")); }},
      {"replaced by a FIFO",
       [](const fs::path& v) { fs::remove(v); ASSERT_EQ(::mkfifo(v.c_str(), 0644), 0); },
       [](const fs::path& v) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(v))); }},
      {"given a second hard link",
       [&](const fs::path& v) { fs::create_hard_link(v, base_ / "second-link"); },
       [&](const fs::path& v) { still_a_file(v); EXPECT_EQ(fs::hard_link_count(v), 2u); }},
      {"removed", [](const fs::path& v) { fs::remove(v); },
       [](const fs::path& v) { EXPECT_FALSE(fs::exists(fs::symlink_status(v))); }},
  };
  // round gives each case its own folder and rule, so leftovers from one case never enter the next
  // plan.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tree = temp_ / ("changed" + std::to_string(round));
    const std::string kept_content = varied_content(50, 7);
    spit(tree / "victim.txt", "victim");
    spit(tree / "other.txt", kept_content);
    const qv::Rule rule = files_rule("%TEMP%\\changed" + std::to_string(round));
    qv::Plan plan = qv::build_plan(rule);
    // Both files are eligible when planned, and only then is the victim changed, so any refusal
    // must happen at move time.
    ASSERT_EQ(plan.eligible_count, 2u);
    c.change(tree / "victim.txt");

    auto outcome = qv::quarantine_operation(plan, rule, quarantine_);
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_EQ(outcome->manifest.entries.size(), 1u);
    EXPECT_EQ(outcome->manifest.entries[0].original_path, qv::path_text(tree / "other.txt"));
    EXPECT_EQ(count_entries(outcome->op_dir / "payload"), 1u);
    c.check(tree / "victim.txt");
    // Not every case creates these two files; removal with an error_code just reports a missing
    // one instead of throwing.
    std::error_code ec;
    fs::remove(outside, ec);
    fs::remove(base_ / "second-link", ec);
    ++round;
  }
}

TEST_F(QuarantineOperation, GuardsApplyAgainWhenTheFileIsMoved) {
  spit(temp_ / "tree" / "ok.txt", "ok");
  spit(temp_ / "elsewhere" / "outside-target.txt", "outside");  // allowed folder, other target
  spit(temp_ / "tree" / "logins.json", "{}");                    // sanctuary
  const qv::Rule rule = files_rule("%TEMP%\\tree");
  // plan_of builds the plan by hand, so it can list files the rule would never plan. Sizes 2, 7
  // and 2 match "ok", "outside" and "{}", so the other two are refused by the guards, not by a
  // size check.
  const qv::Plan plan = plan_of({item(qv::path_text(temp_ / "tree" / "ok.txt"), 2),
                                 item(qv::path_text(temp_ / "elsewhere" / "outside-target.txt"), 7),
                                 item(qv::path_text(temp_ / "tree" / "logins.json"), 2)});

  auto outcome = qv::quarantine_operation(plan, rule, quarantine_);
  ASSERT_TRUE(outcome) << outcome.error().message;
  ASSERT_EQ(outcome->manifest.entries.size(), 1u);
  EXPECT_EQ(outcome->manifest.entries[0].payload_name, "00000__ok.txt.enc");
  EXPECT_EQ(slurp(temp_ / "elsewhere" / "outside-target.txt"), "outside");
  EXPECT_EQ(slurp(temp_ / "tree" / "logins.json"), "{}");
}

TEST_F(QuarantineOperation, UndeletableFileKeepsItsLineButLosesItsPayload) {
  const fs::path locked = temp_ / "locked";
  const std::string content = varied_content(300, 9);
  spit(locked / "f.txt", content);
  const fs::path payload_folder = base_ / "payload";
  fs::create_directories(payload_folder);
  auto file = qv::platform::File::open_append(base_ / "entries.jsonl");
  ASSERT_TRUE(file);
  // The test calls quarantine_file directly, on an entry log and payload folder it opens itself
  // under base_.
  qv::EntryLog log{std::move(*file), {}, {}};
  auto payload = qv::platform::Folder::open_path(payload_folder);
  ASSERT_TRUE(payload);
  // temp_ is the only allowed root, so locked/f.txt lies inside it and only the lock can stop the
  // move.
  const std::vector<fs::path> roots = {temp_};
  const qv::PlanItem planned = item(qv::path_text(locked / "f.txt"), content.size());

  qv::FileOutcome outcome;
  {
    // Immutable is held just for this block; the retry below runs after it is released.
    Immutable guard(locked);
    outcome = qv::quarantine_file(qv::NumberedItem{4, &planned}, roots, key(), *payload, log);
  }
  EXPECT_TRUE(std::holds_alternative<qv::FileSkipped>(outcome));
  EXPECT_EQ(slurp(locked / "f.txt"), content);
  EXPECT_EQ(count_entries(payload_folder), 0u);
  // The log line is written before the removal fails, so it stays with number 4 in its name even
  // though the payload is gone.
  const auto lines = qv::read_entries_lines(slurp(base_ / "entries.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].original_path, planned.path);
  EXPECT_EQ(lines[0].payload_name, "00004__f.txt.enc");

  // The same item once the folder lets go is taken, and its payload opens.
  outcome = qv::quarantine_file(qv::NumberedItem{4, &planned}, roots, key(), *payload, log);
  ASSERT_TRUE(std::holds_alternative<qv::QuarantineEntry>(outcome));
  EXPECT_EQ(open_payload(payload_folder, std::get<qv::QuarantineEntry>(outcome)), content);
  EXPECT_FALSE(fs::exists(locked / "f.txt"));
}

TEST_F(QuarantineOperation, PayloadThatCannotBeWrittenLeavesOnlyThatFileOut) {
  const fs::path tree = temp_ / "tree";
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) spit(tree / name, name);
  const qv::Rule rule = files_rule("%TEMP%\\tree");
  const qv::Plan plan = qv::build_plan(rule);
  const auto numbered = qv::number_eligible_items(plan.items);
  ASSERT_EQ(numbered.size(), 3u);
  // A folder standing where the second payload goes makes its write fail.
  const std::string blocked = qv::file_payload_name(1, fs::path(numbered[1].item->path));
  fs::create_directories(op_dir(plan) / "payload" / blocked);

  auto outcome = qv::quarantine_operation(plan, rule, quarantine_);
  ASSERT_TRUE(outcome) << outcome.error().message;
  expect_finished(outcome->op_dir);
  ASSERT_EQ(outcome->manifest.entries.size(), 2u);
  EXPECT_TRUE(fs::exists(numbered[1].item->path));
  // Items 0 and 2 are still taken, and the operation finishes normally with two entries.
  EXPECT_FALSE(fs::exists(numbered[0].item->path));
  EXPECT_FALSE(fs::exists(numbered[2].item->path));
}

TEST_F(QuarantineOperation, KeyFailureAfterTheMarkerLeavesTheOperationInterrupted) {
  spit(temp_ / "tree" / "a.txt", "a");
  // key.bin holds text that is not a key. The failure comes after inprogress.json is written, so
  // the marker stays, with no manifest and an empty log.
  spit(quarantine_ / "key.bin", "not a key");
  const qv::Rule rule = files_rule("%TEMP%\\tree");
  const qv::Plan plan = qv::build_plan(rule);

  auto outcome = qv::journaled_quarantine(plan, rule, quarantine_, journal_);
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message.find("clé de quarantaine inutilisable"), std::string::npos);
  auto marker = qv::parse_in_progress(slurp(op_dir(plan) / "inprogress.json"));
  ASSERT_TRUE(marker) << marker.error().message;
  EXPECT_EQ(marker->operation_id, plan.operation_id);
  EXPECT_EQ(marker->rule_version, 3u);
  EXPECT_FALSE(fs::exists(op_dir(plan) / "manifest.json"));
  EXPECT_TRUE(log_entries(op_dir(plan)).empty());
  EXPECT_EQ(slurp(temp_ / "tree" / "a.txt"), "a");
  // The unusable key file is left as it was, not replaced.
  EXPECT_EQ(slurp(quarantine_ / "key.bin"), "not a key");

  // The failed operation still appends one journal line, with status "error", code 1 and one error
  // text.
  const auto journal = qv::read_journal_file(journal_);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].status, "error");
  EXPECT_EQ(journal[0].code, 1);
  EXPECT_EQ(journal[0].operation_id, plan.operation_id);
  EXPECT_EQ(journal[0].files, 0u);
  ASSERT_EQ(journal[0].errors.size(), 1u);
  // The key file's path is shortened in the journal.
  EXPECT_EQ(journal[0].errors[0].find(base_.string()), std::string::npos);
}

TEST_F(QuarantineOperation, ManifestFailureLeavesEveryItemTakenAndTheOperationInterrupted) {
  for (const char* name : {"a.txt", "b.txt"}) spit(temp_ / "tree" / name, name);
  const qv::Rule rule = files_rule("%TEMP%\\tree");
  const qv::Plan plan = qv::build_plan(rule);
  // A folder where manifest.json goes makes the final write fail after every item has been moved.
  fs::create_directories(op_dir(plan) / "manifest.json");  // a folder where the file goes

  auto outcome = qv::quarantine_operation(plan, rule, quarantine_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, (op_dir(plan) / "manifest.json").string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(op_dir(plan) / "inprogress.json"));
  const auto lines = log_entries(op_dir(plan));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& entry : lines) {
    EXPECT_FALSE(fs::exists(entry.original_path));
    // Each file held its own name as content, so its payload must open to that name.
    EXPECT_EQ(open_payload(op_dir(plan) / "payload", entry), fs::path(entry.original_path).filename().string());
  }
}

TEST_F(QuarantineOperation, JournalFailureIsReportedAlthoughTheFilesAreTaken) {
  spit(temp_ / "tree" / "a.txt", "a");
  spit(base_ / "not-a-folder", "x");
  const qv::Rule rule = files_rule("%TEMP%\\tree");
  const qv::Plan plan = qv::build_plan(rule);

  // The journal path runs through a regular file, so appending the journal fails after the
  // manifest has been written.
  auto outcome = qv::journaled_quarantine(plan, rule, quarantine_, base_ / "not-a-folder" / "journal.jsonl");
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message.find("(os error"), std::string::npos) << outcome.error().message;
  auto manifest = qv::read_manifest(op_dir(plan));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->entries.size(), 1u);
  EXPECT_FALSE(fs::exists(temp_ / "tree" / "a.txt"));
}

TEST_F(QuarantineOperation, DirectActionsNeverReachTheQuarantine) {
  qv::Rule rule = files_rule("%TEMP%");
  // An action other than moving files is refused before anything is created, not even the
  // quarantine folder.
  rule.action = qv::action::EmptyRecycleBin{};
  auto outcome = qv::quarantine_operation(plan_of({}), rule, quarantine_);
  EXPECT_FALSE(outcome);
  EXPECT_FALSE(fs::exists(quarantine_));
}

TEST(QuarantineNumbering, ExcludedItemsGetNoNumber) {
  std::vector<qv::PlanItem> items(5);
  items[1].excluded = true;
  items[3].excluded = true;
  // Items 1 and 3 are excluded, so items 0, 2 and 4 get numbers 0, 1 and 2; the item for number i
  // is items[i*2].
  const auto numbered = qv::number_eligible_items(items);
  ASSERT_EQ(numbered.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(numbered[i].number, i);
    EXPECT_EQ(numbered[i].item, &items[i * 2]);
  }
}

TEST(QuarantineNumbering, PayloadNamesHaveAtLeastFiveDigits) {
  struct Case {
    uint64_t number;
    const char* path;
    const char* name;
  };
  // Numbers are zero-padded to five digits and wider ones are written in full. "/" has no file
  // name, so "fichier" stands in.
  for (const Case& c : std::vector<Case>{{0, "/t/a.txt", "00000__a.txt.enc"},
                                         {99999, "/t/a.txt", "99999__a.txt.enc"},
                                         {100000, "/t/a.txt", "100000__a.txt.enc"},
                                         {1234567, "/t/b", "1234567__b.enc"},
                                         {3, "/", "00003__fichier.enc"}}) {
    EXPECT_EQ(qv::file_payload_name(c.number, c.path), c.name);
  }
  EXPECT_EQ(qv::registry_payload_name(100000), "100000__reg.enc");
  EXPECT_EQ(qv::ads_payload_name(7), "00007__ads.enc");
  EXPECT_EQ(qv::sql_backup_payload_name(12), "00012__sqlbak.enc");
}

TEST_F(QuarantineOperation, AllowedRootsAreTheCanonicalTargetFolders) {
  fs::create_directories(temp_ / "real");
  fs::create_symlink(temp_ / "real", temp_ / "alias");
  std::vector<qv::Target> targets(3);
  targets[0].path = "%TEMP%\\alias";
  targets[1].path = "%TEMP%\\missing";
  targets[2].path = "%TEMP%\\real";
  const auto roots = qv::collect_allowed_roots(targets);
  // The alias resolves to temp_/real and the missing target is dropped. The order of targets is
  // kept and the repeated root is not merged.
  EXPECT_EQ(roots, (std::vector<fs::path>{temp_ / "real", temp_ / "real"}));
}

}  // namespace
