// The scan and plan commands: scan_all, scan_one, plan_rule, and their answer objects.
#pragma once

#include <nlohmann/json.hpp>

#include "commands.h"
#include "plan.h"
#include "scan.h"

namespace qv::app {

// The 13 keys of a scan result; `note` null when absent.
nlohmann::json scan_result_json(const ScanResult& result);
// The 9 keys of a plan reply, its `dry_run` the plan's summary text.
nlohmann::json plan_reply_json(const Plan& plan, const Rule& rule);

// Scans the whole catalogue and journals one "scan" line.
CommandResult scan_all();
// Scans one rule; journals nothing.
CommandResult scan_one(const std::string& rule_id);
// Plans one rule, journals one "plan" line and keeps the plan pending for its confirmation.
CommandResult plan_rule(const std::string& rule_id);

}  // namespace qv::app
