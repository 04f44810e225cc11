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
#include "progress.h"
#include "allowed_folders.h"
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

// <operation folder>/inprogress.json read whole and parsed, never through a link.
Result<InProgress> read_in_progress_marker(const platform::Folder& operation_folder) {
  QV_ASSIGN_OR_RETURN(const std::string text, read_record(operation_folder, IN_PROGRESS_FILE));
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return parse_in_progress(text);
}

// The entry log's entries in file order; a missing log gives none, but a log that is there and
// cannot be read is an error: the log is the only record of the items that have left their
// places, so it is never taken as empty.
Result<std::vector<QuarantineEntry>> load_moved_entries(const platform::Folder& operation_folder) {
  auto content = read_record(operation_folder, ENTRIES_FILE);
  if (!content) {
    if (content.error().is(ErrorKind::NotFound)) return std::vector<QuarantineEntry>{};
    return fail(std::move(content).error());
  }
  return read_entries_lines(*content);
}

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

bool is_plain_file(const platform::Folder& folder, std::string_view name) {
  const auto found = folder.entry_metadata(name);
  return found && !found->is_directory() && !found->is_reparse_point();
}

bool is_there(const platform::Folder& folder, std::string_view name) {
  return folder.entry_metadata(name).has_value();
}

// Whether anything of a run is left in a folder: a log or a copy.
bool holds_leftovers(const platform::Folder& op) {
  if (is_there(op, ENTRIES_FILE) || is_there(op, PROGRESS_FILE)) return true;
  auto payload = open_payload_folder(op);
  if (!payload || !*payload) return false;
  auto listing = (*payload)->list();
  return listing && listing->next().has_value();
}

// An operation is interrupted while its marker is there, whether or not the marker still parses
// (it is only tested, never needed, to roll back). A folder whose marker was lost, with no
// manifest but a log or copies still in it, is one too: nothing else would ever reach them.
bool is_interrupted(const platform::Folder& op) {
  if (is_plain_file(op, IN_PROGRESS_FILE)) return true;
  return !is_there(op, MANIFEST_FILE) && holds_leftovers(op);
}

// The identity the listing shows: the marker's, or what can still be read of it, else the
// folder's name (an operation's folder is named by its identifier) and no rule.
std::pair<std::string, std::string> interrupted_identity(const platform::Folder& op, const std::string& name) {
  std::pair<std::string, std::string> identity{name, ""};
  auto text = read_record(op, IN_PROGRESS_FILE);
  if (!text || !is_valid_utf8(*text)) return identity;
  if (auto marker = parse_in_progress(*text)) return {std::move(marker->operation_id), std::move(marker->rule_id)};
  if (auto partial = parse_in_progress_leniently(*text)) {
    if (!partial->operation_id.empty()) identity.first = std::move(partial->operation_id);
    identity.second = std::move(partial->rule_id);
  }
  return identity;
}

// The statuses a manifest written meanwhile gives (a folder that is both finished and
// interrupted, then restored): they count over the log's.
void apply_manifest_statuses(const platform::Folder& op, std::vector<QuarantineEntry>& entries) {
  auto manifest = read_manifest(op);
  if (!manifest) return;
  std::vector<ProgressLine> known;
  for (const QuarantineEntry& entry : manifest->entries) {
    if (entry.status != STATUS_QUARANTINED) known.push_back(ProgressLine{entry.payload_name, entry.status});
  }
  apply_progress(entries, known);
}

// The statuses the records already know beyond the log: a manifest's, then the progress log's;
// the copies a stop left behind for entries the progress log says are back or purged are deleted.
Status catch_up(const platform::Folder& op, const platform::Folder* payload_folder,
                std::vector<QuarantineEntry>& entries) {
  apply_manifest_statuses(op, entries);
  return catch_up_with_progress(op, payload_folder, entries);
}

uint64_t still_quarantined(const std::vector<QuarantineEntry>& entries) {
  return static_cast<uint64_t>(std::count_if(entries.begin(), entries.end(), [](const QuarantineEntry& entry) {
    return entry.status == STATUS_QUARANTINED;
  }));
}

}  // namespace

std::vector<Manifest> find_finished_operations(const fs::path& quarantine_folder) {
  std::vector<Manifest> found;
  for_each_operation_folder(quarantine_folder, [&](const std::string&, const platform::Folder& folder) {
    if (auto manifest = read_manifest_with_progress(folder)) found.push_back(std::move(*manifest));
  });
  return found;
}

std::vector<InterruptedOperation> find_interrupted_operations(const fs::path& quarantine_folder) {
  std::vector<InterruptedOperation> found;
  for_each_operation_folder(quarantine_folder, [&](const std::string& name, const platform::Folder& folder) {
    // An operation another process is working on is not interrupted.
    auto lock = lock_operation(folder, name);
    if (!lock || !is_interrupted(folder)) return;
    auto [operation_id, rule_id] = interrupted_identity(folder, name);
    uint64_t moved = 0;
    if (auto entries = load_moved_entries(folder)) {
      // What went back already is no longer out of its place.
      apply_manifest_statuses(folder, *entries);
      if (auto lines = read_progress(folder)) apply_progress(*entries, *lines);
      moved = still_quarantined(*entries);
    }
    found.push_back(InterruptedOperation{quarantine_folder / name, std::move(operation_id), std::move(rule_id), moved});
  });
  return found;
}

namespace {

Result<Manifest> finalize(const platform::Folder& op) {
  QV_ASSIGN_OR_RETURN(InProgress marker, read_in_progress_marker(op));
  QV_ASSIGN_OR_RETURN(std::vector<QuarantineEntry> entries, load_moved_entries(op));
  QV_ASSIGN_OR_RETURN(std::optional<platform::Folder> payload_folder, open_payload_folder(op));
  QV_RETURN_IF_ERROR(catch_up(op, payload_folder ? &*payload_folder : nullptr, entries));
  Manifest manifest;
  manifest.manifest_version = marker.manifest_version;
  manifest.operation_id = std::move(marker.operation_id);
  manifest.rule_id = std::move(marker.rule_id);
  manifest.rule_version = marker.rule_version;
  manifest.created_unix = marker.created_unix;
  manifest.entries = std::move(entries);
  QV_RETURN_IF_ERROR(write_manifest(op, manifest));
  (void)op.remove_file(IN_PROGRESS_FILE);
  (void)op.remove_file(ENTRIES_FILE);
  drop_progress(op);  // the manifest holds what it said
  return manifest;
}

std::string not_interrupted(const fs::path& operation_folder) {
  return fmt::format("« {} » n'est pas une opération interrompue (marqueur {} absent) — refusé",
                     path_text(operation_folder), IN_PROGRESS_FILE);
}

// Entries written back and waiting to be made durable, then recorded, then rid of their copies.
constexpr size_t ROLLBACK_GROUP = 1024;

}  // namespace

Result<Manifest> finalize_interrupted(const fs::path& operation_folder) {
  QV_ASSIGN_OR_RETURN(const platform::Folder op, open_operation_folder(operation_folder, false));
  QV_ASSIGN_OR_RETURN(const platform::FolderLock owned, lock_operation(op, operation_folder.filename().native()));
  return finalize(op);
}

Result<RecoveryReport> roll_back_interrupted(const fs::path& operation_folder) {
  auto opened = open_operation_folder(operation_folder, false);
  if (!opened || !is_interrupted(*opened)) {
    if (!opened && opened.error().is(ErrorKind::IsLink)) return fail(std::move(opened).error());
    return fail(not_interrupted(operation_folder));
  }
  const platform::Folder& op = *opened;
  const std::string name = operation_folder.filename().native();
  QV_ASSIGN_OR_RETURN(const platform::FolderLock owned, lock_operation(op, name));
  // The marker may have gone while another window held the lock: a finished operation is not
  // rolled back.
  if (!is_interrupted(op)) return fail(not_interrupted(operation_folder));
  const bool marker_lost = !is_plain_file(op, IN_PROGRESS_FILE);
  QV_ASSIGN_OR_RETURN(std::vector<QuarantineEntry> entries, load_moved_entries(op));
  QV_ASSIGN_OR_RETURN(std::optional<platform::Folder> payload_folder, open_payload_folder(op));
  const platform::Folder* payloads = payload_folder ? &*payload_folder : nullptr;
  QV_RETURN_IF_ERROR(catch_up(op, payloads, entries));

  WriteBackContext context;
  context.payload_folder = payloads;
  const PinnedFolders allowed_folders(canonical_environment_roots());
  context.allowed_folders = &allowed_folders;
  context.mode = WriteBackMode::Rollback;
  context.operation_id = interrupted_identity(op, name).first;
  QV_ASSIGN_OR_RETURN(context.key, key_for_sealed_entries(operation_folder, entries));

  // Items go back one after the other in log order; every group of them is made durable and
  // recorded before its copies go, so a rollback stopped at any moment is taken up where it
  // stood.
  std::vector<std::optional<std::string>> texts(entries.size());
  std::vector<size_t> waiting;
  std::optional<ProgressLog> log;
  uint64_t restored = 0;
  const auto settle = [&]() -> Status {
    if (waiting.empty()) return {};
    std::vector<const QuarantineEntry*> back;
    for (const size_t i : waiting) back.push_back(&entries[i]);
    const auto failures = make_places_durable(back, allowed_folders);
    std::vector<ProgressLine> lines;
    std::vector<const QuarantineEntry*> durable;
    for (size_t k = 0; k < waiting.size(); ++k) {
      const QuarantineEntry& entry = entries[waiting[k]];
      if (failures[k]) {
        texts[waiting[k]] = rollback_failure_text(entry, WriteBackFailure{WriteBackStep::Write, *failures[k]});
        continue;
      }
      lines.push_back(ProgressLine{entry.payload_name, std::string(STATUS_RESTORED)});
      durable.push_back(&entry);
    }
    waiting.clear();
    if (!log) {
      QV_ASSIGN_OR_RETURN(ProgressLog opened, ProgressLog::open(op));
      log.emplace(std::move(opened));
    }
    QV_RETURN_IF_ERROR(log->record(lines));
    restored += durable.size();
    remove_copies(payloads, durable);
    return {};
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    QuarantineEntry& entry = entries[i];
    if (entry.status == STATUS_RESTORED) {
      ++restored;  // back already, by a rollback or a restore that was stopped
      continue;
    }
    if (entry.status != STATUS_QUARANTINED) continue;  // purged: nothing left to put back
    const bool there = copy_there(payloads, entry);
    if (!there && place_holds_recorded_bytes(entry, context)) {
      waiting.push_back(i);  // back, its copy gone: a rollback stopped after the move
    } else if (!there && (payloads == nullptr || !payload_file(fs::path(), entry.payload_name))) {
      // A name leading outside the payload folder is read as a missing copy.
      texts[i] = fmt::format("copie illisible, conservée : {} ({})", entry.original_path, not_found_error().message);
    } else if (const WriteBackResult written = write_back(entry, context); !written) {
      texts[i] = rollback_failure_text(entry, written.error());
    } else {
      waiting.push_back(i);
    }
    if (waiting.size() >= ROLLBACK_GROUP) QV_RETURN_IF_ERROR(settle());
  }
  QV_RETURN_IF_ERROR(settle());

  RecoveryReport report;
  report.restored = restored;
  for (std::optional<std::string>& text : texts) {
    if (!text) continue;
    report.errors.push_back(std::move(*text));
    ++report.kept;
  }
  // Copies that no readable line names belong to items whose line was lost, unless the marker is
  // gone too: no run was going on in the folder then, and they were on their way out.
  if (payloads && !marker_lost) {
    for (const std::string& copy : unaccounted_payloads(*payloads, entries)) {
      report.errors.push_back(fmt::format("copie sans entrée lisible, conservée : {}", copy));
      ++report.kept;
    }
  }
  log.reset();

  if (report.kept > 0) {
    (void)finalize(op);
    report.op_conservee = true;
  } else {
    QV_ASSIGN_OR_RETURN(const platform::Folder quarantine, open_data_folder(key_folder(operation_folder), false));
    QV_RETURN_IF_ERROR(remove_operation_folder(quarantine, name));
  }
  return report;
}

}  // namespace qv
