// Interrupted quarantine operations (an in-progress marker and no way past it): finding them,
// rolling one back (every logged item written back to its place, never over something that is
// there again), or finalizing one into an ordinary finished operation. A rollback records its
// progress as restore does, so one stopped at any moment is listed and finished by the next.
// Nothing here journals.
//
// An item that the progress log does not say left is judged by what its place holds (see
// place_inspector.h): the recorded bytes, it never left and its copy goes; nothing, it left and
// goes back; something else, its copy stays and nothing is written over the place (a file alone is
// still offered to its write-back, which never replaces anything); the place could not be looked
// at, the rollback and the finalization fail naming it and change nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "error.h"
#include "platform/folder.h"
#include "quarantine/records.h"

namespace qv {

struct InterruptedOperation {
  std::filesystem::path op_dir;
  std::string operation_id;
  std::string rule_id;
  // Items of the entry log that may be out of their places: every one not shown back (at its place
  // with its recorded bytes, or recorded back).
  uint64_t moved = 0;
};

struct RecoveryReport {
  uint64_t restored = 0;
  uint64_t kept = 0;                // items left in quarantine, each with its text in errors
  std::vector<std::string> errors;  // one text per kept item, in log order
  bool op_conservee = false;        // the folder was kept and finalized
};

// The interrupted operations of the quarantine folder, in listing order: each folder holding a
// marker and no manifest that reads (when the marker does not parse, the folder's name and what
// can still be read of it stand in), and each folder whose marker was lost with no manifest while
// a log or copies remain. Never fails: what cannot be read is passed over, or counted as nothing
// moved.
std::vector<InterruptedOperation> find_interrupted_operations(const std::filesystem::path& quarantine_folder);

// The finished operations of the quarantine folder (a manifest that reads, with the progress log
// of a stopped restore or purge applied, each word checked as a restore checks it), in listing
// order, links never followed. Never fails: what cannot be read is passed over.
std::vector<Manifest> find_finished_operations(const std::filesystem::path& quarantine_folder);

// Writes every logged item that left its place back, in log order (the marker is only looked
// for, never needed), each group made durable and recorded before its copies go; an item found at
// its place as it was taken counts nowhere, and its copy goes; one with something else at its
// place stays in quarantine. All back: the folder is removed,
// copies first and records last. Something kept, or a copy nothing accounts for: the operation is
// finalized and kept, what went back recorded as restored.
Result<RecoveryReport> roll_back_interrupted(const std::filesystem::path& operation_folder);

// Writes the manifest from the marker and the items of the log that left their places (those back
// already recorded as restored), then deletes the copies of items at their places, the marker, the
// log and the progress log. A folder whose manifest reads is no interrupted operation.
Result<Manifest> finalize_interrupted(const std::filesystem::path& operation_folder);

}  // namespace qv
