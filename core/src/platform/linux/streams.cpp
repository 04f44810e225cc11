#include "platform/streams.h"
#include "platform/linux/os_error.h"

#include <sys/xattr.h>

#include <cerrno>

namespace qv::platform {
namespace {

constexpr const char* ATTRIBUTE_NAME = "user.Zone.Identifier";

}  // namespace

// Links are followed, as opening "path:Zone.Identifier" follows them on Windows.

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
  if (::setxattr(file.c_str(), ATTRIBUTE_NAME, content.data(), content.size(), 0) != 0) {
    return fail(last_os_error());
  }
  return {};
}

Status remove_zone_identifier(const std::filesystem::path& file) {
  if (::removexattr(file.c_str(), ATTRIBUTE_NAME) != 0) return fail(last_os_error());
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
