// Pieces shared by the Linux file-system services: attribute bits of a stat record, folder reads.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/fs.h"

namespace qv::platform {

inline FileMetadata metadata_from_stat(const struct stat& st) {
  FileMetadata meta;
  meta.size = static_cast<uint64_t>(st.st_size);
  meta.hard_links = static_cast<uint64_t>(st.st_nlink);
  meta.volume_id = static_cast<uint64_t>(st.st_dev);
  meta.file_id = static_cast<uint64_t>(st.st_ino);
  meta.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (S_ISDIR(st.st_mode)) meta.attributes |= kAttrDirectory;
  if (S_ISLNK(st.st_mode)) {
    meta.attributes |= kAttrReparsePoint;
    meta.reparse_tag = kReparseTagSymlink;
  } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) ||
             S_ISBLK(st.st_mode)) {
    // Opening one of these could block a worker forever: walks must treat it like a link.
    meta.attributes |= kAttrReparsePoint;
    meta.reparse_tag = kReparseTagSpecialFile;
  }
  if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) meta.attributes |= kAttrReadOnly;
  return meta;
}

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
