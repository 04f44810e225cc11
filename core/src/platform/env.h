// Environment variables, read afresh at every call, and the user's own folders they name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qv::platform {

// The raw value (bytes), or nullopt when the variable is not set.
std::optional<std::string> env_raw(const char* name);
// The value when it is set and valid UTF-8 ("not Unicode" counts as not set).
std::optional<std::string> env_unicode(const char* name);

// The user's own folders, looked up here for every one of their users (the registry store, the
// master key, the trash), so that all refuse the same values. HOME counts only as an absolute
// path: a relative one would name a folder below whatever the current folder happens to be, and
// an empty one names none; an unset one leaves the home to the password database. An XDG variable that is missing, empty or relative is
// ignored in favour of its default below HOME, as the base-directory convention asks. nullopt:
// no folder can be named, and each user says so in its own way.
std::optional<std::filesystem::path> user_home_folder();
std::optional<std::filesystem::path> user_state_folder();   // $XDG_STATE_HOME, else ~/.local/state
std::optional<std::filesystem::path> user_config_folder();  // $XDG_CONFIG_HOME, else ~/.config
std::optional<std::filesystem::path> user_data_folder();    // $XDG_DATA_HOME, else ~/.local/share

}  // namespace qv::platform
