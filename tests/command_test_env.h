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
    set_env("QUORVANE_TRASH_DIRS", (root_ / "data" / "Trash").string());
    for (const auto& [name, folder] : variables_) set_env(name, (root_ / folder).string());
  }

  // Sets a variable for this test only.
  void set_env(const std::string& name, const std::string& value) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  void TearDown() override {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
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
      ADD_FAILURE() << command << ": " << result->error();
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
    return result->error();
  }

  std::filesystem::path journal() const { return root_ / "local" / "Quorvane" / "journal.jsonl"; }

  std::filesystem::path root_;

 private:
  std::vector<std::pair<std::string, std::string>> variables_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qv::testing_support
