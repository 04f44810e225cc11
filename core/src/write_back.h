// Writing one quarantined entry back to its place: the one path that restore and rollback share.
// A file is written under a temporary name beside its place, checked, then moved in without
// replacing; a database replaces its place through a temporary file beside it; a stream is
// written to the file opened at its place; a registry export is imported. Places are reached
// beneath the allowed folder they lie in, with no link on the way; nothing unverified reaches a
// place, and folders made for an entry that fails are taken away again.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "places.h"
#include "platform/folder.h"
#include "quarantine/crypto.h"
#include "quarantine/records.h"

namespace qv {

// Payloads are streamed through this much memory, whatever their size.
inline constexpr size_t PAYLOAD_STREAM_CHUNK = size_t{1} << 16;

// Where a write-back stopped; each caller words it in its own texts.
enum class WriteBackStep {
  ReadPayload,   // the payload cannot be opened or read
  MissingKey,    // a sealed payload and no key
  Decrypt,       // the payload does not open under the key
  Refused,       // the place is in the sanctuary, suspicious, a network path or outside the allowed folders
  Taken,         // something else is at the place: never overwritten
  MakeFolder,    // the place's folder cannot be made or reached (a link on the way)
  Write,         // writing the place failed
  Reread,        // the written copy cannot be read back
  Integrity,     // the written copy's digest is not the recorded one
  BadAddress,    // registry: the address does not parse
  ProtectedKey,  // registry: the key is protected
  BadExport,     // registry: the export does not parse
};

struct WriteBackFailure {
  WriteBackStep step;
  Error error;
};

// Whether a write-back restores a finished operation or rolls back an interrupted one.
enum class WriteBackMode {
  // Each file is checked against its recorded digest before it is moved in; registry, stream and
  // database payloads are opened with the key whatever their record says.
  Restore,
  // Files are moved in without a digest check, and only a payload recorded as encrypted is
  // opened with the key.
  Rollback,
};

struct WriteBackContext {
  const platform::Folder* payload_folder = nullptr;
  std::optional<QuarantineKey> key;
  const PinnedFolders* allowed_folders = nullptr;  // opened
  // Temporary names beside a place are derived from this and the payload's name, so that the
  // next run of the same operation finds what a stopped one left.
  std::string operation_id;
  WriteBackMode mode = WriteBackMode::Restore;
  // Runs just before a checked file is moved into place (a seam for tests).
  std::function<void(const std::filesystem::path& place)> before_place;
  // Runs once a file's folder is pinned, before its temporary file is made (a seam for tests).
  std::function<void(const std::filesystem::path& place)> after_pin;
  // Entries are written back on several threads, and one that fails takes away the folders it
  // made. Held shared from pinning a place until its temporary file stands in the folder, and
  // exclusively to take folders away: an empty folder that another entry has just opened for its
  // own file is never removed under it.
  mutable std::shared_mutex place_folders;
};

// An entry written back, or where it stopped.
using WriteBackResult = std::expected<void, WriteBackFailure>;

// Writes the entry back. A file whose place already holds exactly the recorded bytes counts as
// written back (a run stopped after the move).
[[nodiscard]] WriteBackResult write_back(const QuarantineEntry& entry, const WriteBackContext& context);

// Writes registry entries back in one transaction of the store: each inside its own savepoint,
// so that a failing entry leaves nothing written, and all made durable by one commit. One
// outcome per entry, in order.
[[nodiscard]] std::vector<WriteBackResult> write_registry_group(std::span<const QuarantineEntry* const> entries,
                                                                const WriteBackContext& context);

// Whether the write-back refuses the entry's place whatever it holds: the sanctuary, a suspicious
// name, a network path or a place outside the allowed folders; a registry address that does not
// parse or names a protected key.
bool write_back_refuses(const QuarantineEntry& entry, const PinnedFolders& allowed_folders);

// Removes the temporary file a stopped write-back of the entry, in the operation
// `operation_id`, left beside its place.
void remove_leftover_temporary(const QuarantineEntry& entry, std::string_view operation_id,
                               const PinnedFolders& allowed_folders);

}  // namespace qv
