#include "purge.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "journal.h"
#include "platform/fs.h"
#include "quarantine/crypto.h"
#include "text.h"

namespace qv {
namespace fs = std::filesystem;

namespace {

bool is_plain_file(const fs::path& path) {
  const auto found = platform::metadata(path);
  return found && !found->is_directory() && !found->is_reparse_point();
}

}  // namespace

Result<uint64_t> purge_operation(const fs::path& operation_folder, Manifest& manifest) {
  if (!is_plain_file(operation_folder / kManifestFile)) {
    return fail(fmt::format("« {} » n'est pas une opération de quarantaine (manifest.json absent) — refusé",
                            path_text(operation_folder)));
  }
  const fs::path payload_folder = operation_folder / kPayloadFolder;
  uint64_t purged = 0;
  for (QuarantineEntry& entry : manifest.entries) {
    if (entry.status != kStatusQuarantined) continue;
    // A name that leads outside the payload folder deletes nothing there, like a missing payload.
    const auto payload = payload_file(payload_folder, entry.payload_name);
    if (payload && platform::symlink_metadata(*payload)) {
      clear_readonly(*payload);
      QV_RETURN_IF_ERROR(platform::remove_file(*payload));
    }
    entry.status = std::string(kStatusPurged);
    ++purged;
  }
  if (platform::symlink_metadata(payload_folder)) (void)platform::remove_all(payload_folder);
  QV_RETURN_IF_ERROR(platform::remove_all(operation_folder));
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
