#include "purge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "journal.h"
#include "allowed_folders.h"
#include "progress.h"
#include "restore_test_support.h"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::testing_support;

namespace {

class PurgeTest : public OperationFixture {
 protected:
  // The statuses the records give, the progress log read beside the manifest.
  std::vector<std::string> statuses() {
    std::vector<std::string> found;
    auto folder = platform::Folder::open_path(op_);
    if (!folder) return found;
    auto manifest = read_manifest_with_progress(*folder, PinnedFolders(canonical_environment_roots()));
    if (!manifest) return found;
    for (const QuarantineEntry& entry : manifest->entries) found.push_back(entry.status);
    return found;
  }

  // A journaled purge run while the copy `stuck` cannot be deleted, even by root.
  Result<PurgeReport> purge_with_stuck_copy(const fs::path& stuck) {
    run_chattr("+i", stuck);
    auto purged = journaled_purge(op_, journal_);
    run_chattr("-i", stuck);
    return purged;
  }
};

struct PurgeCase {
  const char* name;
  int quarantined;        // entries still in quarantine
  int restored;           // entries already restored (payload gone)
  bool delete_one_payload;
  bool readonly_payloads;
  uint64_t expected;
};

class PurgeCountTest : public PurgeTest, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(PurgeCountTest, CountsTheQuarantinedEntriesAndRemovesTheFolder) {
  const PurgeCase& c = GetParam();
  for (int i = 0; i < c.quarantined; ++i) add_file(places_ / ("q" + std::to_string(i)), "q");
  for (int i = 0; i < c.restored; ++i) {
    add_file(places_ / ("r" + std::to_string(i)), "r");
    manifest_.entries.back().status = "restored";
    fs::remove(payload_of(manifest_.entries.back()));
  }
  if (c.delete_one_payload) fs::remove(payload_of(manifest_.entries.front()));
  if (c.readonly_payloads) {
    for (const std::string& name : names_in(op_ / "payload")) {
      fs::permissions(op_ / "payload" / name, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    }
  }
  save_manifest();
  spit(op_ / "stray.txt", "tout ce qui reste part aussi");

  auto purged = journaled_purge(op_, journal_);
  ASSERT_TRUE(purged) << purged.error().message;
  EXPECT_EQ(purged->purged, c.expected);
  EXPECT_FALSE(fs::exists(op_));
  EXPECT_TRUE(fs::exists(quarantine_ / "key.bin"));
  ASSERT_EQ(purged->manifest.entries.size(), manifest_.entries.size());
  for (const QuarantineEntry& entry : purged->manifest.entries) {
    EXPECT_NE(entry.status, "quarantined");  // purged in memory, restored ones left alone
  }
  const auto lines = read_journal_file(journal_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, "purge");
  EXPECT_EQ(lines[0].operation_id, "op-1");
  EXPECT_EQ(lines[0].rule_id, "regle-test");
  EXPECT_EQ(lines[0].files, c.expected);
  EXPECT_EQ(lines[0].status, "success");
  EXPECT_EQ(lines[0].code, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PurgeCountTest,
                         ::testing::Values(PurgeCase{"Quarantined", 3, 0, false, false, 3},
                                           PurgeCase{"AllRestored", 0, 2, false, false, 0},
                                           PurgeCase{"Empty", 0, 0, false, false, 0},
                                           PurgeCase{"PayloadDeletedByHand", 2, 1, true, false, 2},
                                           PurgeCase{"ReadOnlyPayloads", 2, 0, false, true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PurgeTest, TwiceFailsTheSecondTime) {
  add_file(places_ / "a", "a");
  save_manifest();
  ASSERT_TRUE(journaled_purge(op_, journal_));
  // The journaled way in reads the manifest first and answers the reader's message; the purge
  // itself refuses a folder with no manifest.
  auto again = journaled_purge(op_, journal_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, op_.string() + ": No such file or directory (os error 2)");
  auto direct = purge_operation(op_);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message,
            "« " + op_.string() + " » n'est pas une opération de quarantaine (manifest.json absent) — refusé");
  EXPECT_EQ(read_journal_file(journal_).size(), 1u);
}

TEST_F(PurgeTest, AnInterruptedFolderIsRefusedAndNothingIsDeleted) {
  add_file(places_ / "a", "a");
  save_interrupted();
  auto purged = purge_operation(op_);
  ASSERT_FALSE(purged);
  EXPECT_THAT(purged.error().message, ::testing::HasSubstr("(manifest.json absent) — refusé"));
  EXPECT_THAT(names_in(op_), ::testing::ElementsAre("entries.jsonl", "inprogress.json", "payload"));
  EXPECT_EQ(names_in(op_ / "payload").size(), 1u);
}

TEST_F(PurgeTest, APayloadThatCannotBeDeletedStopsThePurgeWithoutAJournalLine) {
  add_file(places_ / "a", "a");
  add_file(places_ / "b", "b");
  add_file(places_ / "c", "c");
  save_manifest();
  const fs::path stuck = payload_of(manifest_.entries[1]);
  auto purged = purge_with_stuck_copy(stuck);
  ASSERT_FALSE(purged);
  EXPECT_EQ(purged.error().message, stuck.string() + ": Operation not permitted (os error 1)");
  EXPECT_FALSE(fs::exists(payload_of(manifest_.entries[0])));  // deleted before stays deleted
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_TRUE(fs::exists(payload_of(manifest_.entries[2])));
  EXPECT_TRUE(fs::exists(op_ / "manifest.json"));
  EXPECT_FALSE(fs::exists(journal_));
  // The records say what is left in quarantine: the two copies that are still there.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"purged", "quarantined", "quarantined"}));
  // Run again, the purge counts the copy it had deleted too: the manifest still lists it.
  auto again = journaled_purge(op_, journal_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->purged, 3u);
  EXPECT_FALSE(fs::exists(op_));
}

}  // namespace

namespace {

TEST_F(PurgeTest, APayloadNameLeadingOutsideDeletesNothingThere) {
  const fs::path victim = quarantine_ / "victim.txt";  // payload/../../ leads here
  spit(victim, "à garder");
  add_file(places_ / "a.txt", "a");
  manifest_.entries.back().payload_name = "../../victim.txt";
  save_manifest();

  auto purged = purge_operation(op_);
  ASSERT_TRUE(purged) << purged.error().message;
  EXPECT_EQ(purged->purged, 1u);
  EXPECT_EQ(slurp(victim), "à garder");
  EXPECT_FALSE(fs::exists(op_));
}

}  // namespace

namespace {

// A purge stopped dead leaves its progress: the listing no longer counts what it recorded, and
// the next purge deletes the rest. It counts every entry the manifest still calls quarantined: the
// copy already gone, and the one recorded as purged but still there, which it deletes.
TEST_F(PurgeTest, AStoppedPurgeIsCountedTruthfullyAndFinished) {
  for (int i = 0; i < 4; ++i) add_file(places_ / ("f" + std::to_string(i)), "x");
  save_manifest();
  fs::remove(payload_of(manifest_.entries[0]));
  spit(op_ / "progress.jsonl", serialize_progress_line({manifest_.entries[0].payload_name, "purged"}) + "\n" +
                                   serialize_progress_line({manifest_.entries[1].payload_name, "purged"}) + "\n");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"purged", "quarantined", "quarantined", "quarantined"}));

  auto purged = journaled_purge(op_, journal_);
  ASSERT_TRUE(purged) << purged.error().message;
  EXPECT_EQ(purged->purged, 4u);
  EXPECT_FALSE(fs::exists(op_));
}

// The folder goes copies first, records last: a copy that cannot be deleted stops the removal
// with every record still in place, and the next purge finishes it.
TEST_F(PurgeTest, ARemovalStoppedByACopyLeavesTheRecords) {
  add_file(places_ / "a", "a");
  add_file(places_ / "b", "b");
  manifest_.entries[1].status = "restored";  // back, its copy left behind by the restore
  spit(places_ / "b", "b");
  save_manifest();
  auto purged = purge_with_stuck_copy(payload_of(manifest_.entries[1]));
  ASSERT_FALSE(purged);
  EXPECT_EQ(purged.error().message, payload_of(manifest_.entries[1]).string() + ": Operation not permitted (os error 1)");
  EXPECT_THAT(names_in(op_), ::testing::ElementsAre("manifest.json", "payload", "progress.jsonl"));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"purged", "restored"}));

  auto again = journaled_purge(op_, journal_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->purged, 1u);  // the copy the stopped purge deleted
  EXPECT_FALSE(fs::exists(op_));
}

}  // namespace
