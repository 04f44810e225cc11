/*
 * Places every data path under one per-user folder and looks rules up in the catalogue, which is
 * reloaded from the rules folder on each call; the journal and quarantine paths both derive from
 * app_data_dir.
 */
#include "command_support.h"

#include <utility>

#include <fmt/format.h>

#include "platform/env.h"

namespace qv::app {

std::filesystem::path app_data_dir() {
  const auto local = platform::env_unicode("LOCALAPPDATA");
  return std::filesystem::path(local.value_or(".")) / "Quorvane";
}

std::filesystem::path journal_path() { return app_data_dir() / "journal.jsonl"; }
std::filesystem::path quarantine_dir() { return app_data_dir() / "quarantine"; }

Result<std::vector<Rule>> load_rule_set() { return load_rules_from(rules_dir()); }

Result<Rule> find_rule(std::string_view rule_id) {
  QV_ASSIGN_OR_RETURN(std::vector<Rule> rules, load_rule_set());
  for (Rule& rule : rules) {
    // The first rule whose id matches wins; it is moved out of the local list, which is dropped
    // right after.
    if (rule.id == rule_id) return std::move(rule);
  }
  return fail(fmt::format("règle inconnue : {}", rule_id));
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace qv::app
