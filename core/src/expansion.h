// Target expansion: a rule's path text (environment references, "*" and "?" in folder names)
// turned into the concrete paths to work on, with the refusals of the guards; and the one name
// matcher of the system. No state is kept; everything may run on any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "winpath.h"

namespace qv {

// Most paths gathered for one wildcard component.
inline constexpr size_t WILDCARD_STEP_LIMIT = 512;

// Replaces each "%NAME%" whose variable is set (and valid UTF-8) by its value; anything else,
// a lone "%" included, is copied as it stands. Inserted values are not scanned again.
std::string expand_env_vars(std::string_view text);

// A name component whose text holds "*" or "?".
bool is_wildcard_component(const PathComponent& component);

// Whole-name match, both sides lower-cased with the full Unicode mapping: "*" any run of
// characters, "?" exactly one, anything else itself; no escape.
bool wildcard_match(std::string_view text, std::string_view pattern);

// The native paths of one target's path text; empty when refused ("..", network path, outside
// the allowed folders) or when a wildcard selects nothing. A path that exists is kept only when
// its real path lies in an allowed folder, so a link on it leading outside refuses it; a folder
// that really lies outside is not listed for a wildcard. A path that enters another mount below
// the allowed folder holding it (a mount point on the way, or the path itself) is refused too,
// like a link. Wildcard components select folders only, never links or mount points. Never
// fails: unreadable folders and entries are passed over.
std::vector<std::filesystem::path> expand_target_path(std::string_view path_text);

}  // namespace qv
