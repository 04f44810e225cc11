#include "purge.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "journal.h"
#include "places.h"
#include "security.h"
#include "platform/folder.h"
#include "data_folder.h"
#include "write_back.h"
#include "quarantine/crypto.h"
#include "text.h"

namespace qv {
namespace fs = std::filesystem;

Result<uint64_t> purge_operation(const fs::path& operation_folder, Manifest& manifest) {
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
  const auto record = op.entry_metadata(kManifestFile);
  if (!record || record->is_directory() || record->is_reparse_point()) return not_an_operation();
  QV_ASSIGN_OR_RETURN(const platform::FolderLock owned, lock_operation(op, manifest.operation_id));
  // Read again under the lock: what another window did meanwhile counts.
  QV_ASSIGN_OR_RETURN(manifest, read_manifest(op));

  QV_ASSIGN_OR_RETURN(std::optional<platform::Folder> payload_folder, open_payload_folder(op));
  WriteBackContext places;
  const PinnedFolders allowed(canonical_environment_roots());
  places.places = &allowed;
  places.operation_id = manifest.operation_id;
  uint64_t purged = 0;
  for (QuarantineEntry& entry : manifest.entries) {
    if (entry.status != kStatusQuarantined) continue;
    // A name that leads outside the payload folder deletes nothing there, like a missing payload.
    if (payload_folder && payload_file(fs::path(), entry.payload_name) &&
        payload_folder->entry_metadata(entry.payload_name)) {
      payload_folder->clear_readonly(entry.payload_name);
      QV_RETURN_IF_ERROR(payload_folder->remove_file(entry.payload_name));
    }
    // What a stopped restore of this operation left beside the place goes too.
    remove_leftover_temporary(entry, places);
    entry.status = std::string(kStatusPurged);
    ++purged;
  }
  QV_ASSIGN_OR_RETURN(const platform::Folder quarantine, open_data_folder(operation_folder.parent_path(), false));
  QV_RETURN_IF_ERROR(quarantine.remove_tree(operation_folder.filename().native()));
  return purged;
}

Result<uint64_t> journaled_purge(const fs::path& operation_folder, Manifest& manifest, const fs::path& journal) {
  const std::string operation_id = manifest.operation_id;
  const std::string rule_id = manifest.rule_id;
  return run_journaled(
      journal, [&] { return purge_operation(operation_folder, manifest); },
      [&](const Result<uint64_t>& outcome) -> std::optional<JournalRecord> {
        if (!outcome) return std::nullopt;
        JournalRecord record;
        record.kind = "purge";
        record.operation_id = operation_id;
        record.rule_id = rule_id;
        record.files = *outcome;
        return record;
      });
}

}  // namespace qv
