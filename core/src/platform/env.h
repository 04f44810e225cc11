// Environment variables, read afresh at every call.
#pragma once

#include <optional>
#include <string>

namespace qv::platform {

// The raw value (bytes), or nullopt when the variable is not set.
std::optional<std::string> env_raw(const char* name);
// The value when it is set and valid UTF-8 ("not Unicode" counts as not set).
std::optional<std::string> env_unicode(const char* name);

}  // namespace qv::platform
