// The confirmation command quarantine_plan: a pending plan taken once, then run as a direct
// action (ExecReply) or through the quarantine (QuarantineReply).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "command_support.h"
#include "execute.h"
#include "plan.h"
#include "quarantine/operation.h"
#include "rules.h"

namespace qv::app {

// "RecycleBinEmptied", or `Command { command: "...", exit_code: Some(n) }` with the command
// quoted and escaped as a debug string ("\"", "\\", "\t", "\n", "\r", "\0", "\u{..}").
std::string exec_outcome_text(const ExecOutcome& outcome);

// The 4 keys of a direct action's answer.
nlohmann::json exec_reply_json(const Plan& plan, const Rule& rule, const ExecOutcome& outcome);
// The 6 keys of a quarantine's answer; `ecart` is the plan's count minus the manifest's.
nlohmann::json quarantine_reply_json(const Plan& plan, const Rule& rule, const QuarantineOutcome& outcome);

CommandResult quarantine_plan(const std::string& operation_id);

}  // namespace qv::app
