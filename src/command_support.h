// What the command files share: the answer type, the places of the data folder, the rules of the
// catalogue, and the small pieces every answer object is made of.
#pragma once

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

// %LOCALAPPDATA%\Quorvane ("." standing in for a missing or non-Unicode LOCALAPPDATA).
std::filesystem::path app_data_dir();
std::filesystem::path journal_path();
std::filesystem::path quarantine_dir();

Result<std::vector<Rule>> load_rule_set();
Result<Rule> find_rule(std::string_view rule_id);

// The text, or null when there is none.
nlohmann::json text_or_null(const std::optional<std::string>& text);

}  // namespace qv::app
