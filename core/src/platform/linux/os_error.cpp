// System errors of Linux: the text of errno and its portable kind.
#include "platform/linux/os_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "text.h"

namespace qv {
namespace platform {
namespace {

ErrorKind kind_of(int errnum) {
  switch (errnum) {
    case ENOENT:
    case ENODATA: return ErrorKind::NotFound;  // ENODATA: no such extended attribute
    case EEXIST:
    case ENOTEMPTY: return ErrorKind::Exists;
    case ELOOP:
    case EXDEV: return ErrorKind::IsLink;  // the way out of a pinned folder goes through a link
    case EACCES:
    case EPERM:
    case EROFS: return ErrorKind::AccessDenied;
    case ENOSPC:
    case EDQUOT: return ErrorKind::NoSpace;
    case EWOULDBLOCK:
    case EBUSY: return ErrorKind::Busy;
    case ENOTDIR: return ErrorKind::NotAFolder;
    default: return ErrorKind::Other;
  }
}

}  // namespace

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errnum);
}

Error os_error(int errnum) { return Error{os_error_text(errnum), errnum, kind_of(errnum)}; }

Error last_os_error() { return os_error(errno); }

Error os_error(int errnum, const std::filesystem::path& path) {
  Error error = os_error(errnum);
  error.message = fmt::format("{}: {}", path_text(path), error.message);
  return error;
}

Error last_os_error(const std::filesystem::path& path) { return os_error(errno, path); }

}  // namespace platform

Error not_found_error() { return platform::os_error(ENOENT); }

Error link_error() { return platform::os_error(ELOOP); }

Error second_name_error() {
  return Error{"le fichier porte un second nom (lien physique)", 0, ErrorKind::SecondName};
}

}  // namespace qv
