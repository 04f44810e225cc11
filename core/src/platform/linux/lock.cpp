#include "platform/lock.h"
#include "platform/linux/os_error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qv::platform {

Result<FolderLock> FolderLock::try_acquire(const Folder& folder) {
  // A description of its own: the lock belongs to this holder, not to every handle of the folder.
  const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  FolderLock lock(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EINTR) return fail(last_os_error());
  }
  // Taken from a holder that removed the folder: there is nothing left to own.
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  if (st.st_nlink == 0) return fail(os_error(ENOENT));
  return lock;
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qv::platform
