/*
 * Reads the allowed folders from the environment and tells whether a path lies in one of them. The
 * folders are gathered as the environment writes them and are canonicalized only when asked,
 * dropping those that cannot be canonicalized. A path that can be canonicalized is compared
 * exactly against the canonical folders. Otherwise its own text is compared against the folders as
 * written, ignoring ASCII case. No state is kept between calls.
 */
#include "allowed_folders.h"

#include <string>

#include "platform/env.h"
#include "platform/fs.h"
#include "winpath.h"

namespace qv {
namespace {

// Gives nullopt whenever canonicalize fails, which sends the caller to its text-only fallback.
std::optional<std::string> canonical_text(std::string_view path) {
  auto canonical = platform::canonicalize(std::filesystem::path(std::string(path)));
  if (!canonical) return std::nullopt;
  return std::move(canonical->native());
}

}  // namespace

std::vector<std::filesystem::path> environment_roots() {
  std::vector<std::filesystem::path> roots;
  // The order is fixed, and a variable that is unset or set to an empty text adds no root.
  for (const char* name : {"TEMP", "TMP", "LOCALAPPDATA", "APPDATA", "ProgramData", "SystemRoot"}) {
    auto value = platform::env_raw(name);
    if (value && !value->empty()) roots.emplace_back(std::move(*value));
  }
  // Downloads is added only when USERPROFILE is set, joined beneath it.
  if (auto profile = platform::env_raw("USERPROFILE")) {
    roots.push_back(std::filesystem::path(std::move(*profile)) / "Downloads");
  }
  return roots;
}

bool path_starts_with_ignore_case(std::string_view path, std::string_view root) {
  return path_starts_with(path, root, true);
}

std::vector<std::filesystem::path> canonical_environment_roots() {
  std::vector<std::filesystem::path> roots;
  for (const std::filesystem::path& root : environment_roots()) {
    // A root that cannot be canonicalized is dropped, so the result may hold fewer entries than
    // environment_roots().
    if (auto canonical = platform::canonicalize(root)) roots.push_back(std::move(*canonical));
  }
  return roots;
}

bool is_inside_roots(std::string_view canonical, std::span<const std::filesystem::path> canonical_roots) {
  for (const std::filesystem::path& root : canonical_roots) {
    // Both sides are canonical, so the comparison is exact and case-sensitive.
    if (path_starts_with_exact(canonical, root.native())) return true;
  }
  return false;
}

std::optional<std::filesystem::path> canonical_inside_roots(const std::filesystem::path& path,
                                                            std::span<const std::filesystem::path> canonical_roots) {
  auto canonical = platform::canonicalize(path);
  if (!canonical || !is_inside_roots(canonical->native(), canonical_roots)) return std::nullopt;
  return std::move(*canonical);
}

bool is_under_environment_root(std::string_view path) {
  // Reads and canonicalizes the environment on every call; a caller that checks many paths can
  // pass the roots to the other overload instead.
  return is_under_environment_root(path, canonical_environment_roots());
}

bool is_under_environment_root(std::string_view path, std::span<const std::filesystem::path> canonical_roots) {
  // What exists is judged where it really is: a link on the way may lead anywhere.
  if (auto canonical = canonical_text(path)) return is_inside_roots(*canonical, canonical_roots);
  // The roots here are the raw ones, never canonicalized, and the comparison ignores ASCII case.
  for (const std::filesystem::path& root : environment_roots()) {
    if (path_starts_with_ignore_case(path, root.native())) return true;
  }
  return false;
}

}  // namespace qv
