// Progress of a restore, a rollback or a purge, recorded at a cost per entry that does not grow
// with the operation: each group of entries whose status changed is appended to the operation's
// progress log and flushed once, and the log is folded into the records when the work ends. Until
// then, every reader of the operation reads the log beside its records, so a stop at any moment
// leaves records that tell the truth.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "places.h"
#include "platform/folder.h"
#include "platform/lock.h"
#include "quarantine/records.h"
#include "place_inspector.h"

namespace qv {

// The lines of <operation folder>/progress.jsonl in file order; none when there is no log. A log
// that is there and cannot be read is an error naming it: it may be the only record of what went
// back. So is a line whose status is not one of the three words: a record that says something
// unknown is not guessed at.
Result<std::vector<ProgressLine>> read_progress(const platform::Folder& operation_folder);

// The last word of the lines for each payload they name (views into `lines`).
std::unordered_map<std::string_view, std::string_view> last_words(const std::vector<ProgressLine>& lines);

// The manifest with the progress log's words applied, each checked as the restore checks it (below)
// but nothing deleted: what a listing shows, so that it counts what a restore will restore. A log
// that cannot be read leaves the manifest's own words.
Result<Manifest> read_manifest_with_progress(const platform::Folder& operation_folder,
                                             const PinnedFolders& allowed_folders);

// The word of each entry (the log's last word for the entries the manifest counts as quarantined,
// else the manifest's), taken only where it can be checked: "restored" when the copy is gone or
// the place holds the recorded item (the copy then goes: it was about to), "purged" when the copy
// is gone. A word that does not check out leaves the entry in quarantine with its copy.
Status catch_up_with_progress(const platform::Folder& operation_folder, const platform::Folder* payload_folder,
                              std::vector<QuarantineEntry>& entries, PlaceInspector& inspector);

// For each entry, whether an entry before it names the same item (same kind and place): one item
// is restored and counted once, however often a manifest names it.
std::vector<char> repeated_items(std::span<const QuarantineEntry> entries);

// A finished operation taken up by a restore or a purge, for as long as this lives.
struct HeldOperation {
  platform::FolderLock lock;
  // Read under the lock (what another window did meanwhile counts), with what a stopped restore
  // or purge recorded caught up.
  Manifest manifest;
  std::optional<platform::Folder> payload_folder;  // none when the operation has no payload folder
  PinnedFolders allowed_folders;                   // the places' allowed folders, opened

  const platform::Folder* payloads() const { return payload_folder ? &*payload_folder : nullptr; }
};

// Takes the operation's lock, then reads its manifest and catches up with its progress log. A
// marker and an entry log left beside the manifest (a run whose last deletions failed) go: the
// manifest, written whole, holds over them. While another process holds the lock: "opération en
// cours dans une autre fenêtre : {id}", the identifier being the folder's name (an operation's
// folder is named by it).
Result<HeldOperation> hold_finished_operation(const platform::Folder& operation_folder);

// The progress log, open for appending.
class ProgressLog {
 public:
  // Created when missing. A last line cut by a stop is ended first, so the next line stands alone.
  static Result<ProgressLog> open(const platform::Folder& operation_folder);

  // Appends one line per change and flushes the file: once this returns, the lines outlive a
  // power cut.
  Status record(std::span<const ProgressLine> lines);
  // Appends without a flush: for lines whose loss a reader makes up for by looking at the places.
  Status append(std::span<const ProgressLine> lines);

 private:
  explicit ProgressLog(platform::File file) : file_(std::move(file)) {}
  platform::File file_;
};

// Deletes the log once the records say what it said; a failure is ignored (read again, the log
// tells what the records already hold).
void drop_progress(const platform::Folder& operation_folder);

// Makes the places of entries just written back durable (the files written, the names moved in,
// the streams set), with one flush of each file system that holds them; a registry item is the
// store's to keep. Per entry, the error that keeps it from being known durable.
std::vector<std::optional<Error>> make_places_durable(std::span<const QuarantineEntry* const> entries,
                                                      const PinnedFolders& places);

// Whether the entry's copy has metadata in the payload folder: what is there may still fail to be
// read as a copy (a folder, a link), which reading it reports; a name leading outside never has.
bool copy_there(const platform::Folder* payload_folder, const QuarantineEntry& entry);

// Deletes the copies of the entries, errors ignored (a copy left behind goes with the purge).
void remove_copies(const platform::Folder* payload_folder, std::span<const QuarantineEntry* const> entries);

}  // namespace qv
