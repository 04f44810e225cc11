// Operations that meet each other, a full disk and a kill: two bridges on one operation, two
// first quarantines at once, a data folder that fills up, restores stopped dead and resumed.
// Nothing is lost and every answer and listing tells the truth.
#include <stdlib.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_process.h"
#include "command_test_env.h"
#include "quarantine/crypto.h"
#include "quarantine/records.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace qv::testing_support;

constexpr const char* BUSY = "opération en cours dans une autre fenêtre : ";

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class ConcurrentOperations : public CommandTest {
 protected:
  ConcurrentOperations() : CommandTest(user_home({{"QUORVANE_TRASH_DIRS", "trash"}})) {}

  // A rule taking every file below temp/<folder>.
  void write_folder_rule(const std::string& id, const std::string& folder) {
    write_rule(id, R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\)" + folder +
                       R"(", "recursive": true}]})");
  }

  // `count` files of 1 to 4 KiB under temp/<folder>, each with bytes of its own.
  std::map<fs::path, std::string> make_tree(const std::string& folder, int count, uint32_t seed,
                                            size_t min_size = 1024) {
    std::map<fs::path, std::string> files;
    std::mt19937 gen(seed);
    for (int i = 0; i < count; ++i) {
      const fs::path path = root_ / "temp" / folder / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i));
      std::string content(min_size + gen() % (3 * 1024), '\0');
      for (char& c : content) c = static_cast<char>(gen() & 0xFF);
      spit(path, content);
      files.emplace(path, std::move(content));
    }
    return files;
  }

  static size_t present(const std::map<fs::path, std::string>& files) {
    size_t n = 0;
    for (const auto& [path, content] : files) n += fs::exists(path) && slurp(path) == content ? 1 : 0;
    return n;
  }

  static void expect_all_back(const std::map<fs::path, std::string>& files) {
    for (const auto& [path, content] : files) {
      ASSERT_TRUE(fs::exists(path)) << path;
      ASSERT_EQ(slurp(path), content) << path;
    }
  }

  static size_t temporaries_under(const fs::path& folder) {
    size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      n += starts_with(name, ".quorvane-") ? 1 : 0;
    }
    return n;
  }

  // The operation's records as every reader takes them (the manifest, the progress log beside it)
  // against the disk: each entry counted in quarantine has its copy, opening to the file's bytes;
  // each other entry is back at its place, byte for byte; the listing counts the same.
  void expect_records_truthful(const std::string& id, const std::map<fs::path, std::string>& files) {
    const fs::path op = quarantine() / id;
    auto manifest = qv::read_manifest(op);
    ASSERT_TRUE(manifest) << manifest.error().message;
    qv::apply_progress(manifest->entries, qv::read_progress_lines(slurp(op / "progress.jsonl")));
    // A copy recorded as purged but still there was not purged yet: it is in quarantine.
    for (qv::QuarantineEntry& entry : manifest->entries) {
      if (entry.status == "purged" && fs::exists(op / "payload" / entry.payload_name)) entry.status = "quarantined";
    }
    auto key = qv::load_or_create_key(quarantine());
    ASSERT_TRUE(key) << key.error().message;
    uint64_t counted = 0;
    for (const qv::QuarantineEntry& entry : manifest->entries) {
      const auto file = files.find(fs::path(entry.original_path));
      ASSERT_NE(file, files.end()) << entry.original_path;
      if (entry.status == "quarantined") {
        ++counted;
        const fs::path payload = op / "payload" / entry.payload_name;
        ASSERT_TRUE(fs::is_regular_file(payload)) << entry.original_path << " is counted but its copy is gone";
        auto opened = qv::decrypt_payload(*key, slurp(payload), entry.original_path);
        ASSERT_TRUE(opened) << entry.original_path;
        ASSERT_EQ(*opened, file->second) << entry.original_path;
      } else if (entry.status == "restored") {
        ASSERT_TRUE(fs::exists(file->first)) << entry.original_path << " is said back but is not";
        ASSERT_EQ(slurp(file->first), file->second) << entry.original_path;
      }
    }
    for (const json& summary : invoke("list_quarantine")) {
      if (summary["operation_id"] == id) {
        EXPECT_EQ(summary["en_quarantaine"].get<uint64_t>(), counted);
      }
    }
  }

  // Plans and confirms in-process; the operation's identifier.
  std::string quarantine_all(const std::string& rule) {
    const std::string id = plan_id(rule);
    (void)confirm(id);
    return id;
  }
};

TEST_F(ConcurrentOperations, ARunningQuarantineCannotBeRolledBackFromAnotherWindow) {
  write_folder_rule("big", "big");
  const auto files = make_tree("big", 3000, 7);
  Bridge first;
  const json planned = first.call("plan_rule", {{"ruleId", "big"}});
  const std::string id = planned["ok"]["operation_id"];
  first.send("quarantine_plan", {{"operationId", id}});

  Bridge second;
  auto answer = std::async(std::launch::async, [&] { return first.receive(); });
  int refused = 0;
  while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    const json listed = second.call("list_interrupted");
    EXPECT_EQ(listed["ok"], json::array()) << "a running operation is not interrupted";
    const json rolled = second.call("recover_restore_op", {{"operationId", id}});
    ASSERT_TRUE(rolled.contains("err")) << rolled.dump();
    refused += starts_with(rolled["err"], BUSY) ? 1 : 0;
  }
  const json done = answer.get();
  ASSERT_TRUE(done.contains("ok")) << done.dump();
  EXPECT_EQ(done["ok"]["quarantined"], 3000);
  EXPECT_GT(refused, 0) << "the second window met the running operation at least once";
  // Finished: no rollback either, and every file comes back.
  EXPECT_TRUE(second.call("recover_restore_op", {{"operationId", id}}).contains("err"));
  const json restored = second.call("restore_op", {{"operationId", id}});
  EXPECT_EQ(restored["ok"]["restored"], 3000);
  expect_all_back(files);
}

TEST_F(ConcurrentOperations, TwoRestoresOrARestoreAndAPurgeAtOnceTellTheTruth) {
  write_folder_rule("pair", "pair");
  for (const bool with_purge : {false, true}) {
    SCOPED_TRACE(with_purge ? "restore and purge" : "two restores");
    fs::remove_all(root_ / "temp" / "pair");
    const auto files = make_tree("pair", 1500, with_purge ? 11 : 12);
    const std::string id = quarantine_all("pair");
    Bridge a;
    Bridge b;
    a.send("restore_op", {{"operationId", id}});
    b.send(with_purge ? "purge_op" : "restore_op", {{"operationId", id}});
    const json first = a.receive();
    const json second = b.receive();
    uint64_t restored = 0;
    uint64_t purged = 0;
    for (const json& answer : {first, second}) {
      if (answer.contains("err")) {
        EXPECT_TRUE(starts_with(answer["err"], BUSY) ||
                    answer["err"].get<std::string>().find("manifest.json") != std::string::npos)
            << answer.dump();
        continue;
      }
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
      if (answer["ok"].contains("restored")) {
        restored += answer["ok"]["restored"].get<uint64_t>();
        EXPECT_EQ(answer["ok"]["errors"], json::array());
      } else {
        purged += answer["ok"]["purged"].get<uint64_t>();
      }
    }
    EXPECT_EQ(present(files), restored) << "the files back are exactly the ones said restored";
    if (with_purge) {
      EXPECT_EQ(restored + purged == 1500 || purged == 0, true);
    } else {
      EXPECT_EQ(restored, 1500u);
    }
    // What is left in quarantine is listed truthfully: every entry still quarantined has its copy.
    for (const json& op : invoke("list_quarantine")) {
      if (op["operation_id"] != id) continue;
      EXPECT_EQ(op["en_quarantaine"].get<uint64_t>() + restored, 1500u) << first.dump(-1).substr(0, 300) << "\n"
                                                                         << second.dump(-1).substr(0, 300);
      const json again = invoke("restore_op", {{"operationId", op["operation_id"]}});
      EXPECT_EQ(again["errors"], json::array());
    }
    if (purged == 0) expect_all_back(files);
    EXPECT_EQ(temporaries_under(root_ / "temp"), 0u);
  }
}

TEST_F(ConcurrentOperations, TwoFirstQuarantinesAtOnceShareOneKey) {
  write_folder_rule("one", "one");
  write_folder_rule("two", "two");
  for (int trial = 0; trial < 5; ++trial) {
    SCOPED_TRACE(trial);
    fs::remove_all(root_ / "local");
    fs::remove_all(root_ / "temp");
    auto files = make_tree("one", 40, 100 + trial);
    files.merge(make_tree("two", 40, 200 + trial));
    Bridge a;
    Bridge b;
    const std::string id_a = a.call("plan_rule", {{"ruleId", "one"}})["ok"]["operation_id"];
    const std::string id_b = b.call("plan_rule", {{"ruleId", "two"}})["ok"]["operation_id"];
    a.send("quarantine_plan", {{"operationId", id_a}});
    b.send("quarantine_plan", {{"operationId", id_b}});
    ASSERT_EQ(a.receive()["ok"]["quarantined"], 40);
    ASSERT_EQ(b.receive()["ok"]["quarantined"], 40);
    for (const std::string& id : {id_a, id_b}) {
      const json restored = invoke("restore_op", {{"operationId", id}});
      EXPECT_EQ(restored["errors"], json::array());
      EXPECT_EQ(restored["restored"], 40);
    }
    expect_all_back(files);
  }
}

// Restores stopped dead at random moments, on an operation large enough that each restore records
// its progress many times: after every stop the records are whole and tell the truth (every entry
// still counted in quarantine has its copy, every other one is back byte for byte), and the next
// restore brings the rest back.
TEST_F(ConcurrentOperations, RestoresStoppedDeadAreResumedTruthfully) {
  write_folder_rule("kill", "kill");
  const auto files = make_tree("kill", 4000, 21);
  const std::string id = quarantine_all("kill");
  std::mt19937 gen(5);
  int stopped_midway = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Bridge bridge;
    bridge.send("restore_op", {{"operationId", id}});
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + gen() % 200 + 150 * round));
    bridge.kill();
    const size_t back = present(files);
    stopped_midway += back > 0 && back < files.size() ? 1 : 0;
    // Whatever the moment, the manifest is a whole one.
    const std::string manifest = slurp(quarantine() / id / "manifest.json");
    ASSERT_TRUE(json::accept(manifest)) << manifest.size() << " bytes";
    expect_records_truthful(id, files);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(stopped_midway, 0) << "a kill stopped a restore midway";
  const json restored = invoke("restore_op", {{"operationId", id}});
  EXPECT_EQ(restored["errors"], json::array());
  EXPECT_EQ(restored["conflicts"], json::array());
  expect_all_back(files);
  EXPECT_EQ(invoke("list_quarantine")[0]["en_quarantaine"], 0);
  EXPECT_EQ(temporaries_under(root_ / "temp"), 0u);
  EXPECT_FALSE(fs::exists(quarantine() / id / "progress.jsonl"));
  EXPECT_EQ(fs::directory_iterator(quarantine() / id / "payload"), fs::directory_iterator());
}

// Purges stopped dead: the listing never counts a copy that is gone, and the next purge finishes.
TEST_F(ConcurrentOperations, PurgesStoppedDeadAreListedTruthfully) {
  write_folder_rule("purge", "purge");
  std::mt19937 gen(9);
  int stopped_midway = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(root_ / "temp" / "purge");
    const auto files = make_tree("purge", 2500, 40 + round);
    const std::string id = quarantine_all("purge");
    Bridge bridge;
    bridge.send("purge_op", {{"operationId", id}});
    std::this_thread::sleep_for(std::chrono::milliseconds(gen() % 150));
    bridge.kill();
    if (!fs::exists(quarantine() / id)) continue;
    expect_records_truthful(id, files);
    if (HasFatalFailure()) return;
    const json listed = invoke("list_quarantine");
    if (listed.size() == 1 && listed[0]["en_quarantaine"] != 2500) ++stopped_midway;
    EXPECT_EQ(invoke("purge_op", {{"operationId", id}}).is_object(), true);
    EXPECT_FALSE(fs::exists(quarantine() / id));
  }
  RecordProperty("stopped_midway", stopped_midway);
}

TEST_F(ConcurrentOperations, AFullDiskLosesNothing) {
  const fs::path data = root_ / "local";
  fs::create_directories(data);
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=13m") != 0) {
    GTEST_SKIP() << "mounting a small tmpfs is refused here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};
  write_folder_rule("full", "full");
  const auto files = make_tree("full", 900, 31, 16 * 1024);  // about 20 MiB: more than the disk holds
  const json planned = invoke("plan_rule", {{"ruleId", "full"}});
  const std::string id = planned["operation_id"];
  auto confirmed = qv::app::invoke_handler("quarantine_plan", {{"operationId", id}});
  ASSERT_TRUE(confirmed.has_value());
  // The disk filled up on the way: some files had to stay where they were.
  EXPECT_GT(present(files), 0u);
  EXPECT_LT(present(files), files.size());

  // Space comes back; whatever state the operation is in, everything is brought back.
  ASSERT_EQ(::mount("tmpfs", data.c_str(), "tmpfs", MS_REMOUNT, "size=256m"), 0);
  if (fs::exists(quarantine() / id / "inprogress.json")) {
    const json rolled = invoke("recover_restore_op", {{"operationId", id}});
    EXPECT_EQ(rolled["errors"], json::array()) << rolled.dump();
  } else {
    const json restored = invoke("restore_op", {{"operationId", id}});
    EXPECT_EQ(restored["errors"], json::array()) << restored.dump();
  }
  expect_all_back(files);
}

}  // namespace
