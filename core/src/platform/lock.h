// Exclusive ownership of a folder's work by one process: an advisory lock on a file inside it,
// held as long as the owner lives (a killed process lets go at once).
#pragma once

#include <string_view>

#include "error.h"
#include "platform/folder.h"
#include "platform/fs.h"

namespace qv::platform {

class FolderLock {
 public:
  // Takes the lock on the file `name` of `folder` (made when missing, never through a link)
  // without waiting; fails with ErrorKind::Busy while another process holds it.
  static Result<FolderLock> try_acquire(const Folder& folder, std::string_view name);

  FolderLock(FolderLock&&) noexcept = default;
  FolderLock& operator=(FolderLock&&) noexcept = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() = default;  // closing the file lets the lock go

 private:
  explicit FolderLock(File file) : file_(std::move(file)) {}
  File file_;
};

}  // namespace qv::platform
