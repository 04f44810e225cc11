/*
 * Implements the catalogue, scan and plan commands: each loads or finds rules, runs a scan or a
 * plan, and shapes the results into JSON answers. scan_all and plan_rule go through run_journaled,
 * whose second lambda builds one journal record from the finished result, while scan_one calls
 * scan_rule directly. plan_rule is the only command here that leaves something behind: it hands
 * the finished plan and its rule to the pending store, where a later confirmation command finds
 * them.
 */
#include "scan_commands.h"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "journal.h"
#include "pending.h"
#include "registry.h"

namespace qv::app {

using json = nlohmann::json;

namespace {

// Scans every rule, then journals one "scan" line with the summed files and bytes.
Result<std::vector<ScanResult>> journaled_scan(const std::vector<Rule>& rules,
                                               const std::filesystem::path& journal) {
  return run_journaled(
      journal, [&] { return scan_rules(rules); },
      [](const std::vector<ScanResult>& results) {
        JournalRecord record;
        record.kind = "scan";
        // Each rule's counts are added onto the single record, so results of 3 and 5 files add 8
        // files to the line.
        for (const ScanResult& result : results) {
          record.files += result.files;
          record.bytes += result.bytes;
        }
        return std::optional<JournalRecord>(std::move(record));
      });
}

// Builds the rule's plan, then journals one "plan" line with its identifier and eligible totals.
Result<Plan> journaled_plan(const Rule& rule, const std::filesystem::path& journal) {
  return run_journaled(
      journal, [&] { return build_plan(rule); },
      [&](const Plan& plan) {
        JournalRecord record;
        record.kind = "plan";
        record.operation_id = plan.operation_id;
        record.rule_id = rule.id;
        // Only the eligible totals are journalled; the excluded count reaches the reply but not
        // the journal.
        record.files = plan.eligible_count;
        record.bytes = plan.eligible_bytes;
        return std::optional<JournalRecord>(std::move(record));
      });
}

}  // namespace

json rule_summary(const Rule& rule) {
  json summary = json::object();
  summary["id"] = rule.id;
  summary["name"] = rule.name;
  summary["category"] = rule.category;
  summary["explanation"] = rule.explanation;
  summary["risk"] = rule.risk;
  // The action type is derived from the rule's action variant rather than stored as a separate
  // field.
  summary["action_type"] = std::string(action_type(rule.action));
  summary["requires_admin"] = rule.requires_admin;
  summary["restorable"] = rule.restorable;
  summary["enabled_by_default"] = rule.enabled_by_default;
  summary["peut_deconnecter"] = rule.peut_deconnecter;
  summary["recommended_frequency"] = text_or_null(rule.recommended_frequency);
  summary["version"] = rule.version;
  return summary;
}

// Copies the scan result field by field; here action_type is already text, unlike in the rule
// summary.
json scan_result_json(const ScanResult& result) {
  json answer = json::object();
  answer["id"] = result.id;
  answer["name"] = result.name;
  answer["category"] = result.category;
  answer["risk"] = result.risk;
  answer["requires_admin"] = result.requires_admin;
  answer["restorable"] = result.restorable;
  answer["action_type"] = result.action_type;
  answer["files"] = result.files;
  answer["bytes"] = result.bytes;
  answer["locked"] = result.locked;
  answer["skipped_links"] = result.skipped_links;
  answer["errors"] = result.errors;
  answer["note"] = text_or_null(result.note);
  return answer;
}

// The risk comes from the plan, and the restorable flag and the names come from the rule.
json plan_reply_json(const Plan& plan, const Rule& rule) {
  json answer = json::object();
  answer["operation_id"] = plan.operation_id;
  answer["rule_id"] = rule.id;
  answer["rule_name"] = rule.name;
  answer["risk"] = plan.risk;
  answer["restorable"] = rule.restorable;
  answer["eligible_count"] = plan.eligible_count;
  answer["eligible_bytes"] = plan.eligible_bytes;
  answer["excluded_count"] = plan.excluded_count;
  answer["dry_run"] = describe_plan(plan);
  return answer;
}

CommandResult list_rules() {
  // A catalogue that fails to load ends the command with that error, not with an empty array.
  QV_ASSIGN_OR_RETURN(const std::vector<Rule> rules, load_rule_set());
  json answer = json::array();
  for (const Rule& rule : rules) answer.push_back(rule_summary(rule));
  return answer;
}

CommandResult scan_all() {
  QV_ASSIGN_OR_RETURN(const std::vector<Rule> rules, load_rule_set());
  QV_ASSIGN_OR_RETURN(const std::vector<ScanResult> results, journaled_scan(rules, journal_path()));
  json answer = json::array();
  for (const ScanResult& result : results) answer.push_back(scan_result_json(result));
  return answer;
}

CommandResult scan_one(const std::string& rule_id) {
  // An unknown rule id ends the command with find_rule's error before anything is scanned.
  QV_ASSIGN_OR_RETURN(const Rule rule, find_rule(rule_id));
  return scan_result_json(scan_rule(rule));
}

CommandResult plan_rule(const std::string& rule_id) {
  QV_ASSIGN_OR_RETURN(Rule rule, find_rule(rule_id));
  // A store that is not a regular file is refused by name, before anything opens it.
  if (std::holds_alternative<action::DeleteRegistryValues>(rule.action)) {
    QV_RETURN_IF_ERROR(check_registry_store());
  }
  // Planning starts only after the registry check has passed, and a failed plan returns before
  // anything reaches the pending store.
  QV_ASSIGN_OR_RETURN(Plan plan, journaled_plan(rule, journal_path()));
  // The reply needs only the counts: the plan and the rule move into the store whole.
  json answer = plan_reply_json(plan, rule);
  store_pending_dry_run(std::move(plan), std::move(rule));
  return answer;
}

}  // namespace qv::app
