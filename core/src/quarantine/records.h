// What a quarantine operation leaves on disk: the entry, manifest and in-progress records,
// their two JSON styles (pretty for manifest.json / inprogress.json, compact lines for
// entries.jsonl), and the payload file names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/write.h"
#include "platform/folder.h"

namespace qv {

inline constexpr uint32_t MANIFEST_VERSION = 2;
inline constexpr std::string_view KEY_FILE = "key.bin";
inline constexpr std::string_view STATUS_QUARANTINED = "quarantined";
inline constexpr std::string_view STATUS_RESTORED = "restored";
inline constexpr std::string_view STATUS_PURGED = "purged";
// One of the three words an entry's status may hold.
inline bool is_status_word(std::string_view word) {
  return word == STATUS_QUARANTINED || word == STATUS_RESTORED || word == STATUS_PURGED;
}

enum class EntryKind { File, Registry, Ads, SqlBackup };

// "file", "registry", "ads", "sql_backup".
std::string_view entry_kind_text(EntryKind kind);
// The exact word (case matters), or nullopt.
std::optional<EntryKind> entry_kind_from_text(std::string_view text);

struct QuarantineEntry {
  std::string original_path;  // also the associated data of the payload
  std::string payload_name;   // bare file name inside payload/
  uint64_t bytes = 0;
  std::string sha256;
  bool encrypted = false;
  EntryKind kind = EntryKind::File;
  uint64_t moved_unix = 0;
  std::string status;  // free text; compare exactly

  bool operator==(const QuarantineEntry&) const = default;
};

struct Manifest {
  uint32_t manifest_version = MANIFEST_VERSION;
  std::string operation_id;
  std::string rule_id;
  uint32_t rule_version = 0;
  uint64_t created_unix = 0;
  std::vector<QuarantineEntry> entries;

  bool operator==(const Manifest&) const = default;
};

struct InProgress {
  uint32_t manifest_version = MANIFEST_VERSION;
  std::string operation_id;
  std::string rule_id;
  uint32_t rule_version = 0;
  uint64_t created_unix = 0;

  bool operator==(const InProgress&) const = default;
};

// One line of the progress log: the entry named by its payload and the status it now has.
struct ProgressLine {
  std::string payload_name;
  std::string status;

  bool operator==(const ProgressLine&) const = default;
};

// Pretty style: 2-space indent, one member per line, no line feed after the last brace.
std::string serialize_manifest(const Manifest& manifest);
// The same text handed to `put` piece by piece: a large manifest's text is never held whole.
Status put_manifest_text(const Manifest& manifest, const TextSink& put);
std::string serialize_in_progress(const InProgress& marker);
// Compact style, without the line feed the caller appends.
std::string serialize_entry_line(const QuarantineEntry& entry);
std::string serialize_progress_line(const ProgressLine& line);

// Strict reading: unknown keys skipped, duplicate or missing keys refused; the JSON reader's
// message on failure.
Result<Manifest> parse_manifest(std::string_view text);
Result<InProgress> parse_in_progress(std::string_view text);
Result<QuarantineEntry> parse_entry(std::string_view text);
// The marker as far as it can be read: every field optional, so that a marker missing some still
// tells its operation and rule. Fails only on text that is not such an object.
Result<InProgress> parse_in_progress_leniently(std::string_view text);

// <operation folder>/manifest.json: read whole (must be UTF-8) and parsed; never through a link.
Result<Manifest> read_manifest(const platform::Folder& operation_folder);
Result<Manifest> read_manifest(const std::filesystem::path& operation_folder);
// Replaces <operation folder>/manifest.json in one step with the pretty form.
Status write_manifest(const platform::Folder& operation_folder, const Manifest& manifest);
Status write_manifest(const std::filesystem::path& operation_folder, const Manifest& manifest);
// The entries of an entry log, in file order; every line that does not parse is dropped.
std::vector<QuarantineEntry> read_entries_lines(std::string_view content);
// The lines of a progress log, in file order; a line that does not parse (one cut by a stop) is
// dropped.
std::vector<ProgressLine> read_progress_lines(std::string_view content);
// Gives each entry whose status is exactly "quarantined" the status of the last line naming its
// payload; other entries keep theirs.
void apply_progress(std::vector<QuarantineEntry>& entries, const std::vector<ProgressLine>& lines);

// Last component of the path as text (ill-formed UTF-8 replaced), "fichier" when there is none.
std::string original_file_name(const std::filesystem::path& path);
// The longest entry name a file system takes, in bytes: every payload name fits it.
inline constexpr size_t PAYLOAD_NAME_MAX_BYTES = 255;
// Payload names: index padded to at least five digits. A file's name is shortened, at a UTF-8
// character boundary, only as far as the whole payload name needs to fit PAYLOAD_NAME_MAX_BYTES.
std::string file_payload_name(uint64_t index, const std::filesystem::path& path);
std::string ads_payload_name(uint64_t index);
std::string sql_backup_payload_name(uint64_t index);
std::string registry_payload_name(uint64_t index);
// The index a payload name opens with (its digits before "__"), or nullopt.
std::optional<uint64_t> payload_index(std::string_view payload_name);
// Where an entry's payload lies: `payload_name` joined to the payload folder, or nullopt when the
// name is not one plain file name (an edited record must not lead outside the payload folder).
std::optional<std::filesystem::path> payload_file(const std::filesystem::path& payload_folder,
                                                  std::string_view payload_name);

}  // namespace qv
