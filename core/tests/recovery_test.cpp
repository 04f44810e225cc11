#include "recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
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
  const std::string db_payload = add_entry(EntryKind::SqlBackup, db.string(), "avant").payload_name;
  add_entry(EntryKind::Registry, address, reg_export_to_json(RegExport(value)));
  add_file(places_ / "plain.txt", "en clair", false);
  save_interrupted();
  // The database was cleaned, as its word says: it is written back whole.
  spit(op_ / "progress.jsonl", serialize_progress_line(ProgressLine{db_payload, "quarantined"}) + "\n");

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
  // The kept item stays in quarantine with its copy; the one written back is recorded as back
  // and its copy is gone, so that nothing counts it as still in quarantine.
  EXPECT_EQ(manifest->entries[0].status, "quarantined");
  EXPECT_TRUE(fs::exists(payload_of(manifest->entries[0])));
  EXPECT_EQ(manifest->entries[1].status, "restored");
  EXPECT_FALSE(fs::exists(payload_of(manifest->entries[1])));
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
  EXPECT_THAT(report->errors[0], ::testing::StartsWith("copie illisible, conservée : " + e[0].original_path + " (" +
                                                      payload_of(e[0]).string() +
                                                      ": No such file or directory (os error 2))"));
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
  const std::string unreadable =
      "enregistrement illisible : " + (op_ / "entries.jsonl").string() + ": Is a directory (os error 21)";
  EXPECT_EQ(rolled.error().message, unreadable);
  auto finalized = finalize_interrupted(op_);
  ASSERT_FALSE(finalized);
  EXPECT_EQ(finalized.error().message, unreadable);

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
  EXPECT_EQ(manifest.error().message, (op_ / "inprogress.json").string() + ": No such file or directory (os error 2)");
  EXPECT_THAT(names_in(op_), ElementsAre("entries.jsonl", "payload"));
}

// Every folder that a rollback can finish is listed: a marker that parses, one that does not
// (the folder's name and what can still be read of it stand in), and a folder whose marker was
// lost while a log or copies remain. What went back already is not counted as moved.
TEST_F(RecoveryTest, ListingShowsEveryFolderARollbackCanFinish) {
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
  make("op-bad", "{");
  make("op-partial", R"({"operation_id": "op-partial", "rule_id": "r-partiel"})");
  make("op-none", "");
  make("op-empty-payload", "");
  fs::create_directories(quarantine_ / "op-empty-payload" / "payload");
  make("op-finished", "");
  spit(quarantine_ / "op-finished" / "manifest.json", "{}");
  make("op-lost", "");
  spit(quarantine_ / "op-lost" / "entries.jsonl", serialize_entry_line(manifest_.entries[0]) + "\n");
  make("op-copies", "");
  spit(quarantine_ / "op-copies" / "payload" / "00000__x.enc", "copie");
  make("op-rolled", serialize_in_progress(no_log));
  spit(quarantine_ / "op-rolled" / "entries.jsonl", slurp(op_ / "entries.jsonl"));
  spit(quarantine_ / "op-rolled" / "progress.jsonl",
       serialize_progress_line({manifest_.entries[1].payload_name, "restored"}) + "\n");

  auto found = find_interrupted_operations(quarantine_);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.op_dir < b.op_dir; });
  std::vector<std::string> seen;
  for (const InterruptedOperation& op : found) {
    seen.push_back(op.op_dir.filename().string() + " " + op.operation_id + " " + op.rule_id + " " +
                   std::to_string(op.moved));
  }
  EXPECT_THAT(seen, ElementsAre("op-1 op-1 regle-test 2", "op-2 op-2 autre 0", "op-bad op-bad  0",
                                "op-copies op-copies  0", "op-lost op-lost  1",
                                "op-partial op-partial r-partiel 0", "op-rolled op-2 autre 1"));
  EXPECT_THAT(find_interrupted_operations(root_ / "absent"), IsEmpty());
}

}  // namespace

namespace {

// A marker cut by a stop or missing fields is only tested, never needed: the rollback goes on.
// When something is kept, finalization cannot read the marker and the folder stays interrupted,
// listed, and a later rollback finishes it.
struct BadMarkerCase {
  const char* name;
  std::string marker;
};

class BadMarkerTest : public RecoveryTest, public ::testing::WithParamInterface<BadMarkerCase> {};

TEST_P(BadMarkerTest, StillRollsBack) {
  const fs::path a = places_ / "a.txt";
  const fs::path taken = places_ / "sub" / "taken.txt";
  add_file(a, "contenu a");
  add_file(taken, "contenu pris");
  save_interrupted();
  spit(op_ / "inprogress.json", GetParam().marker);
  spit(taken, "occupant");

  auto report = roll_back_interrupted(op_);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->restored, 1u);
  EXPECT_THAT(report->errors, ElementsAre("fichier réapparu, copie conservée (aucun écrasement) : " + taken.string()));
  EXPECT_TRUE(report->op_conservee);
  EXPECT_EQ(slurp(a), "contenu a");
  // Still interrupted, and listed with what went back no longer counted as moved.
  EXPECT_TRUE(fs::exists(op_ / "inprogress.json"));
  auto listed = find_interrupted_operations(quarantine_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].operation_id, "op-1");
  EXPECT_EQ(listed[0].moved, 1u);

  fs::remove(taken);
  auto again = roll_back_interrupted(op_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_THAT(again->errors, IsEmpty());
  EXPECT_EQ(again->restored, 2u);
  EXPECT_FALSE(again->op_conservee);
  EXPECT_FALSE(fs::exists(op_));
  EXPECT_EQ(slurp(a), "contenu a");
  EXPECT_EQ(slurp(taken), "contenu pris");
}

INSTANTIATE_TEST_SUITE_P(Markers, BadMarkerTest,
                         ::testing::Values(BadMarkerCase{"CutAfterTheBrace", "{"},
                                           BadMarkerCase{"MissingFields", R"({"operation_id": "op-1"})"},
                                           BadMarkerCase{"Empty", ""},
                                           BadMarkerCase{"NotUtf8", "{\"rule_id\": \"\xff\"}"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A rollback killed at any step leaves a folder that the listing shows and that the next rollback
// finishes: every item back byte for byte, the folder gone, no copy left anywhere. The states are
// built by hand, as the new order of work leaves them and as an earlier order (the marker first)
// did.
struct StoppedRollbackCase {
  const char* name;
  // Per item (four files): at its place already, its copy still there, recorded as back.
  std::array<bool, 4> in_place;
  std::array<bool, 4> copy;
  std::array<bool, 4> recorded;
  bool marker = true;
  bool entry_log = true;
  bool cut_progress_line = false;  // a line of the progress log cut by the stop
};

void PrintTo(const StoppedRollbackCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(const BadMarkerCase& c, std::ostream* out) { *out << c.name; }

class StoppedRollbackTest : public RecoveryTest, public ::testing::WithParamInterface<StoppedRollbackCase> {};

TEST_P(StoppedRollbackTest, IsListedAndFinished) {
  const StoppedRollbackCase& c = GetParam();
  std::vector<std::pair<fs::path, std::string>> files;
  for (int i = 0; i < 4; ++i) {
    files.emplace_back(places_ / ("d" + std::to_string(i % 2)) / ("f" + std::to_string(i)),
                       pattern_bytes(100 + 37 * i, i));
    add_file(files.back().first, files.back().second);
  }
  save_interrupted();
  std::string progress;
  for (int i = 0; i < 4; ++i) {
    if (c.in_place[i]) spit(files[i].first, files[i].second);
    if (!c.copy[i]) fs::remove(payload_of(manifest_.entries[i]));
    if (c.recorded[i]) progress += serialize_progress_line({manifest_.entries[i].payload_name, "restored"}) + "\n";
  }
  if (c.cut_progress_line) progress += R"({"payload_name":"00003__f)";
  if (!progress.empty()) spit(op_ / "progress.jsonl", progress);
  if (!c.marker) fs::remove(op_ / "inprogress.json");
  if (!c.entry_log) fs::remove(op_ / "entries.jsonl");
  if (names_in(op_ / "payload").empty()) fs::remove(op_ / "payload");
  // An item recorded as back whose copy is gone was changed since by its owner: the rollback
  // leaves it alone.
  const bool changed = c.recorded[0] && !c.copy[0];
  if (changed) spit(files[0].first, "changé depuis");

  auto listed = find_interrupted_operations(quarantine_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].operation_id, "op-1");
  // Moved: what is out of its place, whatever the records say.
  size_t out_of_place = 0;
  for (int i = 0; i < 4; ++i) out_of_place += c.entry_log && !c.in_place[i] ? 1 : 0;
  EXPECT_EQ(listed[0].moved, out_of_place);

  auto report = roll_back_interrupted(op_);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_THAT(report->errors, IsEmpty());
  EXPECT_EQ(report->kept, 0u);
  EXPECT_FALSE(report->op_conservee);
  EXPECT_FALSE(fs::exists(op_)) << ::testing::PrintToString(names_in(op_));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(slurp(files[i].first), i == 0 && changed ? "changé depuis" : files[i].second) << i;
  }
  EXPECT_THAT(names_in(places_ / "d0"), ElementsAre("f0", "f2"));
  EXPECT_THAT(names_in(places_ / "d1"), ElementsAre("f1", "f3"));
  EXPECT_THAT(find_interrupted_operations(quarantine_), IsEmpty());
}

constexpr std::array<bool, 4> ALL_TRUE{true, true, true, true};
constexpr std::array<bool, 4> NONE{false, false, false, false};

INSTANTIATE_TEST_SUITE_P(
    States, StoppedRollbackTest,
    ::testing::Values(
        // The order of work now: items back in groups, each group durable then recorded, then its
        // copies deleted; at the end the copies, the entry log, the progress log, the marker.
        StoppedRollbackCase{"BeforeTheFirstGroupWasRecorded", {true, true, false, false}, ALL_TRUE, NONE},
        StoppedRollbackCase{"BetweenTheRecordAndTheCopies", {true, true, false, false}, {true, true, true, true},
                            {true, true, false, false}},
        StoppedRollbackCase{"WhileDeletingAGroupsCopies", {true, true, false, false}, {false, true, true, true},
                            {true, true, false, false}},
        StoppedRollbackCase{"WhileRecordingAGroup", {true, true, true, true}, ALL_TRUE, {true, false, false, false},
                            true, true, true},
        StoppedRollbackCase{"WhileDeletingTheLastCopies", ALL_TRUE, {false, false, true, true}, ALL_TRUE},
        StoppedRollbackCase{"AfterTheCopies", ALL_TRUE, NONE, ALL_TRUE},
        StoppedRollbackCase{"AfterTheEntryLog", ALL_TRUE, NONE, ALL_TRUE, true, false},
        StoppedRollbackCase{"AfterTheProgressLog", ALL_TRUE, NONE, NONE, true, false},
        // The order of work before: the marker went first, the copies and the log after it.
        StoppedRollbackCase{"MarkerGoneLogAndCopiesLeft", ALL_TRUE, ALL_TRUE, NONE, false, true},
        StoppedRollbackCase{"MarkerAndLogGoneCopiesLeft", ALL_TRUE, {true, false, true, false}, NONE, false, false},
        StoppedRollbackCase{"MarkerAndCopiesGoneLogLeft", ALL_TRUE, NONE, NONE, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder with nothing of an operation left in it is no interrupted operation: not listed,
// not rolled back.
TEST_F(RecoveryTest, AnEmptyFolderIsNeitherListedNorRolledBack) {
  EXPECT_THAT(find_interrupted_operations(quarantine_), IsEmpty());
  auto report = roll_back_interrupted(op_);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message,
            "« " + op_.string() + " » n'est pas une opération interrompue (marqueur inprogress.json absent) — refusé");
}

// A folder whose marker was lost keeps the copies of items that cannot go back: it stays listed,
// and the next rollback, once the place is free, finishes it.
TEST_F(RecoveryTest, ALostMarkerWithAnItemThatCannotGoBackStaysListed) {
  const fs::path taken = places_ / "taken.txt";
  add_file(taken, "copie");
  add_file(places_ / "free.txt", "libre");
  save_interrupted();
  fs::remove(op_ / "inprogress.json");
  spit(taken, "occupant");

  auto report = roll_back_interrupted(op_);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->kept, 1u);
  EXPECT_EQ(report->restored, 1u);
  EXPECT_TRUE(fs::exists(payload_of(manifest_.entries[0])));
  auto listed = find_interrupted_operations(quarantine_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].moved, 1u);

  fs::remove(taken);
  auto again = roll_back_interrupted(op_);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->kept, 0u);
  EXPECT_FALSE(fs::exists(op_));
  EXPECT_EQ(slurp(taken), "copie");
  EXPECT_EQ(slurp(places_ / "free.txt"), "libre");
}

}  // namespace
