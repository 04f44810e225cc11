// A folder listing that also reads each entry's own metadata relative to the open folder, for
// walks over many files: no path is resolved again from the root for every entry.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "error.h"
#include "platform/fs.h"

namespace qv::platform {

class DirEntries {
 public:
  // Fails as DirListing::open does (a file gives "Not a directory").
  static Result<DirEntries> open(const std::filesystem::path& folder);
  // Takes over an open folder descriptor.
  static Result<DirEntries> adopt(int fd);
  DirEntries(DirEntries&& other) noexcept;
  DirEntries& operator=(DirEntries&& other) noexcept;
  DirEntries(const DirEntries&) = delete;
  DirEntries& operator=(const DirEntries&) = delete;
  ~DirEntries();

  // The next entry's name (raw bytes, valid until the next call), an error for an entry that
  // cannot be read (the listing then ends), or nullopt at the end. "." and ".." are left out.
  std::optional<Result<std::string_view>> next();
  // The entry's own metadata, a link not followed: the same as symlink_metadata(folder / name).
  Result<FileMetadata> entry_metadata(std::string_view name) const;
  // Lists the entry `name` of this folder, reached from the open folder itself and never through
  // a link: fails when the entry is not a folder or has been replaced by a link meanwhile.
  Result<DirEntries> open_child(std::string_view name) const;

 private:
  explicit DirEntries(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace qv::platform
