// The two rule actions carried out directly, without quarantine and without undo: emptying the
// recycle bins and running the one white-listed system command.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.h"
#include "rules.h"

namespace qv {

namespace exec {
// The white-listed command ran to its end; `command` is the text as the rule wrote it.
struct Command {
  std::string command;
  std::optional<int32_t> exit_code;
};
// The recycle bins were emptied, or were already empty.
struct RecycleBinEmptied {};
}  // namespace exec

using ExecOutcome = std::variant<exec::Command, exec::RecycleBinEmptied>;

inline constexpr std::array<std::string_view, 1> ALLOWED_COMMANDS = {"ipconfig /flushdns"};

// Runs an "empty_recycle_bin" or "command" rule; every other action is refused untouched.
Result<ExecOutcome> execute_rule(const Rule& rule);
// Runs the rule's command when it is on the white list, and waits for its exit code.
Result<ExecOutcome> run_windows_command(const CommandSpec& command);
// The words of the text, joined by one space, equal to a white-listed command (ASCII case folded).
bool is_allowed_command(std::string_view command);

}  // namespace qv
