// Exclusive ownership of a folder's work by one process: an advisory lock on the folder itself,
// held as long as the owner lives (a killed process lets go at once). The folder is locked rather
// than a file in it, so that removing the folder's content can never let a second owner in
// through a new lock file.
#pragma once

#include "error.h"
#include "platform/folder.h"

namespace qv::platform {

class FolderLock {
 public:
  // Takes the lock without waiting; fails with ErrorKind::Busy while another holder has it, and
  // with ErrorKind::NotFound when the folder has been removed meanwhile.
  static Result<FolderLock> try_acquire(const Folder& folder);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qv::platform
