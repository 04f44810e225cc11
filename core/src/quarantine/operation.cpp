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
#include "platform/fs.h"
#include "scanner.h"
#include "security.h"
#include "text.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Files are taken in groups so that one flush covers many payloads: a group ends at this many
// items or once its planned bytes reach the second figure.
constexpr size_t kGroupItems = 256;
constexpr uint64_t kGroupBytes = uint64_t{256} << 20;

// A file whose payload and entry line are written, waiting for the flush and its removal.
struct StagedFile {
  QuarantineEntry entry;
  fs::path canonical;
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

Status sync_file(const fs::path& path) {
  QV_ASSIGN_OR_RETURN(platform::File file, platform::File::open_read(path));
  return file.sync();
}

// Steps up to the entry line: every check, then the payload streamed and the line written.
StageOutcome stage_file(const NumberedItem& numbered, std::span<const fs::path> allowed_roots,
                        const QuarantineKey& key, const fs::path& payload_folder, EntryLog& log) {
  const fs::path planned(numbered.item->path);
  auto canonical = platform::canonicalize(planned);
  if (!canonical) return FileSkipped{};
  // The item must still resolve to exactly the planned path: a link put in its place since the
  // plan leads elsewhere.
  if (canonical->compare(planned) != 0) return FileSkipped{};
  const auto meta = platform::symlink_metadata(*canonical);
  if (!meta) return FileSkipped{};
  if (meta->is_directory()) return FileSkipped{};
  if (meta->is_reparse_point() && (meta->reparse_tag & platform::kReparseTagNameSurrogate) != 0) {
    return FileSkipped{};
  }
  if (skip_reason(*canonical, *meta, allowed_roots)) return FileSkipped{};

  auto source = platform::File::open_read(*canonical);
  if (!source) return FileSkipped{};
  // Removing one name of a file with several would not remove the data.
  const auto opened = source->metadata();
  if (opened && opened->hard_links > 1) return FileSkipped{};

  std::string original_path = path_text(*canonical);
  std::string payload_name = file_payload_name(numbered.number, *canonical);
  auto streamed = stream_seal_file(*source, key, original_path, payload_folder / payload_name);
  if (!streamed) {
    if (streamed.error().stage == StreamStage::Read) return FileSkipped{};
    return std::move(streamed).error().error;
  }
  // A file written to while it was read has no faithful copy: it stays where it is.
  const auto after = source->metadata();
  if (!opened || !after || !platform::same_file_version(*opened, *after)) {
    (void)platform::remove_file(payload_folder / payload_name);
    return FileSkipped{};
  }

  QuarantineEntry entry;
  entry.original_path = std::move(original_path);
  entry.payload_name = std::move(payload_name);
  entry.bytes = meta->size;
  entry.sha256 = std::move(streamed->sha256);
  entry.encrypted = true;
  entry.kind = EntryKind::File;
  entry.moved_unix = unix_now();
  entry.status = std::string(kStatusQuarantined);
  // A line that cannot be written leaves the payload where it is and the file in place.
  if (auto appended = append_entry_line(log, entry); !appended) return std::move(appended).error();
  return StagedFile{std::move(entry), std::move(*canonical), *after, std::move(streamed->payload)};
}

StageOutcome stage_file_guarded(const NumberedItem& numbered, std::span<const fs::path> allowed_roots,
                                const QuarantineKey& key, const fs::path& payload_folder,
                                EntryLog& log) {
  try {
    return stage_file(numbered, allowed_roots, key, payload_folder, log);
  } catch (const std::exception& e) {
    return Error{e.what(), 0};
  }
}

// The last step: the original goes only when its copy is known to be on stable storage.
FileOutcome finish_file(StagedFile staged, bool durable, const fs::path& payload_folder) {
  const auto drop_payload = [&] { (void)platform::remove_file(payload_folder / staged.entry.payload_name); };
  if (!durable) {
    drop_payload();
    return FileSkipped{};
  }
  // Between the reading and this removal the file may have been replaced or rewritten (a whole
  // group is flushed first): only the version that was sealed may go.
  const auto now = platform::symlink_metadata(staged.canonical);
  if (!now || !platform::same_file_version(*now, staged.sealed_version)) {
    drop_payload();
    return FileSkipped{};
  }
  qv::clear_readonly(staged.canonical);
  if (!platform::remove_file(staged.canonical)) {
    drop_payload();
    return FileSkipped{};
  }
  return std::move(staged.entry);
}

// Flushes what the staged files of one group wrote: each payload, the payload folder's names
// and the entry log. Returns, per slot, whether its file may now be removed.
std::vector<char> flush_group(std::vector<StageOutcome>& stages, const fs::path& payload_folder,
                              EntryLog& log) {
  std::vector<char> durable(stages.size(), 0);
  bool any = false;
  for (const StageOutcome& stage : stages) any = any || std::holds_alternative<StagedFile>(stage);
  if (!any) return durable;
  for_each_parallel(stages.size(), [&](size_t i) {
    if (auto* staged = std::get_if<StagedFile>(&stages[i])) durable[i] = staged->payload.sync() ? 1 : 0;
  });
  if (!platform::sync_directory(payload_folder) || !sync_entry_log(log)) {
    std::fill(durable.begin(), durable.end(), 0);
  }
  return durable;
}

Status make_frame_durable(const fs::path& quarantine_folder, const fs::path& op_dir, EntryLog& log) {
  QV_RETURN_IF_ERROR(sync_file(op_dir / kInProgressFile));
  QV_RETURN_IF_ERROR(log.file.sync());
  QV_RETURN_IF_ERROR(sync_file(quarantine_folder / kKeyFile));
  QV_RETURN_IF_ERROR(platform::sync_directory(op_dir / kPayloadFolder));
  QV_RETURN_IF_ERROR(platform::sync_directory(op_dir));
  QV_RETURN_IF_ERROR(platform::sync_directory(quarantine_folder));
  if (const fs::path parent = quarantine_folder.parent_path(); !parent.empty()) {
    QV_RETURN_IF_ERROR(platform::sync_directory(parent));
  }
  return {};
}

bool is_direct_action(const Action& action) {
  return std::holds_alternative<action::EmptyRecycleBin>(action) ||
         std::holds_alternative<action::Command>(action);
}

}  // namespace

uint64_t unix_now() { return unix_time_now().seconds; }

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
                                                       const fs::path& payload_folder, EntryLog& log) {
  std::vector<std::optional<QuarantineEntry>> taken(items.size());
  size_t begin = 0;
  while (begin < items.size()) {
    size_t end = begin;
    uint64_t group_bytes = 0;
    while (end < items.size() && end - begin < kGroupItems && group_bytes < kGroupBytes) {
      group_bytes += items[end].item->bytes;
      ++end;
    }
    std::vector<StageOutcome> stages(end - begin);
    for_each_parallel(stages.size(), [&](size_t i) {
      stages[i] = stage_file_guarded(items[begin + i], allowed_roots, key, payload_folder, log);
    });
    const std::vector<char> durable = flush_group(stages, payload_folder, log);
    for_each_parallel(stages.size(), [&](size_t i) {
      auto* staged = std::get_if<StagedFile>(&stages[i]);
      if (staged == nullptr) return;
      FileOutcome outcome = finish_file(std::move(*staged), durable[i] != 0, payload_folder);
      if (auto* entry = std::get_if<QuarantineEntry>(&outcome)) taken[begin + i] = std::move(*entry);
    });
    begin = end;
  }
  std::vector<QuarantineEntry> entries;
  for (auto& entry : taken) {
    if (entry) entries.push_back(std::move(*entry));
  }
  return entries;
}

FileOutcome quarantine_file(const NumberedItem& item, std::span<const fs::path> allowed_roots,
                            const QuarantineKey& key, const fs::path& payload_folder, EntryLog& log) {
  std::vector<StageOutcome> stages;
  stages.push_back(stage_file_guarded(item, allowed_roots, key, payload_folder, log));
  if (auto* failed = std::get_if<Error>(&stages[0])) return std::move(*failed);
  auto* staged = std::get_if<StagedFile>(&stages[0]);
  if (staged == nullptr) return FileSkipped{};
  const std::vector<char> durable = flush_group(stages, payload_folder, log);
  return finish_file(std::move(*staged), durable[0] != 0, payload_folder);
}

Result<QuarantineOutcome> quarantine_operation(const Plan& plan, const Rule& rule,
                                               const fs::path& quarantine_folder) {
  if (is_direct_action(rule.action)) {
    return fail(fmt::format("action sans quarantaine : {}", action_type(rule.action)));
  }
  const fs::path op_dir = quarantine_folder / plan.operation_id;
  const fs::path payload_folder = op_dir / kPayloadFolder;
  QV_RETURN_IF_ERROR(platform::create_directories(payload_folder));

  InProgress marker;
  marker.manifest_version = kManifestVersion;
  marker.operation_id = plan.operation_id;
  marker.rule_id = rule.id;
  marker.rule_version = rule.version;
  marker.created_unix = unix_now();
  QV_RETURN_IF_ERROR(platform::write_file(op_dir / kInProgressFile, serialize_in_progress(marker)));
  // From here on a failure or a stop leaves the operation interrupted.

  std::vector<fs::path> allowed_roots;
  if (const auto* files = std::get_if<action::DeleteFiles>(&rule.action)) {
    allowed_roots = collect_allowed_roots(files->targets);
  }
  QV_ASSIGN_OR_RETURN(const QuarantineKey key, load_or_create_key(quarantine_folder));
  QV_ASSIGN_OR_RETURN(platform::File entries_file, platform::File::open_append(op_dir / kEntriesFile));
  auto log = std::make_unique<EntryLog>(std::move(entries_file));
  // The marker, the key and the folders must outlive a power cut before anything is removed,
  // or the payloads would be neither listed nor readable.
  QV_RETURN_IF_ERROR(make_frame_durable(quarantine_folder, op_dir, *log));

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
  manifest.manifest_version = kManifestVersion;
  manifest.operation_id = plan.operation_id;
  manifest.rule_id = rule.id;
  manifest.rule_version = rule.version;
  manifest.created_unix = unix_now();
  manifest.entries = std::move(entries);
  QV_RETURN_IF_ERROR(write_manifest(op_dir, manifest));
  // The entry log may only go once the manifest that replaces it is on stable storage.
  QV_RETURN_IF_ERROR(sync_file(op_dir / kManifestFile));
  QV_RETURN_IF_ERROR(platform::sync_directory(op_dir));
  (void)platform::remove_file(op_dir / kInProgressFile);
  (void)platform::remove_file(op_dir / kEntriesFile);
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
