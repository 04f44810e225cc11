#include "progress.h"

#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "allowed_folders.h"
#include "data_folder.h"
#include "text.h"

namespace qv {
namespace {

// The folder part of a place's text: what a new name in it changes.
std::string_view folder_text(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

Result<std::vector<ProgressLine>> read_progress(const platform::Folder& operation_folder) {
  auto content = read_record(operation_folder, PROGRESS_FILE);
  if (!content) {
    if (content.error().is(ErrorKind::NotFound)) return std::vector<ProgressLine>{};
    return fail(std::move(content).error());
  }
  std::vector<ProgressLine> lines = read_progress_lines(*content);
  for (const ProgressLine& line : lines) {
    if (!is_status_word(line.status)) {
      return fail(fmt::format("statut inconnu « {} » dans {} — enregistrement refusé, copies conservées",
                              line.status, path_text(operation_folder.path() / PROGRESS_FILE)));
    }
  }
  return lines;
}

namespace {

// Takes the word of each entry (the log's last word for the entries the manifest counts as
// quarantined, else the manifest's) only where it can be checked. The entries whose copies may go:
// those back at their places with their copies still there.
std::vector<const QuarantineEntry*> check_words(const std::vector<ProgressLine>& lines,
                                                const platform::Folder* payload_folder,
                                                std::vector<QuarantineEntry>& entries, PlaceInspector& inspector) {
  const std::unordered_map<std::string_view, std::string_view> claims = last_words(lines);
  std::vector<const QuarantineEntry*> settled;
  for (QuarantineEntry& entry : entries) {
    std::string_view word = entry.status;
    if (word == STATUS_QUARANTINED) {
      if (const auto claim = claims.find(entry.payload_name); claim != claims.end()) word = claim->second;
    }
    // Any other word of a manifest is its own, and passed over as it always was.
    if (word != STATUS_RESTORED && word != STATUS_PURGED) continue;
    const bool copy = copy_there(payload_folder, entry);
    if (word == STATUS_PURGED) {
      // Only the purge deletes a copy whose item is not back: one still there is in quarantine.
      entry.status = std::string(copy ? STATUS_QUARANTINED : STATUS_PURGED);
      continue;
    }
    if (copy && inspector.look(entry).holds != PlaceHolds::Recorded) {
      entry.status = std::string(STATUS_QUARANTINED);
      continue;
    }
    entry.status = std::string(STATUS_RESTORED);
    if (copy) settled.push_back(&entry);
  }
  return settled;
}

}  // namespace

Result<Manifest> read_manifest_with_progress(const platform::Folder& operation_folder,
                                             const PinnedFolders& allowed_folders) {
  QV_ASSIGN_OR_RETURN(Manifest manifest, read_manifest(operation_folder));
  auto lines = read_progress(operation_folder);
  std::optional<platform::Folder> payloads;
  if (auto opened = open_payload_folder(operation_folder); opened && *opened) {
    // An empty payload folder holds no copy: no entry's word needs a look then (a restored
    // operation is listed without a call per entry).
    auto listing = (*opened)->list();
    if (!listing || listing->next().has_value()) payloads = std::move(*opened);
  }
  PlaceInspector inspector(allowed_folders);
  // A log that cannot be read leaves the manifest's own words, checked as the restore checks them.
  (void)check_words(lines ? *lines : std::vector<ProgressLine>{}, payloads ? &*payloads : nullptr, manifest.entries,
                    inspector);
  return manifest;
}

Status catch_up_with_progress(const platform::Folder& operation_folder, const platform::Folder* payload_folder,
                              std::vector<QuarantineEntry>& entries, PlaceInspector& inspector) {
  QV_ASSIGN_OR_RETURN(const std::vector<ProgressLine> lines, read_progress(operation_folder));
  remove_copies(payload_folder, check_words(lines, payload_folder, entries, inspector));
  return {};
}

std::vector<char> repeated_items(std::span<const QuarantineEntry> entries) {
  std::vector<char> repeated(entries.size(), 0);
  std::set<std::pair<EntryKind, std::string_view>> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    repeated[i] = seen.emplace(entries[i].kind, entries[i].original_path).second ? 0 : 1;
  }
  return repeated;
}

Result<HeldOperation> hold_finished_operation(const platform::Folder& operation_folder) {
  QV_ASSIGN_OR_RETURN(platform::FolderLock lock,
                      lock_operation(operation_folder, operation_folder.path().filename().native()));
  QV_ASSIGN_OR_RETURN(Manifest manifest, read_manifest(operation_folder));
  QV_ASSIGN_OR_RETURN(std::optional<platform::Folder> payload_folder, open_payload_folder(operation_folder));
  (void)operation_folder.remove_file(IN_PROGRESS_FILE);
  (void)operation_folder.remove_file(ENTRIES_FILE);
  HeldOperation held{std::move(lock), std::move(manifest), std::move(payload_folder),
                     PinnedFolders(canonical_environment_roots())};
  PlaceInspector inspector(held.allowed_folders);
  QV_RETURN_IF_ERROR(catch_up_with_progress(operation_folder, held.payloads(), held.manifest.entries, inspector));
  return held;
}

std::unordered_map<std::string_view, std::string_view> last_words(const std::vector<ProgressLine>& lines) {
  std::unordered_map<std::string_view, std::string_view> latest;
  for (const ProgressLine& line : lines) latest[line.payload_name] = line.status;
  return latest;
}

Result<ProgressLog> ProgressLog::open(const platform::Folder& operation_folder) {
  // Only the last byte of a log already there matters (a line cut by a stop is ended first): the
  // callers have just read the whole log.
  auto existing = operation_folder.open_record(PROGRESS_FILE);
  if (!existing && !existing.error().is(ErrorKind::NotFound)) {
    return fail(data_folder_error(std::move(existing).error(), operation_folder.path() / PROGRESS_FILE));
  }
  bool cut = false;
  if (existing) {
    QV_ASSIGN_OR_RETURN(const platform::FileMetadata meta, existing->metadata());
    std::byte last{};
    if (meta.size > 0) {
      QV_ASSIGN_OR_RETURN(const size_t got, existing->read_at(meta.size - 1, std::span(&last, 1)));
      cut = got == 1 && last != std::byte{'\n'};
    }
  }
  auto file = operation_folder.open_append(PROGRESS_FILE);
  if (!file) return fail(data_folder_error(std::move(file).error(), operation_folder.path() / PROGRESS_FILE));
  if (cut) QV_RETURN_IF_ERROR(file->write_all("\n"));
  // A new log's name must outlive a power cut as its lines will.
  if (!existing) QV_RETURN_IF_ERROR(operation_folder.sync());
  return ProgressLog(std::move(*file));
}

Status ProgressLog::record(std::span<const ProgressLine> lines) {
  if (lines.empty()) return {};
  QV_RETURN_IF_ERROR(append(lines));
  return file_.sync();
}

Status ProgressLog::append(std::span<const ProgressLine> lines) {
  if (lines.empty()) return {};
  std::string text;
  for (const ProgressLine& line : lines) {
    text += serialize_progress_line(line);
    text += '\n';
  }
  return file_.write_all(text);
}

void drop_progress(const platform::Folder& operation_folder) { (void)operation_folder.remove_file(PROGRESS_FILE); }

namespace {

// Up to this many places, each is flushed on its own (a file system's flush would also wait for
// whatever else was written there); beyond, one flush of the file system costs less.
constexpr size_t FLUSH_EACH_PLACE_UP_TO = 32;

// Entries by the folder their place lies in; registry items are the store's to keep.
std::map<std::string_view, std::vector<size_t>> places_by_folder(std::span<const QuarantineEntry* const> entries) {
  std::map<std::string_view, std::vector<size_t>> by_folder;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]->kind != EntryKind::Registry) by_folder[folder_text(entries[i]->original_path)].push_back(i);
  }
  return by_folder;
}

void fail_members(std::vector<std::optional<Error>>& failures, const std::vector<size_t>& members,
                  const Error& error) {
  for (const size_t i : members) failures[i] = error;
}

// Each file, then each folder that gained a name.
void flush_each_place(std::span<const QuarantineEntry* const> entries,
                      const std::map<std::string_view, std::vector<size_t>>& by_folder, const PinnedFolders& places,
                      std::vector<std::optional<Error>>& failures) {
  for (const auto& [text, members] : by_folder) {
    for (const size_t i : members) {
      auto place = places.pin(entries[i]->original_path);
      auto file = place ? place->folder.open_file(place->name) : Result<platform::File>(fail(place.error()));
      Status synced = file ? file->sync() : Status(fail(std::move(file).error()));
      if (!synced) failures[i] = std::move(synced).error();
    }
    auto place = places.pin(entries[members.front()]->original_path);
    Status synced = place ? place->folder.sync() : Status(fail(place.error()));
    if (!synced) fail_members(failures, members, synced.error());
  }
}

// One flush of each file system the places lie on, the way `sync -f` does.
void flush_file_systems(std::span<const QuarantineEntry* const> entries,
                        const std::map<std::string_view, std::vector<size_t>>& by_folder,
                        const PinnedFolders& places, std::vector<std::optional<Error>>& failures) {
  struct Volume {
    std::optional<platform::Folder> folder;
    std::vector<size_t> members;
  };
  std::map<uint64_t, Volume> volumes;
  for (const auto& [text, members] : by_folder) {
    auto place = places.pin(entries[members.front()]->original_path);
    auto identity = place ? place->folder.metadata() : Result<platform::FileMetadata>(fail(place.error()));
    if (!identity) {
      fail_members(failures, members, identity.error());
      continue;
    }
    Volume& volume = volumes[identity->volume_id];
    if (!volume.folder) volume.folder.emplace(std::move(place->folder));
    volume.members.insert(volume.members.end(), members.begin(), members.end());
  }
  for (auto& [id, volume] : volumes) {
    if (Status synced = volume.folder->sync_file_system(); !synced) fail_members(failures, volume.members, synced.error());
  }
}

}  // namespace

std::vector<std::optional<Error>> make_places_durable(std::span<const QuarantineEntry* const> entries,
                                                      const PinnedFolders& places) {
  std::vector<std::optional<Error>> failures(entries.size());
  const auto by_folder = places_by_folder(entries);
  size_t count = 0;
  for (const auto& [text, members] : by_folder) count += members.size();
  if (count <= FLUSH_EACH_PLACE_UP_TO) {
    flush_each_place(entries, by_folder, places, failures);
  } else {
    flush_file_systems(entries, by_folder, places, failures);
  }
  return failures;
}

bool copy_there(const platform::Folder* payload_folder, const QuarantineEntry& entry) {
  return payload_folder != nullptr && payload_file(std::filesystem::path(), entry.payload_name) &&
         payload_folder->entry_metadata(entry.payload_name).has_value();
}

void remove_copies(const platform::Folder* payload_folder, std::span<const QuarantineEntry* const> entries) {
  if (payload_folder == nullptr) return;
  std::vector<std::string> names;
  for (const QuarantineEntry* entry : entries) {
    if (payload_file(std::filesystem::path(), entry->payload_name)) names.push_back(entry->payload_name);
  }
  payload_folder->remove_files(names);
}

}  // namespace qv
