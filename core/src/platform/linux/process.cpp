/*
 * Finds programs by name, runs them, and takes over standard input and output for a protocol.
 * find_program looks first in the running executable's folder, then in each absolute PATH entry in
 * order, and program_in accepts an exact executable name or else the lowest-sorting name that
 * differs only in ASCII case. run_program spawns the file found, with the current environment, and
 * turns how it ended into an exit code. take_protocol_streams keeps close-on-exec copies of
 * standard input and output, then sends input to /dev/null and output to standard error.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/linux/os_error.h"
#include "text.h"

extern char** environ;

namespace qv::platform {
namespace fs = std::filesystem;
namespace {

bool is_executable_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The executable file of `folder` named `name`, or else the first whose name matches it when
// ASCII case is ignored.
std::optional<fs::path> program_in(const fs::path& folder, std::string_view name) {
  fs::path exact = folder / fs::path(std::string(name));
  if (is_executable_file(exact)) return exact;
  auto listing = DirListing::open(folder);
  if (!listing) return std::nullopt;
  std::optional<std::string> best;
  while (auto entry = listing->next()) {
    // A listing error ends the scan, but a match found before it is still returned.
    if (!*entry) break;
    const std::string& candidate = **entry;
    // Among case-insensitive matches the lowest byte order wins, so "TOOL" beats "Tool", which
    // beats "tool".
    if (!ascii_iequal(candidate, name) || (best && candidate >= *best)) continue;
    if (is_executable_file(folder / candidate)) best = candidate;
  }
  if (!best) return std::nullopt;
  return folder / *best;
}

}  // namespace

std::optional<fs::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::vector<fs::path> folders;
  if (auto exe = current_exe()) folders.push_back(exe->parent_path());
  if (auto path = env_raw("PATH")) {
    std::string_view rest = *path;
    for (;;) {
      const size_t colon = rest.find(':');
      const fs::path entry(std::string(rest.substr(0, colon)));
      // Relative and empty entries are skipped, so an empty PATH segment never means the current
      // folder.
      if (entry.is_absolute()) folders.push_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const fs::path& folder : folders) {
    if (auto found = program_in(folder, name)) return found;
  }
  return std::nullopt;
}

Result<int32_t> run_program(const std::vector<std::string>& args) {
  if (args.empty()) return fail(os_error(ENOENT));
  const auto program = find_program(args.front());
  if (!program) return fail(os_error(ENOENT));

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // An explicit path: posix_spawn (unlike posix_spawnp) does no search of its own.
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program->c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return fail(os_error(rc));

  int status = 0;
  // Retried on EINTR so that a signal to this process does not lose the child's status.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  if (WIFEXITED(status)) return static_cast<int32_t>(WEXITSTATUS(status));
  // A child killed by a signal reports 128 plus the signal number, so SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return static_cast<int32_t>(128 + WTERMSIG(status));
  return static_cast<int32_t>(status);
}

Result<ProtocolStreams> take_protocol_streams() {
  // Above the three standard descriptors, closed on exec.
  const auto kept = [](int fd) -> Result<File> {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return fail(last_os_error());
    return File::adopt(copy);
  };
  QV_ASSIGN_OR_RETURN(File input, kept(STDIN_FILENO));
  QV_ASSIGN_OR_RETURN(File output, kept(STDOUT_FILENO));
  // The system's empty device, by its fixed name; standing in for standard error too when the
  // process was started without one.
  const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nothing < 0) return fail(last_os_error());
  // Standard output falls back to /dev/null when standard error cannot be copied; if redirecting
  // input fails, output is left untouched.
  const bool moved = ::dup2(nothing, STDIN_FILENO) >= 0 &&
                     (::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0 || ::dup2(nothing, STDOUT_FILENO) >= 0);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(nothing);
  if (!moved) return fail(os_error(err));
  return ProtocolStreams{std::move(input), std::move(output)};
}

}  // namespace qv::platform
