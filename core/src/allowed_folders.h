// The allowed folders: the only places a rule may clean, as the environment names them (TEMP,
// TMP, LOCALAPPDATA, APPDATA, ProgramData, SystemRoot, USERPROFILE\Downloads), and whether a path
// lies in one of them. No state is kept: the environment is read at each call.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qv {

// The allowed folders as the environment gives them now: TEMP, TMP, LOCALAPPDATA, APPDATA,
// ProgramData, SystemRoot (set and not empty), then USERPROFILE joined with "Downloads".
std::vector<std::filesystem::path> environment_roots();
// The components of `root` begin those of `path`, as text, ASCII case-insensitively.
bool path_starts_with_ignore_case(std::string_view path, std::string_view root);
// The allowed folders as they really are: environment_roots() canonicalized, those that exist.
std::vector<std::filesystem::path> canonical_environment_roots();
// The canonical path `canonical` lies in one of `canonical_roots` (or is one), compared exactly.
bool is_inside_roots(std::string_view canonical, std::span<const std::filesystem::path> canonical_roots);
// The canonical path of `path` when it exists and lies in one of `canonical_roots`: a path
// that leads outside through a link, anywhere on it, gives nothing.
std::optional<std::filesystem::path> canonical_inside_roots(const std::filesystem::path& path,
                                                            std::span<const std::filesystem::path> canonical_roots);
// The path lies in an allowed folder. An existing path is judged where it really is, by its
// canonical form against the canonical allowed folders (so a link on the way that leads outside
// refuses it). A missing path (a wildcard pattern among them) is judged by its text alone against
// the allowed folders as written, a link on its way not looked at: whatever is later found
// through it is judged by its own canonical path, when wildcards are matched and items walked.
bool is_under_environment_root(std::string_view path);
// The same, with the canonical allowed folders already known.
bool is_under_environment_root(std::string_view path, std::span<const std::filesystem::path> canonical_roots);

}  // namespace qv
