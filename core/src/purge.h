// Purge of a finished quarantine operation: the copies still quarantined are deleted, then the
// whole operation folder. Nothing can be restored afterwards.
#pragma once

#include <cstdint>
#include <filesystem>

#include "error.h"
#include "quarantine/records.h"

namespace qv {

// Deletes the payload of every entry whose status is exactly "quarantined" (a missing payload
// still counts), each group recorded as purged in the progress log before its copies go, then
// removes the folder, copies first and records last. Returns the count.
Result<uint64_t> purge_operation(const std::filesystem::path& operation_folder, Manifest& manifest);

// purge_operation inside the journaled-work frame: one "purge" line; a failed purge journals
// nothing.
Result<uint64_t> journaled_purge(const std::filesystem::path& operation_folder, Manifest& manifest,
                                 const std::filesystem::path& journal);

}  // namespace qv
