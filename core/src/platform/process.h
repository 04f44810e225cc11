// Starting a program without a command interpreter and waiting for its exit code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace qv::platform {

// Where a bare program name is found: the running program's folder, then each absolute
// folder of PATH. The current folder is never searched (an empty or relative PATH entry
// names no folder here). As on Windows, the case of the name does not matter: in each folder
// an executable file of exactly that name is taken first, else the first (in byte order) whose
// name differs only in the case of its ASCII letters.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Runs `args[0]` (searched as above) with the other words as its arguments, inheriting the
// environment, the current folder and the standard handles, and waits for it to end.
// Returns its exit code (128 + the signal number for a process killed by a signal), or the
// system's error when it cannot be started or waited for.
Result<int32_t> run_program(const std::vector<std::string>& args);

}  // namespace qv::platform
