// The catalogue, scan and plan commands: list_rules, scan_all, scan_one, plan_rule, and their
// answer objects.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "command_support.h"
#include "plan.h"
#include "rules.h"
#include "scan.h"

namespace qv::app {

// The 12 keys of a rule's summary; `recommended_frequency` null when absent.
nlohmann::json rule_summary(const Rule& rule);
// The 13 keys of a scan result; `note` null when absent.
nlohmann::json scan_result_json(const ScanResult& result);
// The 9 keys of a plan reply, its `dry_run` the plan's summary text.
nlohmann::json plan_reply_json(const Plan& plan, const Rule& rule);

// The catalogue's rules, each as its summary.
CommandResult list_rules();
// Scans the whole catalogue and journals one "scan" line.
CommandResult scan_all();
// Scans one rule; journals nothing.
CommandResult scan_one(const std::string& rule_id);
// Plans one rule, journals one "plan" line and keeps the plan pending for its confirmation.
CommandResult plan_rule(const std::string& rule_id);

}  // namespace qv::app
