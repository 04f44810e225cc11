// System errors of Linux as the engine's Error: errno values go no further than the platform
// layer, which turns them into a message and a portable kind here.
#pragma once

#include <string>

#include "error.h"

namespace qv::platform {

// "No such file or directory (os error 2)": strerror text then the errno value.
std::string os_error_text(int errnum);
Error os_error(int errnum);
// The error of the system call that just failed (reads errno).
Error last_os_error();

}  // namespace qv::platform
