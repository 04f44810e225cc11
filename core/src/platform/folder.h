// Files beneath a trusted folder, by handle. A Folder is an open folder; every name given to it
// is reached from that handle and never through a link, so a folder exchanged with a link
// between two steps cannot send a step elsewhere. On Windows the same contract maps onto
// handles opened with FILE_FLAG_OPEN_REPARSE_POINT and deletion by handle.
//
// Names given to a Folder are relative: one entry name, or for open_folder a relative path of
// several names. A link anywhere on the way fails with ErrorKind::IsLink, a way out of the
// folder (".." past it, an absolute path) too, and so does another mount: a mount point beneath
// a folder is never crossed (the Linux form of a junction), only the way down to a trusted
// folder from the root may cross mounts.
//
// A failed system call names the entry it acted on ("{path}: {system text}", the folder's path
// joined with the name), once, here. Only open_canonical and list leave the path to their
// callers: the walks, whose error lines name their folder themselves.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/dir_entries.h"
#include "platform/fs.h"

namespace qv::platform {

class Folder {
 public:
  // Opens a folder by its path, links on the way followed: only for a folder that is trusted as
  // it is named (the data folder's parent, the program's folder).
  static Result<Folder> open_path(const std::filesystem::path& folder);
  // Opens an absolute canonical path with no link anywhere on it, from the root down: the folder
  // is exactly the one the canonical text names, or an error.
  static Result<Folder> open_canonical(const std::filesystem::path& canonical);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // The path the folder was opened by (for texts; never used to reach it again).
  const std::filesystem::path& path() const { return path_; }

  // A folder beneath this one: `relative` may hold several names ("a/b"), none of them a link;
  // "." opens this folder again.
  Result<Folder> open_folder(std::string_view relative) const;
  // The folder `name` in this one, made when missing (a folder made at the same moment by
  // another process is fine); a link there is an error.
  Result<Folder> create_folder(std::string_view name) const;
  // Every name of `relative` opened or made in turn.
  Result<Folder> create_folders(std::string_view relative) const;

  // This folder's own metadata (never marked a mount point: a trusted folder may be one).
  Result<FileMetadata> metadata() const;
  // The entry's own metadata, a link not followed; an entry with another mount on it is a mount
  // point (REPARSE_TAG_MOUNT_POINT).
  Result<FileMetadata> entry_metadata(std::string_view name) const;

  // Opens a regular file for reading; a link, a folder or a special file is refused (a FIFO
  // would block the reader).
  Result<File> open_file(std::string_view name) const;
  // Creates a new file; fails with ErrorKind::Exists when anything is there (a link included).
  Result<File> create_file(std::string_view name) const;

  // The program's own records (journal, logs, markers, manifest, key). A record is a regular file
  // with a single name, on this folder's mount, opened without following a link and without
  // blocking; anything else is refused before a byte is read or written: a link or another mount
  // (ErrorKind::IsLink), a FIFO, socket or device (ErrorKind::SpecialFile), a file with a second
  // name (ErrorKind::SecondName: that name may lie anywhere, and the record's words would be
  // another file's), a folder (the system's own error).
  // A record for reading.
  Result<File> open_record(std::string_view name) const;
  // An existing record for reading and writing in place.
  Result<File> open_file_rw(std::string_view name) const;
  // A record for appending, created when missing.
  Result<File> open_append(std::string_view name) const;

  Status remove_file(std::string_view name) const;
  // Removes many files of this folder, several at a time: removing a file that was made durable
  // waits on the device, and those waits overlap. Failures are ignored.
  void remove_files(std::span<const std::string> names) const;
  Status remove_folder(std::string_view name) const;  // an empty one
  // Removes the entry, and when it is a folder everything in it, links removed, never followed.
  Status remove_tree(std::string_view name) const;
  // Moves `from` of this folder to `to` of `target`; fails with ErrorKind::Exists when `to` is
  // taken (never replaces).
  Status rename_no_replace(std::string_view from, const Folder& target, std::string_view to) const;
  // Moves `from` over `to` in this folder in one step, replacing it (a link there is replaced,
  // not followed).
  Status replace(std::string_view from, std::string_view to) const;
  // Makes the folder's entries (creations, removals, renames) durable.
  Status sync() const;
  // Puts everything written on this folder's file system on stable storage at once: the data,
  // names and metadata of many new small files for the cost of about one flush.
  Status sync_file_system() const;
  // Lists the folder from its handle.
  Result<DirEntries> list() const;

  // Read-only = no owner write bit. The mode is changed through a descriptor of the entry itself,
  // opened without following a link or entering another mount, and only for a folder or a regular
  // file with a single name: an entry exchanged for a link or a second name meanwhile changes
  // nothing behind it. Failures ignored.
  void clear_readonly(std::string_view name) const;
  void set_readonly(std::string_view name) const;
  // Clears it only on the file `checked` describes (same device and inode), still with a single
  // name; false when the entry is anything else now, or the mode could not be changed.
  [[nodiscard]] bool clear_readonly(std::string_view name, const FileMetadata& checked) const;

  int fd() const { return fd_; }

 private:
  Folder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace qv::platform
