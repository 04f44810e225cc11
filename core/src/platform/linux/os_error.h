// System errors of Linux as the engine's Error: errno values go no further than the platform
// layer, which turns them into a message and a portable kind here.
#pragma once

#include <filesystem>
#include <string>

#include "error.h"

namespace qv::platform {

// "No such file or directory (os error 2)": strerror text then the errno value.
std::string os_error_text(int errnum);
Error os_error(int errnum);
// The error of the system call that just failed (reads errno).
Error last_os_error();
// The same, naming the file the call acted on: "{path}: No such file or directory (os error 2)".
// Made where the call fails, so that the path is said once and the callers pass the error on.
Error os_error(int errnum, const std::filesystem::path& path);
Error last_os_error(const std::filesystem::path& path);

}  // namespace qv::platform
