#include "error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qv {

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errnum);
}

Error os_error(int errnum) { return Error{os_error_text(errnum), errnum}; }

Error last_os_error() { return os_error(errno); }

}  // namespace qv
