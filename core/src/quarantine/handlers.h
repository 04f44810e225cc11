// Taking items into a quarantine operation: the entry log every item writes to, the streaming
// payload writer, and the three item handlers for registry values and subtrees, Zone.Identifier
// streams and SQLite databases. The handlers run one item after another on the calling thread;
// a payload or entry line that cannot be written ends the handler with that error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "plan.h"
#include "progress.h"
#include "platform/folder.h"
#include "platform/fs.h"
#include "quarantine/crypto.h"
#include "quarantine/records.h"
#include "rules.h"

namespace qv {

// The operation's entries.jsonl, open for appending, with the lock the file workers share; and
// its progress log, where a word says which items have left their places.
struct EntryLog {
  platform::File file;
  std::mutex lock;
  std::optional<ProgressLog> progress;  // none: nothing says it, the places tell
};

// Says in the progress log that these items have left their places ("quarantined"), once their
// removal is done (a registry group: once committed). Not flushed, and failures ignored: a reader
// who finds no word looks at the place itself.
void record_left(EntryLog& log, std::span<const QuarantineEntry> entries);

// Writes the entry's compact line and its line feed, under the log's lock. A line is written
// whole or not at all: after a short write (a full disk) the log is cut back to its length
// before the line, so the next line starts on a fresh line.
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
// writing nonce, ciphertext and tag to the new file `payload_name` of `payload_folder`. Memory
// use does not grow with the file's size.
std::expected<StreamedPayload, StreamFailure> stream_seal_file(platform::File& source,
                                                               const QuarantineKey& key,
                                                               std::string_view aad,
                                                               const platform::Folder& payload_folder,
                                                               std::string_view payload_name);

// A seam for tests: runs on each registry payload between its writing and its reading back.
struct RegistryTakeSeam {
  std::function<void(const std::filesystem::path& payload)> before_verify;
};

// Each export goes from the store into its payload as a stream, is read back and checked before
// its item may be removed (an export that does not read back ends the handler, the item in
// place), and the items are taken in groups: one flush and one commit of the store per group.
Result<std::vector<QuarantineEntry>> quarantine_registry_values(const std::vector<PlanItem>& items,
                                                                const QuarantineKey& key,
                                                                const platform::Folder& payload_folder,
                                                                EntryLog& log, const RegistryTakeSeam& seam = {});
// A seam for tests: runs once a group of marks is flushed, before its marks are removed.
struct MarkTakeSeam {
  std::function<void()> before_removal;
};

// Each file is reached beneath the allowed folder it lies in, never through a link. The marks are
// taken in groups: one flush for a group's payloads and entry lines, then its marks are removed,
// each only while it is the mark sealed and its file has one name.
Result<std::vector<QuarantineEntry>> quarantine_ads_streams(const std::vector<PlanItem>& items,
                                                            const QuarantineKey& key,
                                                            const platform::Folder& payload_folder,
                                                            EntryLog& log, const MarkTakeSeam& seam = {});
// Each database is copied whole into the quarantine, then the statements of the first of the
// rule's targets that resolves to it run on it. SQLite reaches it beneath its allowed folder too,
// and must find there the very file that was copied; a database with more than one name is left
// alone (its other names may lie outside).
Result<std::vector<QuarantineEntry>> quarantine_sql_databases(const std::vector<PlanItem>& items,
                                                              const Rule& rule,
                                                              const QuarantineKey& key,
                                                              const platform::Folder& payload_folder,
                                                              EntryLog& log);

}  // namespace qv
