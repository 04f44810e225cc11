// A quarantine stopped dead (SIGKILL of the bridge) at several moments loses nothing: every
// original is either still in place byte for byte, or named in the entry log (or the manifest)
// with a payload that opens to the same bytes.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_process.h"
#include "command_test_env.h"
#include "quarantine/crypto.h"
#include "quarantine/records.h"
#include "test_database.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace qv::testing_support;

// The bridges run in the test's own home, which the variables point at.
class QuarantineKill : public CommandTest {
 protected:
  QuarantineKill() : CommandTest(user_home()) {}
  void SetUp() override {
    CommandTest::SetUp();
    write_rule("kill", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\tree"}]})",
               {.name = "Arrêt brutal"});
  }

  // A fresh tree of `count` files of 1 to 4 KiB, each with bytes of its own.
  std::map<fs::path, std::string> make_tree(int count, uint32_t seed) {
    const fs::path tree = root_ / "temp" / "tree";
    fs::remove_all(tree);
    std::map<fs::path, std::string> files;
    std::mt19937 gen(seed);
    for (int i = 0; i < count; ++i) {
      const fs::path path = tree / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".bin");
      std::string content(1024 + gen() % (3 * 1024), '\0');
      for (char& c : content) c = static_cast<char>(gen() & 0xFF);
      spit(path, content);
      files.emplace(path, std::move(content));
    }
    return files;
  }

  size_t line_count(const fs::path& file) const {
    const std::string text = slurp(file);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // Every original in place and intact, or recorded with a payload that opens to its bytes.
  void expect_nothing_lost(const std::map<fs::path, std::string>& files, const fs::path& op_dir) {
    std::vector<qv::QuarantineEntry> entries;
    if (auto manifest = qv::read_manifest(op_dir)) entries = manifest->entries;
    for (auto& entry : qv::read_entries_lines(slurp(op_dir / "entries.jsonl"))) entries.push_back(entry);
    std::map<std::string, qv::QuarantineEntry> recorded;
    for (auto& entry : entries) recorded[entry.original_path] = entry;

    std::optional<qv::QuarantineKey> key;
    size_t taken = 0;
    for (const auto& [path, content] : files) {
      if (fs::exists(fs::symlink_status(path))) {
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
        ASSERT_EQ(slurp(path), content) << path << " changed in place";
        continue;
      }
      ++taken;
      const auto found = recorded.find(path.string());
      ASSERT_NE(found, recorded.end()) << path << " is gone without an entry";
      if (!key) {
        auto loaded = qv::load_or_create_key(quarantine());
        ASSERT_TRUE(loaded) << loaded.error().message;
        key = *loaded;
      }
      const fs::path payload = op_dir / "payload" / found->second.payload_name;
      ASSERT_TRUE(fs::is_regular_file(payload)) << path << " is gone and its payload too";
      auto opened = qv::decrypt_payload(*key, slurp(payload), found->second.original_path);
      ASSERT_TRUE(opened) << path << ": " << opened.error().message;
      ASSERT_EQ(*opened, content) << path;
      ASSERT_EQ(found->second.sha256, qv::sha256_hex(content));
    }
    RecordProperty("taken", static_cast<int>(taken));
  }

  // A moment of a running quarantine, told from its operation folder.
  struct Moment {
    const char* name;
    std::function<bool(const fs::path& op_dir)> reached;
  };
  std::function<bool(const fs::path&)> lines_at_least(size_t n) {
    return [this, n](const fs::path& op) { return line_count(op / "entries.jsonl") >= n; };
  }

  // Plans the rule on a bridge (it must announce `eligible` items), confirms it, and kills the
  // bridge once the moment is reached, the operation has finished or 30 s have passed. The
  // operation's identifier.
  std::string quarantine_killed_at(const std::string& rule, int eligible, const Moment& moment) {
    Bridge bridge;
    bridge.send("plan_rule", {{"ruleId", rule}});
    const json planned = bridge.receive();
    EXPECT_TRUE(planned.contains("ok")) << planned.dump();
    if (!planned.contains("ok")) return {};
    const std::string id = planned["ok"]["operation_id"];
    EXPECT_EQ(planned["ok"]["eligible_count"], eligible) << planned.dump().substr(0, 1500);
    const fs::path op_dir = quarantine() / id;
    bridge.send("quarantine_plan", {{"operationId", id}});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!moment.reached(op_dir) && !fs::exists(op_dir / "manifest.json") &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    bridge.kill();
    return id;
  }

  // Takes a killed operation back: a stopped one is rolled back with nothing amiss (a copy whose
  // item never left goes with the folder, unreported) and every item it moved back, a finished one
  // restored without an error.
  void take_back(const std::string& id, uint64_t moved) {
    const fs::path op_dir = quarantine() / id;
    Bridge recovering;
    if (fs::exists(op_dir / "inprogress.json")) {
      const json listed = recovering.call("list_interrupted", json::object());
      ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
      EXPECT_EQ(listed["ok"][0]["moved"], moved);
      const json rolled = recovering.call("recover_restore_op", {{"operationId", id}});
      EXPECT_EQ(rolled["ok"]["errors"], json::array()) << rolled.dump();
      EXPECT_EQ(rolled["ok"]["kept"], 0);
      EXPECT_EQ(rolled["ok"]["restored"], moved);
      EXPECT_FALSE(fs::exists(op_dir));
    } else if (fs::exists(op_dir / "manifest.json")) {
      // A folder with neither (stopped before its marker) holds nothing to take back.
      const json restored = recovering.call("restore_op", {{"operationId", id}});
      EXPECT_EQ(restored["ok"]["errors"], json::array()) << restored.dump();
    }
  }
};

TEST_F(QuarantineKill, KilledAtAnyMomentLosesNothing) {
  constexpr int FILES = 2000;
  const fs::path tree = root_ / "temp" / "tree";
  const auto files_left_at_most = [&](size_t n) {
    return [&tree, n](const fs::path&) {
      size_t left = 0;
      for (const auto& entry : fs::recursive_directory_iterator(tree)) left += entry.is_regular_file() ? 1 : 0;
      return left <= n;
    };
  };
  const std::vector<Moment> moments = {
      {"right after the confirmation", [](const fs::path&) { return true; }},
      {"after the first entry line", lines_at_least(1)},
      {"while the second group is written", lines_at_least(300)},
      {"once some files are removed", files_left_at_most(FILES - 1)},
      {"well into the removals", files_left_at_most(FILES / 2)},
      {"near the end", lines_at_least(FILES - 10)},
  };

  uint32_t seed = 1;
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    const auto files = make_tree(FILES, seed++);
    const std::string id = quarantine_killed_at("kill", FILES, moment);
    if (HasFatalFailure()) return;
    expect_nothing_lost(files, quarantine() / id);
    if (HasFatalFailure()) return;
    uint64_t gone = 0;
    for (const auto& [path, content] : files) gone += fs::exists(path) ? 0 : 1;
    take_back(id, gone);
    for (const auto& [path, content] : files) ASSERT_EQ(slurp(path), content) << path;
  }
}

// Download marks are taken in groups sharing one flush: stopped dead at any moment, every file is
// still in place byte for byte, and its mark either still on it as it was, or recorded with a
// payload that opens to it.
TEST_F(QuarantineKill, MarksKilledAtAnyMomentLoseNothing) {
  constexpr int MARKS = 600;
  write_rule("marks", R"({"type": "remove_ads", "targets": [{"path": "%TEMP%\\marks", "recursive": true}]})",
             {.name = "Marques"});
  const fs::path folder = root_ / "temp" / "marks";
  const auto file_of = [&](int i) { return folder / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i)); };
  const auto mark_of = [](int i, uint32_t seed) {
    return "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://example.org/" + std::to_string(seed) + "/" + std::to_string(i);
  };
  const auto marks_left_at_most = [&](int n) {
    return [&, n](const fs::path&) {
      int left = 0;
      for (int i = 0; i < MARKS; ++i) left += zone_of(file_of(i)) ? 1 : 0;
      return left <= n;
    };
  };
  const std::vector<Moment> moments = {
      {"right after the confirmation", [](const fs::path&) { return true; }},
      {"after the first entry line", lines_at_least(1)},
      {"while the second group is written", lines_at_least(260)},
      {"once some marks are removed", marks_left_at_most(MARKS - 1)},
      {"near the end", lines_at_least(MARKS - 10)},
  };

  uint32_t seed = 1;
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    // The last round's files go aside, out of the rule's folder (deleting many files is slow here).
    if (fs::exists(folder)) fs::rename(folder, root_ / ("marks-" + std::to_string(seed)));
    for (int i = 0; i < MARKS; ++i) {
      spit(file_of(i), "download " + std::to_string(i));
      mark_downloaded(file_of(i), mark_of(i, seed));
    }
    const std::string id = quarantine_killed_at("marks", MARKS, moment);
    if (HasFatalFailure()) return;
    const fs::path op_dir = quarantine() / id;

    std::vector<qv::QuarantineEntry> entries;
    if (auto manifest = qv::read_manifest(op_dir)) entries = manifest->entries;
    for (auto& entry : qv::read_entries_lines(slurp(op_dir / "entries.jsonl"))) entries.push_back(entry);
    std::map<std::string, qv::QuarantineEntry> recorded;
    for (auto& entry : entries) recorded[entry.original_path] = entry;
    const auto key = qv::load_or_create_key(quarantine());
    ASSERT_TRUE(key) << key.error().message;
    for (int i = 0; i < MARKS; ++i) {
      const fs::path file = file_of(i);
      ASSERT_EQ(slurp(file), "download " + std::to_string(i)) << file;
      const auto mark = zone_of(file);
      if (mark) {
        ASSERT_EQ(*mark, mark_of(i, seed)) << file << " has another mark";
        continue;
      }
      const auto found = recorded.find(file.string());
      ASSERT_NE(found, recorded.end()) << file << " lost its mark without an entry";
      const fs::path payload = op_dir / "payload" / found->second.payload_name;
      ASSERT_TRUE(fs::is_regular_file(payload)) << file << " lost its mark and its payload too";
      auto opened = qv::decrypt_payload(*key, slurp(payload), found->second.original_path);
      ASSERT_TRUE(opened) << file << ": " << opened.error().message;
      ASSERT_EQ(*opened, mark_of(i, seed)) << file;
    }
    uint64_t gone = 0;
    for (int i = 0; i < MARKS; ++i) gone += zone_of(file_of(i)) ? 0 : 1;
    take_back(id, gone);
    for (int i = 0; i < MARKS; ++i) ASSERT_EQ(zone_of(file_of(i)), mark_of(i, seed)) << file_of(i);
    ++seed;
  }
}

}  // namespace

namespace {

// A rollback stopped dead at random moments: after every stop each item is at its place byte for
// byte or still has its copy, the listing shows the operation with what is still out of place, and
// the next rollback finishes: every item back, the folder gone, nothing of ours left anywhere.
TEST_F(QuarantineKill, RollbacksKilledAtAnyMomentAreFinished) {
  constexpr int FILES = 3000;
  const auto files = make_tree(FILES, 77);
  Bridge quarantining;
  const json planned = quarantining.call("plan_rule", {{"ruleId", "kill"}});
  const std::string id = planned["ok"]["operation_id"];
  ASSERT_EQ(quarantining.call("quarantine_plan", {{"operationId", id}})["ok"]["quarantined"], FILES);
  quarantining.kill();
  // Made interrupted again, as a stop before the manifest would have left it.
  const fs::path op_dir = quarantine() / id;
  auto manifest = qv::read_manifest(op_dir);
  ASSERT_TRUE(manifest) << manifest.error().message;
  std::ofstream(op_dir / "inprogress.json")
      << qv::serialize_in_progress(qv::InProgress{2, id, "kill", 1, manifest->created_unix});
  std::ofstream log(op_dir / "entries.jsonl");
  for (const auto& entry : manifest->entries) log << qv::serialize_entry_line(entry) << "\n";
  log.close();
  fs::remove(op_dir / "manifest.json");
  auto key = qv::load_or_create_key(quarantine());
  ASSERT_TRUE(key) << key.error().message;

  std::mt19937 gen(3);
  int stopped_midway = 0;
  for (int round = 0; round < 5 && fs::exists(op_dir); ++round) {
    SCOPED_TRACE(round);
    Bridge bridge;
    bridge.send("recover_restore_op", {{"operationId", id}});
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + gen() % 150 + 100 * round));
    bridge.kill();
    if (!fs::exists(op_dir)) break;
    // What the records say against the disk.
    auto entries = qv::read_entries_lines(slurp(op_dir / "entries.jsonl"));
    qv::apply_progress(entries, qv::read_progress_lines(slurp(op_dir / "progress.jsonl")));
    uint64_t out = 0;
    for (const auto& entry : entries) {
      const auto file = files.find(fs::path(entry.original_path));
      ASSERT_NE(file, files.end());
      if (entry.status != "quarantined") {
        ASSERT_EQ(slurp(file->first), file->second) << entry.original_path << " is said back but is not";
        continue;
      }
      if (fs::exists(file->first)) {
        // Written back, not recorded yet: at its place, so not moved.
        ASSERT_EQ(slurp(file->first), file->second) << entry.original_path;
        continue;
      }
      ++out;
      auto opened = qv::decrypt_payload(*key, slurp(op_dir / "payload" / entry.payload_name), entry.original_path);
      ASSERT_TRUE(opened) << entry.original_path << " is out of place and its copy does not open";
      ASSERT_EQ(*opened, file->second);
    }
    stopped_midway += out > 0 && out < static_cast<uint64_t>(FILES) ? 1 : 0;
    Bridge lister;
    EXPECT_EQ(lister.call("list_interrupted")["ok"],
              json::array({json{{"operation_id", id}, {"rule_id", "kill"}, {"moved", out}}}));
  }
  Bridge finishing;
  if (fs::exists(op_dir)) {
    const json rolled = finishing.call("recover_restore_op", {{"operationId", id}});
    ASSERT_TRUE(rolled.contains("ok")) << rolled.dump();
    EXPECT_EQ(rolled["ok"]["kept"], 0);
  }
  EXPECT_FALSE(fs::exists(op_dir));
  for (const auto& [path, content] : files) ASSERT_EQ(slurp(path), content) << path;
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "temp")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".quorvane-")) << entry.path();
  }
  EXPECT_EQ(finishing.call("list_interrupted")["ok"], json::array());
  EXPECT_EQ(finishing.call("list_quarantine")["ok"], json::array());
  RecordProperty("stopped_midway", stopped_midway);
}

}  // namespace

namespace {

// Quarantines of WAL databases and of download marks stopped dead after a random delay, then taken
// back by a rollback or by a finalization, whichever a coin says, and a restore of whatever stayed
// in quarantine: every row and every mark comes back, whatever moment the stop hit (a database
// whose cleaning sits committed in its log included).
TEST_F(QuarantineKill, RandomStopsOfDatabasesAndMarksLoseNothing) {
  constexpr int DATABASES = 6;
  constexpr int ROWS = 2000;
  constexpr int MARKS = 300;
  json targets = json::array();
  for (int i = 0; i < DATABASES; ++i) {
    targets.push_back({{"path", "%TEMP%\\dbs\\b" + std::to_string(i) + ".sqlite"},
                       {"statements", json::array({"DELETE FROM t WHERE id > 10"})}});
  }
  write_rule("dbs", json{{"type", "sql_delete"}, {"targets", targets}}.dump(),
             {.name = "Bases", .category = "navigateurs"});
  write_rule("marks", R"({"type": "remove_ads", "targets": [{"path": "%TEMP%\\marks", "recursive": true}]})",
             {.name = "Marques"});
  const fs::path dbs = root_ / "temp" / "dbs";
  const fs::path marks = root_ / "temp" / "marks";
  const auto db_of = [&](int i) { return dbs / ("b" + std::to_string(i) + ".sqlite"); };
  const auto file_of = [&](int i) { return marks / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i)); };
  const auto mark_of = [](int i, int trial) {
    return "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://example.org/" + std::to_string(trial) + "/" + std::to_string(i);
  };

  std::mt19937 gen(35);
  for (int trial = 0; trial < 12; ++trial) {
    const bool databases = trial % 2 == 0;
    const bool finalize = (gen() & 1) != 0;
    const int delay_us = static_cast<int>(gen() % (databases ? 60000 : 120000));
    SCOPED_TRACE(std::string(databases ? "databases" : "marks") + ", stopped after " + std::to_string(delay_us) +
                 " us, " + (finalize ? "finalized" : "rolled back"));
    if (databases) {
      fs::remove_all(dbs);
      fs::create_directories(dbs);
      for (int i = 0; i < DATABASES; ++i) {
        exec_sql(db_of(i), "PRAGMA journal_mode=WAL; CREATE TABLE t(id INTEGER, v TEXT);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                               std::to_string(ROWS) + ") INSERT INTO t SELECT i, hex(randomblob(40)) FROM n;");
      }
    } else {
      if (fs::exists(marks)) fs::rename(marks, root_ / ("marks-" + std::to_string(trial)));
      for (int i = 0; i < MARKS; ++i) {
        spit(file_of(i), "download " + std::to_string(i));
        mark_downloaded(file_of(i), mark_of(i, trial));
      }
    }
    const int eligible = databases ? DATABASES : MARKS;
    const auto started = std::chrono::steady_clock::now();
    // Every other trial aims at the narrowest moment: items gone and no word of it yet (a cleaning
    // committed into a database's log before the log is folded in, marks removed before their line).
    const bool aimed = trial % 4 >= 2;
    const auto words = [](const fs::path& op) {
      return fs::exists(op / "progress.jsonl") && fs::file_size(op / "progress.jsonl") > 0;
    };
    const Moment moment{
        "after a random delay", [&](const fs::path& op) {
          if (!aimed) return std::chrono::steady_clock::now() - started > std::chrono::microseconds(delay_us);
          if (words(op)) return false;
          if (databases) {
            for (int i = 0; i < DATABASES; ++i) {
              std::error_code ec;
              if (fs::file_size(db_of(i).string() + "-wal", ec) > 32 && !ec) return true;
            }
            return false;
          }
          for (int i = 0; i < MARKS; i += 25) {
            if (!zone_of(file_of(i))) return true;
          }
          return false;
        }};
    SCOPED_TRACE(aimed ? "aimed at the moment before the words" : "random");
    const std::string id = quarantine_killed_at(databases ? "dbs" : "marks", eligible, moment);
    if (HasFatalFailure()) return;
    const fs::path op_dir = quarantine() / id;
    // Now and then a program marks again some files whose marks were taken (a new download under
    // the same name): newer data at the place, which no recovery may take for the item.
    if (!databases && (gen() & 1) != 0) {
      for (int i = 0; i < MARKS; i += 7) {
        if (!zone_of(file_of(i))) mark_downloaded(file_of(i), "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=nouveau");
      }
    }

    Bridge recovering;
    // A marker left beside a written manifest is a finished operation, not an interrupted one.
    if (!recovering.call("list_interrupted")["ok"].empty()) {
      const json answer = recovering.call(finalize ? "recover_finalize_op" : "recover_restore_op",
                                          {{"operationId", id}});
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    }
    if (fs::exists(op_dir / "manifest.json")) {
      const json restored = recovering.call("restore_op", {{"operationId", id}});
      ASSERT_TRUE(restored.contains("ok")) << restored.dump();
      EXPECT_EQ(restored["ok"]["errors"], json::array()) << restored.dump();
      EXPECT_EQ(restored["ok"]["conflicts"], json::array());
      recovering.call("purge_op", {{"operationId", id}});
    }
    if (databases) {
      for (int i = 0; i < DATABASES; ++i) EXPECT_EQ(row_count(db_of(i)), ROWS) << db_of(i);
    } else {
      for (int i = 0; i < MARKS; ++i) ASSERT_EQ(zone_of(file_of(i)), mark_of(i, trial)) << file_of(i);
    }
    EXPECT_EQ(recovering.call("list_interrupted")["ok"], json::array());
  }
}

}  // namespace
