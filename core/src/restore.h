// Restore of a finished quarantine operation: every entry still quarantined goes back to its
// place (files, registry values and subtrees, Zone.Identifier streams, whole databases), never
// over something that is there again, each file checked against its recorded digest. Entries are
// restored in parallel; the manifest is rewritten once with the new statuses.
#pragma once

#include <atomic>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/fs.h"
#include "quarantine/crypto.h"
#include "quarantine/records.h"

namespace qv {

struct RestoreReport {
  std::vector<std::string> conflicts;  // original paths left in quarantine: the place is taken
  std::vector<std::string> errors;     // one French line per entry not restored
  uint64_t restored = 0;
  uint64_t integrity_ok = 0;  // always equals `restored`
};

// What the workers of one restore share: read-only inputs, then the two lists behind their own
// locks and the two counters.
struct RestoreContext {
  std::filesystem::path payload_folder;
  std::optional<QuarantineKey> key;
  // Runs just before a checked file is moved into place; tests use it to take the place.
  std::function<void(const std::filesystem::path& target)> before_place;

  std::mutex errors_lock;
  std::vector<std::string> errors;
  std::mutex conflicts_lock;
  std::vector<std::string> conflicts;
  std::atomic<uint64_t> restored{0};
  std::atomic<uint64_t> integrity_ok{0};

  void add_error(std::string text);
  void add_conflict(std::string path);
};

// Restores every entry of the manifest whose status is exactly "quarantined" and rewrites the
// manifest. Fails as a whole only when the key cannot be loaded or the manifest written.
Result<RestoreReport> restore_operation(const std::filesystem::path& operation_folder, Manifest& manifest);

// One entry: adds to the context's lists and counters, and sets the status to "restored" on
// success. A file is written beside its place, checked, then moved in without replacing.
void restore_entry(QuarantineEntry& entry, RestoreContext& context);

// The whole payload opened under the entry's path, or "déchiffrement KO : {path} ({error})".
Result<std::string> decrypt_entry_payload(const QuarantineKey& key, std::string_view payload,
                                          const QuarantineEntry& entry);

// restore_operation inside the journaled-work frame: a "restore" line whose errors are the
// report's errors then one "conflit : {}" per conflict. A failed restore journals nothing.
Result<RestoreReport> journaled_restore(const std::filesystem::path& operation_folder, Manifest& manifest,
                                        const std::filesystem::path& journal);

// A new file being prepared beside its final place, under a hidden temporary name in the same
// folder; removed when dropped unless it was moved into place.
class StagedFile {
 public:
  static Result<StagedFile> create(const std::filesystem::path& target);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  Status write_all(std::string_view data);
  // Closes the file (so it can be read back) without giving up the temporary name.
  void close();
  const std::filesystem::path& path() const { return temp_; }
  // Moves the file to its target; fails with EEXIST, leaving the target untouched, when
  // something is there.
  Status place();

 private:
  StagedFile(std::filesystem::path target, std::filesystem::path temp, platform::File file);
  std::filesystem::path target_;
  std::filesystem::path temp_;
  std::optional<platform::File> file_;
  bool placed_ = false;
};

// Where the payload key of an operation lives: the operation folder's parent (the quarantine
// folder), or the operation folder itself when it has no parent.
std::filesystem::path key_folder(std::filesystem::path operation_folder);

// Creates the target's parent folder and every missing folder above it; a folder already there
// (or made at the same moment by another worker) is fine.
Status ensure_parent_folder(const std::filesystem::path& target);

// Payloads are streamed through this much memory per worker, whatever their size. Small pieces
// write faster than large ones here: they stay in the processor's cache between the opening and
// the write.
inline constexpr size_t kPayloadStreamChunk = size_t{1} << 16;

// How streaming a payload out failed: reading it, opening it (the tag or a cut payload), or
// writing the plaintext.
enum class StreamStep { ReadPayload, Decrypt, Write };
struct StreamError {
  StreamStep step;
  Error error;
};
// Copies the payload into `out` in bounded pieces, through `opener` when it is sealed (null: the
// payload is the plaintext). The tag is checked at the end: until then the bytes written are
// unverified, so the caller places `out` only on success.
std::expected<void, StreamError> stream_payload(platform::File& payload, PayloadOpener* opener, StagedFile& out);

}  // namespace qv
