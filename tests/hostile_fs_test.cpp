// Attacks through the commands, on real folders: folders exchanged with links while a quarantine
// runs, rule targets that are links, places replaced by links before a restore or a rollback,
// links inside the data folder, and a very deep tree. Whatever happens, nothing outside the
// allowed folders is read, written or removed, and every original stays in place or restorable.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_env.h"
#include "commands.h"
#include "folder_exchange.h"
#include "test_database.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace qv::testing_support;

class HostileFileSystem : public CommandTest {
 protected:
  HostileFileSystem() : CommandTest(user_home({{"QUORVANE_TRASH_DIRS", "trash"}})) {}
  void SetUp() override {
    CommandTest::SetUp();
    temp_ = made("temp");
    outside_ = made("outside");
  }

  fs::path temp_;
  fs::path outside_;
};

// ---- a folder exchanged with a link while the quarantine runs ----

TEST_F(HostileFileSystem, AFolderExchangedWithALinkDuringTheQuarantineSendsNothingOutside) {
  constexpr int FILES = 600;
  write_rule("d", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\d"}]})");
  write_rule("parent", R"({"type": "delete_files", "targets": [{"path": "%TEMP%", "recursive": true}]})");
  for (const char* rule : {"d", "parent"}) {
    SCOPED_TRACE(rule);
    fs::remove_all(temp_);
    fs::remove_all(outside_);
    for (int i = 0; i < FILES; ++i) {
      spit(temp_ / "d" / ("f" + std::to_string(i)), "inside " + std::to_string(i));
      spit(outside_ / ("f" + std::to_string(i)), "outside " + std::to_string(i));
    }
    fs::create_directory_symlink(outside_, temp_ / "l");
    const auto inside_before = snapshot(temp_ / "d");
    const auto outside_before = snapshot(outside_);

    const json planned = plan(rule);
    FolderExchange attacker(temp_ / "d", temp_ / "l");
    const json answer = confirm(planned);
    ASSERT_NO_FATAL_FAILURE(attacker.stop());
    EXPECT_GT(attacker.swaps(), 0);

    EXPECT_EQ(snapshot(outside_), outside_before) << "nothing outside is read into or removed";
    const std::string op = answer.at("operation_id").get<std::string>();
    const json restored = invoke("restore_op", {{"operationId", op}});
    EXPECT_EQ(restored["conflicts"], json::array());
    EXPECT_EQ(restored["errors"], json::array());
    EXPECT_EQ(restored["restored"], answer["quarantined"]);
    EXPECT_EQ(snapshot(temp_ / "d"), inside_before) << "every inside original back, byte for byte";
    EXPECT_EQ(snapshot(outside_), outside_before);
    (void)invoke("purge_op", {{"operationId", op}});
  }
}

// ---- a file exchanged with a second name of an outside file while it is taken ----

// Before a file goes its mode is made writable: on the very file that was checked, never through
// its name exchanged meanwhile with a second name (a hard link) of an outside file, whose mode and
// content stay as they were, round after round of plans and confirmations.
TEST_F(HostileFileSystem, AFileExchangedWithASecondNameOfAnOutsideFileLeavesThatFileAsItWas) {
  constexpr int ROUNDS = 200;
  constexpr fs::perms READ_ONLY = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  write_rule("r", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\r"}]})");
  const fs::path victim = outside_ / "victim";
  int swaps = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(temp_ / "r");
    fs::remove(victim);
    spit(temp_ / "r" / "f", "à prendre");
    spit(victim, "précieux");
    fs::permissions(temp_ / "r" / "f", READ_ONLY);
    fs::permissions(victim, READ_ONLY);
    fs::create_hard_link(victim, temp_ / "r" / "s");

    const json planned = plan("r");
    FolderExchange attacker(temp_ / "r" / "f", temp_ / "r" / "s");
    const json answer = confirm(planned);
    ASSERT_NO_FATAL_FAILURE(attacker.stop());
    swaps += attacker.swaps();

    ASSERT_EQ(fs::status(victim).permissions(), READ_ONLY) << "quarantined " << answer["quarantined"];
    ASSERT_EQ(slurp(victim), "précieux");
    (void)invoke("purge_op", {{"operationId", answer.at("operation_id").get<std::string>()}});
  }
  EXPECT_GT(swaps, 0);
}

// ---- rule targets that are links ----

TEST_F(HostileFileSystem, TargetsThatAreLinksLeadingOutsideYieldNothing) {
  spit(outside_ / "cache" / "a", "a");
  spit(outside_ / "mid" / "cache" / "b", "b");
  fs::create_directory_symlink(outside_ / "cache", temp_ / "cache");
  fs::create_directory_symlink(outside_ / "mid", temp_ / "mid");
  write_rule("whole", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\cache"}]})");
  write_rule("middle", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\mid\\cache"}]})");

  exec_sql(outside_ / "h.sqlite", "CREATE TABLE t(id INTEGER); INSERT INTO t VALUES (1), (2);");
  fs::create_symlink(outside_ / "h.sqlite", temp_ / "h.sqlite");
  write_rule("db", R"({"type": "sql_delete", "targets": [{"path": "%TEMP%\\h.sqlite", "statements": ["DELETE FROM t"]}]})");

  spit(outside_ / "dl" / "setup.exe", "x");
  ASSERT_NO_FATAL_FAILURE(mark_downloaded(outside_ / "dl" / "setup.exe", "[ZoneTransfer]\nZoneId=3"));
  fs::create_directory_symlink(outside_ / "dl", temp_ / "dl");
  write_rule("ads", R"({"type": "remove_ads", "targets": [{"path": "%TEMP%\\dl"}]})");

  const auto outside_before = snapshot(outside_);
  for (const char* rule : {"whole", "middle", "db", "ads"}) {
    SCOPED_TRACE(rule);
    const json planned = plan(rule);
    EXPECT_EQ(planned["eligible_count"], 0);
    const json scanned = invoke("scan_one", {{"ruleId", rule}});
    EXPECT_EQ(scanned["files"], 0);
    (void)confirm(planned);
  }
  EXPECT_EQ(snapshot(outside_), outside_before);
  EXPECT_EQ(row_count(outside_ / "h.sqlite"), 2);
  EXPECT_FALSE(zone_of(outside_ / "dl" / "setup.exe").value_or("").empty());
}

TEST_F(HostileFileSystem, ALinkInsideLeadingInsideStillWorks) {
  spit(temp_ / "real" / "a", "a");
  fs::create_directory_symlink(temp_ / "real", temp_ / "cache");
  write_rule("cache", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\cache"}]})");
  const json answer = confirm(plan("cache"));
  EXPECT_EQ(answer["quarantined"], 1);
  EXPECT_FALSE(fs::exists(temp_ / "real" / "a"));
}

// ---- places replaced by links before a restore or a rollback ----

TEST_F(HostileFileSystem, ADatabaseReplacedByALinkIsRestoredBesideItNeverThroughIt) {
  exec_sql(temp_ / "h.sqlite", "CREATE TABLE t(id INTEGER); INSERT INTO t VALUES (1), (2), (3);");
  write_rule("db", R"({"type": "sql_delete", "targets": [{"path": "%TEMP%\\h.sqlite", "statements": ["DELETE FROM t"]}]})");
  const json answer = confirm(plan("db"));
  ASSERT_EQ(answer["quarantined"], 1);
  EXPECT_EQ(row_count(temp_ / "h.sqlite"), 0);

  exec_sql(outside_ / "victim.sqlite", "CREATE TABLE t(id INTEGER); INSERT INTO t VALUES (7);");
  const std::string victim = slurp(outside_ / "victim.sqlite");
  fs::remove(temp_ / "h.sqlite");
  fs::create_symlink(outside_ / "victim.sqlite", temp_ / "h.sqlite");

  const json restored = invoke("restore_op", {{"operationId", answer["operation_id"]}});
  EXPECT_EQ(restored["restored"], 1);
  EXPECT_EQ(slurp(outside_ / "victim.sqlite"), victim);
  EXPECT_FALSE(fs::is_symlink(temp_ / "h.sqlite"));
  EXPECT_EQ(row_count(temp_ / "h.sqlite"), 3);
}

TEST_F(HostileFileSystem, AFolderReplacedByALinkReceivesNothingOnRestoreOrRollback) {
  write_rule("d", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\d"}]})");
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "rollback" : "restore");
    fs::remove_all(temp_);
    fs::remove_all(outside_);
    fs::create_directories(outside_ / "ssh");
    spit(temp_ / "d" / "authorized_keys", "ssh-ed25519 AAAA attaquant");
    const json answer = confirm(plan("d"));
    ASSERT_EQ(answer["quarantined"], 1);
    const std::string op = answer["operation_id"];
    if (interrupted) interrupt(op, "d");
    fs::remove_all(temp_ / "d");
    fs::create_directory_symlink(outside_ / "ssh", temp_ / "d");

    const json result = interrupted ? invoke("recover_restore_op", {{"operationId", op}})
                                    : invoke("restore_op", {{"operationId", op}});
    expect_folder_refused(result, outside_ / "ssh", interrupted);
    // The copy is still there (a rollback that kept it finalized the operation): once the link
    // is gone, it comes back.
    fs::remove(temp_ / "d");
    const json again = invoke("restore_op", {{"operationId", op}});
    EXPECT_EQ(again["restored"], 1);
    EXPECT_EQ(slurp(temp_ / "d" / "authorized_keys"), "ssh-ed25519 AAAA attaquant");
  }
}

// The file whose mark was quarantined given a second name outside before the mark comes back:
// the mark would be set under that name too. Neither a restore nor a rollback sets it; once the
// file is a file of its own again, the mark comes back.
TEST_F(HostileFileSystem, AFileGivenASecondNameOutsideGetsNoMarkBackOnRestoreOrRollback) {
  write_rule("dl", R"({"type": "remove_ads", "targets": [{"path": "%TEMP%\\dl"}]})");
  const std::string mark = "[ZoneTransfer]\nZoneId=3\n";
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "rollback" : "restore");
    fs::remove_all(temp_);
    fs::remove_all(outside_);
    spit(temp_ / "dl" / "setup.exe", "program");
    ASSERT_NO_FATAL_FAILURE(mark_downloaded(temp_ / "dl" / "setup.exe", mark));
    const json answer = confirm(plan("dl"));
    ASSERT_EQ(answer["quarantined"], 1);
    const std::string op = answer["operation_id"];
    if (interrupted) interrupt(op, "dl");
    spit(outside_ / "victim.exe", "outside");
    fs::remove(temp_ / "dl" / "setup.exe");
    fs::create_hard_link(outside_ / "victim.exe", temp_ / "dl" / "setup.exe");

    const json result = interrupted ? invoke("recover_restore_op", {{"operationId", op}})
                                    : invoke("restore_op", {{"operationId", op}});
    EXPECT_EQ(result["restored"], 0);
    ASSERT_EQ(result["errors"].size(), 1u) << result.dump();
    EXPECT_NE(result["errors"][0].get<std::string>().find("second nom"), std::string::npos) << result.dump();
    EXPECT_EQ(zone_of(outside_ / "victim.exe"), std::nullopt);

    fs::remove(temp_ / "dl" / "setup.exe");
    spit(temp_ / "dl" / "setup.exe", "program");
    const json again = invoke("restore_op", {{"operationId", op}});
    EXPECT_EQ(again["restored"], 1) << again.dump();
    EXPECT_EQ(zone_of(temp_ / "dl" / "setup.exe"), mark);
  }
}

// ---- links inside the data folder ----

TEST_F(HostileFileSystem, LinksInsideTheDataFolderAreRefusedAndNothingBehindThemIsTouched) {
  write_rule("d", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\d"}]})");
  spit(temp_ / "d" / "a", "a");
  const json answer = confirm(plan("d"));
  const std::string op = answer["operation_id"];
  const fs::path op_dir = quarantine() / op;
  constexpr const char* REFUSED = "lien refusé dans le dossier de données (jamais suivi) : ";

  // The payload folder made a link to an outside folder holding a file of the payload's name.
  const std::string payload_name = fs::directory_iterator(op_dir / "payload")->path().filename().string();
  fs::rename(op_dir / "payload", root_ / "payload-moved");
  spit(outside_ / "victims" / payload_name, "précieux");
  fs::create_directory_symlink(outside_ / "victims", op_dir / "payload");
  std::string error = invoke_error("purge_op", {{"operationId", op}});
  EXPECT_EQ(error.rfind(REFUSED, 0), 0u) << error;
  EXPECT_EQ(slurp(outside_ / "victims" / payload_name), "précieux");
  fs::remove(op_dir / "payload");
  fs::rename(root_ / "payload-moved", op_dir / "payload");

  // The manifest a link to an outside file.
  fs::rename(op_dir / "manifest.json", root_ / "manifest-moved");
  spit(outside_ / "notes.txt", "à garder");
  fs::create_symlink(outside_ / "notes.txt", op_dir / "manifest.json");
  error = invoke_error("restore_op", {{"operationId", op}});
  EXPECT_EQ(error.rfind(REFUSED, 0), 0u) << error;
  spit(op_dir / "inprogress.json", R"({"manifest_version": 2, "operation_id": ")" + op +
                                       R"(", "rule_id": "d", "rule_version": 1, "created_unix": 1})");
  error = invoke_error("recover_finalize_op", {{"operationId", op}});
  EXPECT_EQ(error.rfind(REFUSED, 0), 0u) << error;
  EXPECT_EQ(slurp(outside_ / "notes.txt"), "à garder");
  fs::remove(op_dir / "inprogress.json");
  fs::remove(op_dir / "manifest.json");
  fs::rename(root_ / "manifest-moved", op_dir / "manifest.json");

  // A dangling key file: no key is created behind it.
  fs::rename(quarantine() / "key.bin", root_ / "key-moved");
  fs::create_symlink(outside_ / "new-key", quarantine() / "key.bin");
  error = invoke_error("restore_op", {{"operationId", op}});
  EXPECT_EQ(error.rfind(REFUSED, 0), 0u) << error;
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside_ / "new-key")));
  fs::remove(quarantine() / "key.bin");
  fs::rename(root_ / "key-moved", quarantine() / "key.bin");

  // The journal a link to an outside file.
  spit(outside_ / "journal-victim", "");
  fs::remove(journal());
  fs::create_symlink(outside_ / "journal-victim", journal());
  error = invoke_error("scan_all");
  EXPECT_EQ(error.rfind(REFUSED, 0), 0u) << error;
  EXPECT_EQ(slurp(outside_ / "journal-victim"), "");
  fs::remove(journal());

  // With every link gone, the operation is whole again.
  const json restored = invoke("restore_op", {{"operationId", op}});
  EXPECT_EQ(restored["restored"], 1);
  EXPECT_EQ(slurp(temp_ / "d" / "a"), "a");
}

// ---- a very deep tree ----

TEST_F(HostileFileSystem, ATwelveThousandDeepTreeGetsAnAnswer) {
  // Made name by name from open folders: its paths are far longer than any path call accepts.
  fs::create_directories(temp_ / "deep");
  spit(temp_ / "deep" / "top.txt", "top");
  int dir = ::open((temp_ / "deep").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  for (int level = 0; level < 12000; ++level) {
    ASSERT_EQ(::mkdirat(dir, "d", 0755), 0);
    const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY);
    ::close(dir);
    ASSERT_GE(next, 0);
    dir = next;
  }
  const int file = ::openat(dir, "bottom.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(dir);
  write_rule("deep", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\deep", "recursive": true}]})");

  const json scanned = invoke("scan_one", {{"ruleId", "deep"}});
  EXPECT_GE(scanned["files"].get<int>(), 1);
  const json planned = plan("deep");
  EXPECT_GE(planned["eligible_count"].get<int>(), 1);
  // The tree is removed from open folders too, from the bottom up.
  (void)::system(("rm -rf " + (temp_ / "deep").string()).c_str());
}

// ---- a trash whose own folders are links ----

TEST_F(HostileFileSystem, ATrashWhoseFilesOrInfoIsALinkNeverEmptiesWhatItLeadsTo) {
  write_rule("bin", R"({"type": "empty_recycle_bin"})");
  const fs::path trash = root_ / "trash";
  const fs::path docs = outside_ / "docs";
  for (const std::string linked : {"files", "info"}) {
    SCOPED_TRACE(linked);
    const bool files_linked = linked == "files";
    fs::remove_all(trash);
    fs::remove_all(docs);
    spit(docs / "a.txt", "à garder");
    spit(docs / "b.txt", "à garder aussi");
    fs::create_directories(trash);
    fs::create_directory_symlink(docs, trash / linked);
    // The trash's real folder holds one item (or its description).
    spit(trash / (files_linked ? "info/old.txt.trashinfo" : "files/old.txt"), "old");
    const auto before = snapshot(docs);

    const json scanned = invoke("scan_one", {{"ruleId", "bin"}});
    EXPECT_EQ(scanned["files"], files_linked ? 0 : 1);
    EXPECT_EQ(scanned["bytes"], files_linked ? 0 : 3);
    const json planned = plan("bin");
    EXPECT_EQ(planned["eligible_count"], files_linked ? 0 : 1);
    EXPECT_EQ(planned["eligible_bytes"], files_linked ? 0 : 3);

    const std::string error =
        invoke_error("quarantine_plan", {{"operationId", planned.at("operation_id").get<std::string>()}});
    EXPECT_EQ(error, "SHEmptyRecycleBin a échoué (HRESULT 0x80070005)");
    EXPECT_EQ(snapshot(docs), before);
    EXPECT_TRUE(fs::is_symlink(trash / linked));
    EXPECT_TRUE(fs::is_empty(trash / (files_linked ? "info" : "files")));
  }
}

}  // namespace
