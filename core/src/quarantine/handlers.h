// Taking items into a quarantine operation: the entry log every item writes to, the streaming
// payload writer, and the three item handlers for registry values and subtrees, Zone.Identifier
// streams and SQLite databases. The handlers run one item after another on the calling thread;
// a payload or entry line that cannot be written ends the handler with that error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "plan.h"
#include "platform/fs.h"
#include "quarantine/crypto.h"
#include "quarantine/records.h"
#include "rules.h"

namespace qv {

// The operation's entries.jsonl, open for appending, with the lock the file workers share.
struct EntryLog {
  platform::File file;
  std::mutex lock;
};

// Writes the entry's compact line and its line feed in one write, under the log's lock.
Status append_entry_line(EntryLog& log, const QuarantineEntry& entry);
// Puts every line written so far on stable storage.
Status sync_entry_log(EntryLog& log);

// A payload sealed from a source file piece by piece, its file still open so that the caller
// decides when to flush it.
struct StreamedPayload {
  platform::File payload;
  std::string sha256;      // digest of the plaintext read
  uint64_t bytes = 0;      // plaintext length read
};

enum class StreamStage { Read, Seal, Write };
struct StreamFailure {
  Error error;
  StreamStage stage;  // which step failed; the partial payload file is already removed
};

// Reads `source` to its end through a fixed buffer, sealing it under `key` with `aad` and
// writing nonce, ciphertext and tag to `payload_path` (created or replaced). Memory use does not
// grow with the file's size.
std::expected<StreamedPayload, StreamFailure> stream_seal_file(platform::File& source,
                                                               const QuarantineKey& key,
                                                               std::string_view aad,
                                                               const std::filesystem::path& payload_path);

Result<std::vector<QuarantineEntry>> quarantine_registry_values(const std::vector<PlanItem>& items,
                                                                const QuarantineKey& key,
                                                                const std::filesystem::path& payload_folder,
                                                                EntryLog& log);
Result<std::vector<QuarantineEntry>> quarantine_ads_streams(const std::vector<PlanItem>& items,
                                                            const QuarantineKey& key,
                                                            const std::filesystem::path& payload_folder,
                                                            EntryLog& log);
// Each database is copied whole into the quarantine, then the statements of the first of the
// rule's targets that resolves to it run on it.
Result<std::vector<QuarantineEntry>> quarantine_sql_databases(const std::vector<PlanItem>& items,
                                                              const Rule& rule,
                                                              const QuarantineKey& key,
                                                              const std::filesystem::path& payload_folder,
                                                              EntryLog& log);

}  // namespace qv
