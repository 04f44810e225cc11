#include "purge.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "journal.h"
#include "places.h"
#include "allowed_folders.h"
#include "platform/folder.h"
#include "data_folder.h"
#include "progress.h"
#include "write_back.h"
#include "quarantine/crypto.h"
#include "text.h"

namespace qv {
namespace fs = std::filesystem;

namespace {

// Entries recorded as purged with one flush, before their copies are deleted one by one.
constexpr size_t PURGE_GROUP = 1024;

std::vector<ProgressLine> lines_for(std::span<QuarantineEntry* const> entries, std::string_view status) {
  std::vector<ProgressLine> lines;
  for (const QuarantineEntry* entry : entries) lines.push_back(ProgressLine{entry->payload_name, std::string(status)});
  return lines;
}

// Purges an operation held with its manifest read under its lock.
Result<PurgeReport> purge_held(const fs::path& operation_folder, const platform::Folder& op, HeldOperation held) {
  Manifest& manifest = held.manifest;
  const platform::Folder* payloads = held.payloads();
  const PinnedFolders& allowed_folders = held.allowed_folders;

  // An entry an earlier purge recorded as purged before it stopped is still "quarantined" in the
  // manifest: its copy, gone or not, is purged and counted now.
  std::vector<QuarantineEntry*> quarantined;
  for (QuarantineEntry& entry : manifest.entries) {
    if (entry.status == STATUS_QUARANTINED || entry.status == STATUS_PURGED) quarantined.push_back(&entry);
  }
  // Each group is recorded as purged before its copies go, so that a purge stopped at any moment
  // leaves records that never count a deleted copy as still in quarantine.
  std::optional<ProgressLog> log;
  if (!quarantined.empty()) {
    QV_ASSIGN_OR_RETURN(ProgressLog opened, ProgressLog::open(op));
    log.emplace(std::move(opened));
  }
  uint64_t purged = 0;
  for (size_t begin = 0; begin < quarantined.size(); begin += PURGE_GROUP) {
    const std::span<QuarantineEntry* const> group(quarantined.data() + begin,
                                                  std::min(PURGE_GROUP, quarantined.size() - begin));
    QV_RETURN_IF_ERROR(log->record(lines_for(group, STATUS_PURGED)));
    for (size_t i = 0; i < group.size(); ++i) {
      QuarantineEntry& entry = *group[i];
      // A name that leads outside the payload folder deletes nothing there, like a missing payload.
      if (copy_there(payloads, entry)) {
        payloads->clear_readonly(entry.payload_name);
        if (Status removed = payloads->remove_file(entry.payload_name); !removed) {
          // The copies not deleted are in quarantine still, and the records say so again.
          (void)log->record(lines_for(group.subspan(i), STATUS_QUARANTINED));
          return fail(std::move(removed).error());
        }
      }
      // What a stopped restore of this operation left beside the place goes too.
      remove_leftover_temporary(entry, manifest.operation_id, allowed_folders);
      entry.status = std::string(STATUS_PURGED);
      ++purged;
    }
  }
  log.reset();
  QV_ASSIGN_OR_RETURN(const platform::Folder quarantine, open_data_folder(operation_folder.parent_path(), false));
  QV_RETURN_IF_ERROR(remove_operation_folder(quarantine, operation_folder.filename().native()));
  return PurgeReport{std::move(manifest), purged};
}

}  // namespace

Result<PurgeReport> purge_operation(const fs::path& operation_folder) {
  const auto not_an_operation = [&] {
    return fail(fmt::format("« {} » n'est pas une opération de quarantaine (manifest.json absent) — refusé",
                            path_text(operation_folder)));
  };
  auto opened = open_operation_folder(operation_folder, false);
  if (!opened) {
    if (opened.error().is(ErrorKind::IsLink)) return fail(std::move(opened).error());
    return not_an_operation();
  }
  const platform::Folder& op = *opened;
  const auto record = op.entry_metadata(MANIFEST_FILE);
  if (!record || record->is_directory() || record->is_reparse_point()) return not_an_operation();
  QV_ASSIGN_OR_RETURN(HeldOperation held, hold_finished_operation(op));
  return purge_held(operation_folder, op, std::move(held));
}

Result<PurgeReport> journaled_purge(const fs::path& operation_folder, const fs::path& journal) {
  return run_journaled(
      journal,
      [&]() -> Result<PurgeReport> {
        // The command's way in: a folder whose manifest cannot be read answers the reader's own
        // message, as reading it first always did; nothing is deleted and no line is written.
        QV_ASSIGN_OR_RETURN(const platform::Folder op, open_operation_folder(operation_folder, false));
        QV_ASSIGN_OR_RETURN(HeldOperation held, hold_finished_operation(op));
        return purge_held(operation_folder, op, std::move(held));
      },
      [](const Result<PurgeReport>& outcome) -> std::optional<JournalRecord> {
        if (!outcome) return std::nullopt;
        return JournalRecord{.kind = "purge",
                             .operation_id = outcome->manifest.operation_id,
                             .rule_id = outcome->manifest.rule_id,
                             .files = outcome->purged};
      });
}

}  // namespace qv
