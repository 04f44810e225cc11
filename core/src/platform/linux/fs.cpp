// Linux file-system service: POSIX calls, results dressed with the Windows attribute bits.
#include "platform/fs.h"
#include "platform/linux/os_error.h"
#include "platform/linux/posix_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

namespace qv::platform {
namespace {

// The descriptor, or -1 with errno set.
int open_fd(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes a descriptor it owns.
struct FdOwner {
  int fd = -1;
  ~FdOwner() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<FileMetadata> symlink_metadata(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(last_os_error(path));
  return metadata_from_stat(st);
}

Result<FileMetadata> metadata(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(last_os_error(path));
  return metadata_from_stat(st);
}

bool path_length_resolvable(size_t bytes) { return bytes < PATH_MAX; }  // PATH_MAX counts the NUL

Result<std::filesystem::path> canonicalize(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail(last_os_error(path));
  std::filesystem::path result(resolved);
  std::free(resolved);
  return result;
}

// --- DirListing ---

Result<DirListing> DirListing::open(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return fail(last_os_error());
  return DirListing(dir);
}

DirListing::DirListing(DirListing&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

DirListing& DirListing::operator=(DirListing&& other) noexcept {
  if (this != &other) {
    close_dir(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

DirListing::~DirListing() { close_dir(handle_); }

std::optional<Result<std::string>> DirListing::next() {
  auto name = next_dir_name(handle_);
  if (!name) return std::nullopt;
  if (!*name) return Result<std::string>(fail(name->error()));
  return Result<std::string>(std::string(**name));
}

// --- File ---

Result<File> File::open_read(const std::filesystem::path& path) {
  // Non-blocking so that a FIFO met where a file was expected reads as empty instead of
  // waiting for a writer forever; regular files ignore the flag.
  const int fd = open_fd(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return fail(last_os_error(path));
  return File(fd);
}

namespace {

// Opened for writing at the path's last name, never through a link there and never waiting on a
// FIFO; only a regular file is kept.
Result<File> open_regular_for_writing(const std::filesystem::path& path, int flags) {
  const int fd = open_fd(path, flags | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(last_os_error(path));
  File file = File::adopt(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(last_os_error(path));
  if (!S_ISREG(st.st_mode)) return fail(os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path));
  return file;
}

}  // namespace

Result<File> File::create(const std::filesystem::path& path) {
  return open_regular_for_writing(path, O_WRONLY | O_CREAT | O_TRUNC);
}

Result<File> File::create_new(const std::filesystem::path& path) {
  const int fd = open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
  if (fd < 0) return fail(last_os_error(path));
  return File(fd);
}

Result<File> File::open_append(const std::filesystem::path& path) {
  return open_regular_for_writing(path, O_WRONLY | O_CREAT | O_APPEND);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> File::read(std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(last_os_error());
  }
}

Result<size_t> File::read_at(uint64_t offset, std::span<std::byte> buffer) const {
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(last_os_error());
  }
}

namespace {

// The first offset at or after `offset` holding data; nullopt when only a hole (or the end of the
// file) follows. Any other failure answers `offset`: no hole is assumed where none is known.
std::optional<uint64_t> seek_data(int fd, uint64_t offset) {
  const off_t found = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
  if (found >= 0) return static_cast<uint64_t>(found);
  if (errno == ENXIO) return std::nullopt;
  return offset;
}

}  // namespace

uint64_t File::data_from(uint64_t offset, uint64_t end) const {
  if (offset >= end) return end;
  return std::min(seek_data(fd_, offset).value_or(end), end);
}

uint64_t File::data_end_before(uint64_t offset) const {
  // Data at or after x and before `offset`, where it starts.
  auto data_between = [&](uint64_t x) -> std::optional<uint64_t> {
    const auto found = seek_data(fd_, x);
    if (!found || *found >= offset) return std::nullopt;
    return found;
  };
  if (offset == 0 || data_between(offset - 1)) return offset;
  if (!data_between(0)) return 0;
  // Data lies in [low, offset) and none in [high, offset): halve the range until they touch, so
  // that a hole of any length costs about 2 x 64 calls at most.
  uint64_t low = 0;
  uint64_t high = offset - 1;
  while (high - low > 1) {
    const uint64_t middle = low + (high - low) / 2;
    if (const auto found = data_between(middle)) {
      low = std::min(*found, high - 1);
    } else {
      high = middle;
    }
  }
  return high;
}

Status File::write_all(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status File::sync() {
  if (::fsync(fd_) != 0) return fail(last_os_error());
  return {};
}

Status File::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(last_os_error());
  return {};
}

Status File::truncate(uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return fail(last_os_error());
  return {};
}

Result<FileMetadata> File::metadata() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(last_os_error());
  return metadata_from_stat(st);
}

// --- whole-file and folder operations ---

Result<std::string> read_file(const std::filesystem::path& path) {
  QV_ASSIGN_OR_RETURN(File file, File::open_read(path));
  std::string content;
  std::byte chunk[65536];
  for (;;) {
    QV_ASSIGN_OR_RETURN(const size_t n, file.read(chunk));
    if (n == 0) break;
    content.append(reinterpret_cast<const char*>(chunk), n);
  }
  return content;
}

Status write_file(const std::filesystem::path& path, std::string_view content) {
  QV_ASSIGN_OR_RETURN(File file, File::create(path));
  return file.write_all(content);
}

Status create_directories(const std::filesystem::path& path) {
  if (path.empty()) return fail(os_error(ENOENT));
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    const auto parent = path.parent_path();
    if (parent.empty() || parent == path) return fail(os_error(err, path));
    QV_RETURN_IF_ERROR(platform::create_directories(parent));
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    err = errno;
  }
  if (err == EEXIST) {
    // Already there (perhaps made by a racing creator): fine when it is a folder.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return fail(os_error(err, path));
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(last_os_error(path));
  return {};
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(last_os_error(to));
  // File systems without the flag: a hard link claims the name atomically, then the old name goes.
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) != 0) {
      const int err = errno;
      ::unlink(to.c_str());
      return fail(os_error(err, from));
    }
    return {};
  }
  if (errno != EPERM) return fail(last_os_error(to));
  // Folders cannot be linked: claim the name with an empty folder, which rename may replace.
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return fail(last_os_error(from));
  if (!S_ISDIR(st.st_mode)) return fail(os_error(EPERM, to));
  if (::mkdir(to.c_str(), 0700) != 0) return fail(last_os_error(to));
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::rmdir(to.c_str());
    return fail(os_error(err, to));
  }
  return {};
}

Status sync_directory(const std::filesystem::path& folder) {
  const int fd = open_fd(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail(last_os_error(folder));
  FdOwner owner{fd};
  if (::fsync(fd) != 0) return fail(last_os_error(folder));
  return {};
}

namespace {

// The mode is changed through a descriptor of the path's last name itself, a link there not
// followed (the way to it is trusted as named).
void change_owner_write_at(const std::filesystem::path& path, bool writable) {
  const int fd = open_fd(path, O_PATH | O_NOFOLLOW);
  if (fd < 0) return;
  FdOwner owner{fd};
  (void)change_owner_write(fd, writable);
}

}  // namespace

void clear_readonly(const std::filesystem::path& path) { change_owner_write_at(path, true); }

void set_readonly(const std::filesystem::path& path) { change_owner_write_at(path, false); }

std::optional<std::filesystem::path> current_exe() {
  char buffer[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n <= 0) return std::nullopt;
  return std::filesystem::path(std::string(buffer, static_cast<size_t>(n)));
}

}  // namespace qv::platform
