// A temporary home for tests of the commands: one folder per test holding an empty rule folder,
// environment variables pointing into it (restored afterwards), and calls through the dispatcher.
// The recycle bin is always the test's own data/Trash, whatever the variables name.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commands.h"
#include "test_env.h"

namespace qv::testing_support {

class CommandTest : public ::testing::Test {
 protected:
  // Each pair: an environment variable and the folder below the test's root it points at.
  explicit CommandTest(std::vector<std::pair<std::string, std::string>> variables)
      : variables_(std::move(variables)) {}

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-command-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = std::filesystem::canonical(pattern);
    std::filesystem::create_directories(root_ / "rules" / "windows");
    env_.emplace();  // the allowed folders start unset: only what the test names is allowed
    set_env("QUORVANE_TRASH_DIRS", (root_ / "data" / "Trash").string());
    for (const auto& [name, folder] : variables_) set_env(name, (root_ / folder).string());
  }

  // Sets a variable for this test only.
  void set_env(const std::string& name, const std::string& value) { env_->set(name, value); }

  void TearDown() override {
    env_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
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

  std::filesystem::path journal() const { return root_ / "local" / "Quorvane" / "journal.jsonl"; }

  std::filesystem::path root_;

 private:
  std::vector<std::pair<std::string, std::string>> variables_;
  std::optional<ScopedEnv> env_;
};

}  // namespace qv::testing_support
