// Pieces shared by the Linux file-system services: attribute bits of a stat record, folder reads.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/fs.h"
#include "platform/linux/os_error.h"

namespace qv::platform {

// The attribute bits and reparse tag of a file of this mode.
inline void set_kind(FileMetadata& meta, mode_t mode) {
  if (S_ISDIR(mode)) meta.attributes |= ATTR_DIRECTORY;
  if (S_ISLNK(mode)) {
    meta.attributes |= ATTR_REPARSE_POINT;
    meta.reparse_tag = REPARSE_TAG_SYMLINK;
  } else if (S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISCHR(mode) || S_ISBLK(mode)) {
    // Opening one of these could block a worker forever: walks must treat it like a link.
    meta.attributes |= ATTR_REPARSE_POINT;
    meta.reparse_tag = REPARSE_TAG_SPECIAL_FILE;
  }
  if (!S_ISLNK(mode) && (mode & S_IWUSR) == 0) meta.attributes |= ATTR_READ_ONLY;
}

inline FileMetadata metadata_from_stat(const struct stat& st) {
  FileMetadata meta;
  meta.size = static_cast<uint64_t>(st.st_size);
  meta.hard_links = static_cast<uint64_t>(st.st_nlink);
  meta.volume_id = static_cast<uint64_t>(st.st_dev);
  meta.file_id = static_cast<uint64_t>(st.st_ino);
  meta.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  set_kind(meta, st.st_mode);
  return meta;
}

// The same from a statx record (the identity written as st_dev would be, so that both compare);
// a mount point is marked as such unless it is a link or a special file already.
inline FileMetadata metadata_from_statx(const struct statx& sx, bool mount_point) {
  FileMetadata meta;
  meta.size = sx.stx_size;
  meta.hard_links = sx.stx_nlink;
  meta.volume_id = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  meta.file_id = sx.stx_ino;
  meta.modified_ns = static_cast<int64_t>(sx.stx_mtime.tv_sec) * 1000000000 + sx.stx_mtime.tv_nsec;
  set_kind(meta, sx.stx_mode);
  if (mount_point && !meta.is_reparse_point()) {
    meta.attributes |= ATTR_REPARSE_POINT;
    meta.reparse_tag = REPARSE_TAG_MOUNT_POINT;
  }
  return meta;
}

// A single entry name: no separator, not "." or "..".
inline bool is_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// How an opening beneath a folder treats the mounts on its way.
enum class Mounts {
  Cross,  // only to reach a trusted folder from the root: it may sit on any mount
  Stay,   // beneath a trusted folder: another mount is never entered (EXDEV), like a link
};

// Opens `relative` (one name, or several joined by "/") beneath the open folder `dir`, with no
// link on the way and no way out of it. The descriptor, or -1 with errno set: ELOOP for a link,
// EXDEV for a way out or, with Mounts::Stay, another mount. `mode` is for O_CREAT.
int open_beneath(int dir, const char* relative, int flags, Mounts mounts, mode_t mode = 0);

// The entry's own metadata, read from its open folder, a link not followed. An entry on which
// another mount sits is a mount point (REPARSE_TAG_MOUNT_POINT).
Result<FileMetadata> entry_metadata_at(int dir, const char* name);

// Sets or clears the owner write bit of what `path_fd` holds (an O_PATH descriptor opened without
// following a link), when that is a folder or a regular file with a single name (the mode belongs
// to the file, and another name of it may lie anywhere). Through /proc/self/fd/N, which names
// exactly the opened file: fchmod refuses an O_PATH descriptor, and opening the file for reading
// instead would fail on a file its owner may not read. Whether the mode is now as asked.
bool change_owner_write(int path_fd, bool writable);

inline void close_dir(void*& handle) {
  if (handle != nullptr) ::closedir(static_cast<DIR*>(handle));
  handle = nullptr;
}

// The next entry name of an open folder (".", ".." skipped), valid until the next read; an error
// ends the listing, since the stream's position is unknown after a failed read.
inline std::optional<Result<std::string_view>> next_dir_name(void*& handle) {
  if (handle == nullptr) return std::nullopt;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(static_cast<DIR*>(handle));
    if (entry == nullptr) {
      if (errno == 0) return std::nullopt;
      const int err = errno;
      close_dir(handle);
      return Result<std::string_view>(fail(os_error(err)));
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    return Result<std::string_view>(std::string_view(entry->d_name));
  }
}

}  // namespace qv::platform
