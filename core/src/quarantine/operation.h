// The quarantine operation: one confirmed plan of a quarantine action carried out into its own
// operation folder (marker, payloads, entry log, manifest), the file items spread over the
// worker pool, and the journaled entry point the command layer calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <variant>
#include <vector>

#include "error.h"
#include "plan.h"
#include "quarantine/crypto.h"
#include "quarantine/handlers.h"
#include "quarantine/records.h"
#include "rules.h"

namespace qv {

struct QuarantineOutcome {
  std::filesystem::path op_dir;
  Manifest manifest;  // exactly as written to manifest.json
};

// An eligible plan item with its number among the eligible items (0-based, plan order).
struct NumberedItem {
  uint64_t number = 0;
  const PlanItem* item = nullptr;
};

// A file item's end: left out (nothing of it kept, or only its line), failed before its
// removal (error discarded by the caller), or taken.
struct FileSkipped {};
using FileOutcome = std::variant<FileSkipped, Error, QuarantineEntry>;

// The canonical folders of the rule's targets, in target then expansion order; the ones that
// cannot be canonicalized are dropped.
std::vector<std::filesystem::path> collect_allowed_roots(const std::vector<Target>& targets);

std::vector<NumberedItem> number_eligible_items(const std::vector<PlanItem>& items);

// Takes the files on the worker pool, group after group; each group's payloads and entry lines
// reach stable storage before any of its files is removed. Entries come back in item order.
std::vector<QuarantineEntry> quarantine_files_parallel(std::span<const NumberedItem> items,
                                                       std::span<const std::filesystem::path> allowed_roots,
                                                       const QuarantineKey& key,
                                                       const platform::Folder& payload_folder,
                                                       EntryLog& log);

// One file on its own, flushed before its removal.
FileOutcome quarantine_file(const NumberedItem& item, std::span<const std::filesystem::path> allowed_roots,
                            const QuarantineKey& key, const platform::Folder& payload_folder,
                            EntryLog& log);

// Runs the plan of a quarantine action (never a direct action) under <quarantine folder>/<id>.
// Any failure after the marker is written leaves the operation interrupted.
Result<QuarantineOutcome> quarantine_operation(const Plan& plan, const Rule& rule,
                                               const std::filesystem::path& quarantine_folder);

// The operation inside the journaled-work frame: one "quarantine" line, success or error.
Result<QuarantineOutcome> journaled_quarantine(const Plan& plan, const Rule& rule,
                                               const std::filesystem::path& quarantine_folder,
                                               const std::filesystem::path& journal);

}  // namespace qv
