// The quarantine, recovery and journal commands through the dispatcher, on operation folders
// built by hand in a temporary data folder.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_test_env.h"
#include "commands.h"
#include "journal.h"
#include "quarantine/crypto.h"
#include "quarantine/records.h"
#include "restore_test_support.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using qv::testing_support::keys_of;
using qv::testing_support::slurp;
using qv::testing_support::spit;

// Every name below a folder, recursively, with file contents: a picture to compare before/after.
std::vector<std::string> snapshot(const fs::path& folder) {
  std::vector<std::string> seen;
  std::error_code ec;
  for (const auto& item : fs::recursive_directory_iterator(folder, ec)) {
    std::string line = fs::relative(item.path(), folder).string();
    if (item.is_regular_file()) line += "=" + slurp(item.path());
    seen.push_back(line);
  }
  std::sort(seen.begin(), seen.end());
  return seen;
}

class OperationCommands : public qv::testing_support::CommandTest {
 protected:
  OperationCommands()
      : CommandTest({{"QUORVANE_RULES_DIR", "rules"}, {"LOCALAPPDATA", "local"}, {"XDG_CONFIG_HOME", "config"},
                     {"QUORVANE_REGISTRY", "registry.db"}, {"TEMP", "places"}}) {}
  void SetUp() override {
    CommandTest::SetUp();
    fs::create_directories(root_ / "places");
  }

  // A finished (or, with `interrupted`, cut short) operation whose files came from places/.
  qv::Manifest make_operation(const std::string& id, const std::string& rule_id, uint64_t created,
                              const std::vector<std::pair<std::string, std::string>>& files,
                              bool interrupted = false) {
    auto key = qv::load_or_create_key(quarantine());
    EXPECT_TRUE(key);
    const fs::path op = quarantine() / id;
    fs::create_directories(op / "payload");
    qv::Manifest manifest;
    manifest.operation_id = id;
    manifest.rule_id = rule_id;
    manifest.created_unix = created;
    for (const auto& [name, content] : files) {
      qv::QuarantineEntry entry;
      entry.original_path = (root_ / "places" / name).string();
      entry.payload_name = qv::file_payload_name(manifest.entries.size(), entry.original_path);
      entry.bytes = content.size();
      entry.sha256 = qv::sha256_hex(content);
      entry.encrypted = true;
      entry.status = "quarantined";
      spit(op / "payload" / entry.payload_name, *qv::encrypt_payload(*key, content, entry.original_path));
      manifest.entries.push_back(entry);
    }
    if (interrupted) {
      qv::InProgress marker{2, id, rule_id, 1, created};
      spit(op / "inprogress.json", qv::serialize_in_progress(marker));
      std::string log;
      for (const auto& entry : manifest.entries) log += qv::serialize_entry_line(entry) + "\n";
      spit(op / "entries.jsonl", log);
    } else {
      EXPECT_TRUE(qv::write_manifest(op, manifest));
    }
    return manifest;
  }

};

TEST_F(OperationCommands, ListingWithoutAQuarantineFolderIsEmpty) {
  EXPECT_EQ(invoke("list_quarantine"), json::array());
  EXPECT_EQ(invoke("list_interrupted"), json::array());
  EXPECT_EQ(invoke("read_journal"), json::array());
}

TEST_F(OperationCommands, ListingIsNewestFirstAndSkipsWhatIsNotAFinishedOperation) {
  const std::string action = R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\x"}]})";
  write_rule("r1", action, {.name = "Premier nom", .file = "a"});
  write_rule("r1", action, {.name = "Second nom", .file = "b"});
  make_operation("op-old", "r1", 100, {{"o1", "1"}});
  make_operation("op-new", "gone-rule", 300, {{"n1", "12"}, {"n2", "345"}, {"n3", "6789"}});
  make_operation("op-same-1", "r1", 200, {});
  make_operation("op-same-2", "r1", 200, {});
  make_operation("op-cut", "r1", 400, {{"c", "c"}}, /*interrupted=*/true);
  // An operation folder reached through a link is never read: links in the data folder are not
  // followed.
  make_operation("op-elsewhere", "r1", 250, {{"e1", "12345"}});
  fs::create_directories(root_ / "moved");
  fs::rename(quarantine() / "op-elsewhere", root_ / "moved" / "op-elsewhere");
  fs::create_directory_symlink(root_ / "moved" / "op-elsewhere", quarantine() / "op-linked");
  fs::create_directories(quarantine() / "op-broken");
  spit(quarantine() / "op-broken" / "manifest.json", "{pas du json");
  spit(quarantine() / "stray-file", "x");
  // A partly restored operation counts only what is still in quarantine.
  qv::Manifest partial = *qv::read_manifest(quarantine() / "op-new");
  partial.entries[1].status = "restored";
  ASSERT_TRUE(qv::write_manifest(quarantine() / "op-new", partial));
  fs::remove(quarantine() / "op-new" / "payload" / partial.entries[1].payload_name);

  // Equal instants keep the folder listing's order; duplicate rule ids take the later name.
  std::vector<std::string> same_order, rule_order;
  for (const auto& item : fs::directory_iterator(quarantine())) {
    const std::string name = item.path().filename().string();
    if (name.starts_with("op-same")) same_order.push_back(name);
  }
  for (const auto& item : fs::directory_iterator(root_ / "rules" / "windows")) {
    rule_order.push_back(item.path().filename().string());
  }
  const std::string later_name = rule_order.back() == "b.json" ? "Second nom" : "Premier nom";

  const json listing = invoke("list_quarantine");
  ASSERT_EQ(listing.size(), 4u);
  EXPECT_EQ(keys_of(listing[0]), (std::vector<std::string>{"bytes", "created_unix", "en_quarantaine",
                                                             "operation_id", "rule_id", "rule_name", "total"}));
  EXPECT_EQ(listing[0], (json{{"operation_id", "op-new"}, {"rule_id", "gone-rule"}, {"rule_name", "gone-rule"},
                              {"total", 3}, {"en_quarantaine", 2}, {"bytes", 6}, {"created_unix", 300}}));
  EXPECT_EQ(listing[1]["operation_id"], same_order[0]);
  EXPECT_EQ(listing[2]["operation_id"], same_order[1]);
  EXPECT_EQ(listing[3]["operation_id"], "op-old");
  EXPECT_EQ(listing[3]["rule_name"], later_name);
}

TEST_F(OperationCommands, ListedBytesStopAtTheLargestNumber) {
  struct Case {
    std::vector<uint64_t> sizes;
    uint64_t bytes;
  };
  const Case cases[] = {
      {{UINT64_MAX, UINT64_MAX}, UINT64_MAX},
      {{UINT64_MAX - 1, 1}, UINT64_MAX},
      {{UINT64_MAX - 2, 1}, UINT64_MAX - 1},
      {{UINT64_MAX, 0, 5}, UINT64_MAX},
  };
  for (const Case& c : cases) {
    fs::remove_all(quarantine());
    qv::Manifest manifest = make_operation("op-big", "r1", 1, {});
    for (const uint64_t size : c.sizes) {
      qv::QuarantineEntry entry;
      entry.original_path = (root_ / "places" / ("big" + std::to_string(manifest.entries.size()))).string();
      entry.payload_name = qv::file_payload_name(manifest.entries.size(), entry.original_path);
      entry.bytes = size;
      entry.status = "quarantined";
      manifest.entries.push_back(entry);
    }
    ASSERT_TRUE(qv::write_manifest(quarantine() / "op-big", manifest));
    const json listing = invoke("list_quarantine");
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0]["bytes"].get<uint64_t>(), c.bytes);
    EXPECT_EQ(listing[0]["en_quarantaine"], c.sizes.size());
  }
}

TEST_F(OperationCommands, InvalidIdentifiersAreRefusedAndTouchNothing) {
  make_operation("op-1", "r1", 1, {{"a", "a"}});
  make_operation("op-2", "r1", 1, {{"b", "b"}}, /*interrupted=*/true);
  const auto before = snapshot(root_);
  for (const std::string id : {"op-1\\..\\op-2", "..", "CON", "../local", "op-1/x", ""}) {
    for (const char* command : {"restore_op", "purge_op", "recover_restore_op", "recover_finalize_op"}) {
      EXPECT_EQ(invoke_error(command, {{"operationId", id}}),
                "identifiant d'opération invalide — refusé : « " + id + " »")
          << command << " " << id;
    }
  }
  EXPECT_EQ(snapshot(root_), before);
}

TEST_F(OperationCommands, RestoreAnswersConflictsThenPurgeRemovesTheOperation) {
  make_operation("op-1", "r1", 1, {{"back.txt", "retour"}, {"taken.txt", "copie"}});
  spit(root_ / "places" / "taken.txt", "occupant");

  const json restored = invoke("restore_op", {{"operationId", "op-1"}});
  EXPECT_EQ(keys_of(restored), (std::vector<std::string>{"conflicts", "errors", "integrity_ok", "restored"}));
  EXPECT_EQ(restored["restored"], 1);
  EXPECT_EQ(restored["integrity_ok"], 1);
  EXPECT_EQ(restored["conflicts"], json::array({(root_ / "places" / "taken.txt").string()}));
  EXPECT_EQ(restored["errors"], json::array());
  EXPECT_EQ(slurp(root_ / "places" / "back.txt"), "retour");
  EXPECT_EQ(slurp(root_ / "places" / "taken.txt"), "occupant");
  EXPECT_EQ(invoke("list_quarantine")[0]["en_quarantaine"], 1);

  EXPECT_EQ(invoke("purge_op", {{"operationId", "op-1"}}), (json{{"purged", 1}}));
  EXPECT_FALSE(fs::exists(quarantine() / "op-1"));
  EXPECT_EQ(invoke("list_quarantine"), json::array());
  const std::string gone = (quarantine() / "op-1").string() + ": No such file or directory (os error 2)";
  EXPECT_EQ(invoke_error("purge_op", {{"operationId", "op-1"}}), gone);
  EXPECT_EQ(invoke_error("restore_op", {{"operationId", "op-1"}}), gone);

  const json lines = invoke("read_journal");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["kind"], "restore");
  EXPECT_EQ(lines[0]["status"], "partial");
  EXPECT_EQ(lines[0]["errors"], json::array({"conflit : …\\taken.txt"}));
  EXPECT_EQ(lines[1]["kind"], "purge");
  EXPECT_EQ(lines[1]["files"], 1);
}

TEST_F(OperationCommands, InterruptedOperationsAreListedFinalizedAndRolledBack) {
  make_operation("op-keep", "r1", 50, {{"k1", "1"}, {"k2", "2"}}, /*interrupted=*/true);
  make_operation("op-back", "r2", 60, {{"b1", "b"}}, /*interrupted=*/true);
  fs::remove(quarantine() / "op-back" / "entries.jsonl");
  spit(quarantine() / "op-back" / "entries.jsonl", "");
  // Nothing had left its place: no payload either (one without a line would be kept).
  fs::remove_all(quarantine() / "op-back" / "payload");
  fs::create_directories(quarantine() / "op-back" / "payload");

  json listed = invoke("list_interrupted");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(keys_of(listed[0]), (std::vector<std::string>{"moved", "operation_id", "rule_id"}));
  EXPECT_THAT(listed, ::testing::UnorderedElementsAre(
                          json{{"operation_id", "op-keep"}, {"rule_id", "r1"}, {"moved", 2}},
                          json{{"operation_id", "op-back"}, {"rule_id", "r2"}, {"moved", 0}}));
  EXPECT_EQ(invoke("list_quarantine"), json::array());

  EXPECT_EQ(invoke("recover_finalize_op", {{"operationId", "op-keep"}}),
            (json{{"operation_id", "op-keep"}, {"entries", 2}}));
  EXPECT_EQ(invoke("list_interrupted").size(), 1u);
  EXPECT_EQ(invoke("list_quarantine")[0]["operation_id"], "op-keep");
  EXPECT_EQ(invoke_error("recover_restore_op", {{"operationId", "op-keep"}}),
            "« " + (quarantine() / "op-keep").string() +
                " » n'est pas une opération interrompue (marqueur inprogress.json absent) — refusé");
  // Finalizing starts from the marker: without one, the answer is why it cannot be read.
  EXPECT_EQ(invoke_error("recover_finalize_op", {{"operationId", "op-keep"}}),
            (quarantine() / "op-keep" / "inprogress.json").string() + ": No such file or directory (os error 2)");

  const json rolled = invoke("recover_restore_op", {{"operationId", "op-back"}});
  EXPECT_EQ(rolled, (json{{"errors", json::array()}, {"kept", 0}, {"op_conservee", false}, {"restored", 0}}));
  EXPECT_EQ(keys_of(rolled), (std::vector<std::string>{"errors", "kept", "op_conservee", "restored"}));
  EXPECT_FALSE(fs::exists(quarantine() / "op-back"));
  EXPECT_EQ(invoke("list_interrupted"), json::array());
  EXPECT_FALSE(fs::exists(journal()));  // recovery journals nothing
}

TEST_F(OperationCommands, ReadJournalAnswersTheLastFiftyOldestFirst) {
  for (uint64_t i = 1; i <= 120; ++i) {
    auto entry = i == 1 ? qv::new_journal_entry({.kind = "scan"}, 1, 0)
                        : qv::new_journal_entry(
                              {.kind = "plan", .operation_id = "op-" + std::to_string(i), .rule_id = "r",
                               .files = i, .bytes = 3},
                              i, 2);
    ASSERT_TRUE(qv::append_journal_entry(journal(), entry));
  }
  json lines = invoke("read_journal");
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(lines.front()["files"], 71);
  EXPECT_EQ(lines.back()["files"], 120);
  EXPECT_EQ(keys_of(lines.back()),
            (std::vector<std::string>{"bytes", "code", "duration_ms", "errors", "files", "kind", "operation_id",
                                      "rule_id", "schema_version", "started_unix", "status"}));
  EXPECT_EQ(lines.back(), (json{{"schema_version", 1}, {"kind", "plan"}, {"operation_id", "op-120"},
                                {"rule_id", "r"}, {"started_unix", 120}, {"duration_ms", 2}, {"files", 120},
                                {"bytes", 3}, {"status", "success"}, {"code", 0}, {"errors", json::array()}}));

  // A line with no operation answers null identifiers.
  fs::remove(journal());
  ASSERT_TRUE(qv::append_journal_entry(
      journal(), qv::new_journal_entry({.kind = "scan"}, 1, 0)));
  lines = invoke("read_journal");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0]["operation_id"].is_null());
  EXPECT_TRUE(lines[0]["rule_id"].is_null());
}

}  // namespace

namespace {

// A marker cut by a stop, or missing fields, does not hide the operation: it is listed under its
// folder's name and what can be read of it, and rolled back.
TEST_F(OperationCommands, AnOperationWhoseMarkerDoesNotParseIsListedAndRolledBack) {
  struct Case {
    std::string marker;
    std::string rule_id;
  };
  for (const Case& c : {Case{"{", ""}, Case{R"({"rule_id": "r1", "operation_id": "op-cut"})", "r1"}}) {
    SCOPED_TRACE(c.marker);
    make_operation("op-cut", "r1", 50, {{"a.txt", "contenu a"}, {"b.txt", "contenu b"}}, /*interrupted=*/true);
    spit(quarantine() / "op-cut" / "inprogress.json", c.marker);
    EXPECT_EQ(invoke("list_interrupted"),
              json::array({json{{"operation_id", "op-cut"}, {"rule_id", c.rule_id}, {"moved", 2}}}));
    EXPECT_EQ(invoke("recover_restore_op", {{"operationId", "op-cut"}}),
              (json{{"errors", json::array()}, {"kept", 0}, {"op_conservee", false}, {"restored", 2}}));
    EXPECT_EQ(slurp(root_ / "places" / "a.txt"), "contenu a");
    EXPECT_EQ(slurp(root_ / "places" / "b.txt"), "contenu b");
    EXPECT_FALSE(fs::exists(quarantine() / "op-cut"));
    EXPECT_EQ(invoke("list_interrupted"), json::array());
    fs::remove(root_ / "places" / "a.txt");
    fs::remove(root_ / "places" / "b.txt");
  }
}

// A folder that a rollback of an earlier kind left when it was stopped (its marker deleted first,
// the copies still there, every item back) is listed, and the rollback finishes it.
TEST_F(OperationCommands, AFolderLeftByAStoppedRollbackIsListedAndFinished) {
  make_operation("op-left", "r1", 50, {{"a.txt", "contenu a"}, {"b.txt", "contenu b"}}, /*interrupted=*/true);
  spit(root_ / "places" / "a.txt", "contenu a");
  spit(root_ / "places" / "b.txt", "contenu b");
  fs::remove(quarantine() / "op-left" / "inprogress.json");
  EXPECT_EQ(invoke_error("restore_op", {{"operationId", "op-left"}}),
            (quarantine() / "op-left" / "manifest.json").string() + ": No such file or directory (os error 2)");

  // Every item is at its place again: none is counted as moved.
  EXPECT_EQ(invoke("list_interrupted"),
            json::array({json{{"operation_id", "op-left"}, {"rule_id", ""}, {"moved", 0}}}));
  const json rolled = invoke("recover_restore_op", {{"operationId", "op-left"}});
  EXPECT_EQ(rolled["kept"], 0);
  EXPECT_FALSE(fs::exists(quarantine() / "op-left"));
  EXPECT_EQ(slurp(root_ / "places" / "a.txt"), "contenu a");
  EXPECT_EQ(invoke("list_interrupted"), json::array());
}

// What a listing counts as in quarantine is what can still be restored: not the items a rollback
// put back, not the copies a stopped purge deleted.
TEST_F(OperationCommands, ListingsCountOnlyWhatCanStillBeRestored) {
  // A rollback that keeps the operation for a copy no log line names, its items all back.
  make_operation("op-rolled", "r1", 50, {{"a.txt", "aa"}, {"b.txt", "bbb"}, {"c.txt", "c"}}, /*interrupted=*/true);
  spit(quarantine() / "op-rolled" / "payload" / "00003__d.txt.enc", "copie sans ligne");
  const json rolled = invoke("recover_restore_op", {{"operationId", "op-rolled"}});
  EXPECT_EQ(rolled["restored"], 3);
  EXPECT_EQ(rolled["op_conservee"], true);
  EXPECT_EQ(invoke("list_interrupted"), json::array());
  json listing = invoke("list_quarantine");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]["total"], 3);
  EXPECT_EQ(listing[0]["en_quarantaine"], 0);
  EXPECT_EQ(listing[0]["bytes"], 0);
  EXPECT_EQ(invoke("restore_op", {{"operationId", "op-rolled"}}),
            (json{{"conflicts", json::array()}, {"errors", json::array()}, {"integrity_ok", 0}, {"restored", 0}}));
  EXPECT_EQ(invoke("purge_op", {{"operationId", "op-rolled"}}), (json{{"purged", 0}}));
  EXPECT_FALSE(fs::exists(quarantine() / "op-rolled"));

  // A purge stopped dead: two copies recorded as purged, one deleted, the other still there. The
  // one still there was not purged: it is listed and restored.
  const qv::Manifest manifest =
      make_operation("op-purged", "r1", 60, {{"e.txt", "e"}, {"f.txt", "ff"}, {"g.txt", "ggg"}, {"h.txt", "hhhh"}});
  fs::remove(quarantine() / "op-purged" / "payload" / manifest.entries[0].payload_name);
  spit(quarantine() / "op-purged" / "progress.jsonl",
       qv::serialize_progress_line({manifest.entries[0].payload_name, "purged"}) + "\n" +
           qv::serialize_progress_line({manifest.entries[1].payload_name, "purged"}) + "\n");
  listing = invoke("list_quarantine");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0]["total"], 4);
  EXPECT_EQ(listing[0]["en_quarantaine"], 3);
  EXPECT_EQ(listing[0]["bytes"], 9);
  const json restored = invoke("restore_op", {{"operationId", "op-purged"}});
  EXPECT_EQ(restored["restored"], 3);
  EXPECT_EQ(restored["errors"], json::array());
  EXPECT_FALSE(fs::exists(root_ / "places" / "e.txt"));
  EXPECT_EQ(slurp(root_ / "places" / "f.txt"), "ff");
  EXPECT_EQ(invoke("list_quarantine")[0]["en_quarantaine"], 0);
}

// A folder standing where a copy should be is reported where the copy is read.
TEST_F(OperationCommands, AFolderInPlaceOfACopyIsAReadFailure) {
  const qv::Manifest manifest = make_operation("op-1", "r1", 1, {{"a.txt", "a"}});
  const fs::path payload = quarantine() / "op-1" / "payload" / manifest.entries[0].payload_name;
  fs::remove(payload);
  fs::create_directory(payload);
  const json restored = invoke("restore_op", {{"operationId", "op-1"}});
  EXPECT_EQ(restored["errors"], json::array({"lecture payload KO : " + manifest.entries[0].payload_name + " (" +
                                             payload.string() + ": Is a directory (os error 21))"}));
  EXPECT_EQ(invoke("list_quarantine")[0]["en_quarantaine"], 1);
}

}  // namespace

namespace {

using qv::testing_support::run_chattr;

// A purge stopped by a copy that cannot be deleted answers the system's error naming that copy;
// run again, it counts every entry the manifest still calls quarantined, the copy it had already
// deleted included.
TEST_F(OperationCommands, APurgeRunAgainAfterAStopCountsTheCopiesAlreadyGone) {
  const qv::Manifest manifest = make_operation("op-1", "r1", 1, {{"a", "a"}, {"b", "b"}, {"c", "c"}});
  const fs::path stuck = quarantine() / "op-1" / "payload" / manifest.entries[1].payload_name;
  run_chattr("+i", stuck);
  const std::string error = invoke_error("purge_op", {{"operationId", "op-1"}});
  run_chattr("-i", stuck);
  EXPECT_EQ(error, stuck.string() + ": Operation not permitted (os error 1)");
  EXPECT_FALSE(fs::exists(quarantine() / "op-1" / "payload" / manifest.entries[0].payload_name));

  EXPECT_EQ(invoke("purge_op", {{"operationId", "op-1"}}), (json{{"purged", 3}}));
  EXPECT_FALSE(fs::exists(quarantine() / "op-1"));
  const json lines = invoke("read_journal");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["files"], 3);
}

}  // namespace

namespace {

// Each system error the commands answer, or put in a journal line, names the file it was met on:
// an immutable record, a FIFO where a folder of the data folder should be. Where the work was done
// before the error (a restore, then its manifest), the answer says both.
TEST_F(OperationCommands, SystemErrorsNameTheirFile) {
  write_rule("files", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\cache"}]})");
  const fs::path op = quarantine() / "op-1";
  struct Case {
    const char* what;
    std::function<fs::path()> prepare;  // the file the error must name
    std::function<std::string()> answer;
    std::string system_text;
    bool immutable = false;
  };
  const auto restore = [&] { return invoke_error("restore_op", {{"operationId", "op-1"}}); };
  const std::vector<Case> cases = {
      {"progress log",
       [&] {
         make_operation("op-1", "r1", 1, {{"a", "a"}});
         spit(op / "progress.jsonl", "");
         return op / "progress.jsonl";
       },
       restore, "Operation not permitted (os error 1)", true},
      {"marker at the end of a rollback",
       [&] {
         make_operation("op-1", "r1", 1, {{"a", "a"}}, /*interrupted=*/true);
         return op / "inprogress.json";
       },
       [&] { return invoke_error("recover_restore_op", {{"operationId", "op-1"}}); },
       "Operation not permitted (os error 1)", true},
      {"FIFO in place of the quarantine folder",
       [&] {
         fs::create_directories(quarantine().parent_path());
         EXPECT_EQ(::mkfifo(quarantine().c_str(), 0600), 0);
         spit(root_ / "places" / "cache" / "a.tmp", "a");
         return quarantine();
       },
       [&] { return confirm_error(plan("files")); }, "File exists (os error 17)"},
      {"FIFO in place of the payload folder",
       [&] {
         make_operation("op-1", "r1", 1, {{"a", "a"}});
         fs::remove_all(op / "payload");
         EXPECT_EQ(::mkfifo((op / "payload").c_str(), 0600), 0);
         return op / "payload";
       },
       restore, "Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ / "local");
    fs::remove_all(root_ / "places");
    fs::create_directories(root_ / "places");
    const fs::path file = c.prepare();
    if (c.immutable) run_chattr("+i", file);
    const std::string error = c.answer();
    if (c.immutable) run_chattr("-i", file);
    EXPECT_EQ(error, file.string() + ": " + c.system_text);
  }
}

// An immutable manifest: the files go back and their copies go, and the answer and the journal
// line say so beside the manifest that could not be replaced.
TEST_F(OperationCommands, ARestoreWhoseManifestCannotBeReplacedSaysWhatItRestored) {
  make_operation("op-1", "r1", 1, {{"a", "a"}, {"b", "b"}, {"c", "c"}});
  const fs::path manifest = quarantine() / "op-1" / "manifest.json";
  run_chattr("+i", manifest);
  const json restored = invoke("restore_op", {{"operationId", "op-1"}});
  run_chattr("-i", manifest);
  EXPECT_EQ(restored["restored"], 3);
  EXPECT_EQ(restored["integrity_ok"], 3);
  EXPECT_EQ(restored["conflicts"], json::array());
  EXPECT_EQ(restored["errors"], json::array({"restauration faite, manifeste non réécrit : " + manifest.string() +
                                             ": Operation not permitted (os error 1)"}));
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(slurp(root_ / "places" / name), name);
  EXPECT_EQ(snapshot(quarantine() / "op-1" / "payload"), std::vector<std::string>{});
  const json lines = invoke("read_journal");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["status"], "partial");
  EXPECT_EQ(lines[0]["files"], 3);
  EXPECT_EQ(lines[0]["errors"],
            json::array({"restauration faite, manifeste non réécrit : …\\manifest.json: Operation not permitted (os error 1)"}));
  // The records still tell that nothing is left in quarantine.
  EXPECT_EQ(invoke("list_quarantine")[0]["en_quarantaine"], 0);
}

}  // namespace
