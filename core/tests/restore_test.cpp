/*
 * Checks the journaled restore of a quarantine operation from end to end. Each test builds entries
 * with the OperationFixture helpers (add_file, add_entry), saves the manifest and calls
 * journaled_restore. It then checks the returned report, the bytes at each place, the manifest
 * read back, the payload folder and the journal lines. RestoreTest bundles the save-then-restore
 * step, the manifest read-back and a scan for leftover ".quorvane-" names; parameterized
 * subclasses sweep conflict statuses, streamed sizes and refused places. A few tests call
 * restore_entry, decrypt_entry_payload or ProgressLog directly to stage cases a full run cannot
 * reach, such as a writer racing the move.
 */
#include "restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal.h"
#include "places.h"
#include "allowed_folders.h"
#include "platform/folder.h"
#include "platform/streams.h"
#include "registry.h"
#include "registry_address.h"
#include "registry_export.h"
#include "progress.h"
#include "restore_test_support.h"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::testing_support;
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// Integrity failure text expected inside every decryption-failure message, both from a full
// restore and from decrypt_entry_payload.
const std::string INTEGRITY_TEXT = "déchiffrement/intégrité échoué : aead::Error";

class RestoreTest : public OperationFixture {
 protected:
  Result<RestoreReport> restore() {
    // Saving first means edits made to manifest_ entries after add_file, such as a zeroed hash or
    // a changed payload name, are what the restore reads.
    save_manifest();
    return journaled_restore(op_, journal_);
  }
  Manifest on_disk() {
    auto read = read_manifest(op_);
    // On a failed read the test is marked failed and an empty Manifest is handed back so the
    // caller can go on.
    EXPECT_TRUE(read) << read.error().message;
    return read ? *read : Manifest{};
  }
  // Nothing of ours may be left beside the places: no staged file, no half-written file.
  std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> found;
    for (const std::string& name : names_in(folder)) {
      // Only names with the ".quorvane-" prefix count, so the test's own files at the place are
      // never reported.
      if (name.starts_with(".quorvane-")) found.push_back(name);
    }
    return found;
  }
};

TEST_F(RestoreTest, EveryKindGoesBackThenASecondRestoreFindsNothing) {
  const fs::path file = places_ / "sub" / "a.txt";
  // 5 << 20 is 5242880; halved that is 2621440, and adding 77 gives 2621517 bytes, an odd length
  // spread over several pieces.
  const std::string big = pattern_bytes((5u << 20) / 2 + 77);  // several streaming pieces
  const fs::path big_file = places_ / "big.bin";
  const fs::path marked = places_ / "download.exe";
  spit(marked, "binaire");
  const fs::path db = places_ / "history.db";
  // Exported to JSON as the registry entry's payload below; after the restore it must read back
  // equal to this value.
  const RegValue value{"valeur", 1, {'a', 0, 'b', 0}};
  const std::string address = format_registry_address(Hive::HKCU, "Software\\QvRestore", "valeur");

  add_file(file, "contenu de a");
  add_file(big_file, big);
  add_entry(EntryKind::Ads, marked.string(), "[ZoneTransfer]\r\nZoneId=3\r\n");
  add_entry(EntryKind::SqlBackup, db.string(), "SQLite format 3\0copie"s);
  add_entry(EntryKind::Registry, address, reg_export_to_json(RegExport(value)));

  // One entry of each kind (file, big file, stream, database, registry value), so restored and
  // integrity_ok are both 5.
  auto report = restore();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_THAT(report->errors, IsEmpty());
  EXPECT_THAT(report->conflicts, IsEmpty());
  EXPECT_EQ(report->restored, 5u);
  EXPECT_EQ(report->integrity_ok, 5u);

  EXPECT_EQ(slurp(file), "contenu de a");
  EXPECT_EQ(slurp(big_file), big);
  EXPECT_EQ(platform::read_zone_identifier(marked).value_or(""), "[ZoneTransfer]\r\nZoneId=3\r\n");
  EXPECT_EQ(slurp(db), "SQLite format 3\0copie"s);
  auto back = read_reg_value(Hive::HKCU, "Software\\QvRestore", "valeur");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, value);
  // Each restored entry's encrypted copy is deleted, so the payload folder ends up empty.
  EXPECT_THAT(names_in(op_ / "payload"), IsEmpty());
  EXPECT_THAT(leftovers(places_), IsEmpty());
  for (const QuarantineEntry& entry : on_disk().entries) EXPECT_EQ(entry.status, "restored");

  // Runs on the manifest the first run rewrote, where every entry is "restored": nothing is done,
  // yet the run succeeds and appends its own journal line.
  auto second = journaled_restore(op_, journal_);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->restored, 0u);
  EXPECT_THAT(second->errors, IsEmpty());
  EXPECT_THAT(second->conflicts, IsEmpty());

  const auto lines = read_journal_file(journal_);
  // One line per journaled_restore call; a restore line carries bytes 0, and code 0 on success.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, "restore");
  EXPECT_EQ(lines[0].operation_id, "op-1");
  EXPECT_EQ(lines[0].rule_id, "regle-test");
  EXPECT_EQ(lines[0].files, 5u);
  EXPECT_EQ(lines[0].bytes, 0u);
  EXPECT_EQ(lines[0].status, "success");
  EXPECT_EQ(lines[1].files, 0u);
  EXPECT_EQ(lines[1].status, "success");
  EXPECT_EQ(lines[1].code, 0);
}

// name becomes the test name, another_entry adds a free file restored beside the conflict, status
// is the expected journal status.
struct ConflictCase {
  const char* name;
  bool another_entry;
  const char* status;
};

class ReappearedFileTest : public RestoreTest, public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(ReappearedFileTest, IsAConflictLeftUntouched) {
  const fs::path taken = places_ / "taken.txt";
  add_file(taken, "copie en quarantaine");
  if (GetParam().another_entry) add_file(places_ / "free.txt", "libre");
  // Writing over the place after it was quarantined makes it occupied again when the restore runs.
  spit(taken, "nouveau contenu");

  auto report = restore();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_THAT(report->conflicts, ElementsAre(taken.string()));
  EXPECT_THAT(report->errors, IsEmpty());
  // With the free file back the run is "partial"; with the conflict alone nothing comes back and
  // it is "error". The journal code is 1 in both cases.
  EXPECT_EQ(report->restored, GetParam().another_entry ? 1u : 0u);
  EXPECT_EQ(slurp(taken), "nouveau contenu");
  EXPECT_TRUE(fs::exists(payload_of(manifest_.entries[0])));
  EXPECT_EQ(on_disk().entries[0].status, "quarantined");

  const auto lines = read_journal_file(journal_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].status, GetParam().status);
  EXPECT_EQ(lines[0].code, 1);
  // The journal shortens the path to an ellipsis and its last component, while the report keeps
  // the full path.
  EXPECT_THAT(lines[0].errors, ElementsAre("conflit : …\\taken.txt"));
}

INSTANTIATE_TEST_SUITE_P(Statuses, ReappearedFileTest,
                         ::testing::Values(ConflictCase{"WithAnotherRestored", true, "partial"},
                                           ConflictCase{"Alone", false, "error"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestoreTest, AFileTakingThePlaceBeforeTheMoveIsAConflictNotOverwritten) {
  const fs::path target = places_ / "race.txt";
  QuarantineEntry& entry = add_file(target, "copie vérifiée");
  // Builds by hand the context a full restore would use, so before_place can be set: it writes a
  // file at the place just before the move, standing in for a racing writer.
  auto payload = qv::platform::Folder::open_path(op_ / "payload");
  ASSERT_TRUE(payload);
  RestoreContext context;
  context.write_back.payload_folder = &*payload;
  context.write_back.key = key_;
  const qv::PinnedFolders allowed_folders(qv::canonical_environment_roots());
  context.write_back.allowed_folders = &allowed_folders;
  context.write_back.before_place = [](const fs::path& place) { spit(place, "arrivé entre-temps"); };

  // The restore sees the new file at the place and records a conflict instead of replacing it;
  // entry status and payload stay as they were.
  restore_entry(entry, context);

  EXPECT_THAT(context.conflicts, ElementsAre(target.string()));
  EXPECT_THAT(context.errors, IsEmpty());
  EXPECT_EQ(context.restored.load(), 0u);
  EXPECT_EQ(entry.status, "quarantined");
  EXPECT_EQ(slurp(target), "arrivé entre-temps");
  EXPECT_TRUE(fs::exists(payload_of(entry)));
  // Only the racing file remains: no staged copy is left beside it.
  EXPECT_THAT(names_in(places_), ElementsAre("race.txt"));
}

class StreamedSizeTest : public RestoreTest, public ::testing::WithParamInterface<size_t> {};

// Sizes around the streaming piece, so that the tag is cut between two reads in every way.
TEST_P(StreamedSizeTest, FileComesBackWhole) {
  const fs::path file = places_ / "sized.bin";
  // Seeding with the size itself gives each case distinct bytes.
  const std::string content = pattern_bytes(GetParam(), static_cast<unsigned>(GetParam()));
  add_file(file, content);
  auto report = restore();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_THAT(report->errors, IsEmpty());
  EXPECT_EQ(slurp(file), content);
}

INSTANTIATE_TEST_SUITE_P(AroundThePiece, StreamedSizeTest,
                         ::testing::Values(size_t{0}, size_t{1}, PAYLOAD_STREAM_CHUNK - SEAL_OVERHEAD,
                                           PAYLOAD_STREAM_CHUNK - SEAL_OVERHEAD + 5,
                                           PAYLOAD_STREAM_CHUNK - TAG_SIZE, PAYLOAD_STREAM_CHUNK,
                                           2 * PAYLOAD_STREAM_CHUNK - SEAL_OVERHEAD + 15,
                                           3 * PAYLOAD_STREAM_CHUNK + 3));

TEST_F(RestoreTest, ADeletedParentFolderIsRecreated) {
  // Two missing folder levels are made again for a file entry; compare the database test at the
  // end, where a missing folder is an error.
  const fs::path file = places_ / "gone" / "deeper" / "f.txt";
  add_file(file, "retour");
  auto report = restore();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->restored, 1u);
  EXPECT_EQ(slurp(file), "retour");
}

TEST_F(RestoreTest, PerEntryFailuresKeepTheEntryAndLeaveNothingAtThePlace) {
  // Each entry fails for its own reason; the others go on.
  add_file(places_ / "missing.txt", "x");
  add_file(places_ / "altered.txt", "contenu original");
  add_file(places_ / "mismatch.txt", "contenu");
  add_file(places_ / "fine.txt", "bon");
  // A corrupt copy whose place is taken: the copy's fault is what is reported.
  add_file(places_ / "taken-corrupt.txt", "copie");
  // Failing entries whose folders are gone: no new empty folder is left behind.
  add_file(places_ / "new" / "deeper" / "altered.txt", "contenu");
  add_file(places_ / "new2" / "mismatch.txt", "contenu");
  // Entries are indexed in add order: 0 missing, 1 altered, 2 mismatch, 3 fine, 4 taken-corrupt, 5
  // deep altered, 6 new2 mismatch.
  const QuarantineEntry& missing = manifest_.entries[0];
  const QuarantineEntry& altered = manifest_.entries[1];
  QuarantineEntry& mismatch = manifest_.entries[2];
  fs::remove(payload_of(missing));
  const auto corrupt = [&](const QuarantineEntry& entry) {
    std::string sealed = slurp(payload_of(entry));
    // Flipping the low bit of the middle byte makes authenticated decryption fail with
    // INTEGRITY_TEXT.
    sealed[sealed.size() / 2] ^= 0x01;
    spit(payload_of(entry), sealed);
  };
  corrupt(altered);
  corrupt(manifest_.entries[4]);
  corrupt(manifest_.entries[5]);
  // A hash of 64 zeros cannot match the decrypted bytes, so decryption passes but the hash check
  // fails and the copy is kept.
  mismatch.sha256 = std::string(64, '0');
  manifest_.entries[6].sha256 = std::string(64, '0');
  // The place of entry 4 is taken, yet the expected error is the decryption one, not a conflict:
  // the copy's fault is reported rather than the taken place.
  spit(places_ / "taken-corrupt.txt", "arrivé depuis");
  const std::string missing_name = missing.payload_name;
  const std::string altered_path = altered.original_path;
  const std::string mismatch_path = mismatch.original_path;
  const std::string taken_path = manifest_.entries[4].original_path;
  const std::string deep_path = manifest_.entries[5].original_path;
  const std::string new2_path = manifest_.entries[6].original_path;

  auto report = restore();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_THAT(report->errors,
              ::testing::UnorderedElementsAre(
                  "payload manquant (manifeste incomplet ?) : " + missing_name,
                  "déchiffrement KO : " + altered_path + " (" + INTEGRITY_TEXT + ")",
                  "intégrité KO (empreinte différente) — copie conservée, rien n'est perdu : " + mismatch_path,
                  "déchiffrement KO : " + taken_path + " (" + INTEGRITY_TEXT + ")",
                  "déchiffrement KO : " + deep_path + " (" + INTEGRITY_TEXT + ")",
                  "intégrité KO (empreinte différente) — copie conservée, rien n'est perdu : " + new2_path));
  EXPECT_THAT(report->conflicts, IsEmpty());
  EXPECT_EQ(report->restored, 1u);
  EXPECT_EQ(report->integrity_ok, 1u);
  // Unverified bytes never reach a place, and no staged file or new folder stays behind.
  EXPECT_THAT(names_in(places_), ElementsAre("fine.txt", "taken-corrupt.txt"));
  EXPECT_EQ(slurp(places_ / "taken-corrupt.txt"), "arrivé depuis");
  const Manifest saved = on_disk();
  EXPECT_EQ(saved.entries[1].status, "quarantined");
  EXPECT_EQ(saved.entries[2].status, "quarantined");
  EXPECT_EQ(saved.entries[3].status, "restored");
  EXPECT_TRUE(fs::exists(payload_of(saved.entries[2])));

  const auto lines = read_journal_file(journal_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].status, "partial");
  EXPECT_EQ(lines[0].files, 1u);
  // Six errors, one per failing entry; files counts only fine.txt.
  EXPECT_EQ(lines[0].errors.size(), 6u);
}

struct RefusalCase {
  const char* name;
  EntryKind kind;
  std::string path;
  std::string text;
};

class RefusedPlaceTest : public RestoreTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedPlaceTest, AlteredManifestIsRefused) {
  const RefusalCase& c = GetParam();
  // Registry entries get a well-formed export JSON and the other kinds a one-byte payload; the
  // place is refused either way.
  add_entry(c.kind, c.path, c.kind == EntryKind::Registry ? reg_export_to_json(RegExport(RegValue{"v", 1, {}})) : "x");
  auto report = restore();
  ASSERT_TRUE(report) << report.error().message;
  // The reason text is followed by the path exactly as stored in the manifest.
  EXPECT_THAT(report->errors, ElementsAre(c.text + c.path));
  EXPECT_EQ(report->restored, 0u);
  EXPECT_EQ(on_disk().entries[0].status, "quarantined");
}

INSTANTIATE_TEST_SUITE_P(
    Places, RefusedPlaceTest,
    ::testing::Values(
        RefusalCase{"Sanctuary", EntryKind::File, "/tmp/qv-victim/.ssh/id_ed25519",
                    "restauration refusée (chemin protégé/suspect, manifeste altéré ?) : "},
        RefusalCase{"NetworkPath", EntryKind::File, "\\\\serveur\\partage\\a.txt",
                    "restauration refusée (chemin protégé/suspect, manifeste altéré ?) : "},
        RefusalCase{"DotDot", EntryKind::SqlBackup, "/tmp/qv-victim/../etc/base.db",
                    "restauration refusée (chemin protégé/suspect, manifeste altéré ?) : "},
        RefusalCase{"ProtectedKey", EntryKind::Registry, "HKLM\\SAM\\Domains!v",
                    "restauration refusée (clé protégée) : "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RestoreTest, UnencryptedEntriesRunWithoutAKey) {
  const fs::path file = places_ / "plain.txt";
  const fs::path marked = places_ / "m.exe";
  spit(marked, "m");
  const std::string address = format_registry_address(Hive::HKCU, "Software\\QvPlain", "v");
  add_file(file, "en clair", false);
  add_entry(EntryKind::Ads, marked.string(), "[ZoneTransfer]", false);
  add_entry(EntryKind::SqlBackup, (places_ / "b.db").string(), "db", false);
  add_entry(EntryKind::Registry, address, reg_export_to_json(RegExport(RegValue{"v", 1, {}})), false);
  // key.bin is made writable before removal, so the run starts with no key at all.
  fs::permissions(quarantine_ / "key.bin", fs::perms::owner_write, fs::perm_options::add);
  fs::remove(quarantine_ / "key.bin");

  auto report = restore();
  ASSERT_TRUE(report) << report.error().message;
  // Only the plain file comes back: the stream and database entries each report a missing key, and
  // the registry entry reports a missing quarantine key with its address.
  EXPECT_THAT(report->errors, ::testing::UnorderedElementsAre(
                                  "clé manquante", "clé manquante", "clé de quarantaine manquante : " + address));
  EXPECT_EQ(report->restored, 1u);
  EXPECT_EQ(slurp(file), "en clair");
  EXPECT_FALSE(fs::exists(quarantine_ / "key.bin"));  // no key was needed, none was made
  EXPECT_FALSE(fs::exists(places_ / "b.db"));
}

TEST_F(RestoreTest, ADatabaseReplacesTheCurrentOneWholeAndDropsItsSideFiles) {
  const fs::path db = places_ / "places.sqlite";
  // The current database is longer than the copy, so a partial overwrite would leave trailing
  // bytes; the exact match shows a whole replacement.
  spit(db, "base nettoyée, plus longue que la copie");
  spit(fs::path(db.string() + "-wal"), "wal");
  spit(fs::path(db.string() + "-shm"), "shm");
  add_entry(EntryKind::SqlBackup, db.string(), "copie");
  auto report = restore();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->restored, 1u);
  EXPECT_EQ(slurp(db), "copie");
  // The -wal and -shm side files are removed with the old database.
  EXPECT_THAT(names_in(places_), ElementsAre("places.sqlite"));
}

TEST_F(RestoreTest, AKeyThatCannotBeLoadedFailsBeforeAnythingIsTouched) {
  add_file(places_ / "k.txt", "k");
  save_manifest();
  const std::string before = slurp(op_ / "manifest.json");
  // The key file is made writable so it can be overwritten with bytes that do not form a key.
  fs::permissions(quarantine_ / "key.bin", fs::perms::owner_write, fs::perm_options::add);
  spit(quarantine_ / "key.bin", "pas une clé");  // read, but yields no key
  auto report = journaled_restore(op_, journal_);
  // Loading the key fails the whole run: the file is not placed, the manifest is byte-for-byte
  // unchanged and no journal is created.
  ASSERT_FALSE(report);
  EXPECT_FALSE(fs::exists(places_ / "k.txt"));
  EXPECT_EQ(slurp(op_ / "manifest.json"), before);
  EXPECT_FALSE(fs::exists(journal_));
}

// The items went back before the manifest could not be replaced: the report and the journal line
// say both, what was restored and which record could not be written; the progress log beside the
// manifest still tells what is back.
TEST_F(RestoreTest, AManifestThatCannotBeWrittenIsSaidBesideWhatWasRestored) {
  add_file(places_ / "w.txt", "w");
  add_file(places_ / "x.txt", "x");
  save_manifest();
  // An immutable manifest makes the rewrite fail with EPERM (os error 1) after the items are
  // already back.
  run_chattr("+i", op_ / "manifest.json");
  auto report = journaled_restore(op_, journal_);
  // Cleared right after the run, before any ASSERT can stop the test and leave the file immutable.
  run_chattr("-i", op_ / "manifest.json");
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->restored, 2u);
  EXPECT_THAT(report->errors, ElementsAre("restauration faite, manifeste non réécrit : " +
                                          (op_ / "manifest.json").string() + ": Operation not permitted (os error 1)"));
  EXPECT_EQ(slurp(places_ / "w.txt"), "w");  // what went back stays back
  EXPECT_EQ(slurp(places_ / "x.txt"), "x");
  const auto lines = read_journal_file(journal_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].status, "partial");
  EXPECT_EQ(lines[0].files, 2u);
  EXPECT_THAT(lines[0].errors,
              ElementsAre("restauration faite, manifeste non réécrit : …\\manifest.json: Operation not permitted (os error 1)"));
  auto folder = platform::Folder::open_path(op_);
  ASSERT_TRUE(folder);
  // Reading the manifest together with the progress log still shows every entry restored.
  auto recorded = read_manifest_with_progress(*folder, PinnedFolders(canonical_environment_roots()));
  ASSERT_TRUE(recorded) << recorded.error().message;
  for (const QuarantineEntry& entry : recorded->entries) EXPECT_EQ(entry.status, "restored");
}

TEST_F(RestoreTest, AJournalThatCannotBeWrittenReplacesTheReport) {
  add_file(places_ / "j.txt", "j");
  // Opening the journal path as a file then fails with EISDIR (os error 21), and that error
  // replaces the report.
  fs::create_directories(journal_);  // a folder where the journal file should be
  auto report = restore();
  ASSERT_FALSE(report);
  EXPECT_THAT(report.error().message, ::testing::HasSubstr("(os error 21)"));
  // The restore itself went through: the file is back and the manifest says "restored".
  EXPECT_EQ(slurp(places_ / "j.txt"), "j");
  EXPECT_EQ(on_disk().entries[0].status, "restored");
}

TEST_F(RestoreTest, DecryptEntryPayloadNamesThePath) {
  QuarantineEntry entry;
  entry.original_path = "/x/y.txt";
  // Sealed with "/x/autre.txt"; decrypting for an entry at "/x/y.txt" fails integrity while the
  // matching path decrypts, so the path is bound into the seal.
  const auto sealed = encrypt_payload(key_, "secret", "/x/autre.txt");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(decrypt_entry_payload(key_, *sealed, entry).error().message,
            "déchiffrement KO : /x/y.txt (" + INTEGRITY_TEXT + ")");
  // A payload too short to hold a seal is reported with its own text, still naming the entry's
  // path.
  EXPECT_EQ(decrypt_entry_payload(key_, "court", entry).error().message,
            "déchiffrement KO : /x/y.txt (données chiffrées trop courtes / corrompues)");
  entry.original_path = "/x/autre.txt";
  EXPECT_EQ(decrypt_entry_payload(key_, *sealed, entry).value_or(""), "secret");
}

}  // namespace

namespace {

// An edited manifest whose payload name climbs out of the payload folder reads nothing there
// and deletes nothing there.
TEST_F(RestoreTest, APayloadNameLeadingOutsideThePayloadFolderIsAMissingPayload) {
  const fs::path outside = op_ / "outside.enc";
  add_file(places_ / "a.txt", "contenu");
  // The real copy is moved out of the payload folder and the manifest points at it with a climbing
  // name.
  fs::rename(payload_of(manifest_.entries.back()), outside);
  manifest_.entries.back().payload_name = "../outside.enc";
  save_manifest();

  auto report = restore();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_THAT(report->errors, ElementsAre("payload manquant (manifeste incomplet ?) : ../outside.enc"));
  EXPECT_EQ(report->restored, 0u);
  // The file outside is neither read nor deleted, and nothing is written at the place.
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(places_ / "a.txt"));
}

}  // namespace

namespace {

// A restore stopped dead leaves its progress beside the manifest: the next restore takes it up,
// puts back only what is not back yet, deletes the copies the stop left behind, and folds the
// progress into the manifest.
TEST_F(RestoreTest, AStoppedRestoreIsTakenUpFromItsProgress) {
  std::vector<std::pair<fs::path, std::string>> files;
  for (int i = 0; i < 5; ++i) {
    // Five files of 300 to 304 bytes, each with its own pattern seed.
    files.emplace_back(places_ / ("f" + std::to_string(i)), pattern_bytes(300 + i, i));
    add_file(files.back().first, files.back().second);
  }
  save_manifest();
  // Entries 0 and 1 were back and recorded; the copy of 1 was not deleted yet. Entry 2 was moved in
  // but not recorded. A last line was cut by the stop.
  for (int i = 0; i < 3; ++i) spit(files[i].first, files[i].second);
  // Only entry 0's copy was deleted; entry 1's copy still lingers.
  fs::remove(payload_of(manifest_.entries[0]));
  // Two complete "restored" lines, then a third cut mid-field with no newline.
  spit(op_ / "progress.jsonl", serialize_progress_line({manifest_.entries[0].payload_name, "restored"}) + "\n" +
                                   serialize_progress_line({manifest_.entries[1].payload_name, "restored"}) + "\n" +
                                   R"({"payload_name":"00002)");
  // The owner changed entry 0's file since: it is left alone.
  spit(files[0].first, "changé depuis");

  auto platform_op = platform::Folder::open_path(op_);
  ASSERT_TRUE(platform_op);
  auto listed = read_manifest_with_progress(*platform_op, PinnedFolders(canonical_environment_roots()));
  ASSERT_TRUE(listed) << listed.error().message;
  // Entries 2, 3 and 4 stay quarantined: entry 2's file is back but no complete line records it.
  EXPECT_EQ(std::count_if(listed->entries.begin(), listed->entries.end(),
                          [](const QuarantineEntry& e) { return e.status == "quarantined"; }),
            3);

  auto report = journaled_restore(op_, journal_);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_THAT(report->errors, IsEmpty());
  EXPECT_THAT(report->conflicts, IsEmpty());
  EXPECT_EQ(report->restored, 3u);  // entries 2, 3 and 4: the others were back before
  EXPECT_EQ(slurp(files[0].first), "changé depuis");
  for (int i = 1; i < 5; ++i) EXPECT_EQ(slurp(files[i].first), files[i].second) << i;
  EXPECT_THAT(names_in(op_ / "payload"), IsEmpty());
  // After the run the progress log is gone, folded into the manifest.
  EXPECT_THAT(names_in(op_), ElementsAre("manifest.json", "payload"));
  for (const QuarantineEntry& entry : on_disk().entries) EXPECT_EQ(entry.status, "restored");
  EXPECT_THAT(leftovers(places_), IsEmpty());
}

// A line recorded after one cut by a stop stands on a line of its own and is read back.
TEST_F(RestoreTest, ALineRecordedAfterACutOneIsReadBack) {
  // Both files back at their places, as the lines say (a word is believed only where it checks out).
  for (int i = 0; i < 2; ++i) {
    add_file(places_ / ("f" + std::to_string(i)), "content " + std::to_string(i));
    // add_file leaves the place empty (see the key test), so the content is written back for the
    // "restored" lines to check out.
    spit(places_ / ("f" + std::to_string(i)), "content " + std::to_string(i));
  }
  save_manifest();
  // One complete line, then a cut one with no trailing newline.
  spit(op_ / "progress.jsonl", serialize_progress_line({manifest_.entries[0].payload_name, "restored"}) + "\n" +
                                   R"({"payload_name":"0000)");
  auto folder = platform::Folder::open_path(op_);
  ASSERT_TRUE(folder);
  {
    // The scope closes the log before the manifest is read back.
    auto log = ProgressLog::open(*folder);
    ASSERT_TRUE(log) << log.error().message;
    const ProgressLine line{manifest_.entries[1].payload_name, "restored"};
    // Records entry 1 after the cut line, which must not glue it onto that fragment.
    ASSERT_TRUE(log->record(std::span(&line, 1)));
  }
  auto listed = read_manifest_with_progress(*folder, PinnedFolders(canonical_environment_roots()));
  ASSERT_TRUE(listed) << listed.error().message;
  for (const QuarantineEntry& entry : listed->entries) EXPECT_EQ(entry.status, "restored") << entry.payload_name;
}

// A folder standing where a payload should be can be looked at, so it is no missing payload: it
// fails where the copy is read.
TEST_F(RestoreTest, AFolderInPlaceOfAPayloadCannotBeRead) {
  add_file(places_ / "a.txt", "a");
  fs::remove(payload_of(manifest_.entries[0]));
  // A folder stands where entry 0's payload should be.
  fs::create_directory(payload_of(manifest_.entries[0]));
  auto report = restore();
  ASSERT_TRUE(report) << report.error().message;
  // The failure comes from reading the copy (EISDIR), not from a missing-payload check.
  EXPECT_THAT(report->errors, ElementsAre("lecture payload KO : " + manifest_.entries[0].payload_name + " (" +
                                          payload_of(manifest_.entries[0]).string() + ": Is a directory (os error 21))"));
  EXPECT_EQ(on_disk().entries[0].status, "quarantined");
}

// Folders are made again for files only: a database whose folder is gone is not written, and its
// copy stays.
TEST_F(RestoreTest, ADatabaseWhoseFolderIsGoneIsNotWritten) {
  // The profil folder does not exist, and unlike a file entry it is not made again.
  const fs::path db = places_ / "profil" / "history.db";
  add_entry(EntryKind::SqlBackup, db.string(), "SQLite format 3");
  auto report = restore();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_THAT(report->errors,
              ElementsAre("réécriture base KO : " + db.string() + " (" + db.parent_path().string() +
                          ": No such file or directory (os error 2))"));
  // No folder is created and the copy stays in quarantine.
  EXPECT_FALSE(fs::exists(places_ / "profil"));
  EXPECT_TRUE(fs::exists(payload_of(manifest_.entries[0])));
  EXPECT_EQ(on_disk().entries[0].status, "quarantined");
}

}  // namespace
