#include "quarantine/operation.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "clock.h"
#include "journal.h"
#include "places.h"
#include "platform/folder.h"
#include "platform/fs.h"
#include "data_folder.h"
#include "winpath.h"
#include "expansion.h"
#include "guards.h"
#include "registry.h"
#include "text.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Files are taken in groups so that one flush covers many payloads: a group ends at this many
// items or once its planned bytes reach the second figure.
constexpr size_t GROUP_ITEMS = 256;
constexpr uint64_t GROUP_BYTES = uint64_t{256} << 20;

// A file whose payload and entry line are written, waiting for the flush and its removal. Its
// folder stays open, so the removal reaches the very file that was read.
struct StagedFile {
  QuarantineEntry entry;
  platform::Folder folder;
  std::string name;
  platform::FileMetadata sealed_version;  // the file as it was read
  platform::File payload;                 // open until the group's flush
};
using StageOutcome = std::variant<FileSkipped, Error, StagedFile>;

// Runs fn(i) once for every i < count on the worker pool; fn must not throw. Should the pool
// itself fail, the indices it did not reach run here, one after another.
template <class Fn>
void for_each_parallel(size_t count, Fn&& fn) {
  if (count == 0) return;
  const auto done = std::make_unique<std::atomic<bool>[]>(count);
  const auto run = [&](size_t i) {
    fn(i);
    done[i].store(true, std::memory_order_relaxed);
  };
  try {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 1), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t i = range.begin(); i != range.end(); ++i) run(i);
    });
  } catch (const std::exception&) {
    for (size_t i = 0; i < count; ++i) {
      if (!done[i].load(std::memory_order_relaxed)) run(i);
    }
  }
}

// Steps up to the entry line: every check, then the payload streamed and the line written. The
// file is opened once, from its pinned folder, without following a link; everything after reads
// that descriptor.
StageOutcome stage_file(const NumberedItem& numbered, const PinnedFolders& roots, const QuarantineKey& key,
                        const platform::Folder& payload_folder, EntryLog& log) {
  const std::string& planned = numbered.item->path;
  // A name holding a backslash would be read as two: the text would lead to another file.
  if (!path_names_fit_path_text(fs::path(planned))) return FileSkipped{};
  auto located = roots.pin(planned);
  if (!located) return FileSkipped{};
  auto& [folder, name] = *located;
  const auto meta = folder.entry_metadata(name);
  if (!meta) return FileSkipped{};
  if (meta->is_directory() || meta->is_reparse_point()) return FileSkipped{};
  if (skip_reason(std::string_view(planned), *meta, roots.paths())) return FileSkipped{};

  auto source = folder.open_file(name);
  if (!source) return FileSkipped{};
  // Removing one name of a file with several would not remove the data.
  const auto opened = source->metadata();
  if (!opened || opened->hard_links > 1) return FileSkipped{};
  // The name must still lead to the file that was looked at.
  if (!platform::same_file_version(*opened, *meta)) return FileSkipped{};

  std::string payload_name = file_payload_name(numbered.number, fs::path(planned));
  auto streamed = stream_seal_file(*source, key, planned, payload_folder, payload_name);
  if (!streamed) {
    if (streamed.error().stage == StreamStage::Read) return FileSkipped{};
    return std::move(streamed).error().error;
  }
  // A file written to while it was read has no faithful copy: it stays where it is.
  const auto after = source->metadata();
  if (!after || !platform::same_file_version(*opened, *after)) {
    (void)payload_folder.remove_file(payload_name);
    return FileSkipped{};
  }

  QuarantineEntry entry;
  entry.original_path = planned;
  entry.payload_name = std::move(payload_name);
  entry.bytes = after->size;
  entry.sha256 = std::move(streamed->sha256);
  entry.encrypted = true;
  entry.kind = EntryKind::File;
  entry.moved_unix = unix_now();
  entry.status = std::string(STATUS_QUARANTINED);
  // A line that cannot be written accounts for nothing: the payload goes, the file stays.
  if (auto appended = append_entry_line(log, entry); !appended) {
    (void)payload_folder.remove_file(entry.payload_name);
    return std::move(appended).error();
  }
  std::string kept_name = std::move(name);
  return StagedFile{std::move(entry), std::move(folder), std::move(kept_name), *after, std::move(streamed->payload)};
}

StageOutcome stage_file_guarded(const NumberedItem& numbered, const PinnedFolders& roots,
                                const QuarantineKey& key, const platform::Folder& payload_folder,
                                EntryLog& log) {
  try {
    return stage_file(numbered, roots, key, payload_folder, log);
  } catch (const std::exception& e) {
    return Error{e.what(), 0};
  }
}

// The last step: the original goes only when its copy is known to be on stable storage.
FileOutcome finish_file(StagedFile staged, bool durable, const platform::Folder& payload_folder) {
  const auto drop_payload = [&] { (void)payload_folder.remove_file(staged.entry.payload_name); };
  if (!durable) {
    drop_payload();
    return FileSkipped{};
  }
  // Between the reading and this removal the file may have been replaced or rewritten (a whole
  // group is flushed first): only the version that was sealed may go, and only from the folder
  // it was read in.
  const auto now = staged.folder.entry_metadata(staged.name);
  if (!now || now->is_reparse_point() || !platform::same_file_version(*now, staged.sealed_version)) {
    drop_payload();
    return FileSkipped{};
  }
  // The mode is changed on the very file that was checked, or the file stays.
  if (!staged.folder.clear_readonly(staged.name, staged.sealed_version) || !staged.folder.remove_file(staged.name)) {
    drop_payload();
    return FileSkipped{};
  }
  return std::move(staged.entry);
}

// Makes what the staged files of one group wrote durable in one wait: every payload, the payload
// folder's names and the entry log (its lines were all appended before), which share the data
// folder's file system. Returns, per slot, whether its file may now be removed.
std::vector<char> flush_group(const std::vector<StageOutcome>& stages, const platform::Folder& payload_folder) {
  std::vector<char> removable(stages.size(), 0);
  bool any = false;
  for (const StageOutcome& stage : stages) any = any || std::holds_alternative<StagedFile>(stage);
  if (!any || !payload_folder.sync_file_system()) return removable;
  for (size_t i = 0; i < stages.size(); ++i) removable[i] = std::holds_alternative<StagedFile>(stages[i]) ? 1 : 0;
  return removable;
}

Status make_frame_durable(const platform::Folder& quarantine, const platform::Folder& op,
                          const platform::Folder& payload, EntryLog& log) {
  QV_RETURN_IF_ERROR(log.file.sync());
  QV_RETURN_IF_ERROR(payload.sync());
  QV_RETURN_IF_ERROR(op.sync());
  QV_RETURN_IF_ERROR(quarantine.sync());
  return {};
}

}  // namespace

std::vector<fs::path> collect_allowed_roots(const std::vector<Target>& targets) {
  std::vector<fs::path> roots;
  for (const Target& target : targets) {
    for (const fs::path& expanded : expand_target_path(target.path)) {
      if (auto canonical = platform::canonicalize(expanded)) roots.push_back(std::move(*canonical));
    }
  }
  return roots;
}

std::vector<NumberedItem> number_eligible_items(const std::vector<PlanItem>& items) {
  std::vector<NumberedItem> numbered;
  uint64_t next = 0;
  for (const PlanItem& item : items) {
    if (item.excluded) continue;
    numbered.push_back(NumberedItem{next++, &item});
  }
  return numbered;
}

std::vector<QuarantineEntry> quarantine_files_parallel(std::span<const NumberedItem> items,
                                                       std::span<const fs::path> allowed_roots,
                                                       const QuarantineKey& key,
                                                       const platform::Folder& payload_folder, EntryLog& log) {
  const PinnedFolders roots(std::vector<fs::path>(allowed_roots.begin(), allowed_roots.end()));
  // Sized once for every item: grown by doubling, the list would briefly hold its entries twice.
  std::vector<QuarantineEntry> entries;
  entries.reserve(items.size());
  size_t begin = 0;
  while (begin < items.size()) {
    size_t end = begin;
    uint64_t group_bytes = 0;
    while (end < items.size() && end - begin < GROUP_ITEMS && group_bytes < GROUP_BYTES) {
      group_bytes += items[end].item->bytes;
      ++end;
    }
    std::vector<StageOutcome> stages(end - begin);
    for_each_parallel(stages.size(), [&](size_t i) {
      stages[i] = stage_file_guarded(items[begin + i], roots, key, payload_folder, log);
    });
    const std::vector<char> durable = flush_group(stages, payload_folder);
    std::vector<std::optional<QuarantineEntry>> taken(stages.size());
    for_each_parallel(stages.size(), [&](size_t i) {
      auto* staged = std::get_if<StagedFile>(&stages[i]);
      if (staged == nullptr) return;
      FileOutcome outcome = finish_file(std::move(*staged), durable[i] != 0, payload_folder);
      if (auto* entry = std::get_if<QuarantineEntry>(&outcome)) taken[i] = std::move(*entry);
    });
    const size_t group_start = entries.size();
    for (auto& entry : taken) {
      if (entry) entries.push_back(std::move(*entry));
    }
    record_left(log, std::span(entries).subspan(group_start));
    begin = end;
  }
  return entries;
}

FileOutcome quarantine_file(const NumberedItem& item, std::span<const fs::path> allowed_roots,
                            const QuarantineKey& key, const platform::Folder& payload_folder, EntryLog& log) {
  const PinnedFolders roots(std::vector<fs::path>(allowed_roots.begin(), allowed_roots.end()));
  std::vector<StageOutcome> stages;
  stages.push_back(stage_file_guarded(item, roots, key, payload_folder, log));
  if (auto* failed = std::get_if<Error>(&stages[0])) return std::move(*failed);
  auto* staged = std::get_if<StagedFile>(&stages[0]);
  if (staged == nullptr) return FileSkipped{};
  const std::vector<char> durable = flush_group(stages, payload_folder);
  FileOutcome outcome = finish_file(std::move(*staged), durable[0] != 0, payload_folder);
  if (const auto* entry = std::get_if<QuarantineEntry>(&outcome)) record_left(log, std::span(entry, 1));
  return outcome;
}

Result<QuarantineOutcome> quarantine_operation(const Plan& plan, const Rule& rule,
                                               const fs::path& quarantine_folder) {
  if (is_direct_action(rule.action)) {
    return fail(fmt::format("action sans quarantaine : {}", action_type(rule.action)));
  }
  // A store refused since the plan (a side file turned into a FIFO or a link) is said before
  // anything is made, not passed over item by item.
  if (std::holds_alternative<action::DeleteRegistryValues>(rule.action)) QV_RETURN_IF_ERROR(check_registry_store());
  const fs::path op_dir = quarantine_folder / plan.operation_id;
  QV_ASSIGN_OR_RETURN(const platform::Folder quarantine, open_data_folder(quarantine_folder, true));
  auto made_op = quarantine.create_folder(plan.operation_id);
  if (!made_op) return fail(data_folder_error(std::move(made_op).error(), op_dir));
  const platform::Folder op = std::move(*made_op);
  QV_ASSIGN_OR_RETURN(const platform::FolderLock owned, lock_operation(op, plan.operation_id));
  auto made_payload = op.create_folder(PAYLOAD_FOLDER);
  if (!made_payload) return fail(data_folder_error(std::move(made_payload).error(), op_dir / PAYLOAD_FOLDER));
  const platform::Folder payload_folder = std::move(*made_payload);

  InProgress marker;
  marker.manifest_version = MANIFEST_VERSION;
  marker.operation_id = plan.operation_id;
  marker.rule_id = rule.id;
  marker.rule_version = rule.version;
  marker.created_unix = unix_now();
  QV_RETURN_IF_ERROR(replace_record(op, IN_PROGRESS_FILE, serialize_in_progress(marker)));
  // From here on a failure or a stop leaves the operation interrupted.

  std::vector<fs::path> allowed_roots;
  if (const auto* files = std::get_if<action::DeleteFiles>(&rule.action)) {
    allowed_roots = collect_allowed_roots(files->targets);
  }
  QV_ASSIGN_OR_RETURN(const QuarantineKey key, load_or_create_key(quarantine));
  auto entries_file = op.open_append(ENTRIES_FILE);
  if (!entries_file) return fail(data_folder_error(std::move(entries_file).error(), op_dir / ENTRIES_FILE));
  auto log = std::make_unique<EntryLog>(std::move(*entries_file));
  auto progress = ProgressLog::open(op);
  if (!progress) return fail(std::move(progress).error());
  log->progress.emplace(std::move(*progress));
  // The marker, the key and the folders must outlive a power cut before anything is removed,
  // or the payloads would be neither listed nor readable.
  QV_RETURN_IF_ERROR(make_frame_durable(quarantine, op, payload_folder, *log));

  std::vector<QuarantineEntry> entries;
  if (std::holds_alternative<action::DeleteFiles>(rule.action)) {
    const std::vector<NumberedItem> numbered = number_eligible_items(plan.items);
    entries = quarantine_files_parallel(numbered, allowed_roots, key, payload_folder, *log);
  } else if (std::holds_alternative<action::SqlDelete>(rule.action)) {
    QV_ASSIGN_OR_RETURN(entries, quarantine_sql_databases(plan.items, rule, key, payload_folder, *log));
  } else if (std::holds_alternative<action::RemoveAds>(rule.action)) {
    QV_ASSIGN_OR_RETURN(entries, quarantine_ads_streams(plan.items, key, payload_folder, *log));
  } else {
    QV_ASSIGN_OR_RETURN(entries, quarantine_registry_values(plan.items, key, payload_folder, *log));
  }
  log.reset();

  Manifest manifest;
  manifest.manifest_version = MANIFEST_VERSION;
  manifest.operation_id = plan.operation_id;
  manifest.rule_id = rule.id;
  manifest.rule_version = rule.version;
  manifest.created_unix = unix_now();
  manifest.entries = std::move(entries);
  // The entry log may only go once the manifest that replaces it is on stable storage, which
  // writing it whole ensures.
  QV_RETURN_IF_ERROR(write_manifest(op, manifest));
  (void)op.remove_file(IN_PROGRESS_FILE);
  (void)op.remove_file(ENTRIES_FILE);
  drop_progress(op);
  return QuarantineOutcome{op_dir, std::move(manifest)};
}

Result<QuarantineOutcome> journaled_quarantine(const Plan& plan, const Rule& rule,
                                               const fs::path& quarantine_folder,
                                               const fs::path& journal) {
  return run_journaled(
      journal, [&] { return quarantine_operation(plan, rule, quarantine_folder); },
      [&](const Result<QuarantineOutcome>& outcome) -> std::optional<JournalRecord> {
        JournalRecord record;
        record.kind = "quarantine";
        record.rule_id = rule.id;
        if (outcome) {
          record.operation_id = outcome->manifest.operation_id;
          record.files = outcome->manifest.entries.size();
          for (const QuarantineEntry& entry : outcome->manifest.entries) record.bytes += entry.bytes;
        } else {
          record.operation_id = plan.operation_id;
          record.status = "error";
          record.code = 1;
          record.errors.push_back(outcome.error().message);
        }
        return record;
      });
}

}  // namespace qv
