// A folder listing that also reads each entry's own metadata relative to the open folder, for
// walks over many files: no path is resolved again from the root for every entry. Names are read
// from the system in large batches, with no allocation per entry.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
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
  // Appends the name of every entry not yet read to `names`, each followed by a NUL ("." and
  // ".." left out), in listing order. On an error the names read before it stay appended and
  // the listing ends. Meant for a listing read whole before its entries are looked at, so that
  // the folder need not stay open meanwhile; not to be mixed with next().
  Status read_names(std::string& names);

  // The entry's own metadata, a link not followed: the same as symlink_metadata(folder / name),
  // except that an entry with another mount on it is a mount point (REPARSE_TAG_MOUNT_POINT).
  Result<FileMetadata> entry_metadata(std::string_view name) const;
  // Lists the entry `name` of this folder, reached from the open folder itself and never through
  // a link or into another mount: fails when the entry is not a folder or has been replaced by a
  // link or a mount point meanwhile.
  Result<DirEntries> open_child(std::string_view name) const;
  // The folder holding this one, reached through "..", which is never a link. It is this
  // folder's parent at the moment of the call: compare identities to know it is the one expected.
  Result<DirEntries> open_parent() const;
  // The open folder's own metadata (which folder it is, whatever its name has become since).
  Result<FileMetadata> metadata() const;

 private:
  explicit DirEntries(int fd) : fd_(fd) {}
  void close();
  int fd_ = -1;
  // Raw records of the system's last batch, for next(); allocated on first use.
  std::unique_ptr<char[]> batch_;
  size_t batch_pos_ = 0;
  size_t batch_end_ = 0;
};

}  // namespace qv::platform
