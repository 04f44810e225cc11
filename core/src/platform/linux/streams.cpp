#include "platform/streams.h"
#include "platform/linux/os_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qv::platform {
namespace {

constexpr const char* ATTRIBUTE_NAME = "user.Zone.Identifier";

// The file at the path's last name held by an O_PATH descriptor, a link there refused (ELOOP):
// a change made by name would land on whatever a link exchanged for the file meanwhile leads to.
// /proc/self/fd/N names exactly the held file (the f*xattr calls refuse an O_PATH descriptor, and
// opening the file for reading would fail on a file its owner may not read).
class HeldFile {
 public:
  explicit HeldFile(const std::filesystem::path& file) {
    do {
      fd_ = ::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return;
    struct stat st;
    if (::fstat(fd_, &st) == 0 && S_ISLNK(st.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      errno = ELOOP;
    }
  }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }
  std::string through() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

}  // namespace

// Reading by name follows links, as opening "path:Zone.Identifier" follows them on Windows: it
// only reads, never waits (no file is opened), and whatever is then changed is reached again
// through a descriptor. Writing and removing by name act on the file held by a descriptor.

Result<uint64_t> zone_identifier_size(const std::filesystem::path& file) {
  const ssize_t size = ::getxattr(file.c_str(), ATTRIBUTE_NAME, nullptr, 0);
  if (size < 0) return fail(last_os_error());
  return static_cast<uint64_t>(size);
}

Result<std::string> read_zone_identifier(const std::filesystem::path& file) {
  // The value may change between the size query and the read: retry on ERANGE.
  for (;;) {
    const ssize_t size = ::getxattr(file.c_str(), ATTRIBUTE_NAME, nullptr, 0);
    if (size < 0) return fail(last_os_error());
    std::string content(static_cast<size_t>(size), '\0');
    const ssize_t got = ::getxattr(file.c_str(), ATTRIBUTE_NAME, content.data(), content.size());
    if (got >= 0) {
      content.resize(static_cast<size_t>(got));
      return content;
    }
    if (errno != ERANGE) return fail(last_os_error());
  }
}

Status write_zone_identifier(const std::filesystem::path& file, std::string_view content) {
  const HeldFile held(file);
  if (!held.held()) return fail(last_os_error());
  if (::setxattr(held.through().c_str(), ATTRIBUTE_NAME, content.data(), content.size(), 0) != 0) {
    return fail(last_os_error());
  }
  return {};
}

Status remove_zone_identifier(const std::filesystem::path& file) {
  const HeldFile held(file);
  if (!held.held()) return fail(last_os_error());
  if (::removexattr(held.through().c_str(), ATTRIBUTE_NAME) != 0) return fail(last_os_error());
  return {};
}

Result<std::string> read_zone_identifier(const File& file) {
  for (;;) {
    const ssize_t size = ::fgetxattr(file.fd(), ATTRIBUTE_NAME, nullptr, 0);
    if (size < 0) return fail(last_os_error());
    std::string content(static_cast<size_t>(size), '\0');
    const ssize_t got = ::fgetxattr(file.fd(), ATTRIBUTE_NAME, content.data(), content.size());
    if (got >= 0) {
      content.resize(static_cast<size_t>(got));
      return content;
    }
    if (errno != ERANGE) return fail(last_os_error());
  }
}

Status write_zone_identifier(const File& file, std::string_view content) {
  if (::fsetxattr(file.fd(), ATTRIBUTE_NAME, content.data(), content.size(), 0) != 0) return fail(last_os_error());
  return {};
}

Status remove_zone_identifier(const File& file) {
  if (::fremovexattr(file.fd(), ATTRIBUTE_NAME) != 0) return fail(last_os_error());
  return {};
}

}  // namespace qv::platform
