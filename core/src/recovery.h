// Interrupted quarantine operations (an in-progress marker and no way past it): finding them,
// rolling one back (every logged item written back to its place, never over something that is
// there again), or finalizing one into an ordinary finished operation. Nothing here journals.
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
  uint64_t moved = 0;  // entries of the entry log that parse
};

struct RecoveryReport {
  uint64_t restored = 0;
  uint64_t kept = 0;                // always errors.size()
  std::vector<std::string> errors;  // one text per kept item, in log order
  bool op_conservee = false;        // the folder was kept and finalized
};

// The folders of the quarantine folder holding a marker that parses, in listing order. Never
// fails: what cannot be read is passed over.
std::vector<InterruptedOperation> find_interrupted_operations(const std::filesystem::path& quarantine_folder);

// The finished operations of the quarantine folder (a manifest that reads), in listing order,
// links never followed. Never fails: what cannot be read is passed over.
std::vector<Manifest> find_finished_operations(const std::filesystem::path& quarantine_folder);

// <operation folder>/inprogress.json read whole and parsed, never through a link.
Result<InProgress> read_in_progress_marker(const platform::Folder& operation_folder);
Result<InProgress> read_in_progress_marker(const std::filesystem::path& operation_folder);

// The entry log's entries in file order; a missing or unreadable log gives none.
std::vector<QuarantineEntry> read_moved_entries(const std::filesystem::path& operation_folder);
// The same, but a log that is there and cannot be read is an error: the log is the only record
// of the items that have left their places, so it is never taken as empty.
Result<std::vector<QuarantineEntry>> load_moved_entries(const platform::Folder& operation_folder);
Result<std::vector<QuarantineEntry>> load_moved_entries(const std::filesystem::path& operation_folder);

// Writes every logged item back in log order. All back: the folder is removed. Something kept,
// or a payload that no readable entry accounts for: the operation is finalized and kept.
Result<RecoveryReport> roll_back_interrupted(const std::filesystem::path& operation_folder);

// Writes the manifest from the marker and the log, then deletes both.
Result<Manifest> finalize_interrupted(const std::filesystem::path& operation_folder);

}  // namespace qv
