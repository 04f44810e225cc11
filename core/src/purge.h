// Purge of a finished quarantine operation: the copies still quarantined are deleted, then the
// whole operation folder. Nothing can be restored afterwards.
#pragma once

#include <cstdint>
#include <filesystem>

#include "error.h"
#include "quarantine/records.h"

namespace qv {

struct PurgeReport {
  Manifest manifest;   // as the purge read it under the lock and left it; its folder is gone
  uint64_t purged = 0;  // entries that were still quarantined, their copies deleted
};

// Refuses a folder without a regular manifest.json ("« {} » n'est pas une opération de quarantaine
// (manifest.json absent) — refusé"); reads the manifest under the operation's lock, deletes the
// payload of every entry whose status is exactly "quarantined" (a missing payload still counts),
// each group recorded as purged in the progress log before its copies go, then removes the folder,
// copies first and records last.
Result<PurgeReport> purge_operation(const std::filesystem::path& operation_folder);

// The purge inside the journaled-work frame, the command's way in: a manifest that cannot be read
// fails with the reader's own message (as the command reading it first would); one "purge" line;
// a failed purge journals nothing.
Result<PurgeReport> journaled_purge(const std::filesystem::path& operation_folder,
                                    const std::filesystem::path& journal);

}  // namespace qv
