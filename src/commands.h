// The command layer: the one handler that answers every command of the page.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"
#include "rules.h"

namespace qv::app {

// A command's answer: a JSON value, or the error whose message the page shows.
using CommandResult = Result<nlohmann::json>;

// Answers one command of the page. nullopt when `command` is not one of the twelve names
// (compared byte for byte); the shell then reports the call as not found itself.
std::optional<CommandResult> invoke_handler(std::string_view command, const nlohmann::json& args);

// %LOCALAPPDATA%\Quorvane ("." standing in for a missing or non-Unicode LOCALAPPDATA).
std::filesystem::path app_data_dir();
std::filesystem::path journal_path();
std::filesystem::path quarantine_dir();

Result<std::vector<Rule>> load_rule_set();
Result<Rule> find_rule(std::string_view rule_id);
nlohmann::json rule_summary(const Rule& rule);

}  // namespace qv::app
