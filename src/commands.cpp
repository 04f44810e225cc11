#include "commands.h"

#include <array>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "json/reader.h"
#include "operation_commands.h"
#include "platform/registry_store.h"
#include "quarantine_commands.h"
#include "request.h"
#include "scan_commands.h"

namespace qv::app {
namespace {

using json = nlohmann::json;

// The shell's own text for a missing argument; the command body does not run.
std::string missing_argument_error(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                     command, command, key);
}

// The shell's own text for an argument that is there but is not a string: the reader's own
// description of the value ("invalid type: integer `3`, expected a string"). An array or an
// object is described by its kind alone ("sequence", "map"), so it is read as an empty one:
// writing it out whole would recurse as deep as it nests.
std::string wrong_type_argument_error(std::string_view command, std::string_view key, const json& value) {
  static const qv::json::Reader<std::string> TEXT_READER = qv::json::string();
  const std::string text = value.is_array()    ? std::string("[]")
                           : value.is_object() ? std::string("{}")
                                               : compact_text(value);
  auto read = qv::json::parse(text, TEXT_READER);
  const std::string reason = read ? std::string("invalid type, expected a string") : read.error().message;
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

struct CommandDef {
  std::string_view name;
  std::string_view argument;  // empty when the command takes none
  std::function<CommandResult(const std::string&)> body;
};

const std::array<CommandDef, 12>& command_table() {
  static const std::array<CommandDef, 12> table = {{
      {"list_rules", "", [](const std::string&) { return list_rules(); }},
      {"scan_all", "", [](const std::string&) { return scan_all(); }},
      {"scan_one", "ruleId", [](const std::string& rule_id) { return scan_one(rule_id); }},
      {"plan_rule", "ruleId", [](const std::string& rule_id) { return plan_rule(rule_id); }},
      {"quarantine_plan", "operationId", [](const std::string& operation_id) { return quarantine_plan(operation_id); }},
      {"list_quarantine", "", [](const std::string&) { return list_quarantine(); }},
      {"list_interrupted", "", [](const std::string&) { return list_interrupted(); }},
      {"restore_op", "operationId", [](const std::string& id) { return restore_op(id); }},
      {"purge_op", "operationId", [](const std::string& id) { return purge_op(id); }},
      {"recover_restore_op", "operationId", [](const std::string& id) { return recover_restore_op(id); }},
      {"recover_finalize_op", "operationId", [](const std::string& id) { return recover_finalize_op(id); }},
      {"read_journal", "", [](const std::string&) { return read_journal(); }},
  }};
  return table;
}

}  // namespace

std::optional<CommandResult> invoke_handler(std::string_view command, const json& args) {
  for (const CommandDef& def : command_table()) {
    if (def.name != command) continue;
    std::string argument;
    if (!def.argument.empty()) {
      const std::string key(def.argument);
      if (!args.is_object() || !args.contains(key)) {
        return CommandResult(fail(missing_argument_error(def.name, def.argument)));
      }
      if (!args.at(key).is_string()) {
        return CommandResult(fail(wrong_type_argument_error(def.name, def.argument, args.at(key))));
      }
      argument = args.at(key).get<std::string>();
    }
    // A registry store that another program holds is waited for once per command, not once per
    // value: a few seconds, then the command's error.
    const platform::RegistryWaitBudget registry_wait;
    return def.body(argument);
  }
  return std::nullopt;
}

}  // namespace qv::app
