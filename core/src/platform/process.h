// Starting a program without a command interpreter and waiting for its exit code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/fs.h"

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

// The standard input and output of a process that speaks a line protocol on them (the command
// bridge), kept apart from every program it starts: `input` and `output` are new descriptors of
// them that no child inherits, while descriptor 0 now reads nothing (/dev/null) and descriptor 1
// writes to standard error. A started program, which inherits the standard handles, then neither
// takes a request nor puts its text among the answers.
struct ProtocolStreams {
  File input;
  File output;
};
Result<ProtocolStreams> take_protocol_streams();

}  // namespace qv::platform
