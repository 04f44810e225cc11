#include "restore.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "journal.h"
#include "places.h"
#include "security.h"
#include "data_folder.h"

namespace qv {
namespace fs = std::filesystem;

namespace {

// Entries restored in parallel before the manifest may be replaced again, and the least time
// between two replacements.
constexpr size_t kRestoreGroup = 256;
constexpr auto kProgressInterval = std::chrono::seconds(1);

bool needs_key(const Manifest& manifest) {
  return std::any_of(manifest.entries.begin(), manifest.entries.end(), [](const QuarantineEntry& entry) {
    return entry.encrypted && entry.status == kStatusQuarantined;
  });
}

std::string decrypt_failure(const QuarantineEntry& entry, const Error& error) {
  return fmt::format("déchiffrement KO : {} ({})", entry.original_path, error.message);
}

// The restore's words for a write-back that stopped; empty for a conflict.
std::string restore_failure_text(const QuarantineEntry& entry, const WriteBackFailure& failure) {
  const std::string& path = entry.original_path;
  const std::string& error = failure.error.message;
  const bool file_or_registry = entry.kind == EntryKind::File || entry.kind == EntryKind::Registry;
  switch (failure.step) {
    case WriteBackStep::ReadPayload: return fmt::format("lecture payload KO : {} ({})", entry.payload_name, error);
    case WriteBackStep::MissingKey:
      return file_or_registry ? fmt::format("clé de quarantaine manquante : {}", path) : "clé manquante";
    case WriteBackStep::Decrypt: return decrypt_failure(entry, failure.error);
    case WriteBackStep::Refused:
      return fmt::format("restauration refusée (chemin protégé/suspect, manifeste altéré ?) : {}", path);
    case WriteBackStep::Taken: return {};
    case WriteBackStep::MakeFolder: return fmt::format("création dossier KO : {} ({})", path, error);
    case WriteBackStep::Write:
      switch (entry.kind) {
        case EntryKind::File: return fmt::format("écriture restauration KO : {} ({})", path, error);
        case EntryKind::Registry: return fmt::format("écriture registre KO : {} ({})", path, error);
        case EntryKind::Ads: return fmt::format("réécriture flux KO : {} ({})", path, error);
        case EntryKind::SqlBackup: return fmt::format("réécriture base KO : {} ({})", path, error);
      }
      break;
    case WriteBackStep::Reread:
      return fmt::format("relecture après restauration KO — copie conservée : {} ({})", path, error);
    case WriteBackStep::Integrity:
      return fmt::format("intégrité KO (empreinte différente) — copie conservée, rien n'est perdu : {}", path);
    case WriteBackStep::BadAddress: return fmt::format("adresse registre invalide : {}", path);
    case WriteBackStep::ProtectedKey: return fmt::format("restauration refusée (clé protégée) : {}", path);
    case WriteBackStep::BadExport: return fmt::format("export registre illisible : {} ({})", path, error);
  }
  return error;
}

bool payload_present(const QuarantineEntry& entry, const RestoreContext& context) {
  if (context.places.payload_folder == nullptr || !payload_file(fs::path(), entry.payload_name)) return false;
  const auto meta = context.places.payload_folder->entry_metadata(entry.payload_name);
  return meta && !meta->is_directory() && !meta->is_reparse_point();
}

void mark_restored(QuarantineEntry& entry, RestoreContext& context) {
  entry.status = std::string(kStatusRestored);
  context.integrity_ok.fetch_add(1);
  context.restored.fetch_add(1);
}

}  // namespace

// The group's registry entries go back in one transaction of the store (one flush for all):
// each one written back is marked restored and loses its payload once the commit made it
// durable. Says which entries it took care of; the others go through restore_entry.
std::vector<char> restore_registry_group(std::span<QuarantineEntry> entries, RestoreContext& context) {
  std::vector<char> handled(entries.size(), 0);
  std::vector<size_t> picked;
  std::vector<const QuarantineEntry*> group;
  for (size_t i = 0; i < entries.size(); ++i) {
    const QuarantineEntry& entry = entries[i];
    if (entry.kind != EntryKind::Registry || entry.status != kStatusQuarantined || !payload_present(entry, context)) continue;
    picked.push_back(i);
    group.push_back(&entry);
  }
  if (group.empty()) return handled;
  auto outcomes = write_registry_group(group, context.places);
  // Removing a payload waits on the disk: the removals run on the worker pool.
  tbb::parallel_for(size_t{0}, picked.size(), [&](size_t k) {
    QuarantineEntry& entry = entries[picked[k]];
    handled[picked[k]] = 1;
    if (outcomes[k]) {
      context.add_error(restore_failure_text(entry, *outcomes[k]));
      return;
    }
    (void)context.places.payload_folder->remove_file(entry.payload_name);
    mark_restored(entry, context);
  });
  return handled;
}

void RestoreContext::add_error(std::string text) {
  std::lock_guard lock(errors_lock);
  errors.push_back(std::move(text));
}

void RestoreContext::add_conflict(std::string path) {
  std::lock_guard lock(conflicts_lock);
  conflicts.push_back(std::move(path));
}

Result<std::string> decrypt_entry_payload(const QuarantineKey& key, std::string_view payload,
                                          const QuarantineEntry& entry) {
  auto plain = decrypt_payload(key, payload, entry.original_path);
  if (!plain) return fail(decrypt_failure(entry, plain.error()));
  return std::move(*plain);
}

void restore_entry(QuarantineEntry& entry, RestoreContext& context) {
  if (entry.status != kStatusQuarantined) return;
  if (!payload_present(entry, context)) {
    // Back already, by a restore stopped between the move and the manifest.
    if (place_holds_recorded_bytes(entry, context.places)) {
      remove_leftover_temporary(entry, context.places);
      mark_restored(entry, context);
      return;
    }
    context.add_error(fmt::format("payload manquant (manifeste incomplet ?) : {}", entry.payload_name));
    return;
  }
  if (auto failure = write_back(entry, context.places)) {
    if (failure->step == WriteBackStep::Taken) {
      context.add_conflict(entry.original_path);
    } else {
      context.add_error(restore_failure_text(entry, *failure));
    }
    return;
  }
  (void)context.places.payload_folder->remove_file(entry.payload_name);  // a payload left behind goes with the purge
  mark_restored(entry, context);
}

Result<RestoreReport> restore_operation(const fs::path& operation_folder, Manifest& manifest) {
  QV_ASSIGN_OR_RETURN(const platform::Folder op, open_operation_folder(operation_folder, false));
  QV_ASSIGN_OR_RETURN(const platform::FolderLock owned, lock_operation(op, manifest.operation_id));
  // Read again under the lock: what another window did meanwhile counts.
  QV_ASSIGN_OR_RETURN(manifest, read_manifest(op));
  QV_ASSIGN_OR_RETURN(std::optional<platform::Folder> payload_folder, open_payload_folder(op));
  RestoreContext context;
  context.places.payload_folder = payload_folder ? &*payload_folder : nullptr;
  const PinnedFolders places(canonical_environment_roots());
  context.places.places = &places;
  context.places.operation_id = manifest.operation_id;
  if (needs_key(manifest)) {
    QV_ASSIGN_OR_RETURN(const platform::Folder keys, open_data_folder(key_folder(operation_folder), false));
    QV_ASSIGN_OR_RETURN(context.places.key, load_or_create_key(keys));
  }
  // Progress is written down as it goes, at most about once a second (each record is flushed):
  // a restore stopped between two writes is resumed truthfully, since an entry whose place
  // already holds its bytes counts as restored.
  const size_t count = manifest.entries.size();
  auto last_written = std::chrono::steady_clock::now();
  for (size_t begin = 0; begin < count; begin += kRestoreGroup) {
    const size_t end = std::min(count, begin + kRestoreGroup);
    try {
      const std::vector<char> handled =
          restore_registry_group(std::span(manifest.entries).subspan(begin, end - begin), context);
      tbb::parallel_for(begin, end, [&](size_t i) {
        if (!handled[i - begin]) restore_entry(manifest.entries[i], context);
      });
    } catch (const std::exception& error) {
      (void)write_manifest(op, manifest);
      return fail(error.what());
    }
    const auto now = std::chrono::steady_clock::now();
    if (end < count && now - last_written < kProgressInterval) continue;
    QV_RETURN_IF_ERROR(write_manifest(op, manifest));
    last_written = now;
  }
  if (count == 0) QV_RETURN_IF_ERROR(write_manifest(op, manifest));
  RestoreReport report;
  report.conflicts = std::move(context.conflicts);
  report.errors = std::move(context.errors);
  report.restored = context.restored.load();
  report.integrity_ok = context.integrity_ok.load();
  return report;
}

Result<RestoreReport> journaled_restore(const fs::path& operation_folder, Manifest& manifest,
                                        const fs::path& journal) {
  const std::string operation_id = manifest.operation_id;
  const std::string rule_id = manifest.rule_id;
  return run_journaled(
      journal, [&] { return restore_operation(operation_folder, manifest); },
      [&](const Result<RestoreReport>& outcome) -> std::optional<JournalRecord> {
        if (!outcome) return std::nullopt;
        JournalRecord record;
        record.kind = "restore";
        record.operation_id = operation_id;
        record.rule_id = rule_id;
        record.files = outcome->restored;
        record.errors = outcome->errors;
        for (const std::string& path : outcome->conflicts) record.errors.push_back(fmt::format("conflit : {}", path));
        if (!record.errors.empty()) {
          record.status = outcome->restored > 0 ? "partial" : "error";
          record.code = 1;
        }
        return record;
      });
}

fs::path key_folder(fs::path operation_folder) {
  if (!operation_folder.has_filename()) operation_folder = operation_folder.parent_path();
  const fs::path parent = operation_folder.parent_path();
  return parent.empty() ? operation_folder : parent;
}

}  // namespace qv
