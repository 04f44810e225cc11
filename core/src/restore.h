// Restore of a finished quarantine operation: every entry still quarantined goes back to its
// place (files, registry values and subtrees, Zone.Identifier streams, whole databases), never
// over something that is there again, each file checked against its recorded digest. Entries are
// restored in parallel, group after group; each group is made durable and recorded in the
// operation's progress log before its copies go, and the manifest is replaced once at the end, so
// a restore stopped at any moment leaves records that tell what is back.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "quarantine/crypto.h"
#include "quarantine/records.h"
#include "write_back.h"

namespace qv {

struct RestoreReport {
  Manifest manifest;                   // as the restore read it under the lock and left it
  std::vector<std::string> conflicts;  // original paths left in quarantine: the place is taken
  std::vector<std::string> errors;     // one French line per entry not restored
  uint64_t restored = 0;
  uint64_t integrity_ok = 0;  // entries whose digest was checked: every restored one
};

// What the workers of one restore share: the write-back's inputs, then the two lists behind
// their own locks and the two counters.
struct RestoreContext {
  WriteBackContext write_back;

  std::mutex errors_lock;
  std::vector<std::string> errors;
  std::mutex conflicts_lock;
  std::vector<std::string> conflicts;
  std::atomic<uint64_t> restored{0};
  std::atomic<uint64_t> integrity_ok{0};

  void add_error(std::string text);
  void add_conflict(std::string path);
};

// Reads the manifest under the operation's lock, restores every entry whose status is exactly
// "quarantined" and replaces the manifest. Fails as a whole only when the operation folder, the
// key or the manifest cannot be reached or written.
Result<RestoreReport> restore_operation(const std::filesystem::path& operation_folder);

// One entry: adds to the context's lists and counters, and sets the status to "restored" on
// success, once its place is durable (its copy is deleted then). An entry whose place already
// holds exactly its recorded bytes (a restore stopped after the move) counts as restored, its
// payload there or not.
void restore_entry(QuarantineEntry& entry, RestoreContext& context);

// The whole payload opened under the entry's path, or "déchiffrement KO : {path} ({error})".
Result<std::string> decrypt_entry_payload(const QuarantineKey& key, std::string_view payload,
                                          const QuarantineEntry& entry);

// restore_operation inside the journaled-work frame: a "restore" line whose errors are the
// report's errors then one "conflit : {}" per conflict. A failed restore journals nothing.
Result<RestoreReport> journaled_restore(const std::filesystem::path& operation_folder,
                                        const std::filesystem::path& journal);

// Where the payload key of an operation lives: the operation folder's parent (the quarantine
// folder), or the operation folder itself when it has no parent.
std::filesystem::path key_folder(std::filesystem::path operation_folder);

// The operation's payload key when an entry still quarantined is sealed; none otherwise, and then
// no key file is made.
Result<std::optional<QuarantineKey>> key_for_sealed_entries(const std::filesystem::path& operation_folder,
                                                            std::span<const QuarantineEntry> entries);

}  // namespace qv
