/*
 * Confirms a pending dry run and shapes the answer to that confirmation. quarantine_plan takes the
 * stored plan out of the pending store. It then either runs the rule's direct action or moves the
 * plan's files into quarantine with the journal path, and each path has its own reply builder. A
 * direct action's outcome is written as debug-style text, with debug_quoted escaping the command
 * line.
 */
#include "quarantine_commands.h"

#include <cstdint>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "pending.h"
#include "text.h"

namespace qv::app {
namespace {

using json = nlohmann::json;

// A text as a debug string literal: quotes and backslashes escaped, control characters
// (C0, DEL, C1) written as escapes. The text is valid UTF-8: it comes from a JSON rule file.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    // Works byte by byte: multi-byte UTF-8 passes through unchanged, except the two-byte encodings
    // of U+0080..U+009F.
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F, encoded as C2 80..C2 9F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  out += "\"";
  return out;
}

}  // namespace

std::string exec_outcome_text(const ExecOutcome& outcome) {
  if (std::holds_alternative<exec::RecycleBinEmptied>(outcome)) return "RecycleBinEmptied";
  const auto& command = std::get<exec::Command>(outcome);
  // An exit code of 3 reads Some(3); a command without an exit code reads None.
  const std::string exit_code =
      command.exit_code ? fmt::format("Some({})", *command.exit_code) : std::string("None");
  return fmt::format("Command {{ command: {}, exit_code: {} }}", debug_quoted(command.command), exit_code);
}

json exec_reply_json(const Plan& plan, const Rule& rule, const ExecOutcome& outcome) {
  json answer = json::object();
  answer["irreversible"] = true;
  answer["operation_id"] = plan.operation_id;
  answer["resultat"] = exec_outcome_text(outcome);
  answer["rule_id"] = rule.id;
  return answer;
}

json quarantine_reply_json(const Plan& plan, const Rule& rule, const QuarantineOutcome& outcome) {
  const uint64_t quarantined = outcome.manifest.entries.size();
  json answer = json::object();
  answer["annonce_dry_run"] = plan.eligible_count;
  // This is the signed gap between what the dry run announced and what was moved: 10 announced
  // with 8 quarantined gives 2, and more moved than announced gives a negative number.
  answer["ecart"] = static_cast<int64_t>(plan.eligible_count) - static_cast<int64_t>(quarantined);
  answer["op_dir"] = path_text(outcome.op_dir);
  answer["operation_id"] = outcome.manifest.operation_id;
  answer["quarantined"] = quarantined;
  answer["rule_id"] = rule.id;
  return answer;
}

CommandResult quarantine_plan(const std::string& operation_id) {
  // Taken out whatever follows: a plan is confirmed at most once.
  auto pending = take_pending_dry_run(operation_id);
  if (!pending) return fail(std::move(pending).error());
  const Rule& rule = pending->rule;
  const Plan& plan = pending->plan;

  // The rule as stored with the plan decides the path, not the catalogue's current version of it.
  if (is_direct_action(rule.action)) {
    QV_ASSIGN_OR_RETURN(const ExecOutcome outcome, execute_rule(rule));
    return exec_reply_json(plan, rule, outcome);
  }
  QV_ASSIGN_OR_RETURN(const QuarantineOutcome outcome,
                      journaled_quarantine(plan, rule, quarantine_dir(), journal_path()));
  return quarantine_reply_json(plan, rule, outcome);
}

}  // namespace qv::app
