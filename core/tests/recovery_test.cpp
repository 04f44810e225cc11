#include "recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/streams.h"
#include "registry.h"
#include "registry_address.h"
#include "registry_export.h"
#include "restore_test_support.h"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::testing_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class RecoveryTest : public OperationFixture {};

TEST_F(RecoveryTest, RollingBackEverythingRemovesTheFolder) {
  const fs::path file = places_ / "gone" / "a.txt";
  const std::string big = pattern_bytes((3u << 20) + 5);
  const fs::path marked = places_ / "d.exe";
  spit(marked, "d");
  const fs::path db = places_ / "h.db";
  spit(db, "nettoyée");
  spit(fs::path(db.string() + "-wal"), "w");
  const std::string address = format_registry_address(Hive::HKCU, "Software\\QvRollback", "v");
  const RegValue value{"v", 4, {1, 0, 0, 0}};
  add_file(file, "a");
  add_file(places_ / "big.bin", big);
  add_entry(EntryKind::Ads, marked.string(), "[ZoneTransfer]");
  add_entry(EntryKind::SqlBackup, db.string(), "avant");
  add_entry(EntryKind::Registry, address, reg_export_to_json(RegExport(value)));
  add_file(places_ / "plain.txt", "en clair", false);
  save_interrupted();

  auto report = roll_back_interrupted(op_);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_THAT(report->errors, IsEmpty());
  EXPECT_EQ(report->restored, 6u);
  EXPECT_EQ(report->kept, 0u);
  EXPECT_FALSE(report->op_conservee);
  EXPECT_FALSE(fs::exists(op_));
  EXPECT_EQ(slurp(file), "a");
  EXPECT_EQ(slurp(places_ / "big.bin"), big);
  EXPECT_EQ(slurp(places_ / "plain.txt"), "en clair");
  EXPECT_EQ(platform::read_zone_identifier(marked).value_or(""), "[ZoneTransfer]");
  EXPECT_EQ(slurp(db), "avant");
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  EXPECT_EQ(read_reg_value(Hive::HKCU, "Software\\QvRollback", "v").value_or(RegValue{}), value);
  EXPECT_THAT(names_in(places_ / "gone"), ElementsAre("a.txt"));
}

TEST_F(RecoveryTest, AReappearedFileIsKeptAndTheOperationFinalized) {
  const fs::path taken = places_ / "taken.txt";
  add_file(taken, "copie");
  add_file(places_ / "free.txt", "libre");
  save_interrupted();
  spit(taken, "occupant");

  auto report = roll_back_interrupted(op_);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_THAT(report->errors,
              ElementsAre("fichier réapparu, copie conservée (aucun écrasement) : " + taken.string()));
  EXPECT_EQ(report->kept, 1u);
  EXPECT_EQ(report->restored, 1u);
  EXPECT_TRUE(report->op_conservee);
  EXPECT_EQ(slurp(taken), "occupant");
  EXPECT_EQ(slurp(places_ / "free.txt"), "libre");

  EXPECT_THAT(names_in(op_), ElementsAre("manifest.json", "payload"));
  auto manifest = read_manifest(op_);
  ASSERT_TRUE(manifest) << manifest.error().message;
  ASSERT_EQ(manifest->entries.size(), 2u);
  for (const QuarantineEntry& entry : manifest->entries) {
    EXPECT_EQ(entry.status, "quarantined");
    EXPECT_TRUE(fs::exists(payload_of(entry)));
  }
  // The marker is gone: a second rollback is refused.
  EXPECT_FALSE(roll_back_interrupted(op_));
}

TEST_F(RecoveryTest, PerItemProblemsKeepTheirCopies) {
  add_file(places_ / "missing.txt", "m");
  add_file(places_ / "other-key.txt", "o");
  add_file(root_ / "victim" / ".gnupg" / "secring.gpg", "s");
  add_entry(EntryKind::Registry, "HKLM\\SECURITY\\Policy!v", reg_export_to_json(RegExport(RegValue{"v", 1, {}})));
  add_entry(EntryKind::Registry, "HKCU\\Software\\QvBad!v", "{pas du json");
  fs::remove(payload_of(manifest_.entries[0]));
  QuarantineKey other;
  other.bytes.fill(7);
  spit(payload_of(manifest_.entries[1]), *encrypt_payload(other, "o", manifest_.entries[1].original_path));
  save_interrupted();

  auto report = roll_back_interrupted(op_);
  ASSERT_TRUE(report) << report.error().message;
  ASSERT_EQ(report->errors.size(), 5u);
  const auto& e = manifest_.entries;
  EXPECT_THAT(report->errors[0], ::testing::StartsWith("copie illisible, conservée : " + e[0].original_path +
                                                      " (No such file or directory (os error 2))"));
  EXPECT_EQ(report->errors[1],
            e[1].original_path + " : déchiffrement KO (déchiffrement/intégrité échoué : aead::Error)");
  EXPECT_EQ(report->errors[2], "chemin protégé/suspect, copie conservée : " + e[2].original_path);
  EXPECT_EQ(report->errors[3], "clé protégée, copie conservée : HKLM\\SECURITY\\Policy!v");
  EXPECT_THAT(report->errors[4], ::testing::StartsWith("export illisible : HKCU\\Software\\QvBad!v ("));
  EXPECT_EQ(report->kept, 5u);
  EXPECT_EQ(report->restored, 0u);
  EXPECT_TRUE(report->op_conservee);
  EXPECT_FALSE(fs::exists(places_ / "other-key.txt"));
  EXPECT_FALSE(fs::exists(root_ / "victim"));
}

TEST_F(RecoveryTest, ACutLastLogLineIsSkipped) {
  add_file(places_ / "a.txt", "a");
  add_file(places_ / "b.txt", "b");
  InProgress marker;
  marker.operation_id = "op-1";
  marker.rule_id = "regle-test";
  spit(op_ / "inprogress.json", serialize_in_progress(marker));
  const std::string second = serialize_entry_line(manifest_.entries[1]);
  spit(op_ / "entries.jsonl", serialize_entry_line(manifest_.entries[0]) + "\n" + second.substr(0, 40));

  auto report = roll_back_interrupted(op_);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->restored, 1u);
  EXPECT_EQ(slurp(places_ / "a.txt"), "a");
  EXPECT_FALSE(fs::exists(places_ / "b.txt"));  // its item had not left its place
  // Its payload is accounted for by no readable line: it is kept, and so is the operation.
  EXPECT_EQ(report->kept, 1u);
  EXPECT_THAT(report->errors,
              ::testing::ElementsAre("copie sans entrée lisible, conservée : " + manifest_.entries[1].payload_name));
  EXPECT_TRUE(report->op_conservee);
  EXPECT_TRUE(fs::exists(op_ / "payload" / manifest_.entries[1].payload_name));
}

TEST_F(RecoveryTest, AnUnreadableLogChangesNothing) {
  add_file(places_ / "a.txt", "a");
  save_interrupted();
  fs::remove(op_ / "entries.jsonl");
  fs::create_directory(op_ / "entries.jsonl");  // there, but cannot be read as a file
  const auto before = names_in(op_ / "payload");

  auto rolled = roll_back_interrupted(op_);
  ASSERT_FALSE(rolled);
  EXPECT_EQ(rolled.error().message, "Is a directory (os error 21)");
  auto finalized = finalize_interrupted(op_);
  ASSERT_FALSE(finalized);
  EXPECT_EQ(finalized.error().message, "Is a directory (os error 21)");

  EXPECT_THAT(names_in(op_), ElementsAre("entries.jsonl", "inprogress.json", "payload"));
  EXPECT_EQ(names_in(op_ / "payload"), before);
  EXPECT_FALSE(fs::exists(places_ / "a.txt"));
}

TEST_F(RecoveryTest, AMissingOrEmptyLogRollsBackToNothing) {
  save_interrupted();
  fs::remove(op_ / "entries.jsonl");
  auto report = roll_back_interrupted(op_);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->restored, 0u);
  EXPECT_FALSE(report->op_conservee);
  EXPECT_FALSE(fs::exists(op_));
}

TEST_F(RecoveryTest, RollbackOfAFinishedOperationIsRefused) {
  add_file(places_ / "a.txt", "a");
  save_manifest();
  auto report = roll_back_interrupted(op_);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message,
            "« " + op_.string() + " » n'est pas une opération interrompue (marqueur inprogress.json absent) — refusé");
  EXPECT_THAT(names_in(op_), ElementsAre("manifest.json", "payload"));
  EXPECT_FALSE(fs::exists(places_ / "a.txt"));
}

TEST_F(RecoveryTest, FinalizeWritesTheManifestFromMarkerAndLog) {
  add_file(places_ / "a.txt", "a");
  add_file(places_ / "b.txt", "b");
  manifest_.created_unix = 1600000000;
  manifest_.rule_version = 9;
  save_interrupted("{\"coupée\n");

  auto manifest = finalize_interrupted(op_);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->operation_id, "op-1");
  EXPECT_EQ(manifest->created_unix, 1600000000u);
  EXPECT_EQ(manifest->rule_version, 9u);
  EXPECT_EQ(manifest->manifest_version, 2u);
  EXPECT_EQ(manifest->entries, manifest_.entries);
  EXPECT_EQ(read_manifest(op_).value_or(Manifest{}), *manifest);
  EXPECT_THAT(names_in(op_), ElementsAre("manifest.json", "payload"));
}

TEST_F(RecoveryTest, FinalizeWithoutMarkerFailsAndChangesNothing) {
  add_file(places_ / "a.txt", "a");
  save_interrupted();
  fs::remove(op_ / "inprogress.json");
  auto manifest = finalize_interrupted(op_);
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message, "No such file or directory (os error 2)");
  EXPECT_THAT(names_in(op_), ElementsAre("entries.jsonl", "payload"));
}

TEST_F(RecoveryTest, ListingFindsFoldersWithAMarkerThatParses) {
  add_file(places_ / "a.txt", "a");
  add_file(places_ / "b.txt", "b");
  save_interrupted();
  const auto make = [&](const std::string& name, const std::string& marker) {
    fs::create_directories(quarantine_ / name);
    if (!marker.empty()) spit(quarantine_ / name / "inprogress.json", marker);
  };
  InProgress no_log;
  no_log.operation_id = "op-2";
  no_log.rule_id = "autre";
  make("op-2", serialize_in_progress(no_log));
  make("op-bad", "{pas du json");
  make("op-none", "");
  make("op-finished", "");
  spit(quarantine_ / "op-finished" / "manifest.json", "{}");

  auto found = find_interrupted_operations(quarantine_);
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.operation_id < b.operation_id; });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].operation_id, "op-1");
  EXPECT_EQ(found[0].rule_id, "regle-test");
  EXPECT_EQ(found[0].moved, 2u);
  EXPECT_EQ(found[0].op_dir, op_);
  EXPECT_EQ(found[1].operation_id, "op-2");
  EXPECT_EQ(found[1].moved, 0u);
  EXPECT_THAT(find_interrupted_operations(root_ / "absent"), IsEmpty());
}

}  // namespace
