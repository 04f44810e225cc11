// A quarantine stopped after its items left and before the words that say so: recovery decides
// from what each place holds. Only the recorded bytes at a place let a copy go; a place holding
// something else keeps its copy and is never written over; a place that cannot be looked at stops
// the recovery with nothing deleted. Registry values, download marks and a database in WAL mode,
// each place then changed in every way, through the commands.
#include <sqlite3.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "command_test_env.h"
#include "journal.h"
#include "quarantine/records.h"
#include "registry.h"
#include "test_database.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using qv::Hive;
using ::testing::HasSubstr;
using namespace qv::testing_support;

enum class Kind { Values, Marks, WalDatabase };
// What stands at each place after the stop.
enum class Place { LeftAlone, SameBytes, OtherBytes, Deleted, Link, Folder };
enum class Way { Rollback, FinalizeThenRestore };

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Values: return "registry values";
    case Kind::Marks: return "download marks";
    case Kind::WalDatabase: return "WAL database";
  }
  return "";
}

const char* place_name(Place place) {
  switch (place) {
    case Place::LeftAlone: return "left alone";
    case Place::SameBytes: return "same bytes put back";
    case Place::OtherBytes: return "other bytes";
    case Place::Deleted: return "deleted";
    case Place::Link: return "a link";
    case Place::Folder: return "a folder";
  }
  return "";
}

constexpr const char* KEY = "Software\\Places";

class RecoveryPlaces : public CommandTest {
 protected:
  RecoveryPlaces() : CommandTest(user_home()) {}

  void SetUp() override {
    CommandTest::SetUp();
    temp_ = made("temp");
    outside_ = made("outside");
    write_rule("values", hkcu_values_action(KEY, {"*"}));
    write_rule("marks", R"({"type": "remove_ads", "targets": [{"path": "%TEMP%\\dl"}]})");
    write_rule("db", R"({"type": "sql_delete", "targets": [{"path": "%TEMP%\\db\\data.sqlite",)"
                     R"( "statements": ["DELETE FROM t WHERE id > 100"]}]})",
               {.category = "navigateurs"});
  }

  fs::path op(const std::string& id) const { return quarantine() / id; }
  fs::path db() const { return temp_ / "db" / "data.sqlite"; }

  // The items of a kind: their places, and the original bytes of each.
  std::vector<std::string> items(Kind kind) const {
    switch (kind) {
      case Kind::Values: return {"v0", "v1", "v2"};
      case Kind::Marks: return {"a.exe", "b.exe", "c.exe"};
      case Kind::WalDatabase: return {"data.sqlite"};
    }
    return {};
  }
  fs::path mark_file(const std::string& item) const { return temp_ / "dl" / item; }

  static std::string value_text(const std::vector<uint8_t>& data) { return std::string(data.begin(), data.end()); }

  static std::vector<uint8_t> value_data(const std::string& text) { return {text.begin(), text.end()}; }

  static void put_values(const std::map<std::string, std::string>& values) {
    qv::RegSubtree tree;
    for (const auto& [name, data] : values) tree.values.push_back(qv::RegValue{name, 3, value_data(data)});
    EXPECT_TRUE(qv::import_reg_export(Hive::HKCU, KEY, qv::RegExport{tree}));
  }

  // Makes the items and their originals.
  void make(Kind kind) {
    originals_.clear();
    switch (kind) {
      case Kind::Values:
        for (const std::string& name : items(kind)) originals_[name] = "valeur d'origine de " + name;
        put_values(originals_);
        break;
      case Kind::Marks:
        for (const std::string& name : items(kind)) {
          spit(mark_file(name), "programme " + name);
          originals_[name] = "[ZoneTransfer]\nZoneId=3\nHostUrl=https://exemple.fr/" + name + "\n";
          mark_downloaded(mark_file(name), originals_[name]);
        }
        break;
      case Kind::WalDatabase:
        fs::create_directories(db().parent_path());
        exec_sql(db(),
                 "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                 " INSERT INTO t SELECT i FROM n;");
        // The last connection closed folded the log in: the file alone is the database.
        ASSERT_FALSE(fs::exists(db().string() + "-wal"));
        originals_["data.sqlite"] = slurp(db());
        break;
    }
  }

  // What a reader finds at the item's place now; nullopt for nothing.
  std::optional<std::string> now(Kind kind, const std::string& item) const {
    switch (kind) {
      case Kind::Values: {
        auto value = qv::read_reg_value(Hive::HKCU, KEY, item);
        if (!value) return std::nullopt;
        return value_text(value->data);
      }
      case Kind::Marks: {
        const fs::path file = mark_file(item);
        const auto status = fs::symlink_status(file);
        if (fs::is_symlink(status)) return "lien vers " + fs::read_symlink(file).string();
        if (fs::is_directory(status)) return std::string("dossier");
        if (!fs::exists(status)) return std::nullopt;
        return zone_of(file);
      }
      case Kind::WalDatabase: {
        const auto status = fs::symlink_status(db());
        if (fs::is_symlink(status)) return "lien vers " + fs::read_symlink(db()).string();
        if (fs::is_directory(status)) return std::string("dossier");
        if (!fs::exists(status)) return std::nullopt;
        // The file and its log: what any program opening the database reads.
        const fs::path log = db().string() + "-wal";
        return slurp(db()) + (fs::exists(log) ? "|journal:" + slurp(log) : std::string());
      }
    }
    return std::nullopt;
  }

  // Puts the place in the given state, after the quarantine took the items.
  void change_places(Kind kind, Place place) {
    if (kind == Kind::Values) {
      std::map<std::string, std::string> values;
      for (const std::string& item : items(kind)) {
        values[item] = place == Place::SameBytes ? originals_.at(item) : "données plus récentes pour " + item;
      }
      if (place == Place::SameBytes || place == Place::OtherBytes) put_values(values);
      if (place == Place::Deleted) (void)qv::delete_reg_tree(Hive::HKCU, KEY);
      return;
    }
    for (const std::string& item : items(kind)) {
      const std::string other = "données plus récentes pour " + item;
      switch (kind) {
        case Kind::Values: break;
        case Kind::Marks: {
          const fs::path file = mark_file(item);
          if (place == Place::SameBytes) mark_downloaded(file, originals_.at(item));
          if (place == Place::OtherBytes) mark_downloaded(file, "[ZoneTransfer]\nZoneId=3\nHostUrl=" + other + "\n");
          if (place == Place::Deleted) fs::remove(file);
          if (place == Place::Link) {
            spit(outside_ / item, "ailleurs");
            mark_downloaded(outside_ / item, "[ZoneTransfer]\nZoneId=4\n");
            fs::remove(file);
            fs::create_symlink(outside_ / item, file);
          }
          if (place == Place::Folder) {
            fs::remove(file);
            fs::create_directory(file);
          }
          break;
        }
        case Kind::WalDatabase:
          if (place == Place::LeftAlone) {
            // The cleaning committed into the log and was stopped before the log was folded in:
            // the file still holds the recorded bytes, the log the deletions.
            spit(db(), originals_.at(item));
            fs::remove(db().string() + "-wal");
            fs::remove(db().string() + "-shm");
            sqlite3* connection = nullptr;
            ASSERT_EQ(sqlite3_open(db().c_str(), &connection), SQLITE_OK);
            ASSERT_EQ(sqlite3_db_config(connection, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(connection, "DELETE FROM t WHERE id > 100", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(connection);
            ASSERT_GT(fs::file_size(db().string() + "-wal"), 32u);
            ASSERT_EQ(row_count(db()), 100);
          }
          if (place == Place::SameBytes) spit(db(), originals_.at(item));
          // Other bytes: the cleaned database the quarantine left, as it is.
          if (place == Place::Deleted) fs::remove(db());
          if (place == Place::Link) {
            spit(outside_ / "other.sqlite", "une autre base");
            fs::remove(db());
            fs::create_symlink(outside_ / "other.sqlite", db());
          }
          if (place == Place::Folder) {
            fs::remove(db());
            fs::create_directory(db());
          }
          break;
      }
    }
  }

  // Makes every place one a restore can write to again: a link or a folder taken away, a file made.
  void clear_for_restore(Kind kind) {
    for (const std::string& item : items(kind)) {
      const fs::path place = kind == Kind::Marks ? mark_file(item) : kind == Kind::WalDatabase ? db() : fs::path();
      if (place.empty()) continue;
      const auto status = fs::symlink_status(place);
      if (fs::is_symlink(status) || fs::is_directory(status)) fs::remove(place);
      if (kind == Kind::Marks && !fs::exists(place)) spit(place, "programme " + item);
    }
  }

  // Every item is at its place with its original bytes, or has a copy in the operation that a
  // restore brings back; nothing a place held after the stop was written over.
  void expect_nothing_lost(Kind kind, const std::string& id, const std::map<std::string, std::optional<std::string>>& set,
                           bool overwrites_allowed) {
    std::map<std::string, const qv::QuarantineEntry*> copies;
    std::vector<qv::QuarantineEntry> entries;
    if (auto manifest = qv::read_manifest(op(id))) entries = manifest->entries;
    for (const qv::QuarantineEntry& entry : entries) {
      if (entry.status == "quarantined" && fs::is_regular_file(op(id) / "payload" / entry.payload_name)) {
        copies[entry.original_path] = &entry;
      }
    }
    for (const std::string& item : items(kind)) {
      SCOPED_TRACE(item);
      const auto there = now(kind, item);
      if (!overwrites_allowed && set.at(item)) EXPECT_EQ(there, set.at(item)) << "written over";
      if (there == originals_.at(item)) continue;
      bool copied = false;
      for (const auto& [path, entry] : copies) copied = copied || path.ends_with(item);
      EXPECT_TRUE(copied) << "gone, with no copy left";
    }
  }

  fs::path temp_;
  fs::path outside_;
  std::map<std::string, std::string> originals_;
};

struct Row {
  Kind kind;
  Place place;
  uint64_t restored;  // by the rollback
  uint64_t kept;
};

// Every place state after a stop between the items' leaving and their words, for each kind, rolled
// back or finalized and restored.
TEST_F(RecoveryPlaces, WhatAPlaceHoldsDecidesWhatBecomesOfItsCopy) {
  const Row rows[] = {
      {Kind::Values, Place::LeftAlone, 3, 0},      {Kind::Values, Place::SameBytes, 0, 0},
      {Kind::Values, Place::OtherBytes, 0, 3},     {Kind::Values, Place::Deleted, 3, 0},
      {Kind::Marks, Place::LeftAlone, 3, 0},       {Kind::Marks, Place::SameBytes, 0, 0},
      {Kind::Marks, Place::OtherBytes, 0, 3},      {Kind::Marks, Place::Deleted, 0, 3},
      {Kind::Marks, Place::Link, 0, 3},            {Kind::Marks, Place::Folder, 0, 3},
      {Kind::WalDatabase, Place::LeftAlone, 0, 1}, {Kind::WalDatabase, Place::SameBytes, 0, 0},
      {Kind::WalDatabase, Place::OtherBytes, 0, 1}, {Kind::WalDatabase, Place::Deleted, 1, 0},
      {Kind::WalDatabase, Place::Link, 0, 1},      {Kind::WalDatabase, Place::Folder, 0, 1},
  };
  const std::map<Kind, std::string> rule{{Kind::Values, "values"}, {Kind::Marks, "marks"}, {Kind::WalDatabase, "db"}};
  for (const Row& row : rows) {
    for (const Way way : {Way::Rollback, Way::FinalizeThenRestore}) {
      SCOPED_TRACE(std::string(kind_name(row.kind)) + ", " + place_name(row.place) +
                   (way == Way::Rollback ? ", rolled back" : ", finalized and restored"));
      fs::remove_all(temp_);
      fs::remove_all(outside_);
      fs::create_directories(outside_);
      (void)qv::delete_reg_tree(Hive::HKCU, KEY);
      make(row.kind);
      const size_t count = items(row.kind).size();
      const std::string id = plan_id(rule.at(row.kind));
      const json taken = invoke("quarantine_plan", {{"operationId", id}});
      ASSERT_EQ(taken["quarantined"], count) << taken.dump();
      // Stopped after the items left and before any word said so.
      interrupt(id, rule.at(row.kind));
      fs::remove(op(id) / "progress.jsonl");
      change_places(row.kind, row.place);
      std::map<std::string, std::optional<std::string>> set;
      for (const std::string& item : items(row.kind)) set[item] = now(row.kind, item);

      const uint64_t moved = row.place == Place::SameBytes ? 0 : count;
      EXPECT_EQ(invoke("list_interrupted"), json::array({json{{"moved", moved}, {"operation_id", id},
                                                              {"rule_id", rule.at(row.kind)}}}));
      if (way == Way::Rollback) {
        const json rolled = invoke("recover_restore_op", {{"operationId", id}});
        EXPECT_EQ(rolled["restored"], row.restored) << rolled.dump();
        EXPECT_EQ(rolled["kept"], row.kept) << rolled.dump();
        EXPECT_EQ(rolled["errors"].size(), row.kept);
        EXPECT_EQ(rolled["op_conservee"], row.kept > 0);
        EXPECT_EQ(fs::exists(op(id)), row.kept > 0);
        ASSERT_NO_FATAL_FAILURE(expect_nothing_lost(row.kind, id, set, false));
        if (row.kept > 0) {
          EXPECT_EQ(invoke("list_quarantine")[0]["en_quarantaine"], row.kept);
        }
      } else {
        const json finalized = invoke("recover_finalize_op", {{"operationId", id}});
        EXPECT_EQ(finalized["entries"], moved) << finalized.dump();
        ASSERT_NO_FATAL_FAILURE(expect_nothing_lost(row.kind, id, set, false));
        EXPECT_EQ(invoke("list_quarantine")[0]["en_quarantaine"], moved);
      }
      // What stayed in quarantine comes back on request.
      if (fs::exists(op(id))) {
        clear_for_restore(row.kind);
        const json restored = invoke("restore_op", {{"operationId", id}});
        EXPECT_EQ(restored["errors"], json::array()) << restored.dump();
        EXPECT_EQ(invoke("purge_op", {{"operationId", id}})["purged"], 0);
      }
      for (const std::string& item : items(row.kind)) {
        EXPECT_EQ(now(row.kind, item), originals_.at(item)) << item << " did not come back";
      }
      if (row.kind == Kind::WalDatabase) EXPECT_EQ(row_count(db()), 3000);
      EXPECT_FALSE(fs::exists(op(id)));
    }
  }
}

// Another program holds the registry store while a stopped quarantine of its values is taken
// back: the places cannot be looked at, so nothing is decided. The values count as moved, the
// rollback and the finalization fail naming the place and delete nothing; once the store is free,
// the rollback brings every value back.
TEST_F(RecoveryPlaces, ABusyStoreAtRecoveryKeepsEverything) {
  make(Kind::Values);
  const std::string id = plan_id("values");
  ASSERT_EQ(invoke("quarantine_plan", {{"operationId", id}})["quarantined"], 3);
  interrupt(id, "values");
  fs::remove(op(id) / "progress.jsonl");
  const auto payloads = [&] {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(op(id) / "payload")) n += entry.is_regular_file() ? 1 : 0;
    return n;
  };

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((root_ / "registry.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(invoke("list_interrupted")[0]["moved"], 3);
  const std::string rolled = invoke_error("recover_restore_op", {{"operationId", id}});
  EXPECT_THAT(rolled, HasSubstr("impossible de voir ce que contient HKCU\\Software\\Places!v"));
  EXPECT_THAT(rolled, HasSubstr("l'opération reste interrompue"));
  EXPECT_THAT(invoke_error("recover_finalize_op", {{"operationId", id}}), HasSubstr("impossible de voir"));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  EXPECT_EQ(payloads(), 3u);
  EXPECT_TRUE(fs::exists(op(id) / "inprogress.json"));
  EXPECT_EQ(invoke("list_interrupted")[0]["moved"], 3);
  const json back = invoke("recover_restore_op", {{"operationId", id}});
  EXPECT_EQ(back, (json{{"errors", json::array()}, {"kept", 0}, {"op_conservee", false}, {"restored", 3}}));
  for (const std::string& item : items(Kind::Values)) EXPECT_EQ(now(Kind::Values, item), originals_.at(item));
}

// A key recreated by its application with one value after the whole key was taken: the subtree's
// other values exist only in the copy, which stays; the application's value is not written over.
TEST_F(RecoveryPlaces, AKeyRecreatedByItsApplicationKeepsTheWholeCopy) {
  write_rule("key", hkcu_values_action("Software", {}, true));
  make(Kind::Values);
  const std::string id = plan_id("key");
  ASSERT_EQ(invoke("quarantine_plan", {{"operationId", id}})["quarantined"], 1);
  ASSERT_FALSE(qv::read_reg_value(Hive::HKCU, KEY, "v0"));
  interrupt(id, "key");
  fs::remove(op(id) / "progress.jsonl");
  put_values({{"v0", "écrit de nouveau"}});

  EXPECT_EQ(invoke("list_interrupted")[0]["moved"], 1);
  const json rolled = invoke("recover_restore_op", {{"operationId", id}});
  EXPECT_EQ(rolled["kept"], 1) << rolled.dump();
  EXPECT_EQ(rolled["restored"], 0);
  EXPECT_EQ(now(Kind::Values, "v0"), "écrit de nouveau");
  EXPECT_FALSE(now(Kind::Values, "v1"));
  EXPECT_EQ(invoke("restore_op", {{"operationId", id}})["restored"], 1);
  for (const std::string& item : items(Kind::Values)) EXPECT_EQ(now(Kind::Values, item), originals_.at(item));
}

// An immutable store cannot give up its values: the quarantine stops with the store's reason and
// journals an error, and every value stays.
TEST_F(RecoveryPlaces, AnImmutableStoreStopsTheQuarantine) {
  make(Kind::Values);
  const std::string id = plan_id("values");
  const fs::path store = root_ / "registry.db";
  ASSERT_EQ(std::system(("chattr +i '" + store.string() + "'").c_str()), 0) << "chattr +i is refused here";
  const std::string refused = invoke_error("quarantine_plan", {{"operationId", id}});
  (void)std::system(("chattr -i '" + store.string() + "'").c_str());
  EXPECT_THAT(refused, HasSubstr("écriture du registre échouée — opération interrompue"));
  EXPECT_EQ(qv::read_journal_file(journal()).back().status, "error");
  for (const std::string& item : items(Kind::Values)) EXPECT_EQ(now(Kind::Values, item), originals_.at(item));
  EXPECT_EQ(invoke("list_interrupted")[0]["moved"], 0);
}

// A manifest naming one item twice, or an unknown word in a stopped operation's progress log:
// counts are of items, and an item that may be out counts as moved.
TEST_F(RecoveryPlaces, CountsAreOfItems) {
  make(Kind::Marks);
  const std::string id = plan_id("marks");
  ASSERT_EQ(invoke("quarantine_plan", {{"operationId", id}})["quarantined"], 3);
  const fs::path manifest = op(id) / "manifest.json";
  json text = json::parse(slurp(manifest));
  text["entries"].push_back(text["entries"][0]);  // the same entry twice
  json twin = text["entries"][1];                  // another entry for one place
  twin["payload_name"] = "00009__ads.enc";
  fs::copy_file(op(id) / "payload" / text["entries"][1]["payload_name"].get<std::string>(),
                op(id) / "payload" / "00009__ads.enc");
  text["entries"].push_back(twin);
  spit(manifest, text.dump());
  EXPECT_EQ(invoke("list_quarantine")[0]["en_quarantaine"], 3);
  const json restored = invoke("restore_op", {{"operationId", id}});
  EXPECT_EQ(restored["restored"], 3) << restored.dump();
  EXPECT_EQ(restored["errors"].size(), 2u);
  for (const std::string& item : items(Kind::Marks)) EXPECT_EQ(now(Kind::Marks, item), originals_.at(item));

  make(Kind::Marks);
  const std::string stopped = plan_id("marks");
  ASSERT_EQ(invoke("quarantine_plan", {{"operationId", stopped}})["quarantined"], 3);
  interrupt(stopped, "marks");
  spit(op(stopped) / "progress.jsonl", R"({"payload_name":"00000__ads.enc","status":"zzz"})"
                                       "\n");
  EXPECT_EQ(invoke("list_interrupted")[0]["moved"], 3);
}

}  // namespace
