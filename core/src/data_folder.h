// The data folder and its own places. The data folder is trusted as it is named: links on the way
// to it, and the folder itself being a link (a user who moved it), are followed, by every command
// alike. What is inside it is reached without following any link: the journal, the quarantine
// folder, an operation folder and its payload folder, and the records in them; a link met there
// is refused with a clear text and nothing behind it is read, written or removed. A record is also
// refused when it has a second name or is a FIFO, socket or device.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "json/write.h"
#include "platform/folder.h"
#include "platform/lock.h"

namespace qv {

// The names in an operation folder: its records and the folder of its payloads.
inline constexpr std::string_view MANIFEST_FILE = "manifest.json";
inline constexpr std::string_view IN_PROGRESS_FILE = "inprogress.json";
inline constexpr std::string_view ENTRIES_FILE = "entries.jsonl";
// The progress log of a restore, rollback or purge: one line per entry whose status changed,
// folded into the records when the work ends (or read beside them after a stop).
inline constexpr std::string_view PROGRESS_FILE = "progress.jsonl";
inline constexpr std::string_view PAYLOAD_FOLDER = "payload";

// "lien refusé dans le dossier de données (jamais suivi) : {path}" for an error met on a link (or
// another mount), "fichier refusé dans le dossier de données (...) : {path}" for a record that has
// a second name or is a FIFO, socket or device; any other error as it is.
Error data_folder_error(Error error, const std::filesystem::path& path);

// The data folder itself, by path, made with the folders above it when `create`.
Result<platform::Folder> open_trusted_data_folder(const std::filesystem::path& data_folder, bool create);
// A folder directly inside the data folder (the quarantine folder): its parent opened as the
// trusted data folder, its own name beneath it, made when `create`.
Result<platform::Folder> open_data_folder(const std::filesystem::path& folder, bool create);
// An operation folder <quarantine>/<id>: the quarantine folder's parent by path, the last two
// names beneath it; made when `create`.
Result<platform::Folder> open_operation_folder(const std::filesystem::path& operation_folder, bool create);

// Takes the operation's lock (on its folder) for as long as the result lives; "opération en cours dans une autre fenêtre : {id}" while another process holds it.
Result<platform::FolderLock> lock_operation(const platform::Folder& operation_folder, std::string_view operation_id);

// A record opened for reading, to be read in pieces: a regular file with a single name, never
// through a link. A record with a second name is refused for reading too: the program never makes
// one, and its words would be those of a file that may lie anywhere (a progress log linked to a
// planted file would be obeyed). Errors other than a missing record name the record.
Result<platform::File> open_record(const platform::Folder& folder, std::string_view name);
// The same record read whole.
Result<std::string> read_record(const platform::Folder& folder, std::string_view name);
// Writes `content` to a new hidden file beside `name` ("." name, random part, ".tmp") and flushes
// it; the temporary file's name. Nothing is left behind on failure.
Result<std::string> write_temporary(const platform::Folder& folder, std::string_view name, std::string_view content);

// The operation's payload folder, never through a link; nullopt when it does not exist.
Result<std::optional<platform::Folder>> open_payload_folder(const platform::Folder& operation_folder);

// Removes the operation folder `name` of the quarantine folder, the copies first and the records
// last (entry log, progress log, manifest, then the in-progress marker), so that a stop at any
// moment leaves either nothing or a folder whose records still tell what it holds. A folder
// already gone is fine.
Status remove_operation_folder(const platform::Folder& quarantine, std::string_view name);

// Replaces a record in one step: written to a temporary file beside it, flushed, renamed over it,
// and the folder flushed; a stop at any instant leaves the old record or the new one.
Status replace_record(const platform::Folder& folder, std::string_view name, std::string_view content);
// The same for a record whose text `write` hands to the sink it is given, piece by piece.
Status replace_record(const platform::Folder& folder, std::string_view name,
                      const std::function<Status(const TextSink&)>& write);

}  // namespace qv
