/*
 * Turns the page's operation identifiers into folders under the quarantine folder and answers the
 * quarantine and recovery commands as JSON objects. Each command that takes an identifier first
 * passes it through operation_dir, which refuses anything that could lead out of that folder. It
 * then hands the folder to the restore, purge or recovery routine and copies that routine's
 * report, field by field, into the answer. Restore and purge also receive the journal path, whose
 * tail read_journal returns reshaped by journal_entry_json.
 */
#include "operation_commands.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.h"
#include "progress.h"
#include "purge.h"
#include "quarantine/records.h"
#include "recovery.h"
#include "restore.h"
#include "skip_reason.h"
#include "operation_id.h"

namespace qv::app {

using json = nlohmann::json;
namespace fs = std::filesystem;

Result<fs::path> operation_dir(std::string_view operation_id) {
  // The join reports a skip reason rather than text; the message pairs that reason's text with the
  // identifier exactly as received.
  auto joined = safe_join_operation_id(quarantine_dir(), operation_id);
  if (!joined) return fail(fmt::format("{} : « {} »", skip_reason_text(joined.error()), operation_id));
  return std::move(*joined);
}

json journal_entry_json(const JournalEntry& entry) {
  json answer = json::object();
  answer["schema_version"] = entry.schema_version;
  answer["kind"] = entry.kind;
  // Absent identifiers become JSON null rather than an empty string, so the page can tell them
  // apart.
  answer["operation_id"] = text_or_null(entry.operation_id);
  answer["rule_id"] = text_or_null(entry.rule_id);
  answer["started_unix"] = entry.started_unix;
  answer["duration_ms"] = entry.duration_ms;
  answer["files"] = entry.files;
  answer["bytes"] = entry.bytes;
  answer["status"] = entry.status;
  answer["code"] = entry.code;
  answer["errors"] = entry.errors;
  return answer;
}

namespace {

json quarantine_summary(const Manifest& manifest, const std::map<std::string, std::string>& rule_names) {
  uint64_t still_quarantined = 0;
  uint64_t bytes = 0;
  // An item named twice is restored once: counted once.
  const std::vector<char> repeated = repeated_items(manifest.entries);
  for (size_t i = 0; i < manifest.entries.size(); ++i) {
    const QuarantineEntry& entry = manifest.entries[i];
    // Only entries still in quarantine and not flagged as repeats count here, while total still
    // reports every entry, repeats and restored ones included.
    if (repeated[i] || entry.status != STATUS_QUARANTINED) continue;
    // With bytes already at UINT64_MAX - 10, an entry of 20 bytes leaves the sum at UINT64_MAX
    // instead of wrapping to 9.
    ++still_quarantined;
    // Sizes come from a file on disk: their sum stops at the largest number instead of wrapping.
    bytes = entry.bytes > UINT64_MAX - bytes ? UINT64_MAX : bytes + entry.bytes;
  }
  // A manifest whose rule is no longer in the catalogue shows its rule id as its name.
  const auto name = rule_names.find(manifest.rule_id);
  json summary = json::object();
  summary["operation_id"] = manifest.operation_id;
  summary["rule_id"] = manifest.rule_id;
  summary["rule_name"] = name == rule_names.end() ? manifest.rule_id : name->second;
  summary["total"] = manifest.entries.size();
  summary["en_quarantaine"] = still_quarantined;
  summary["bytes"] = bytes;
  summary["created_unix"] = manifest.created_unix;
  return summary;
}

}  // namespace

CommandResult list_quarantine() {
  std::map<std::string, std::string> rule_names;
  // A catalogue that fails to load leaves the map empty, so the listing still answers, with rule
  // ids in place of names.
  if (auto rules = load_rule_set()) {
    for (const Rule& rule : *rules) rule_names[rule.id] = rule.name;  // the later rule wins
  }
  std::vector<Manifest> operations = find_finished_operations(quarantine_dir());
  // Operations with equal created_unix keep the order in which find_finished_operations returned
  // them.
  std::stable_sort(operations.begin(), operations.end(),
                   [](const Manifest& a, const Manifest& b) { return a.created_unix > b.created_unix; });
  json answer = json::array();
  for (const Manifest& manifest : operations) answer.push_back(quarantine_summary(manifest, rule_names));
  return answer;
}

CommandResult restore_op(const std::string& operation_id) {
  QV_ASSIGN_OR_RETURN(const fs::path folder, operation_dir(operation_id));
  // A refused identifier stops the command before anything touches the disk; a failed restore
  // becomes the command's error.
  QV_ASSIGN_OR_RETURN(const RestoreReport report, journaled_restore(folder, journal_path()));
  json answer = json::object();
  answer["restored"] = report.restored;
  answer["integrity_ok"] = report.integrity_ok;
  answer["conflicts"] = report.conflicts;
  answer["errors"] = report.errors;
  return answer;
}

CommandResult purge_op(const std::string& operation_id) {
  QV_ASSIGN_OR_RETURN(const fs::path folder, operation_dir(operation_id));
  QV_ASSIGN_OR_RETURN(const PurgeReport report, journaled_purge(folder, journal_path()));
  json answer = json::object();
  answer["purged"] = report.purged;
  return answer;
}

CommandResult list_interrupted() {
  json answer = json::array();
  for (const InterruptedOperation& operation : find_interrupted_operations(quarantine_dir())) {
    json summary = json::object();
    summary["operation_id"] = operation.operation_id;
    summary["rule_id"] = operation.rule_id;
    summary["moved"] = operation.moved;
    answer.push_back(std::move(summary));
  }
  return answer;
}

CommandResult recover_restore_op(const std::string& operation_id) {
  QV_ASSIGN_OR_RETURN(const fs::path folder, operation_dir(operation_id));
  // Unlike restore_op and purge_op, the rollback is given no journal path.
  QV_ASSIGN_OR_RETURN(const RecoveryReport report, roll_back_interrupted(folder));
  json answer = json::object();
  answer["restored"] = report.restored;
  answer["kept"] = report.kept;
  answer["errors"] = report.errors;
  answer["op_conservee"] = report.op_conservee;
  return answer;
}

CommandResult recover_finalize_op(const std::string& operation_id) {
  QV_ASSIGN_OR_RETURN(const fs::path folder, operation_dir(operation_id));
  QV_ASSIGN_OR_RETURN(const Manifest manifest, finalize_interrupted(folder));
  json answer = json::object();
  answer["operation_id"] = manifest.operation_id;
  answer["entries"] = manifest.entries.size();
  return answer;
}

CommandResult read_journal() {
  json answer = json::array();
  for (const JournalEntry& entry : read_journal_tail(journal_path(), JOURNAL_READ_LIMIT)) {
    answer.push_back(journal_entry_json(entry));
  }
  return answer;
}

}  // namespace qv::app
