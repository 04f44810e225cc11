#include "platform/dir_entries.h"
#include "platform/linux/posix_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>
#include <utility>

namespace qv::platform {

Result<DirEntries> DirEntries::open(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail(last_os_error());
  return DirEntries(dir);
}

Result<DirEntries> DirEntries::adopt(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  return DirEntries(dir);
}

DirEntries::DirEntries(DirEntries&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DirEntries& DirEntries::operator=(DirEntries&& other) noexcept {
  if (this != &other) {
    close_dir(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DirEntries::~DirEntries() { close_dir(handle_); }

std::optional<Result<std::string_view>> DirEntries::next() { return next_dir_name(handle_); }

// An entry name with its terminating NUL, without allocating.
struct EntryName {
  char text[NAME_MAX + 1];
};

Result<EntryName> terminated(std::string_view name) {
  if (name.size() > NAME_MAX) return fail(os_error(ENAMETOOLONG));
  EntryName out;
  std::memcpy(out.text, name.data(), name.size());
  out.text[name.size()] = '\0';
  return out;
}

Result<FileMetadata> DirEntries::entry_metadata(std::string_view name) const {
  if (handle_ == nullptr) return fail(os_error(EBADF));
  QV_ASSIGN_OR_RETURN(const EntryName entry, terminated(name));
  struct stat st;
  if (::fstatat(::dirfd(static_cast<DIR*>(handle_)), entry.text, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(last_os_error());
  }
  return metadata_from_stat(st);
}

Result<DirEntries> DirEntries::open_child(std::string_view name) const {
  if (handle_ == nullptr) return fail(os_error(EBADF));
  QV_ASSIGN_OR_RETURN(const EntryName entry, terminated(name));
  int fd;
  do {
    fd = ::openat(::dirfd(static_cast<DIR*>(handle_)), entry.text,
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_os_error());
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  return DirEntries(dir);
}

}  // namespace qv::platform
