// The command layer: the one handler that answers every command of the page.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command_support.h"

namespace qv::app {

// Answers one command of the page. nullopt when `command` is not one of the twelve names
// (compared byte for byte); the shell then reports the call as not found itself.
std::optional<CommandResult> invoke_handler(std::string_view command, const nlohmann::json& args);

}  // namespace qv::app
