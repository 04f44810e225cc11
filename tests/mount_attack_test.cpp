// Attacks with mount points, through the commands, on real folders: an outside folder bind-mounted
// below an allowed folder is a junction that is never crossed. A recursive rule counts it as a
// skipped link and takes nothing behind it, a target that is the mount or goes through it gives
// nothing, a wildcard never selects it, and a restore never writes into it. An outside file mounted
// at a database's or the registry store's side file is never opened by SQLite. The mounts live in
// a mount namespace of this test process's own (see mount_env.h), and are undone by each test.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_env.h"
#include "mount_env.h"
#include "registry.h"
#include "test_database.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace qv::testing_support;

// Before any thread: every worker of the quarantine must see the mounts the tests make.
const std::string& MOUNT_REFUSAL = qv::testing_support::prepare_test_process();

class MountAttack : public CommandTest {
 protected:
  MountAttack() : CommandTest(user_home({{"QUORVANE_TRASH_DIRS", "trash"}})) {}
  void SetUp() override {
    CommandTest::SetUp();
    if (!MOUNT_REFUSAL.empty()) GTEST_SKIP() << MOUNT_REFUSAL;
    temp_ = made("temp");
    outside_ = root_ / "outside";
    // The outside folder: three files, one of them a level down.
    spit(outside_ / "a.txt", "outside a");
    spit(outside_ / "b.txt", "outside b");
    spit(outside_ / "sub" / "c.txt", "outside c");
  }
  // Every mount is undone before the test's folder is removed: nothing is ever removed through one.
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) (*it)->unmount();
    mounts_.clear();
    CommandTest::TearDown();
  }

  // Bind-mounts `source` at `target` (made when missing); false when the mount is refused.
  BindMount& mount(const fs::path& source, const fs::path& target) {
    if (!fs::exists(target)) {
      if (fs::is_directory(source)) {
        fs::create_directories(target);
      } else {
        spit(target, "");
      }
    }
    mounts_.push_back(std::make_unique<BindMount>(source, target));
    return *mounts_.back();
  }

  fs::path temp_;
  fs::path outside_;
  std::vector<std::unique_ptr<BindMount>> mounts_;
};

// The attack as it was found: an outside folder mounted at TEMP/b and a recursive rule on %TEMP%.
TEST_F(MountAttack, ARecursiveRuleCountsTheMountAsALinkAndTakesNothingBehindIt) {
  spit(temp_ / "keep.txt", "inside");
  BindMount& at_b = mount(outside_, temp_ / "b");
  if (!at_b.mounted()) GTEST_SKIP() << at_b.error();
  const auto outside_before = snapshot(outside_);
  write_rule("all", R"({"type": "delete_files", "targets": [{"path": "%TEMP%", "recursive": true}]})");

  const json scanned = invoke("scan_one", {{"ruleId", "all"}});
  EXPECT_EQ(scanned["files"], 1);
  EXPECT_EQ(scanned["bytes"], 6);
  EXPECT_EQ(scanned["skipped_links"], 1);
  EXPECT_EQ(scanned["errors"], json::array());

  const json planned = plan("all");
  EXPECT_EQ(planned["eligible_count"], 1);
  EXPECT_EQ(planned["eligible_bytes"], 6);
  EXPECT_EQ(planned["excluded_count"], 1) << "the mount point, refused as a reparse point";
  const json answer = confirm(planned);
  EXPECT_EQ(answer["quarantined"], 1);
  EXPECT_FALSE(fs::exists(temp_ / "keep.txt"));
  EXPECT_EQ(snapshot(outside_), outside_before) << "nothing behind the mount is taken";

  const json restored = invoke("restore_op", {{"operationId", answer["operation_id"]}});
  EXPECT_EQ(restored["restored"], 1);
  EXPECT_EQ(restored["errors"], json::array());
  EXPECT_EQ(slurp(temp_ / "keep.txt"), "inside");
  EXPECT_EQ(snapshot(outside_), outside_before) << "nothing is written into the mount";
}

// Planned while TEMP/b was an ordinary folder; mounted over before the confirmation. The files the
// plan named are reached through the pinned folder, which refuses to enter the mount.
TEST_F(MountAttack, AMountMadeBetweenPlanAndConfirmationSendsNothingOutside) {
  for (const char* name : {"a.txt", "b.txt", "sub/c.txt"}) spit(temp_ / "b" / name, std::string("inside ") + name);
  write_rule("all", R"({"type": "delete_files", "targets": [{"path": "%TEMP%", "recursive": true}]})");
  const json planned = plan("all");
  EXPECT_EQ(planned["eligible_count"], 3);
  const auto hidden_before = snapshot(temp_ / "b");

  BindMount& at_b = mount(outside_, temp_ / "b");
  if (!at_b.mounted()) GTEST_SKIP() << at_b.error();
  const auto outside_before = snapshot(outside_);
  const json answer = confirm(planned);
  EXPECT_EQ(answer["quarantined"], 0);
  EXPECT_EQ(answer["ecart"], 3);
  EXPECT_EQ(snapshot(outside_), outside_before);
  at_b.unmount();
  EXPECT_EQ(snapshot(temp_ / "b"), hidden_before) << "the files under the mount stay too";
}

// Targets naming the mount, a path through it, or a wildcard that would match it; a database and a
// downloaded file that are files mounted from outside.
TEST_F(MountAttack, TargetsThatAreTheMountOrGoThroughItGiveNothing) {
  spit(temp_ / "n" / "kept.txt", "inside");
  exec_sql(outside_ / "h.sqlite", "CREATE TABLE t(id INTEGER); INSERT INTO t VALUES (1), (2);");
  spit(outside_ / "setup.exe", "x");
  mark_downloaded(outside_ / "setup.exe", "[ZoneTransfer]\nZoneId=3");
  mark_downloaded(outside_ / "sub" / "c.txt", "[ZoneTransfer]\nZoneId=3");
  BindMount& at_b = mount(outside_, temp_ / "b");
  if (!at_b.mounted()) GTEST_SKIP() << at_b.error();
  ASSERT_TRUE(mount(outside_ / "h.sqlite", temp_ / "h.sqlite").mounted());
  ASSERT_TRUE(mount(outside_ / "setup.exe", temp_ / "dl" / "setup.exe").mounted());
  const auto outside_before = snapshot(outside_);

  write_rule("mount", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\b", "recursive": true}]})");
  write_rule("through", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\b\\sub"}]})");
  write_rule("below", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\b\\*", "recursive": true}]})");
  write_rule("db-through", R"({"type": "sql_delete", "targets": [{"path": "%TEMP%\\b\\h.sqlite", "statements": ["DELETE FROM t"]}]})");
  write_rule("db-mounted", R"({"type": "sql_delete", "targets": [{"path": "%TEMP%\\h.sqlite", "statements": ["DELETE FROM t"]}]})");
  write_rule("ads-through", R"({"type": "remove_ads", "targets": [{"path": "%TEMP%\\b", "recursive": true}]})");
  write_rule("ads-mounted", R"({"type": "remove_ads", "targets": [{"path": "%TEMP%\\dl"}]})");
  for (const char* rule : {"mount", "through", "below", "db-through", "db-mounted", "ads-through", "ads-mounted"}) {
    SCOPED_TRACE(rule);
    const json scanned = invoke("scan_one", {{"ruleId", rule}});
    EXPECT_EQ(scanned["files"], 0);
    EXPECT_EQ(scanned["errors"], json::array());
    const json planned = plan(rule);
    EXPECT_EQ(planned["eligible_count"], 0);
    (void)confirm(planned);
  }
  EXPECT_EQ(snapshot(outside_), outside_before);
  EXPECT_EQ(row_count(outside_ / "h.sqlite"), 2);
  EXPECT_TRUE(zone_of(outside_ / "setup.exe").has_value());
  EXPECT_TRUE(zone_of(outside_ / "sub" / "c.txt").has_value());

  // A wildcard selects the ordinary folder beside the mount, never the mount.
  write_rule("wild", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\*", "recursive": true}]})");
  const json scanned = invoke("scan_one", {{"ruleId", "wild"}});
  EXPECT_EQ(scanned["files"], 1);
  EXPECT_EQ(scanned["skipped_links"], 1) << "the mounted file in dl";
  const json answer = confirm(plan("wild"));
  EXPECT_EQ(answer["quarantined"], 1);
  EXPECT_FALSE(fs::exists(temp_ / "n" / "kept.txt"));
  EXPECT_EQ(snapshot(outside_), outside_before);
}

// The folder of a quarantined file became a mount point of an outside folder: neither a restore
// nor a rollback writes into it; once the mount is gone the copy comes back.
TEST_F(MountAttack, ARestoreNeverWritesIntoAFolderThatBecameAMountPoint) {
  write_rule("d", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\d"}]})");
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "rollback" : "restore");
    fs::remove_all(temp_);
    fs::remove_all(outside_ / "ssh");
    fs::create_directories(outside_ / "ssh");
    spit(temp_ / "d" / "authorized_keys", "ssh-ed25519 AAAA attaquant");
    const json answer = confirm(plan("d"));
    ASSERT_EQ(answer["quarantined"], 1);
    const std::string op = answer["operation_id"];
    if (interrupted) interrupt(op, "d");
    BindMount& at_d = mount(outside_ / "ssh", temp_ / "d");
    if (!at_d.mounted()) GTEST_SKIP() << at_d.error();

    const json result = interrupted ? invoke("recover_restore_op", {{"operationId", op}})
                                    : invoke("restore_op", {{"operationId", op}});
    expect_folder_refused(result, outside_ / "ssh", interrupted);
    at_d.unmount();
    const json again = invoke("restore_op", {{"operationId", op}});
    EXPECT_EQ(again["restored"], 1);
    EXPECT_EQ(slurp(temp_ / "d" / "authorized_keys"), "ssh-ed25519 AAAA attaquant");
  }
}

// An allowed folder may sit on any mount: a TEMP that is itself a mount is cleaned as usual.
TEST_F(MountAttack, AnAllowedFolderThatIsItselfAMountIsCleanedAsUsual) {
  spit(root_ / "disk" / "x.tmp", "temporary");
  spit(root_ / "disk" / "deeper" / "y.tmp", "temporary too");
  BindMount& at_temp = mount(root_ / "disk", temp_);
  if (!at_temp.mounted()) GTEST_SKIP() << at_temp.error();
  write_rule("all", R"({"type": "delete_files", "targets": [{"path": "%TEMP%", "recursive": true}]})");
  const json scanned = invoke("scan_one", {{"ruleId", "all"}});
  EXPECT_EQ(scanned["files"], 2);
  EXPECT_EQ(scanned["skipped_links"], 0);
  const json answer = confirm(plan("all"));
  EXPECT_EQ(answer["quarantined"], 2);
  const json restored = invoke("restore_op", {{"operationId", answer["operation_id"]}});
  EXPECT_EQ(restored["restored"], 2);
  EXPECT_EQ(slurp(temp_ / "deeper" / "y.tmp"), "temporary too");
}

// An outside file mounted at a side file of a database the rule cleans: SQLite would write a
// journal header over it, cut it as a log, or rewrite it as a shared-memory index.
TEST_F(MountAttack, AnOutsideFileMountedAtASideFileOfADatabaseIsNeverWritten) {
  write_rule("db", R"({"type": "sql_delete", "targets": [{"path": "%TEMP%\\h.sqlite", "statements": ["DELETE FROM t"]}]})");
  const fs::path database = temp_ / "h.sqlite";
  // 13,000 bytes, none of them zero: a journal that looks hot, a log longer than SQLite keeps.
  std::string precious;
  for (int i = 0; i < 13000; ++i) precious.push_back(static_cast<char>('a' + i % 26));
  struct Case {
    std::string suffix;
    bool wal_database;
  };
  for (const Case& c : std::vector<Case>{{"-journal", false}, {"-wal", true}, {"-shm", true}}) {
    SCOPED_TRACE(c.suffix);
    for (const char* file : {"", "-journal", "-wal", "-shm"}) fs::remove(database.string() + file);
    exec_sql(database, "CREATE TABLE t(id INTEGER); INSERT INTO t VALUES (1), (2);");
    if (c.wal_database) exec_sql(database, "PRAGMA journal_mode=WAL");
    const fs::path victim = outside_ / ("victim" + c.suffix);
    spit(victim, precious);
    BindMount& at_side = mount(victim, database.string() + c.suffix);
    if (!at_side.mounted()) GTEST_SKIP() << at_side.error();

    const json planned = plan("db");
    EXPECT_EQ(planned["eligible_count"], 1);
    const json answer = confirm(planned);
    EXPECT_EQ(answer["quarantined"], 0);
    EXPECT_EQ(answer["ecart"], 1);
    EXPECT_TRUE(slurp(victim) == precious) << "the outside file is left as it was";
    at_side.unmount();
    fs::remove(database.string() + c.suffix);
    EXPECT_EQ(row_count(database), 2);
  }
}

// The same at the registry store's journal: the store is refused by the journal's path, and nothing
// is written to the outside file.
TEST_F(MountAttack, AnOutsideFileMountedAtTheRegistryStoresJournalIsNeverWritten) {
  ASSERT_TRUE(qv::write_reg_value(qv::Hive::HKCU, "Software\\App", qv::RegValue{"v", 3, {1, 2, 3}}));
  write_rule("reg", R"({"type": "delete_registry_values", "keys": [{"hive": "HKCU", "path": "Software\\App", "values": ["*"], "recursive_subkeys": true}]})");
  const fs::path journal = root_ / "registry.db-journal";
  const std::string precious(4096, 'p');
  spit(outside_ / "victim", precious);
  BindMount& at_journal = mount(outside_ / "victim", journal);
  if (!at_journal.mounted()) GTEST_SKIP() << at_journal.error();

  const std::string refused =
      journal.string() + ": registre refusé : fichier annexe qui n'est pas un fichier ordinaire à un seul nom";
  EXPECT_EQ(invoke_error("plan_rule", {{"ruleId", "reg"}}), refused);
  EXPECT_FALSE(qv::write_reg_value(qv::Hive::HKCU, "Software\\App", qv::RegValue{"w", 3, {4}}));
  EXPECT_FALSE(qv::delete_reg_tree(qv::Hive::HKCU, "Software\\App"));
  EXPECT_TRUE(slurp(outside_ / "victim") == precious) << "the outside file is left as it was";
  at_journal.unmount();
  const auto values = qv::list_reg_values(qv::Hive::HKCU, "Software\\App");
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 1u);
  EXPECT_EQ((*values)[0].name, "v");
}

// An outside file mounted on one of the program's own records, the journal or a progress log:
// refused like a link, with the record's path, and nothing is written into what is mounted there.
TEST_F(MountAttack, ARecordWithAnotherMountOnItIsNeverWritten) {
  write_rule("d", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\d"}]})");
  spit(outside_ / "notes.txt", "notes");
  for (const bool journal_record : {true, false}) {
    SCOPED_TRACE(journal_record ? "journal" : "progress log");
    spit(temp_ / "d" / "a.txt", "inside");
    const std::string op = confirm(plan("d"))["operation_id"];
    const fs::path record = journal_record ? journal() : quarantine() / op / "progress.jsonl";
    spit(record, "");
    BindMount& on_record = mount(outside_ / "notes.txt", record);
    if (!on_record.mounted()) GTEST_SKIP() << on_record.error();

    const std::string error = journal_record ? invoke_error("plan_rule", {{"ruleId", "d"}})
                                             : invoke_error("restore_op", {{"operationId", op}});
    EXPECT_EQ(error, "lien refusé dans le dossier de données (jamais suivi) : " + record.string());
    EXPECT_EQ(slurp(outside_ / "notes.txt"), "notes");
    on_record.unmount();
    fs::remove(record);
    EXPECT_EQ(invoke("restore_op", {{"operationId", op}})["restored"], 1);
  }
}

// The attack as found: TEMP/r/f, a regular file of mode 04777, exchanged again and again with
// TEMP/r/s, a link to an outside file of mode 0600, while plans and confirmations repeat. Making
// the file writable before its removal went by name and followed the link: the outside file ended
// -rwsrwxrwx. Here TEMP is a tmpfs, so that the exchanges never wait on the quarantine's flushes,
// and several such pairs, each in a folder of its own, are exchanged at once.
TEST_F(MountAttack, AFileExchangedWithALinkBeforeItsRemovalChangesNoOutsideMode) {
  constexpr int ROUNDS = 200;
  constexpr int PAIRS = 4;
  TmpfsMount tmpfs(temp_);
  if (!tmpfs.mounted()) GTEST_SKIP() << tmpfs.error();
  write_rule("r", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\r", "recursive": true}]})");
  const fs::path victim = outside_ / "victim";
  spit(victim, "outside");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const auto file = [&](int pair) { return temp_ / "r" / std::to_string(pair) / "f"; };
  const auto link = [&](int pair) { return temp_ / "r" / std::to_string(pair) / "s"; };
  for (int pair = 0; pair < PAIRS; ++pair) {
    fs::create_directories(file(pair).parent_path());
    fs::create_symlink(victim, link(pair));
  }
  const auto victim_mode = [&] {
    struct stat st {};
    EXPECT_EQ(::lstat(victim.c_str(), &st), 0);
    return st.st_mode & 07777;
  };

  int taken = 0;
  for (int round = 0; round < ROUNDS && victim_mode() == 0600; ++round) {
    // Each regular file at "f" and its link at "s" again; a new file when the last round took it.
    for (int pair = 0; pair < PAIRS; ++pair) {
      const fs::path f = file(pair);
      const fs::path s = link(pair);
      if (fs::is_symlink(f)) {
        if (fs::exists(fs::symlink_status(s))) {
          ASSERT_EQ(::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, s.c_str(), RENAME_EXCHANGE), 0);
        } else {
          fs::rename(f, s);
        }
      }
      if (!fs::exists(fs::symlink_status(f))) {
        spit(f, "inside");
        ASSERT_EQ(::chmod(f.c_str(), 04777), 0);
      }
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> attackers;
    for (int pair = 0; pair < PAIRS; ++pair) {
      attackers.emplace_back([&, f = file(pair).string(), s = link(pair).string()] {
        while (!stop.load()) (void)::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, s.c_str(), RENAME_EXCHANGE);
      });
    }
    const json answer = confirm(plan("r"));
    stop.store(true);
    for (std::thread& attacker : attackers) attacker.join();
    ASSERT_TRUE(answer.contains("quarantined")) << answer.dump();
    taken += answer["quarantined"].get<int>();
  }
  EXPECT_EQ(victim_mode(), 0600u);
  EXPECT_EQ(slurp(victim), "outside");
  EXPECT_GT(taken, 0) << "the quarantine still takes a file it finds in place";
}

// An outside file mounted on a copy in the payload folder: the purge stops at that copy, answers
// the system's error naming it, and the outside file keeps its content.
TEST_F(MountAttack, APurgeStoppedByAMountOnACopyNamesThatCopy) {
  write_rule("d", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\d"}]})");
  spit(temp_ / "d" / "a.txt", "inside");
  const std::string op = confirm(plan("d"))["operation_id"];
  const fs::path payload = quarantine() / op / "payload";
  ASSERT_EQ(std::distance(fs::directory_iterator(payload), fs::directory_iterator()), 1);
  const fs::path copy = fs::directory_iterator(payload)->path();
  BindMount& on_copy = mount(outside_ / "a.txt", copy);
  if (!on_copy.mounted()) GTEST_SKIP() << on_copy.error();

  EXPECT_EQ(invoke_error("purge_op", {{"operationId", op}}), copy.string() + ": Device or resource busy (os error 16)");
  EXPECT_EQ(slurp(outside_ / "a.txt"), "outside a");
}

}  // namespace
