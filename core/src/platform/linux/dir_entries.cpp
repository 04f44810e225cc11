// Folder listings read with getdents64 in large batches straight into the caller's storage, the
// metadata of each entry read with one statx relative to the open folder (which also tells a
// mount point), subfolders opened without entering a link or another mount.
#include "platform/dir_entries.h"
#include "platform/linux/os_error.h"
#include "platform/linux/posix_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace qv::platform {
namespace {

// Large enough that a folder of a few hundred entries comes in one call.
constexpr size_t BATCH_BYTES = 32 * 1024;

int open_folder_at(int dir, const char* name, int extra_flags) {
  int fd;
  do {
    fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// One record of a getdents64 batch: its name and the length of the whole record.
struct Record {
  std::string_view name;
  size_t length;
};

Record record_at(const char* at) {
  unsigned short length;
  std::memcpy(&length, at + offsetof(struct dirent64, d_reclen), sizeof length);
  const char* name = at + offsetof(struct dirent64, d_name);
  return Record{std::string_view(name, std::strlen(name)), length};
}

bool is_dot_or_dotdot(std::string_view name) { return name == "." || name == ".."; }

// Reads the next batch; the number of bytes read, 0 at the end, -1 with errno on failure.
ssize_t read_batch(int fd, char* buffer, size_t size) {
  ssize_t got;
  do {
    got = ::getdents64(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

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

}  // namespace

Result<DirEntries> DirEntries::open(const std::filesystem::path& folder) {
  const int fd = open_folder_at(AT_FDCWD, folder.c_str(), 0);
  if (fd < 0) return fail(last_os_error());
  return DirEntries(fd);
}

Result<DirEntries> DirEntries::adopt(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  if (!S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(os_error(ENOTDIR));
  }
  return DirEntries(fd);
}

DirEntries::DirEntries(DirEntries&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      batch_(std::move(other.batch_)),
      batch_pos_(other.batch_pos_),
      batch_end_(other.batch_end_) {}

DirEntries& DirEntries::operator=(DirEntries&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    batch_ = std::move(other.batch_);
    batch_pos_ = other.batch_pos_;
    batch_end_ = other.batch_end_;
  }
  return *this;
}

DirEntries::~DirEntries() { close(); }

void DirEntries::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<Result<std::string_view>> DirEntries::next() {
  if (fd_ < 0) return std::nullopt;
  for (;;) {
    if (batch_pos_ < batch_end_) {
      const Record record = record_at(batch_.get() + batch_pos_);
      batch_pos_ += record.length;
      if (is_dot_or_dotdot(record.name)) continue;
      return Result<std::string_view>(record.name);
    }
    if (!batch_) batch_ = std::make_unique_for_overwrite<char[]>(BATCH_BYTES);
    const ssize_t got = read_batch(fd_, batch_.get(), BATCH_BYTES);
    if (got <= 0) {
      // The stream's position is unknown after a failed read: the listing ends there.
      const int err = errno;
      batch_pos_ = batch_end_ = 0;
      if (got == 0) return std::nullopt;
      close();
      return Result<std::string_view>(fail(os_error(err)));
    }
    batch_pos_ = 0;
    batch_end_ = static_cast<size_t>(got);
  }
}

Status DirEntries::read_names(std::string& names) {
  if (fd_ < 0) return fail(os_error(EBADF));
  alignas(struct dirent64) char batch[BATCH_BYTES];
  for (;;) {
    const ssize_t got = read_batch(fd_, batch, sizeof batch);
    if (got == 0) return {};
    if (got < 0) return fail(last_os_error());
    for (size_t pos = 0; pos < static_cast<size_t>(got);) {
      const Record record = record_at(batch + pos);
      pos += record.length;
      if (is_dot_or_dotdot(record.name)) continue;
      names.append(record.name);
      names.push_back('\0');
    }
  }
}

Result<FileMetadata> DirEntries::entry_metadata(std::string_view name) const {
  if (fd_ < 0) return fail(os_error(EBADF));
  QV_ASSIGN_OR_RETURN(const EntryName entry, terminated(name));
  return entry_metadata_at(fd_, entry.text);
}

Result<DirEntries> DirEntries::open_child(std::string_view name) const {
  if (fd_ < 0) return fail(os_error(EBADF));
  QV_ASSIGN_OR_RETURN(const EntryName entry, terminated(name));
  const int fd = open_beneath(fd_, entry.text, O_RDONLY | O_DIRECTORY, Mounts::Stay);
  if (fd < 0) return fail(last_os_error());
  return DirEntries(fd);
}

Result<DirEntries> DirEntries::open_parent() const {
  if (fd_ < 0) return fail(os_error(EBADF));
  const int fd = open_folder_at(fd_, "..", O_NOFOLLOW);
  if (fd < 0) return fail(last_os_error());
  return DirEntries(fd);
}

Result<FileMetadata> DirEntries::metadata() const {
  if (fd_ < 0) return fail(os_error(EBADF));
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(last_os_error());
  return metadata_from_stat(st);
}

}  // namespace qv::platform
