// A temporary home for tests of the commands: one folder per test holding an empty rule folder,
// environment variables pointing into it (restored afterwards), and calls through the dispatcher.
// The recycle bin is the test's own data/Trash unless the variables name another folder.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commands.h"
#include "test_env.h"
#include "test_files.h"

namespace qv::testing_support {

// Each pair: an environment variable and the folder below the test's root it points at.
using TestVariables = std::vector<std::pair<std::string, std::string>>;

// A whole user home below the test's root: the rule folder, the data folder, TEMP, the XDG
// folders and the registry store, followed by `extra`.
inline TestVariables user_home(TestVariables extra = {}) {
  TestVariables variables{{"QUORVANE_RULES_DIR", "rules"}, {"LOCALAPPDATA", "local"}, {"TEMP", "temp"},
                          {"XDG_DATA_HOME", "data"},        {"XDG_CONFIG_HOME", "config"},
                          {"QUORVANE_REGISTRY", "registry.db"}};
  variables.insert(variables.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
  return variables;
}

// The fields of a test rule that tests vary; the others are fixed.
struct RuleFields {
  std::string name = "Nom";
  std::string category = "systeme";
  bool restorable = true;
  std::string file;  // the rule file's name without ".json"; the rule's id when empty
};

// The text of a rule file for the Windows catalogue, `action` given as JSON text.
inline std::string rule_text(const std::string& id, const std::string& action, const RuleFields& fields = {}) {
  return R"({"id": ")" + id + R"(", "name": ")" + fields.name + R"(", "category": ")" + fields.category +
         R"(", "explanation": "e", "os": ["windows"], "risk": "faible", "requires_admin": false, "restorable": )" +
         (fields.restorable ? "true" : "false") + R"(, "action": )" + action + "}";
}

// The action of a rule taking registry values of one HKCU key (each name, or "*"), and with
// `subkeys` every subkey below it whole.
inline std::string hkcu_values_action(const std::string& key, const std::vector<std::string>& values,
                                      bool subkeys = false) {
  return nlohmann::json{{"type", "delete_registry_values"},
                        {"keys", nlohmann::json::array({nlohmann::json{{"hive", "HKCU"},
                                                                       {"path", key},
                                                                       {"values", values},
                                                                       {"recursive_subkeys", subkeys}}})}}
      .dump();
}

// Every key of a JSON object, in its order.
inline std::vector<std::string> keys_of(const nlohmann::json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

class CommandTest : public ::testing::Test {
 protected:
  explicit CommandTest(TestVariables variables) : variables_(std::move(variables)) {}

  void SetUp() override {
    tree_.emplace();
    root_ = tree_->root();
    std::filesystem::create_directories(root_ / "rules" / "windows");
    env_.emplace();  // the allowed folders start unset: only what the test names is allowed
    set_env("QUORVANE_TRASH_DIRS", (root_ / "data" / "Trash").string());
    for (const auto& [name, folder] : variables_) set_env(name, (root_ / folder).string());
  }

  // Sets a variable for this test only.
  void set_env(const std::string& name, const std::string& value) { env_->set(name, value); }

  void TearDown() override {
    env_.reset();
    tree_.reset();
  }

  // The answer of a command expected to succeed; null after a failure of the test.
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    auto result = qv::app::invoke_handler(command, args);
    if (!result.has_value()) {
      ADD_FAILURE() << "no handler for " << command;
      return nlohmann::json();
    }
    if (!result->has_value()) {
      ADD_FAILURE() << command << ": " << result->error().message;
      return nlohmann::json();
    }
    return std::move(*result).value();
  }

  // The error text of a command expected to fail; empty after a failure of the test.
  std::string invoke_error(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    auto result = qv::app::invoke_handler(command, args);
    if (!result.has_value()) {
      ADD_FAILURE() << "no handler for " << command;
      return {};
    }
    if (result->has_value()) {
      ADD_FAILURE() << command << " succeeded: " << result->value().dump();
      return {};
    }
    return result->error().message;
  }

  // The error a command answers, run on a thread of its own. Should it still be blocked after a
  // minute (not a time limit on the command: a hang is the fault looked for), the test fails and
  // the FIFO is opened from here until the command's own opening returns.
  std::string error_without_blocking(const std::string& command, const nlohmann::json& args,
                                     const std::filesystem::path& fifo) {
    auto answer = std::async(std::launch::async, [&] { return qv::app::invoke_handler(command, args); });
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << command << " is blocked on " << fifo;
      while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    }
    auto result = answer.get();
    if (!result || *result) {
      ADD_FAILURE() << command << " did not fail";
      return {};
    }
    return result->error().message;
  }

  // Writes rules/windows/<id>.json (or <fields.file>.json).
  void write_rule(const std::string& id, const std::string& action, const RuleFields& fields = {}) {
    spit(root_ / "rules" / "windows" / ((fields.file.empty() ? id : fields.file) + ".json"),
         rule_text(id, action, fields));
  }

  // The answer of plan_rule for a rule, and the identifier of that plan.
  nlohmann::json plan(const std::string& rule_id) { return invoke("plan_rule", {{"ruleId", rule_id}}); }
  std::string plan_id(const std::string& rule_id) { return plan(rule_id).at("operation_id").get<std::string>(); }

  // The answer (or the error) of quarantine_plan for a plan: plan_rule's answer or its identifier.
  nlohmann::json confirm(const nlohmann::json& plan) { return invoke("quarantine_plan", confirmation(plan)); }
  std::string confirm_error(const nlohmann::json& plan) { return invoke_error("quarantine_plan", confirmation(plan)); }

  // Makes the folder <root>/<name> and returns its path.
  std::filesystem::path made(const std::string& name) {
    std::filesystem::create_directories(root_ / name);
    return root_ / name;
  }

  // Checks the answer of a restore (or rollback) whose one entry was refused where it would make
  // its folder: nothing restored, the one error "création dossier KO", `untouched` still empty.
  static void expect_folder_refused(const nlohmann::json& result, const std::filesystem::path& untouched,
                                    bool interrupted) {
    EXPECT_EQ(result["restored"], 0);
    ASSERT_EQ(result["errors"].size(), 1u);
    EXPECT_EQ(result["errors"][0].get<std::string>().rfind("création dossier KO : ", 0), 0u) << result.dump();
    EXPECT_TRUE(std::filesystem::is_empty(untouched));
    if (interrupted) {
      EXPECT_EQ(result["op_conservee"], true);
    }
  }

  std::filesystem::path data_folder() const { return root_ / "local" / "Quorvane"; }
  std::filesystem::path quarantine() const { return data_folder() / "quarantine"; }
  std::filesystem::path journal() const { return data_folder() / "journal.jsonl"; }

  // Leaves a finished operation as a stop in the middle leaves it: marker and entry log, no manifest.
  void interrupt(const std::string& operation_id, const std::string& rule_id) {
    const std::filesystem::path folder = quarantine() / operation_id;
    const nlohmann::json manifest = nlohmann::json::parse(slurp(folder / "manifest.json"));
    spit(folder / "inprogress.json", nlohmann::json{{"manifest_version", 2},
                                                    {"operation_id", operation_id},
                                                    {"rule_id", rule_id},
                                                    {"rule_version", 1},
                                                    {"created_unix", 1}}
                                         .dump());
    std::string lines;
    for (const nlohmann::json& entry : manifest["entries"]) lines += entry.dump() + "\n";
    spit(folder / "entries.jsonl", lines);
    std::filesystem::remove(folder / "manifest.json");
  }

  // The names of the operation folders in the quarantine, in listing order.
  std::vector<std::string> operation_folders() const {
    std::vector<std::string> ids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(quarantine(), ec)) {
      if (entry.is_directory()) ids.push_back(entry.path().filename().string());
    }
    return ids;
  }

  std::filesystem::path root_;

 private:
  static nlohmann::json confirmation(const nlohmann::json& plan) {
    return {{"operationId", plan.is_object() ? plan.at("operation_id") : plan}};
  }

  TestVariables variables_;
  std::optional<TempTree> tree_;
  std::optional<ScopedEnv> env_;
};

}  // namespace qv::testing_support
