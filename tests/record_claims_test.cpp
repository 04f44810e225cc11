// Records claim, places tell. A word planted or altered in a progress log, an entry log or a
// marker never costs a copy whose item is not back, never counts as moved an item that never left,
// and a record that cannot be read says which; a registry store that another program holds or
// that fills its disk stops the operation with its reason. Everything through the dispatcher, on
// real quarantines made by the commands.
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_test_env.h"
#include "journal.h"
#include "quarantine/records.h"
#include "registry.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using qv::Hive;
using ::testing::HasSubstr;
using namespace qv::testing_support;

class RecordClaims : public CommandTest {
 protected:
  RecordClaims() : CommandTest(user_home()) {}

  void SetUp() override {
    CommandTest::SetUp();
    write_rule("files", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\claims"}]})");
    write_rule("values", hkcu_values_action("Software\\Claims", {"*"}));
  }

  // `count` files under temp/claims, each with content of its own; taken into a new operation.
  std::map<fs::path, std::string> make_files(int count) {
    std::map<fs::path, std::string> files;
    for (int i = 0; i < count; ++i) {
      const fs::path path = root_ / "temp" / "claims" / ("f" + std::to_string(i) + ".txt");
      files.emplace(path, "contenu " + std::to_string(i) + std::string(static_cast<size_t>(i) * 3, 'x'));
      spit(path, files[path]);
    }
    return files;
  }

  // Plans and confirms the rule; the operation's identifier.
  std::string take(const std::string& rule, int expected) {
    const std::string id = plan_id(rule);
    const json taken = invoke("quarantine_plan", {{"operationId", id}});
    EXPECT_EQ(taken["quarantined"], expected) << taken.dump();
    return id;
  }

  fs::path op(const std::string& id) const { return quarantine() / id; }

  size_t copies(const std::string& id) const {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(op(id) / "payload")) n += entry.is_regular_file() ? 1 : 0;
    return n;
  }

  void append(const fs::path& file, const std::string& text) { spit(file, (fs::exists(file) ? slurp(file) : "") + text); }

  static void expect_back(const std::map<fs::path, std::string>& files) {
    for (const auto& [path, content] : files) EXPECT_EQ(slurp(path), content) << path;
  }

  // The entries of an operation, as its manifest holds them.
  std::vector<qv::QuarantineEntry> entries_of(const std::string& id) const {
    auto manifest = qv::read_manifest(op(id));
    EXPECT_TRUE(manifest) << manifest.error().message;
    return manifest ? manifest->entries : std::vector<qv::QuarantineEntry>{};
  }

  // Writes the values into HKCU\Software\Claims in one change (each replaced in place).
  static void put_values(const std::map<std::string, std::vector<uint8_t>>& values) {
    qv::RegSubtree tree;
    for (const auto& [name, data] : values) tree.values.push_back(qv::RegValue{name, 3, data});
    EXPECT_TRUE(qv::import_reg_export(Hive::HKCU, "Software\\Claims", qv::RegExport{tree}));
  }

  // Values v0..v(n-1) of HKCU\Software\Claims, 40 bytes each.
  static std::map<std::string, std::vector<uint8_t>> make_values(int count) {
    std::map<std::string, std::vector<uint8_t>> values;
    for (int i = 0; i < count; ++i) {
      std::vector<uint8_t> data(40);
      for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(1 + i * 3 + k);
      values.emplace("v" + std::to_string(i), std::move(data));
    }
    put_values(values);
    return values;
  }

  static std::map<std::string, std::vector<uint8_t>> values_now() {
    std::map<std::string, std::vector<uint8_t>> now;
    if (auto listed = qv::list_reg_values(Hive::HKCU, "Software\\Claims")) {
      for (auto& value : *listed) now.emplace(value.name, std::move(value.data));
    }
    return now;
  }
};

// One line added to the progress log of a finished operation, whatever its word, puts no copy at
// risk: the restore checks each word against the place and the payload folder. An unknown word is
// a record error that names the log, and nothing is deleted.
TEST_F(RecordClaims, APlantedProgressLineCostsNoCopy) {
  for (const std::string word : {"restored", "purged"}) {
    SCOPED_TRACE(word);
    const auto files = make_files(3);
    const std::string id = take("files", 3);
    const std::string payload = entries_of(id)[1].payload_name;
    append(op(id) / "progress.jsonl", R"({"payload_name":")" + payload + R"(","status":")" + word + "\"}\n");
    // The listing counts what the restore will restore.
    EXPECT_EQ(invoke("list_quarantine")[0]["en_quarantaine"], 3);

    const json restored = invoke("restore_op", {{"operationId", id}});
    EXPECT_EQ(restored["restored"], 3) << restored.dump();
    EXPECT_EQ(restored["errors"], json::array());
    expect_back(files);
    EXPECT_EQ(copies(id), 0u);
    EXPECT_EQ(invoke("purge_op", {{"operationId", id}})["purged"], 0);
  }

  const auto files = make_files(3);
  const std::string id = take("files", 3);
  const fs::path log = op(id) / "progress.jsonl";
  append(log, R"({"payload_name":")" + entries_of(id)[0].payload_name + R"(","status":"zzz"})" + "\n");
  const std::string refused = invoke_error("restore_op", {{"operationId", id}});
  EXPECT_THAT(refused, HasSubstr("statut inconnu « zzz »"));
  EXPECT_THAT(refused, HasSubstr(log.string()));
  EXPECT_THAT(invoke_error("purge_op", {{"operationId", id}}), HasSubstr(log.string()));
  EXPECT_EQ(copies(id), 3u);
  const json listed = invoke("list_quarantine");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["en_quarantaine"], 3);
  fs::remove(log);
  EXPECT_EQ(invoke("restore_op", {{"operationId", id}})["restored"], 3);
  expect_back(files);
}

// A manifest that says "restored" of an entry whose copy is still there and whose item is not back
// is believed no further than the place shows: the restore puts the item back.
TEST_F(RecordClaims, AManifestWordRestoredIsCheckedAgainstThePlace) {
  const auto files = make_files(3);
  const std::string id = take("files", 3);
  const fs::path manifest = op(id) / "manifest.json";
  std::string text = slurp(manifest);
  text.replace(text.find("\"quarantined\""), 13, "\"restored\"");
  spit(manifest, text);
  const json restored = invoke("restore_op", {{"operationId", id}});
  EXPECT_EQ(restored["restored"], 3) << restored.dump();
  EXPECT_EQ(restored["errors"], json::array());
  expect_back(files);
  EXPECT_EQ(copies(id), 0u);
}

// The same planted line in a stopped quarantine's progress log: the rollback still puts the item
// back, and nothing is counted back that is not.
TEST_F(RecordClaims, APlantedLineInAStoppedQuarantineIsCheckedAgainstThePlace) {
  const auto files = make_files(3);
  const std::string id = take("files", 3);
  const auto entries = entries_of(id);
  interrupt(id, "files");
  append(op(id) / "progress.jsonl", R"({"payload_name":")" + entries[0].payload_name + R"(","status":"restored"})" + "\n");
  EXPECT_EQ(invoke("list_interrupted")[0]["moved"], 3);
  const json rolled = invoke("recover_restore_op", {{"operationId", id}});
  EXPECT_EQ(rolled, (json{{"errors", json::array()}, {"kept", 0}, {"op_conservee", false}, {"restored", 3}}));
  expect_back(files);
  EXPECT_FALSE(fs::exists(op(id)));
}

// The entry log's own status word is never what decides: every line stands for an item whose copy
// was written, and where the item is decides the rest.
TEST_F(RecordClaims, AnEntryLogStatusWordDecidesNothing) {
  for (const std::string word : {"Quarantined", "restored", "purged", "zzz"}) {
    for (const bool finalize : {false, true}) {
      SCOPED_TRACE(word + (finalize ? " finalized" : " rolled back"));
      const auto files = make_files(2);
      const std::string id = take("files", 2);
      interrupt(id, "files");
      const fs::path log = op(id) / "entries.jsonl";
      std::string text = slurp(log);
      for (size_t at = text.find("\"quarantined\""); at != std::string::npos; at = text.find("\"quarantined\"", at)) {
        text.replace(at, 13, "\"" + word + "\"");
        at += word.size() + 2;
      }
      spit(log, text);
      EXPECT_EQ(invoke("list_interrupted"), json::array({json{{"moved", 2}, {"operation_id", id}, {"rule_id", "files"}}}));
      if (finalize) {
        EXPECT_EQ(invoke("recover_finalize_op", {{"operationId", id}})["entries"], 2);
        EXPECT_EQ(invoke("list_quarantine")[0]["en_quarantaine"], 2);
        EXPECT_EQ(invoke("restore_op", {{"operationId", id}})["restored"], 2);
        EXPECT_EQ(invoke("purge_op", {{"operationId", id}})["purged"], 0);
      } else {
        const json rolled = invoke("recover_restore_op", {{"operationId", id}});
        EXPECT_EQ(rolled, (json{{"errors", json::array()}, {"kept", 0}, {"op_conservee", false}, {"restored", 2}}));
      }
      expect_back(files);
      EXPECT_FALSE(fs::exists(op(id)));
    }
  }
}

// A marker left beside a manifest (its deletion failed) makes no interrupted operation of a
// finished one: nothing lists it as such, nothing rebuilds a smaller manifest from it, and the
// operation is restored or purged whole, the marker going with the first of them.
TEST_F(RecordClaims, AMarkerBesideAManifestLeavesTheOperationWhole) {
  const auto marker_of = [](const std::string& id) {
    return qv::serialize_in_progress(qv::InProgress{2, id, "files", 1, 1});
  };
  auto files = make_files(5);
  const std::string id = take("files", 5);
  spit(op(id) / "inprogress.json", marker_of(id));
  EXPECT_EQ(invoke("list_interrupted"), json::array());
  EXPECT_THAT(invoke_error("recover_finalize_op", {{"operationId", id}}), HasSubstr("n'est pas une opération interrompue"));
  EXPECT_THAT(invoke_error("recover_restore_op", {{"operationId", id}}), HasSubstr("n'est pas une opération interrompue"));
  EXPECT_EQ(entries_of(id).size(), 5u);
  EXPECT_EQ(invoke("list_quarantine")[0]["en_quarantaine"], 5);
  EXPECT_EQ(invoke("restore_op", {{"operationId", id}})["restored"], 5);
  expect_back(files);
  EXPECT_FALSE(fs::exists(op(id) / "inprogress.json"));
  EXPECT_EQ(invoke("purge_op", {{"operationId", id}})["purged"], 0);

  files = make_files(5);
  const std::string purged = take("files", 5);
  spit(op(purged) / "inprogress.json", marker_of(purged));
  EXPECT_EQ(invoke("purge_op", {{"operationId", purged}})["purged"], 5);
  EXPECT_FALSE(fs::exists(op(purged)));
}

// A registry quarantine stopped after its lines and before its commit moved nothing: the values
// are all still in the store, some changed since by their program. The unchanged ones never left:
// nothing counts them as moved and their copies go. The changed ones may hold newer data than
// their copies, which may also be all that is left of the originals: nothing is written over them,
// their copies stay, and only an explicit restore brings the originals back. Values of a group
// that was committed are moved, and come back.
TEST_F(RecordClaims, RegistryValuesThatNeverLeftAreNeverWrittenBack) {
  for (const std::string way : {"rollback", "finalize"}) {
    SCOPED_TRACE(way);
    const auto before = make_values(60);
    const std::string id = take("values", 60);
    std::map<std::string, std::string> payload_of;  // value name -> payload
    for (const auto& entry : entries_of(id)) {
      payload_of[entry.original_path.substr(entry.original_path.rfind('!') + 1)] = entry.payload_name;
    }
    interrupt(id, "values");
    // The first twenty left in a committed group, as the quarantine says; the others never left:
    // back in the store as they were, the last ten changed since.
    std::string said;
    std::map<std::string, std::vector<uint8_t>> expected;
    for (int i = 0; i < 60; ++i) {
      const std::string name = "v" + std::to_string(i);
      if (i < 20) {
        said += R"({"payload_name":")" + payload_of.at(name) + R"(","status":"quarantined"})" + "\n";
        expected[name] = before.at(name);
        continue;
      }
      std::vector<uint8_t> data = before.at(name);
      if (i >= 50) data.assign(5, static_cast<uint8_t>(i));
      expected[name] = data;
    }
    std::map<std::string, std::vector<uint8_t>> stayed = expected;
    for (int i = 0; i < 20; ++i) stayed.erase("v" + std::to_string(i));
    put_values(stayed);
    spit(op(id) / "progress.jsonl", said);
    EXPECT_EQ(invoke("list_interrupted")[0]["moved"], 30);
    if (way == "rollback") {
      const json rolled = invoke("recover_restore_op", {{"operationId", id}});
      EXPECT_EQ(rolled["restored"], 20) << rolled.dump();
      EXPECT_EQ(rolled["kept"], 10);
      EXPECT_EQ(rolled["op_conservee"], true);
      ASSERT_EQ(rolled["errors"].size(), 10u);
      EXPECT_EQ(rolled["errors"][0],
                "autre chose à l'emplacement depuis, copie conservée (aucun écrasement) : HKCU\\Software\\Claims!v50");
      EXPECT_EQ(values_now(), expected);  // nothing written over the newer data
      EXPECT_EQ(copies(id), 10u);
      EXPECT_EQ(invoke("list_quarantine")[0]["en_quarantaine"], 10);
    } else {
      EXPECT_EQ(invoke("recover_finalize_op", {{"operationId", id}})["entries"], 30);
      EXPECT_EQ(values_now(), stayed);
      EXPECT_EQ(copies(id), 30u);
    }
    // The user's restore brings back every original.
    const json restored = invoke("restore_op", {{"operationId", id}});
    EXPECT_EQ(restored["restored"], way == "rollback" ? 10 : 30) << restored.dump();
    EXPECT_EQ(restored["errors"], json::array());
    EXPECT_EQ(values_now(), before);
    EXPECT_EQ(invoke("purge_op", {{"operationId", id}})["purged"], 0);
    EXPECT_FALSE(fs::exists(op(id)));
    ASSERT_TRUE(qv::delete_reg_tree(Hive::HKCU, "Software\\Claims"));
  }
}

// Another program holds the store: the quarantine waits once, a few seconds, then stops with the
// reason, the journal says "error", and every value is where it was.
TEST_F(RecordClaims, ALockedRegistryStoreStopsTheQuarantineWithItsReason) {
  const auto before = make_values(6);
  const std::string id = plan_id("values");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((root_ / "registry.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string refused = invoke_error("quarantine_plan", {{"operationId", id}});
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_THAT(refused, HasSubstr("registre occupé par un autre programme"));
  EXPECT_EQ(values_now(), before);
  const auto lines = qv::read_journal_file(journal());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().kind, "quarantine");
  EXPECT_EQ(lines.back().status, "error");
  EXPECT_EQ(invoke("list_interrupted"), json::array({json{{"moved", 0}, {"operation_id", id}, {"rule_id", "values"}}}));
  EXPECT_EQ(invoke("recover_restore_op", {{"operationId", id}})["restored"], 0);
  EXPECT_EQ(values_now(), before);
}

// A store whose disk fills while its values are taken: the operation stops with the store's error
// instead of reporting the values as taken or skipped, and once there is room again every value
// is back as it was.
TEST_F(RecordClaims, AFullRegistryStoreStopsTheQuarantineAndLosesNothing) {
  const fs::path disk = root_ / "store";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m") != 0) {
    GTEST_SKIP() << "mounting a small tmpfs is refused here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  set_env("QUORVANE_REGISTRY", (disk / "registry.db").string());
  std::map<std::string, std::vector<uint8_t>> before;
  qv::RegSubtree values;
  for (int i = 0; i < 1200; ++i) {
    std::vector<uint8_t> data(1000, static_cast<uint8_t>(i));
    values.values.push_back(qv::RegValue{"v" + std::to_string(i), 3, data});
    before.emplace("v" + std::to_string(i), std::move(data));
  }
  ASSERT_TRUE(qv::import_reg_export(Hive::HKCU, "Software\\Claims", qv::RegExport{values}));
  // What is left on the disk is far less than the rollback journal of taking every value needs.
  spit(disk / "filler", std::string(static_cast<size_t>(2 * 1024 * 1024 - fs::file_size(disk / "registry.db") - 200 * 1024), 'f'));

  const std::string id = plan_id("values");
  const std::string refused = invoke_error("quarantine_plan", {{"operationId", id}});
  EXPECT_THAT(refused, HasSubstr("écriture du registre échouée"));
  EXPECT_EQ(qv::read_journal_file(journal()).back().status, "error");

  fs::remove(disk / "filler");
  const json rolled = invoke("recover_restore_op", {{"operationId", id}});
  EXPECT_EQ(rolled["errors"], json::array()) << rolled.dump();
  EXPECT_EQ(values_now(), before);
}

// A record that cannot be read says which, and the operation stays listed.
TEST_F(RecordClaims, ARecordThatCannotBeReadSaysWhich) {
  // A progress log that is a folder, in a finished operation.
  make_files(2);
  const std::string finished = take("files", 2);
  fs::create_directory(op(finished) / "progress.jsonl");
  EXPECT_THAT(invoke_error("restore_op", {{"operationId", finished}}), HasSubstr((op(finished) / "progress.jsonl").string()));
  EXPECT_EQ(invoke("list_quarantine").size(), 1u);
  fs::remove(op(finished) / "progress.jsonl");

  // A marker that is a folder, in a stopped one: listed by its folder's name; finalization names
  // the marker; the rollback does not need it.
  auto files = make_files(2);
  const std::string stopped = take("files", 2);
  interrupt(stopped, "files");
  fs::remove(op(stopped) / "inprogress.json");
  fs::create_directory(op(stopped) / "inprogress.json");
  EXPECT_EQ(invoke("list_interrupted"), json::array({json{{"moved", 2}, {"operation_id", stopped}, {"rule_id", ""}}}));
  EXPECT_THAT(invoke_error("recover_finalize_op", {{"operationId", stopped}}),
              HasSubstr((op(stopped) / "inprogress.json").string()));
  EXPECT_EQ(invoke("recover_restore_op", {{"operationId", stopped}})["restored"], 2);
  expect_back(files);

  // A manifest that is a FIFO: named at once, never waited on.
  const std::string fifo = take("files", 2);
  fs::remove(op(fifo) / "manifest.json");
  ASSERT_EQ(::mkfifo((op(fifo) / "manifest.json").c_str(), 0600), 0);
  EXPECT_THAT(invoke_error("restore_op", {{"operationId", fifo}}), HasSubstr((op(fifo) / "manifest.json").string()));
}

}  // namespace
