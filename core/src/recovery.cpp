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
#include "place_inspector.h"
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

// <operation folder>/inprogress.json read whole and parsed, never through a link.
Result<InProgress> read_in_progress_marker(const platform::Folder& operation_folder) {
  QV_ASSIGN_OR_RETURN(const std::string text, read_record(operation_folder, IN_PROGRESS_FILE));
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return parse_in_progress(text);
}

// What became of an item of the entry log. Its line only says that its copy was written; whether
// the item then left its place is read from the progress log, else from the place itself.
enum class Fate {
  NeverLeft,  // still at its place as it was taken: its copy goes, and it counts nowhere
  Out,        // out of its place: to be written back, counted as moved
  Back,       // back at its place (checked, or its copy gone after a "restored" line)
  Displaced,  // no word, and something else at its place: the copy is all that is left of the
              // item, and what is there may be newer; nothing is written, the copy stays
  Unseen,     // no word, and its place could not be looked at: nothing may be decided
};

struct LoggedItem {
  QuarantineEntry entry;
  Fate fate = Fate::Out;
  bool copy = false;  // its copy stands in the payload folder
  Error unseen;       // why its place could not be looked at (Fate::Unseen)
};

// Whether an item may be out of its place: counted as moved, and kept in a finalized manifest.
bool may_be_out(Fate fate) { return fate == Fate::Out || fate == Fate::Displaced || fate == Fate::Unseen; }

// An interrupted operation as its folder and the places show it.
struct InterruptedState {
  std::vector<LoggedItem> items;         // in log order, one per payload
  std::vector<std::string> in_flight;    // copies of items that had not left yet, no line naming them
  std::vector<std::string> unaccounted;  // copies nothing accounts for
};

// What became of an item with no word of the progress log, by what its place holds. The quarantine
// writes that word once an item is gone, so only the items of the group that was under way at a
// stop (or of a run made before the word existed) are looked at. Only the recorded bytes at the
// place show that it never left; nothing there shows that it left.
void judge_by_place(LoggedItem& item, PlaceInspector& inspector, const PinnedFolders& allowed_folders) {
  // The write-back says why such a copy stays.
  if (write_back_refuses(item.entry, allowed_folders)) {
    item.fate = Fate::Out;
    return;
  }
  PlaceLook look = inspector.look(item.entry);
  switch (look.holds) {
    case PlaceHolds::Recorded: item.fate = Fate::NeverLeft; break;
    case PlaceHolds::Nothing: item.fate = Fate::Out; break;
    // A file is written back only where nothing stands (never over anything) and its write-back
    // says why it stays; any other item would be written over what is there.
    case PlaceHolds::Other: item.fate = item.entry.kind == EntryKind::File ? Fate::Out : Fate::Displaced; break;
    case PlaceHolds::Unseen:
      item.fate = Fate::Unseen;
      item.unseen = std::move(look.error);
      break;
  }
}

// The first item whose place could not be looked at: nothing of the operation may be decided.
Status every_place_seen(const std::vector<LoggedItem>& items) {
  for (const LoggedItem& item : items) {
    if (item.fate == Fate::Unseen) return fail(unseen_place_text(item.entry, item.unseen));
  }
  return {};
}

// The words for an item that stays because something else stands at its place.
std::string displaced_text(const QuarantineEntry& entry) {
  return fmt::format("autre chose à l'emplacement depuis, copie conservée (aucun écrasement) : {}",
                     entry.original_path);
}

// Reads the entry log and the progress log and looks at the places. The log's own status words
// are not looked at: each line stands for an item whose copy was written.
Result<InterruptedState> read_interrupted(const platform::Folder& op, const platform::Folder* payloads,
                                          PlaceInspector& inspector, const PinnedFolders& allowed_folders) {
  QV_ASSIGN_OR_RETURN(std::vector<QuarantineEntry> logged, load_moved_entries(op));
  QV_ASSIGN_OR_RETURN(const std::vector<ProgressLine> lines, read_progress(op));
  const auto claims = last_words(lines);
  InterruptedState state;
  std::set<std::string, std::less<>> named;
  for (QuarantineEntry& entry : logged) {
    if (!named.insert(entry.payload_name).second) continue;  // one item, logged twice
    LoggedItem item{std::move(entry)};
    item.entry.status = std::string(STATUS_QUARANTINED);
    item.copy = copy_there(payloads, item.entry);
    const auto claim = claims.find(item.entry.payload_name);
    if (claim == claims.end()) {
      judge_by_place(item, inspector, allowed_folders);
    } else if (claim->second == STATUS_RESTORED &&
               (!item.copy || inspector.look(item.entry).holds == PlaceHolds::Recorded)) {
      item.fate = Fate::Back;
    } else {
      item.fate = Fate::Out;
    }
    state.items.push_back(std::move(item));
  }
  if (payloads == nullptr) return state;
  // A copy no line names. The items go one group after another, every line of a group written
  // and flushed before any item of the group leaves: such a copy belongs to the group under way at
  // the stop, and its item never left, as long as no item of that group was seen gone (its removals
  // had not begun) and nothing names the copy or an item after it. Otherwise its line was lost,
  // and the copy may be all that is left of its item. A folder that once held a manifest has no
  // group under way.
  // The last group known gone: the highest item the quarantine said had left.
  std::optional<uint64_t> latest;
  for (const ProgressLine& line : lines) {
    const auto index = payload_index(line.payload_name);
    if (line.status == STATUS_QUARANTINED && index && (!latest || *index > *latest)) latest = index;
  }
  const auto after_latest = [&](std::string_view name) {
    const auto index = payload_index(name);
    return index && (!latest || *index > *latest);
  };
  bool removals_begun = op.entry_metadata(MANIFEST_FILE).has_value();
  for (const LoggedItem& item : state.items) {
    if (item.fate != Fate::NeverLeft && after_latest(item.entry.payload_name)) removals_begun = true;
  }
  auto listing = payloads->list();
  if (!listing) return state;
  while (auto next = listing->next()) {
    if (!*next) continue;
    const std::string name(**next);
    if (named.contains(name)) continue;
    const bool under_way = !removals_begun && !claims.contains(name) && after_latest(name);
    (under_way ? state.in_flight : state.unaccounted).push_back(name);
  }
  std::sort(state.unaccounted.begin(), state.unaccounted.end());
  return state;
}

// The items of an interrupted operation that may be out of their places. When the records cannot
// all be read, every item the entry log names may be out, else every copy stands for one.
uint64_t count_moved(const platform::Folder& op, const PinnedFolders& allowed_folders) {
  auto payloads = open_payload_folder(op);
  const platform::Folder* payload_folder = payloads && *payloads ? &**payloads : nullptr;
  if (payloads) {
    PlaceInspector inspector(allowed_folders);
    if (auto state = read_interrupted(op, payload_folder, inspector, allowed_folders)) {
      return static_cast<uint64_t>(std::count_if(state->items.begin(), state->items.end(),
                                                 [](const LoggedItem& item) { return may_be_out(item.fate); }));
    }
  }
  if (auto logged = load_moved_entries(op)) {
    std::set<std::string, std::less<>> named;
    for (const QuarantineEntry& entry : *logged) named.insert(entry.payload_name);
    return named.size();
  }
  uint64_t copies = 0;
  if (payload_folder != nullptr) {
    if (auto listing = payload_folder->list()) {
      while (auto next = listing->next()) copies += *next ? 1 : 0;
    }
  }
  return copies;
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

// A folder whose manifest reads is a finished operation, whatever else lies beside it (a marker
// whose deletion failed): the manifest was written whole, after every item. Otherwise it is
// interrupted while anything stands at its marker's name (read or not: it is only tested, never
// needed, to roll back), and also when its marker was lost with no manifest while a log or copies
// remain: nothing else would ever reach them.
bool is_interrupted(const platform::Folder& op) {
  if (is_there(op, MANIFEST_FILE)) return is_there(op, IN_PROGRESS_FILE) && !read_manifest(op);
  return is_there(op, IN_PROGRESS_FILE) || holds_leftovers(op);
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

// Makes the places of items at their places durable, then deletes their copies; a copy whose place
// cannot be made durable stays.
void drop_copies_of_placed(const platform::Folder* payloads, std::span<const QuarantineEntry* const> placed,
                           const PinnedFolders& allowed_folders) {
  if (payloads == nullptr || placed.empty()) return;
  const auto failures = make_places_durable(placed, allowed_folders);
  std::vector<const QuarantineEntry*> durable;
  for (size_t i = 0; i < placed.size(); ++i) {
    if (!failures[i]) durable.push_back(placed[i]);
  }
  remove_copies(payloads, durable);
}

void drop_payload_names(const platform::Folder* payloads, std::span<const std::string> names) {
  if (payloads != nullptr) payloads->remove_files(names);
}

}  // namespace

std::vector<Manifest> find_finished_operations(const fs::path& quarantine_folder) {
  std::vector<Manifest> found;
  std::optional<PinnedFolders> allowed_folders;
  for_each_operation_folder(quarantine_folder, [&](const std::string&, const platform::Folder& folder) {
    if (!allowed_folders) allowed_folders.emplace(canonical_environment_roots());
    if (auto manifest = read_manifest_with_progress(folder, *allowed_folders)) found.push_back(std::move(*manifest));
  });
  return found;
}

std::vector<InterruptedOperation> find_interrupted_operations(const fs::path& quarantine_folder) {
  std::vector<InterruptedOperation> found;
  std::optional<PinnedFolders> allowed_folders;
  for_each_operation_folder(quarantine_folder, [&](const std::string& name, const platform::Folder& folder) {
    // An operation another process is working on is not interrupted.
    auto lock = lock_operation(folder, name);
    if (!lock || !is_interrupted(folder)) return;
    auto [operation_id, rule_id] = interrupted_identity(folder, name);
    // Records that cannot be read leave the operation listed; rolling it back or finalizing it
    // says which. Every item that may be out of its place counts: one that cannot be shown back.
    if (!allowed_folders) allowed_folders.emplace(canonical_environment_roots());
    const uint64_t moved = count_moved(folder, *allowed_folders);
    found.push_back(InterruptedOperation{quarantine_folder / name, std::move(operation_id), std::move(rule_id), moved});
  });
  return found;
}

namespace {

// Writes the manifest of what left and is accounted for (the items back recorded as restored),
// then takes away what no longer belongs: the copies of items at their places (made durable
// first), the copies of the group that was under way, the marker and the logs.
Result<Manifest> finalize(const platform::Folder& op, const PinnedFolders& allowed_folders) {
  QV_ASSIGN_OR_RETURN(InProgress marker, read_in_progress_marker(op));
  QV_ASSIGN_OR_RETURN(std::optional<platform::Folder> payload_folder, open_payload_folder(op));
  const platform::Folder* payloads = payload_folder ? &*payload_folder : nullptr;
  PlaceInspector inspector(allowed_folders);
  QV_ASSIGN_OR_RETURN(InterruptedState state, read_interrupted(op, payloads, inspector, allowed_folders));
  QV_RETURN_IF_ERROR(every_place_seen(state.items));
  Manifest manifest;
  manifest.manifest_version = marker.manifest_version;
  manifest.operation_id = std::move(marker.operation_id);
  manifest.rule_id = std::move(marker.rule_id);
  manifest.rule_version = marker.rule_version;
  manifest.created_unix = marker.created_unix;
  std::vector<QuarantineEntry> placed;
  for (LoggedItem& item : state.items) {
    if (item.fate == Fate::Back) item.entry.status = std::string(STATUS_RESTORED);
    if ((item.fate == Fate::NeverLeft || item.fate == Fate::Back) && item.copy) placed.push_back(item.entry);
    if (item.fate != Fate::NeverLeft) manifest.entries.push_back(std::move(item.entry));
  }
  QV_RETURN_IF_ERROR(write_manifest(op, manifest));
  std::vector<const QuarantineEntry*> placed_refs;
  for (const QuarantineEntry& entry : placed) placed_refs.push_back(&entry);
  drop_copies_of_placed(payloads, placed_refs, allowed_folders);
  drop_payload_names(payloads, state.in_flight);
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
  if (!is_interrupted(op)) {
    // Finalizing starts from the marker: without one, why it cannot be read is the answer.
    if (auto marker = read_record(op, IN_PROGRESS_FILE); !marker) return fail(std::move(marker).error());
    return fail(not_interrupted(operation_folder));
  }
  const PinnedFolders allowed_folders(canonical_environment_roots());
  return finalize(op, allowed_folders);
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
  QV_ASSIGN_OR_RETURN(std::optional<platform::Folder> payload_folder, open_payload_folder(op));
  const platform::Folder* payloads = payload_folder ? &*payload_folder : nullptr;
  const PinnedFolders allowed_folders(canonical_environment_roots());
  InterruptedState state;
  {
    PlaceInspector inspector(allowed_folders);
    QV_ASSIGN_OR_RETURN(state, read_interrupted(op, payloads, inspector, allowed_folders));
  }
  // Nothing is written back or deleted while any place is unknown: a later rollback finishes.
  QV_RETURN_IF_ERROR(every_place_seen(state.items));
  std::vector<QuarantineEntry> out;
  for (const LoggedItem& item : state.items) {
    if (item.fate == Fate::Out) out.push_back(item.entry);
  }

  WriteBackContext context;
  context.payload_folder = payloads;
  context.allowed_folders = &allowed_folders;
  context.mode = WriteBackMode::Rollback;
  context.operation_id = interrupted_identity(op, name).first;
  QV_ASSIGN_OR_RETURN(context.key, key_for_sealed_entries(operation_folder, out));

  // Items go back one after the other in log order; every group of them is made durable and
  // recorded before its copies go, so a rollback stopped at any moment is taken up where it
  // stood. The copies of items found at their places go once those places are durable too.
  std::vector<std::optional<std::string>> texts(state.items.size());
  std::vector<size_t> waiting;
  std::vector<const QuarantineEntry*> placed;
  std::optional<ProgressLog> log;
  uint64_t restored = 0;
  const auto settle = [&]() -> Status {
    drop_copies_of_placed(payloads, placed, allowed_folders);
    placed.clear();
    if (waiting.empty()) return {};
    std::vector<const QuarantineEntry*> back;
    for (const size_t i : waiting) back.push_back(&state.items[i].entry);
    const auto failures = make_places_durable(back, allowed_folders);
    std::vector<ProgressLine> lines;
    std::vector<const QuarantineEntry*> durable;
    for (size_t k = 0; k < waiting.size(); ++k) {
      const QuarantineEntry& entry = state.items[waiting[k]].entry;
      if (failures[k]) {
        texts[waiting[k]] = rollback_failure_text(entry, WriteBackFailure{WriteBackStep::Write, *failures[k]});
        continue;
      }
      lines.push_back(ProgressLine{entry.payload_name, std::string(STATUS_RESTORED)});
      durable.push_back(&entry);
    }
    waiting.clear();
    if (!log) {
      QV_ASSIGN_OR_RETURN(ProgressLog opened_log, ProgressLog::open(op));
      log.emplace(std::move(opened_log));
    }
    QV_RETURN_IF_ERROR(log->record(lines));
    restored += durable.size();
    remove_copies(payloads, durable);
    return {};
  };
  for (size_t i = 0; i < state.items.size(); ++i) {
    const LoggedItem& item = state.items[i];
    const QuarantineEntry& entry = item.entry;
    if (item.fate == Fate::Displaced) {
      texts[i] = displaced_text(entry);
    } else if (item.fate != Fate::Out) {
      if (item.fate == Fate::Back) ++restored;  // back already, by a rollback or a restore that was stopped
      if (item.copy) placed.push_back(&entry);
    } else if (!item.copy && place_holds_recorded_bytes(entry, allowed_folders)) {
      waiting.push_back(i);  // back, its copy gone: a rollback stopped after the move
    } else if (!item.copy && (payloads == nullptr || !payload_file(fs::path(), entry.payload_name))) {
      // A name leading outside the payload folder is read as a missing copy.
      texts[i] = fmt::format("copie illisible, conservée : {} ({})", entry.original_path, not_found_error().message);
    } else if (const WriteBackResult written = write_back(entry, context); !written) {
      texts[i] = rollback_failure_text(entry, written.error());
    } else {
      waiting.push_back(i);
    }
    if (waiting.size() + placed.size() >= ROLLBACK_GROUP) QV_RETURN_IF_ERROR(settle());
  }
  QV_RETURN_IF_ERROR(settle());
  drop_payload_names(payloads, state.in_flight);

  RecoveryReport report;
  report.restored = restored;
  for (std::optional<std::string>& text : texts) {
    if (!text) continue;
    report.errors.push_back(std::move(*text));
    ++report.kept;
  }
  for (const std::string& copy : state.unaccounted) {
    report.errors.push_back(fmt::format("copie sans entrée lisible, conservée : {}", copy));
    ++report.kept;
  }
  log.reset();

  if (report.kept > 0) {
    (void)finalize(op, allowed_folders);
    report.op_conservee = true;
  } else {
    QV_ASSIGN_OR_RETURN(const platform::Folder quarantine, open_data_folder(key_folder(operation_folder), false));
    QV_RETURN_IF_ERROR(remove_operation_folder(quarantine, name));
  }
  return report;
}

}  // namespace qv
