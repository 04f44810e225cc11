#include "recovery.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ads.h"
#include "platform/fs.h"
#include "quarantine/crypto.h"
#include "registry.h"
#include "restore.h"
#include "places.h"
#include "data_folder.h"
#include "write_back.h"
#include "security.h"
#include "sql.h"
#include "text.h"

namespace qv {
namespace fs = std::filesystem;

namespace {

// The rollback's words for a write-back that stopped.
std::string rollback_failure_text(const QuarantineEntry& entry, const WriteBackFailure& failure) {
  const std::string& path = entry.original_path;
  const std::string& error = failure.error.message;
  switch (failure.step) {
    case WriteBackStep::ReadPayload: return fmt::format("copie illisible, conservée : {} ({})", path, error);
    case WriteBackStep::MissingKey:
      return fmt::format("{} : {}", path, fmt::format("déchiffrement KO ({})", "clé manquante"));
    case WriteBackStep::Decrypt: return fmt::format("{} : {}", path, fmt::format("déchiffrement KO ({})", error));
    case WriteBackStep::Refused: return fmt::format("chemin protégé/suspect, copie conservée : {}", path);
    case WriteBackStep::Taken: return fmt::format("fichier réapparu, copie conservée (aucun écrasement) : {}", path);
    case WriteBackStep::MakeFolder: return fmt::format("création dossier KO : {} ({})", path, error);
    case WriteBackStep::Write:
      switch (entry.kind) {
        case EntryKind::File: return fmt::format("écriture KO : {} ({})", path, error);
        case EntryKind::Registry: return fmt::format("écriture registre KO : {} ({})", path, error);
        case EntryKind::Ads: return fmt::format("réécriture flux KO : {} ({})", path, error);
        case EntryKind::SqlBackup: return fmt::format("réécriture base KO : {} ({})", path, error);
      }
      break;
    case WriteBackStep::Reread:
    case WriteBackStep::Integrity: return fmt::format("copie illisible, conservée : {} ({})", path, error);
    case WriteBackStep::BadAddress: return fmt::format("adresse registre invalide : {}", path);
    case WriteBackStep::ProtectedKey: return fmt::format("clé protégée, copie conservée : {}", path);
    case WriteBackStep::BadExport: return fmt::format("export illisible : {} ({})", path, error);
  }
  return error;
}

// Payload files that no readable entry names: their items left their places and only these
// copies remain, so the folder holding them must stay.
std::vector<std::string> unaccounted_payloads(const platform::Folder& payload_folder,
                                              const std::vector<QuarantineEntry>& entries) {
  std::set<std::string, std::less<>> named;
  for (const QuarantineEntry& entry : entries) named.insert(entry.payload_name);
  std::vector<std::string> found;
  auto listing = payload_folder.list();
  if (!listing) return found;
  while (auto next = listing->next()) {
    if (!*next) continue;
    if (!named.contains(**next)) found.emplace_back(**next);
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

Result<InProgress> read_in_progress_marker(const platform::Folder& operation_folder) {
  QV_ASSIGN_OR_RETURN(const std::string text, read_record(operation_folder, kInProgressFile));
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return parse_in_progress(text);
}

Result<InProgress> read_in_progress_marker(const fs::path& operation_folder) {
  QV_ASSIGN_OR_RETURN(const platform::Folder folder, open_operation_folder(operation_folder, false));
  return read_in_progress_marker(folder);
}

Result<std::vector<QuarantineEntry>> load_moved_entries(const platform::Folder& operation_folder) {
  auto content = read_record(operation_folder, kEntriesFile);
  if (!content) {
    if (content.error().is(ErrorKind::NotFound)) return std::vector<QuarantineEntry>{};
    return fail(std::move(content).error());
  }
  return read_entries_lines(*content);
}

Result<std::vector<QuarantineEntry>> load_moved_entries(const fs::path& operation_folder) {
  QV_ASSIGN_OR_RETURN(const platform::Folder folder, open_operation_folder(operation_folder, false));
  return load_moved_entries(folder);
}

std::vector<QuarantineEntry> read_moved_entries(const fs::path& operation_folder) {
  auto entries = load_moved_entries(operation_folder);
  if (!entries) return {};
  return std::move(*entries);
}

namespace {

// Calls visit(name, folder) for every real folder of the quarantine folder, in listing order.
template <class Visit>
void for_each_operation_folder(const fs::path& quarantine_folder, Visit&& visit) {
  auto quarantine = open_data_folder(quarantine_folder, false);
  if (!quarantine) return;
  auto listing = quarantine->list();
  if (!listing) return;
  while (auto next = listing->next()) {
    if (!*next) continue;
    const std::string name(**next);
    // Only real folders: a link in the quarantine folder is never followed.
    auto folder = quarantine->open_folder(name);
    if (folder) visit(name, *folder);
  }
}

}  // namespace

std::vector<Manifest> find_finished_operations(const fs::path& quarantine_folder) {
  std::vector<Manifest> found;
  for_each_operation_folder(quarantine_folder, [&](const std::string&, const platform::Folder& folder) {
    if (auto manifest = read_manifest(folder)) found.push_back(std::move(*manifest));
  });
  return found;
}

std::vector<InterruptedOperation> find_interrupted_operations(const fs::path& quarantine_folder) {
  std::vector<InterruptedOperation> found;
  for_each_operation_folder(quarantine_folder, [&](const std::string& name, const platform::Folder& folder) {
    // An operation another process is working on is not interrupted.
    auto lock = lock_operation(folder, name);
    if (!lock) return;
    auto marker = read_in_progress_marker(folder);
    if (!marker) return;
    auto entries = load_moved_entries(folder);
    found.push_back(InterruptedOperation{quarantine_folder / name, std::move(marker->operation_id),
                                         std::move(marker->rule_id), entries ? entries->size() : 0});
  });
  return found;
}

namespace {

Result<Manifest> finalize(const platform::Folder& op) {
  QV_ASSIGN_OR_RETURN(InProgress marker, read_in_progress_marker(op));
  QV_ASSIGN_OR_RETURN(std::vector<QuarantineEntry> entries, load_moved_entries(op));
  Manifest manifest;
  manifest.manifest_version = marker.manifest_version;
  manifest.operation_id = std::move(marker.operation_id);
  manifest.rule_id = std::move(marker.rule_id);
  manifest.rule_version = marker.rule_version;
  manifest.created_unix = marker.created_unix;
  manifest.entries = std::move(entries);
  QV_RETURN_IF_ERROR(write_manifest(op, manifest));
  (void)op.remove_file(kInProgressFile);
  (void)op.remove_file(kEntriesFile);
  return manifest;
}

bool is_plain_file(const platform::Folder& folder, std::string_view name) {
  const auto found = folder.entry_metadata(name);
  return found && !found->is_directory() && !found->is_reparse_point();
}

}  // namespace

Result<Manifest> finalize_interrupted(const fs::path& operation_folder) {
  QV_ASSIGN_OR_RETURN(const platform::Folder op, open_operation_folder(operation_folder, false));
  QV_ASSIGN_OR_RETURN(const platform::FolderLock owned, lock_operation(op, operation_folder.filename().native()));
  return finalize(op);
}

Result<RecoveryReport> roll_back_interrupted(const fs::path& operation_folder) {
  auto opened = open_operation_folder(operation_folder, false);
  if (!opened || !is_plain_file(*opened, kInProgressFile)) {
    if (!opened && opened.error().is(ErrorKind::IsLink)) return fail(std::move(opened).error());
    return fail(fmt::format("« {} » n'est pas une opération interrompue (marqueur {} absent) — refusé",
                            path_text(operation_folder), kInProgressFile));
  }
  const platform::Folder& op = *opened;
  QV_ASSIGN_OR_RETURN(const platform::FolderLock owned, lock_operation(op, operation_folder.filename().native()));
  // The marker may have gone while waiting for nothing: a finished operation is not rolled back.
  if (!is_plain_file(op, kInProgressFile)) {
    return fail(fmt::format("« {} » n'est pas une opération interrompue (marqueur {} absent) — refusé",
                            path_text(operation_folder), kInProgressFile));
  }
  QV_ASSIGN_OR_RETURN(std::vector<QuarantineEntry> entries, load_moved_entries(op));
  QV_ASSIGN_OR_RETURN(std::optional<platform::Folder> payload_folder, open_payload_folder(op));

  WriteBackContext context;
  context.payload_folder = payload_folder ? &*payload_folder : nullptr;
  const PinnedFolders places(canonical_environment_roots());
  context.places = &places;
  context.verify_digest = false;
  context.open_whole_payloads = false;
  QV_ASSIGN_OR_RETURN(const InProgress marker, read_in_progress_marker(op));
  context.operation_id = marker.operation_id;
  if (std::any_of(entries.begin(), entries.end(), [](const QuarantineEntry& e) { return e.encrypted; })) {
    QV_ASSIGN_OR_RETURN(const platform::Folder keys, open_data_folder(key_folder(operation_folder), false));
    QV_ASSIGN_OR_RETURN(context.key, load_or_create_key(keys));
  }

  RecoveryReport report;
  for (const QuarantineEntry& entry : entries) {
    std::optional<std::string> kept;
    if (context.payload_folder == nullptr || !payload_file(fs::path(), entry.payload_name)) {
      // A name leading outside the payload folder is read as a missing copy.
      kept = fmt::format("copie illisible, conservée : {} ({})", entry.original_path, not_found_error().message);
    } else if (auto failure = write_back(entry, context)) {
      kept = rollback_failure_text(entry, *failure);
    }
    if (kept) {
      report.errors.push_back(std::move(*kept));
      ++report.kept;
    } else {
      ++report.restored;
    }
  }
  if (payload_folder) {
    for (const std::string& name : unaccounted_payloads(*payload_folder, entries)) {
      report.errors.push_back(fmt::format("copie sans entrée lisible, conservée : {}", name));
      ++report.kept;
    }
  }

  if (report.kept > 0) {
    (void)finalize(op);
    report.op_conservee = true;
  } else {
    QV_ASSIGN_OR_RETURN(const platform::Folder quarantine, open_data_folder(key_folder(operation_folder), false));
    QV_RETURN_IF_ERROR(quarantine.remove_tree(operation_folder.filename().native()));
  }
  return report;
}

}  // namespace qv
