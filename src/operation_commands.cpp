#include "operation_commands.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.h"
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
  auto joined = safe_join_operation_id(quarantine_dir(), operation_id);
  if (!joined) return fail(fmt::format("{} : « {} »", skip_reason_text(joined.error()), operation_id));
  return std::move(*joined);
}

json journal_entry_json(const JournalEntry& entry) {
  json answer = json::object();
  answer["schema_version"] = entry.schema_version;
  answer["kind"] = entry.kind;
  answer["operation_id"] = entry.operation_id ? json(*entry.operation_id) : json(nullptr);
  answer["rule_id"] = entry.rule_id ? json(*entry.rule_id) : json(nullptr);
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
  for (const QuarantineEntry& entry : manifest.entries) {
    if (entry.status != kStatusQuarantined) continue;
    ++still_quarantined;
    // Sizes come from a file on disk: their sum stops at the largest number instead of wrapping.
    bytes = entry.bytes > UINT64_MAX - bytes ? UINT64_MAX : bytes + entry.bytes;
  }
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

uint64_t created_of(const json& summary) {
  const auto found = summary.find("created_unix");
  if (found == summary.end() || !found->is_number_integer()) return 0;
  return found->is_number_unsigned() ? found->get<uint64_t>() : 0;
}

}  // namespace

CommandResult list_quarantine() {
  std::map<std::string, std::string> rule_names;
  if (auto rules = load_rule_set()) {
    for (const Rule& rule : *rules) rule_names[rule.id] = rule.name;  // the later rule wins
  }
  json answer = json::array();
  std::vector<json> summaries;
  for (const Manifest& manifest : find_finished_operations(quarantine_dir())) {
    summaries.push_back(quarantine_summary(manifest, rule_names));
  }
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const json& a, const json& b) { return created_of(a) > created_of(b); });
  for (json& summary : summaries) answer.push_back(std::move(summary));
  return answer;
}

CommandResult restore_op(const std::string& operation_id) {
  auto folder = operation_dir(operation_id);
  if (!folder) return std::unexpected(std::move(folder).error());
  auto manifest = read_manifest(*folder);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  auto report = journaled_restore(*folder, *manifest, journal_path());
  if (!report) return std::unexpected(std::move(report).error());
  json answer = json::object();
  answer["restored"] = report->restored;
  answer["integrity_ok"] = report->integrity_ok;
  answer["conflicts"] = report->conflicts;
  answer["errors"] = report->errors;
  return answer;
}

CommandResult purge_op(const std::string& operation_id) {
  auto folder = operation_dir(operation_id);
  if (!folder) return std::unexpected(std::move(folder).error());
  auto manifest = read_manifest(*folder);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  auto purged = journaled_purge(*folder, *manifest, journal_path());
  if (!purged) return std::unexpected(std::move(purged).error());
  json answer = json::object();
  answer["purged"] = *purged;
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
  auto folder = operation_dir(operation_id);
  if (!folder) return std::unexpected(std::move(folder).error());
  auto report = roll_back_interrupted(*folder);
  if (!report) return std::unexpected(std::move(report).error());
  json answer = json::object();
  answer["restored"] = report->restored;
  answer["kept"] = report->kept;
  answer["errors"] = report->errors;
  answer["op_conservee"] = report->op_conservee;
  return answer;
}

CommandResult recover_finalize_op(const std::string& operation_id) {
  auto folder = operation_dir(operation_id);
  if (!folder) return std::unexpected(std::move(folder).error());
  auto manifest = finalize_interrupted(*folder);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  json answer = json::object();
  answer["operation_id"] = manifest->operation_id;
  answer["entries"] = manifest->entries.size();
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
