#include "restore.h"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include "journal.h"
#include "place_inspector.h"
#include "places.h"
#include "allowed_folders.h"
#include "data_folder.h"
#include "progress.h"

namespace qv {
namespace fs = std::filesystem;

namespace {

// Entries are put back in parallel, group after group. A group ends at this many entries or once
// their recorded bytes reach the second figure; its places are then made durable, its progress
// lines written and flushed, and only then are its copies deleted.
constexpr size_t RESTORE_GROUP = 1024;
constexpr uint64_t RESTORE_GROUP_BYTES = uint64_t{256} << 20;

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

// Puts one entry back at its place; true when it is there (not yet known durable, its copy
// kept). Every other outcome is added to the context's lists.
bool put_back(const QuarantineEntry& entry, RestoreContext& context) {
  if (entry.status != STATUS_QUARANTINED) return false;
  if (!copy_there(context.write_back.payload_folder, entry)) {
    // Back already, by a restore stopped between the move and its record.
    if (place_holds_recorded_bytes(entry, *context.write_back.allowed_folders)) {
      remove_leftover_temporary(entry, context.write_back.operation_id, *context.write_back.allowed_folders);
      return true;
    }
    context.add_error(fmt::format("payload manquant (manifeste incomplet ?) : {}", entry.payload_name));
    return false;
  }
  const WriteBackResult written = write_back(entry, context.write_back);
  if (written) return true;
  if (written.error().step == WriteBackStep::Taken) {
    context.add_conflict(entry.original_path);
  } else {
    context.add_error(restore_failure_text(entry, written.error()));
  }
  return false;
}

void mark_restored(QuarantineEntry& entry, RestoreContext& context) {
  entry.status = std::string(STATUS_RESTORED);
  context.integrity_ok.fetch_add(1);
  context.restored.fetch_add(1);
}

}  // namespace

namespace {

// The group's registry entries go back in one transaction of the store (one flush for all). Per
// entry: 0 not one of them (put back on its own), 1 back, 2 failed (its error added).
std::vector<char> put_back_registry_group(std::span<const QuarantineEntry> entries, std::span<const char> repeated,
                                          RestoreContext& context) {
  std::vector<char> outcome(entries.size(), 0);
  std::vector<size_t> picked;
  std::vector<const QuarantineEntry*> group;
  for (size_t i = 0; i < entries.size(); ++i) {
    const QuarantineEntry& entry = entries[i];
    if (repeated[i] || entry.kind != EntryKind::Registry || entry.status != STATUS_QUARANTINED) continue;
    if (!copy_there(context.write_back.payload_folder, entry)) continue;
    picked.push_back(i);
    group.push_back(&entry);
  }
  if (group.empty()) return outcome;
  const std::vector<WriteBackResult> written = write_registry_group(group, context.write_back);
  for (size_t k = 0; k < picked.size(); ++k) {
    if (!written[k]) context.add_error(restore_failure_text(entries[picked[k]], written[k].error()));
    outcome[picked[k]] = written[k] ? 1 : 2;
  }
  return outcome;
}

}  // namespace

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

namespace {

// The entries of `back` are at their places: made durable, then recorded as restored. An entry
// whose place cannot be made durable keeps its status (and its copy). The entries whose copies may
// go now, or the error that kept the progress from being recorded (the entries are restored in
// memory all the same, and their copies kept).
Result<std::vector<const QuarantineEntry*>> secure_group(std::span<QuarantineEntry* const> back,
                                                         RestoreContext& context, ProgressLog* log) {
  std::vector<const QuarantineEntry*> places(back.begin(), back.end());
  const std::vector<std::optional<Error>> failures = make_places_durable(places, *context.write_back.allowed_folders);
  std::vector<const QuarantineEntry*> durable;
  std::vector<ProgressLine> lines;
  for (size_t i = 0; i < back.size(); ++i) {
    QuarantineEntry& entry = *back[i];
    if (failures[i]) {
      context.add_error(restore_failure_text(entry, WriteBackFailure{WriteBackStep::Write, *failures[i]}));
      continue;
    }
    durable.push_back(&entry);
    lines.push_back(ProgressLine{entry.payload_name, std::string(STATUS_RESTORED)});
    mark_restored(entry, context);  // back and durable: so the manifest says, whatever comes next
  }
  if (log != nullptr) QV_RETURN_IF_ERROR(log->record(lines));
  return durable;
}

// Each second entry for an item still in quarantine is said once. One that shares its copy with the
// entry it repeats follows it: back with it, or still in quarantine.
void settle_repeated_entries(std::vector<QuarantineEntry>& entries, std::span<const char> repeated,
                             RestoreContext& context) {
  if (std::none_of(repeated.begin(), repeated.end(), [](char is) { return is != 0; })) return;
  std::map<std::pair<EntryKind, std::string_view>, size_t> first;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto item = std::pair<EntryKind, std::string_view>(entries[i].kind, entries[i].original_path);
    if (!repeated[i]) {
      first.emplace(item, i);
      continue;
    }
    QuarantineEntry& entry = entries[i];
    if (entry.status != STATUS_QUARANTINED) continue;
    context.add_error(fmt::format("entrée en double dans le manifeste, comptée une fois : {}", entry.original_path));
    const QuarantineEntry& named = entries[first.at(item)];
    if (named.payload_name == entry.payload_name) entry.status = named.status;
  }
}

}  // namespace

void restore_entry(QuarantineEntry& entry, RestoreContext& context) {
  if (!put_back(entry, context)) return;
  QuarantineEntry* const one[] = {&entry};
  if (auto secured = secure_group(one, context, nullptr)) remove_copies(context.write_back.payload_folder, *secured);
}

Result<RestoreReport> restore_operation(const fs::path& operation_folder) {
  QV_ASSIGN_OR_RETURN(const platform::Folder op, open_operation_folder(operation_folder, false));
  QV_ASSIGN_OR_RETURN(HeldOperation held, hold_finished_operation(op));
  Manifest& manifest = held.manifest;
  RestoreContext context;
  context.write_back.payload_folder = held.payloads();
  context.write_back.allowed_folders = &held.allowed_folders;
  context.write_back.operation_id = manifest.operation_id;
  QV_ASSIGN_OR_RETURN(context.write_back.key, key_for_sealed_entries(operation_folder, manifest.entries));

  QV_ASSIGN_OR_RETURN(ProgressLog opened_log, ProgressLog::open(op));
  std::optional<ProgressLog> log(std::move(opened_log));
  const auto stop = [&](Error error) -> Result<RestoreReport> {
    (void)write_manifest(op, manifest);  // what is back and recorded in memory is kept if it can be
    return fail(std::move(error));
  };
  // Three lanes overlap: the workers put a group back while the group before is made durable and
  // recorded, and while the copies of the one before that are deleted (waits on the disk, mostly).
  tbb::task_group settling;
  tbb::task_group removing;
  Status settled;
  const auto wait_settled = [&]() -> Status {
    try {
      settling.wait();
    } catch (const std::exception& error) {
      return fail(Error{error.what(), 0});
    }
    return settled;
  };
  const auto drain = [&]() -> Status {
    Status outcome = wait_settled();
    try {
      removing.wait();
    } catch (const std::exception& error) {
      if (outcome) outcome = fail(Error{error.what(), 0});
    }
    return outcome;
  };
  std::vector<QuarantineEntry>& entries = manifest.entries;
  std::vector<char> back(entries.size(), 0);
  // A second entry for an item already named is never put back nor counted.
  const std::vector<char> repeated = repeated_items(entries);
  size_t begin = 0;
  while (begin < entries.size()) {
    size_t end = begin;
    uint64_t group_bytes = 0;
    while (end < entries.size() && end - begin < RESTORE_GROUP && group_bytes < RESTORE_GROUP_BYTES) {
      if (entries[end].status == STATUS_QUARANTINED) group_bytes += entries[end].bytes;
      ++end;
    }
    try {
      const std::vector<char> registry = put_back_registry_group(
          std::span(entries).subspan(begin, end - begin), std::span(repeated).subspan(begin, end - begin), context);
      tbb::parallel_for(begin, end, [&](size_t i) {
        if (repeated[i]) return;
        const char written = registry[i - begin];
        back[i] = written == 0 ? (put_back(entries[i], context) ? 1 : 0) : (written == 1 ? 1 : 0);
      });
    } catch (const std::exception& error) {
      (void)drain();
      return stop(Error{error.what(), 0});
    }
    if (Status previous = wait_settled(); !previous) {
      (void)drain();
      return stop(std::move(previous).error());
    }
    std::vector<QuarantineEntry*> group;
    for (size_t i = begin; i < end; ++i) {
      if (back[i]) group.push_back(&entries[i]);
    }
    if (!group.empty()) {
      settling.run([&, group = std::move(group)] {
        auto secured = secure_group(group, context, &*log);
        if (!secured) {
          settled = fail(std::move(secured).error());
          return;
        }
        removing.wait();  // one group's copies at a time
        removing.run([&, copies = std::move(*secured)] { remove_copies(context.write_back.payload_folder, copies); });
      });
    }
    begin = end;
  }
  if (Status last = drain(); !last) return stop(std::move(last).error());
  settle_repeated_entries(entries, repeated, context);
  // The items are back and their copies gone: a manifest that cannot be replaced is said beside
  // what was restored, and the progress log, which still records it, stays.
  Status recorded = write_manifest(op, manifest);
  log.reset();
  if (recorded) {
    drop_progress(op);
  } else {
    context.add_error(fmt::format("restauration faite, manifeste non réécrit : {}", recorded.error().message));
  }
  RestoreReport report;
  report.manifest = std::move(manifest);
  report.conflicts = std::move(context.conflicts);
  report.errors = std::move(context.errors);
  report.restored = context.restored.load();
  report.integrity_ok = context.integrity_ok.load();
  return report;
}

Result<RestoreReport> journaled_restore(const fs::path& operation_folder, const fs::path& journal) {
  return run_journaled(
      journal, [&] { return restore_operation(operation_folder); },
      [](const Result<RestoreReport>& outcome) -> std::optional<JournalRecord> {
        if (!outcome) return std::nullopt;
        JournalRecord record{.kind = "restore",
                             .operation_id = outcome->manifest.operation_id,
                             .rule_id = outcome->manifest.rule_id,
                             .files = outcome->restored};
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

Result<std::optional<QuarantineKey>> key_for_sealed_entries(const fs::path& operation_folder,
                                                            std::span<const QuarantineEntry> entries) {
  const bool needed = std::any_of(entries.begin(), entries.end(), [](const QuarantineEntry& entry) {
    return entry.encrypted && entry.status == STATUS_QUARANTINED;
  });
  if (!needed) return std::nullopt;
  QV_ASSIGN_OR_RETURN(const platform::Folder keys, open_data_folder(key_folder(operation_folder), false));
  QV_ASSIGN_OR_RETURN(QuarantineKey key, load_or_create_key(keys));
  return key;
}

}  // namespace qv
