/*
 * Opens the data folder by path, then everything inside it one name at a time through folder
 * handles, and reads, writes, replaces and removes the records there. Opening is layered:
 * open_trusted_data_folder works by path, open_data_folder opens one name beneath that folder, and
 * open_operation_folder opens one more name beneath the result. Errors about links, second names
 * and special files are rewritten as French texts that name the path. Records are read in 64 KiB
 * chunks and replaced through a randomly named temporary file that is renamed over the old one.
 */
#include "data_folder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/random.h"
#include "text.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// For "quarantine" the parent is empty, so "." is used and the bare name is opened under the
// current folder.
fs::path parent_or_current(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// A trailing separator leaves no filename: for "data/quarantine/" the parent "data/quarantine" is
// used, giving "quarantine".
std::string last_name(const fs::path& path) {
  fs::path trimmed = path;
  if (!trimmed.has_filename()) trimmed = trimmed.parent_path();
  return trimmed.filename().native();
}

Result<platform::Folder> open_or_make(const platform::Folder& base, std::string_view name, bool create) {
  return create ? base.create_folder(name) : base.open_folder(name);
}

}  // namespace

// Only these three kinds are rewritten, and only their message: the kind is kept, so callers can
// still test it with is().
Error data_folder_error(Error error, const fs::path& path) {
  if (error.is(ErrorKind::IsLink)) {
    error.message = fmt::format("lien refusé dans le dossier de données (jamais suivi) : {}", path_text(path));
  } else if (error.is(ErrorKind::SecondName)) {
    error.message = fmt::format(
        "fichier refusé dans le dossier de données (il porte un second nom, qui peut être ailleurs : jamais lu ni "
        "écrit) : {}",
        path_text(path));
  } else if (error.is(ErrorKind::SpecialFile)) {
    error.message = fmt::format(
        "fichier refusé dans le dossier de données (ce n'est pas un fichier ordinaire : jamais ouvert) : {}",
        path_text(path));
  }
  return error;
}

Result<platform::Folder> open_trusted_data_folder(const fs::path& data_folder, bool create) {
  // An empty path means the current folder.
  const fs::path folder = data_folder.empty() ? fs::path(".") : data_folder;
  if (create) QV_RETURN_IF_ERROR(platform::create_directories(folder));
  return platform::Folder::open_path(folder);
}

Result<platform::Folder> open_data_folder(const fs::path& folder, bool create) {
  // Made by path first, for the system's own texts; a link in the last place is refused below.
  if (create) QV_RETURN_IF_ERROR(platform::create_directories(folder));
  // The parent is opened without creating it, because create_directories above has already made
  // the whole chain.
  QV_ASSIGN_OR_RETURN(const platform::Folder base, open_trusted_data_folder(parent_or_current(folder), false));
  auto opened = open_or_make(base, last_name(folder), create);
  if (!opened) return fail(data_folder_error(std::move(opened).error(), folder));
  return opened;
}

Result<platform::Folder> open_operation_folder(const fs::path& operation_folder, bool create) {
  fs::path op = operation_folder;
  if (!op.has_filename()) op = op.parent_path();
  // For "data/quarantine/abc/", op becomes "data/quarantine/abc": the quarantine folder
  // "data/quarantine" is opened through open_data_folder, then "abc" beneath it.
  QV_ASSIGN_OR_RETURN(platform::Folder quarantine, open_data_folder(op.parent_path(), create));
  auto opened = open_or_make(quarantine, last_name(op), create);
  if (!opened) return fail(data_folder_error(std::move(opened).error(), operation_folder));
  return opened;
}

Result<platform::FolderLock> lock_operation(const platform::Folder& operation_folder, std::string_view operation_id) {
  // Busy is turned into a message naming the operation id, keeping the Busy kind; any other error
  // is passed on as it came.
  auto lock = platform::FolderLock::try_acquire(operation_folder);
  if (lock) return lock;
  if (lock.error().is(ErrorKind::Busy)) {
    return fail(fmt::format("opération en cours dans une autre fenêtre : {}", operation_id), ErrorKind::Busy);
  }
  return fail(std::move(lock).error());
}

namespace {

// A missing record is the system's own error, naming it (callers tell "absent" from "unreadable"
// by its kind); a record refused for what it is says so with its path; any other error says the
// record could not be read. The opening's errors name the record already; a read of the open
// file has no path, so it is said here.
Error unreadable_record(Error error, const fs::path& path, bool named) {
  // NotFound passes through unchanged, so its kind and the system's own text survive.
  if (error.is(ErrorKind::NotFound)) return error;
  if (error.is(ErrorKind::IsLink) || error.is(ErrorKind::SecondName) || error.is(ErrorKind::SpecialFile)) {
    return data_folder_error(std::move(error), path);
  }
  // When the error is already named, the prefix alone is added; otherwise the record's path goes
  // in front of the system text.
  error.message = named ? fmt::format("enregistrement illisible : {}", error.message)
                        : fmt::format("enregistrement illisible : {}: {}", path_text(path), error.message);
  return error;
}

}  // namespace

Result<platform::File> open_record(const platform::Folder& folder, std::string_view name) {
  auto file = folder.open_record(name);
  if (!file) return fail(unreadable_record(std::move(file).error(), folder.path() / std::string(name), true));
  return file;
}

Result<std::string> read_record(const platform::Folder& folder, std::string_view name) {
  auto file = open_record(folder, name);
  if (!file) return fail(std::move(file).error());
  std::string content;
  // The 64 KiB buffer lives on the stack; a read of zero bytes ends the loop.
  std::byte chunk[65536];
  for (;;) {
    auto n = file->read(chunk);
    if (!n) return fail(unreadable_record(std::move(n).error(), folder.path() / std::string(name), false));
    if (*n == 0) break;
    content.append(reinterpret_cast<const char*>(chunk), *n);
  }
  return content;
}

namespace {

Result<std::string> write_temporary_pieces(const platform::Folder& folder, std::string_view name,
                                           const std::function<Status(const TextSink&)>& write) {
  // Six random bytes become twelve hex digits. For "manifest.json" the name is ".manifest.json."
  // plus those digits plus ".tmp". If secure_random fails, no file is created.
  std::array<uint8_t, 6> noise{};
  QV_RETURN_IF_ERROR(platform::secure_random(noise));
  std::string temp = fmt::format(".{}.", name);
  for (const uint8_t byte : noise) temp += fmt::format("{:02x}", byte);
  temp += ".tmp";
  QV_ASSIGN_OR_RETURN(platform::File file, folder.create_file(temp));
  Status written = write([&](std::string_view piece) { return file.write_all(piece); });
  // The file is synced only after a successful write. After either failure the temporary file is
  // removed, its removal's own error is ignored, and the first error is returned.
  if (written) written = file.sync();
  if (!written) {
    (void)folder.remove_file(temp);
    return fail(std::move(written).error());
  }
  return temp;
}

}  // namespace

Result<std::string> write_temporary(const platform::Folder& folder, std::string_view name, std::string_view content) {
  return write_temporary_pieces(folder, name, [&](const TextSink& put) { return put(content); });
}

// There are three outcomes: the folder, nullopt when it is absent, or any other error rewritten
// with the payload folder's path.
Result<std::optional<platform::Folder>> open_payload_folder(const platform::Folder& operation_folder) {
  auto payload = operation_folder.open_folder(PAYLOAD_FOLDER);
  if (payload) return std::optional(std::move(*payload));
  if (payload.error().is(ErrorKind::NotFound)) return std::optional<platform::Folder>();
  return fail(data_folder_error(std::move(payload).error(), operation_folder.path() / PAYLOAD_FOLDER));
}

Status remove_operation_folder(const platform::Folder& quarantine, std::string_view name) {
  // NotFound counts as success, so a folder already partly removed by an earlier stop can still be
  // removed to the end.
  const auto gone_is_fine = [](Status status) -> Status {
    if (!status && status.error().is(ErrorKind::NotFound)) return {};
    return status;
  };
  auto opened = quarantine.open_folder(name);
  if (!opened) {
    // An operation folder that is already gone means there is nothing to do.
    if (opened.error().is(ErrorKind::NotFound)) return {};
    return fail(data_folder_error(std::move(opened).error(), quarantine.path() / std::string(name)));
  }
  const platform::Folder& op = *opened;
  QV_RETURN_IF_ERROR(gone_is_fine(op.remove_tree(PAYLOAD_FOLDER)));
  // Whatever else lies there (a temporary record, a stray file) goes before the records.
  constexpr std::array<std::string_view, 4> RECORDS_LAST = {ENTRIES_FILE, PROGRESS_FILE, MANIFEST_FILE,
                                                            IN_PROGRESS_FILE};
  std::vector<std::string> others;
  // The names are gathered before any removal, and removal starts only once the listing is
  // finished. PAYLOAD_FOLDER can still appear here if it was recreated; gone_is_fine absorbs its
  // absence when it was not.
  QV_ASSIGN_OR_RETURN(platform::DirEntries listing, op.list());
  while (auto next = listing.next()) {
    if (!*next) return fail(std::move(*next).error());
    const std::string_view found = **next;
    if (std::find(RECORDS_LAST.begin(), RECORDS_LAST.end(), found) == RECORDS_LAST.end()) others.emplace_back(found);
  }
  for (const std::string& other : others) QV_RETURN_IF_ERROR(gone_is_fine(op.remove_tree(other)));
  // The records go in the fixed order of RECORDS_LAST, each one's absence accepted.
  for (const std::string_view record : RECORDS_LAST) QV_RETURN_IF_ERROR(gone_is_fine(op.remove_tree(record)));
  // The folder itself goes last, once everything inside it has been removed.
  return gone_is_fine(quarantine.remove_folder(name));
}

Status replace_record(const platform::Folder& folder, std::string_view name, std::string_view content) {
  return replace_record(folder, name, [&](const TextSink& put) { return put(content); });
}

Status replace_record(const platform::Folder& folder, std::string_view name,
                      const std::function<Status(const TextSink&)>& write) {
  // Replacing a link would be safe, but a link there means the folder was tampered with.
  if (const auto there = folder.entry_metadata(name); there && there->is_reparse_point()) {
    return fail(data_folder_error(link_error(), folder.path() / std::string(name)));
  }
  QV_ASSIGN_OR_RETURN(const std::string temp, write_temporary_pieces(folder, name, write));
  // On a failed rename the temporary file is removed, ignoring errors, and the rename's error is
  // returned; after success the folder sync completes the replacement.
  if (Status moved = folder.replace(temp, name); !moved) {
    (void)folder.remove_file(temp);
    return moved;
  }
  return folder.sync();
}

}  // namespace qv
