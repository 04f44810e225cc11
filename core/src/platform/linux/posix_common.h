// The Windows attribute bits of a stat record, shared by the Linux file-system services.
#pragma once

#include <sys/stat.h>

#include "platform/fs.h"

namespace qv::platform {

inline FileMetadata metadata_from_stat(const struct stat& st) {
  FileMetadata meta;
  meta.size = static_cast<uint64_t>(st.st_size);
  meta.hard_links = static_cast<uint64_t>(st.st_nlink);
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

}  // namespace qv::platform
