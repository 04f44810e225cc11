#include "platform/lock.h"

#include <sys/file.h>

#include <cerrno>
#include <utility>

namespace qv::platform {

Result<FolderLock> FolderLock::try_acquire(const Folder& folder, std::string_view name) {
  QV_ASSIGN_OR_RETURN(File file, folder.open_append(name));
  for (;;) {
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) == 0) return FolderLock(std::move(file));
    if (errno != EINTR) return fail(last_os_error());
  }
}

}  // namespace qv::platform
