// The data folder as a link (a user who moved %LOCALAPPDATA%\Quorvane elsewhere): trusted as it is
// named by every command alike, the journal as much as the quarantine, while what lies inside it
// still follows no link.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_env.h"
#include "commands.h"
#include "journal.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace qv::testing_support;

constexpr const char* REFUSED = "lien refusé dans le dossier de données (jamais suivi) : ";

class DataFolderLink : public CommandTest {
 protected:
  DataFolderLink() : CommandTest(user_home()) {}

  void SetUp() override {
    CommandTest::SetUp();
    // The folder was moved to another disk, itself reached through a link, and a link left in
    // its place.
    fs::create_directories(root_ / "disk" / "moved");
    fs::create_directory_symlink(root_ / "disk", root_ / "disk-link");
    fs::create_directories(root_ / "local");
    fs::create_directory_symlink(root_ / "disk-link" / "moved", root_ / "local" / "Quorvane");
    data_ = root_ / "disk" / "moved";
    write_rule("d", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\d"}]})");
  }

  void make_files() {
    spit(root_ / "temp" / "d" / "a", "contenu a");
    spit(root_ / "temp" / "d" / "b", "contenu b");
  }
  bool files_in_place() const {
    return slurp(root_ / "temp" / "d" / "a") == "contenu a" && slurp(root_ / "temp" / "d" / "b") == "contenu b";
  }
  std::string quarantine_files() {
    const json answer = confirm(plan("d"));
    EXPECT_EQ(answer["quarantined"], 2) << answer.dump();
    EXPECT_EQ(answer["ecart"], 0);
    return answer.at("operation_id").get<std::string>();
  }
  // en_quarantaine of each listed operation, by identifier.
  std::map<std::string, int> listed() {
    std::map<std::string, int> ops;
    for (const json& op : invoke("list_quarantine")) ops[op["operation_id"]] = op["en_quarantaine"];
    return ops;
  }
  std::vector<std::string> journal_kinds() {
    std::vector<std::string> kinds;
    for (const json& line : invoke("read_journal")) kinds.push_back(line["kind"]);
    return kinds;
  }

  fs::path data_;
};

TEST_F(DataFolderLink, EveryCommandFollowsItAndTheyAgree) {
  make_files();
  const json scanned = invoke("scan_all");
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0]["files"], 2);
  EXPECT_EQ(journal_kinds(), (std::vector<std::string>{"scan"}));
  EXPECT_TRUE(fs::is_regular_file(data_ / "journal.jsonl"));

  // Quarantine, listing and restore.
  const std::string restored_op = quarantine_files();
  EXPECT_TRUE(fs::is_regular_file(data_ / "quarantine" / restored_op / "manifest.json"));
  EXPECT_FALSE(fs::exists(root_ / "temp" / "d" / "a"));
  EXPECT_EQ(listed(), (std::map<std::string, int>{{restored_op, 2}}));
  const json restored = invoke("restore_op", {{"operationId", restored_op}});
  EXPECT_EQ(restored["restored"], 2);
  EXPECT_EQ(restored["errors"], json::array());
  EXPECT_EQ(restored["conflicts"], json::array());
  EXPECT_TRUE(files_in_place());
  EXPECT_EQ(listed(), (std::map<std::string, int>{{restored_op, 0}}));

  // Purge.
  const std::string purged_op = quarantine_files();
  EXPECT_EQ(invoke("purge_op", {{"operationId", purged_op}})["purged"], 2);
  EXPECT_FALSE(fs::exists(data_ / "quarantine" / purged_op));
  EXPECT_EQ(listed(), (std::map<std::string, int>{{restored_op, 0}}));

  // Rollback of an interrupted operation.
  make_files();
  const std::string rolled_back_op = quarantine_files();
  interrupt(rolled_back_op, "d");
  json interrupted = invoke("list_interrupted");
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(interrupted[0]["operation_id"], rolled_back_op);
  EXPECT_EQ(interrupted[0]["moved"], 2);
  const json rolled_back = invoke("recover_restore_op", {{"operationId", rolled_back_op}});
  EXPECT_EQ(rolled_back["restored"], 2);
  EXPECT_EQ(rolled_back["kept"], 0);
  EXPECT_EQ(rolled_back["errors"], json::array());
  EXPECT_TRUE(files_in_place());
  EXPECT_EQ(invoke("list_interrupted"), json::array());

  // Finalization of an interrupted operation, then its restore.
  const std::string finalized_op = quarantine_files();
  interrupt(finalized_op, "d");
  const json finalized = invoke("recover_finalize_op", {{"operationId", finalized_op}});
  EXPECT_EQ(finalized["entries"], 2);
  EXPECT_EQ(invoke("list_interrupted"), json::array());
  EXPECT_EQ(listed(), (std::map<std::string, int>{{restored_op, 0}, {finalized_op, 2}}));
  EXPECT_EQ(invoke("restore_op", {{"operationId", finalized_op}})["restored"], 2);
  EXPECT_TRUE(files_in_place());

  // The journal answered is the one the commands wrote, in the moved folder; nothing was made
  // beside the link.
  const std::vector<std::string> kinds = {"scan",  "plan", "quarantine", "restore", "plan", "quarantine", "purge",
                                          "plan", "quarantine", "plan", "quarantine", "restore"};
  EXPECT_EQ(journal_kinds(), kinds);
  EXPECT_EQ(qv::read_journal_file(data_ / "journal.jsonl").size(), kinds.size());
  for (const auto& entry : fs::directory_iterator(root_ / "local")) {
    EXPECT_EQ(entry.path().filename(), "Quorvane");
    EXPECT_TRUE(fs::is_symlink(entry.symlink_status()));
  }
}

TEST_F(DataFolderLink, WhatIsInsideStillFollowsNoLink) {
  make_files();
  fs::create_directories(root_ / "outside" / "quarantine");
  spit(root_ / "outside" / "journal", "");

  // The journal inside the moved folder a link: refused, nothing written behind it.
  fs::create_symlink(root_ / "outside" / "journal", data_ / "journal.jsonl");
  std::string error = invoke_error("scan_all");
  EXPECT_EQ(error.rfind(REFUSED, 0), 0u) << error;
  EXPECT_EQ(invoke("read_journal"), json::array());
  EXPECT_EQ(slurp(root_ / "outside" / "journal"), "");
  fs::remove(data_ / "journal.jsonl");

  // The quarantine folder inside it a link: refused, nothing moved.
  fs::create_directory_symlink(root_ / "outside" / "quarantine", data_ / "quarantine");
  const json planned = invoke("plan_rule", {{"ruleId", "d"}});
  error = invoke_error("quarantine_plan", {{"operationId", planned.at("operation_id")}});
  EXPECT_EQ(error.rfind(REFUSED, 0), 0u) << error;
  EXPECT_TRUE(files_in_place());
  EXPECT_TRUE(fs::is_empty(root_ / "outside" / "quarantine"));
}

}  // namespace
