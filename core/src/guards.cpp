/*
 * Gives the path guards: text tests for separators in names, UTF-8 and length, "..", ":" and
 * network prefixes, and skip_reason, which applies them with the protected-data and scope checks
 * in a fixed order. FolderGuards reads a folder's path once (network prefix, ".." components,
 * scope, sanctuary names), so each entry is then judged by its name alone. child extends that
 * state for a subfolder, and by_path sends any name that may not read as one component back to the
 * whole-path tests.
 */
#include "guards.h"

#include <string>

#include "allowed_folders.h"
#include "platform/fs.h"
#include "text.h"
#include "winpath.h"

namespace qv {
namespace {

// A name joined to the folder's text with "/" may not read as one more name: in a verbatim path
// "/" does not separate, and a prefix missing its last part (a server without its share, a
// device without its name) takes the name as that part.
bool joined_names_may_not_read_as_names(std::string_view folder) {
  // A verbatim folder is always judged whole. Otherwise the text is read again with one character
  // appended: if that changes whether a prefix is found, its kind or its text, an appended name
  // would join the prefix instead of standing as a component.
  const auto prefix = path_prefix(folder);
  if (prefix && (prefix->prefix == PrefixKind::Verbatim || prefix->prefix == PrefixKind::VerbatimUnc ||
                 prefix->prefix == PrefixKind::VerbatimDisk)) {
    return true;
  }
  std::string probe(folder);
  probe.push_back('x');
  const auto extended = path_prefix(probe);
  if (prefix.has_value() != extended.has_value()) return true;
  return prefix && (prefix->prefix != extended->prefix || prefix->text != extended->text);
}

}  // namespace

bool path_text_canonicalizable(std::string_view path) {
  return platform::path_length_resolvable(path.size()) && is_valid_utf8(path);
}

bool name_fits_path_text(std::string_view name) { return name.find_first_of("\\/") == std::string_view::npos; }

bool path_names_fit_path_text(const std::filesystem::path& path) {
  // On a system where "\" does not separate, a name such as "a\b" is one component here but would
  // read as two names in the text, so it fails.
  for (const std::filesystem::path& name : path.relative_path()) {
    if (!name_fits_path_text(name.native())) return false;
  }
  return true;
}

std::optional<std::filesystem::path> canonical_target(const std::filesystem::path& path,
                                                      std::span<const std::filesystem::path> canonical_roots) {
  auto canonical = canonical_inside_roots(path, canonical_roots);
  if (!canonical || !path_names_fit_path_text(*canonical)) return std::nullopt;
  return canonical;
}

bool has_other_names(const platform::FileMetadata& metadata) {
  return !metadata.is_directory() && metadata.hard_links > 1;
}

// Any ".." anywhere counts; ":" is looked for only in the last component and only when it is a
// Normal one, so the "C:" of a drive prefix never counts.
bool is_suspicious_name(std::string_view path) {
  std::optional<PathComponent> last;
  PathComponents it(path);
  while (auto c = it.next()) {
    if (c->kind == ComponentKind::ParentDir) return true;
    last = c;
  }
  // ":" is ASCII: the lossy form holds one exactly where the bytes do.
  return last && last->kind == ComponentKind::Normal && last->text.find(':') != std::string_view::npos;
}

bool is_unc_path(std::string_view path) {
  const auto prefix = path_prefix(path);
  return prefix && (prefix->prefix == PrefixKind::Unc || prefix->prefix == PrefixKind::VerbatimUnc);
}

std::optional<SkipReason> skip_reason(std::string_view path, const platform::FileMetadata& metadata,
                                      std::span<const std::filesystem::path> roots) {
  // The first reason found wins: a protected reparse point outside the roots reports
  // ProtectedData. FolderGuards::skip_reason keeps the same order.
  if (is_protected_data(path)) return SkipReason::ProtectedData;
  if (metadata.is_reparse_point()) return SkipReason::ReparsePoint;
  if (is_unc_path(path)) return SkipReason::NetworkPath;
  if (is_suspicious_name(path)) return SkipReason::SuspiciousName;
  if (is_inside_roots(path, roots)) return std::nullopt;
  return SkipReason::OutsideScope;
}

FolderGuards::FolderGuards(std::string_view folder, std::span<const std::filesystem::path> roots)
    : roots_(roots), whole_paths_(joined_names_may_not_read_as_names(folder)), network_(is_unc_path(folder)) {
  // Every Normal component of the folder goes into the sanctuary state, so only the entry's own
  // name remains to add; a ".." anywhere in the folder marks every entry suspicious.
  PathComponents it(folder);
  while (auto c = it.next()) {
    if (c->kind == ComponentKind::ParentDir) parent_dir_ = true;
    if (c->kind == ComponentKind::Normal) sanctuary_.add_name(c->text);
  }
  inside_root_ = is_inside_roots(folder, roots_);
}

bool FolderGuards::by_path(std::string_view name) const {
  return whole_paths_ || name.empty() || name == "." || name == ".." ||
         !name_fits_path_text(name);
}

FolderGuards FolderGuards::child(std::string_view path, std::string_view name) const {
  // A name judged whole rebuilds the guards from the full path. Otherwise the copy takes the name,
  // and an inside_root_ that is already true stays true, while a false one is tested again on the
  // new path.
  if (by_path(name)) return FolderGuards(path, roots_);
  FolderGuards guards = *this;
  guards.sanctuary_.add_name(name);
  if (!guards.inside_root_) guards.inside_root_ = is_inside_roots(path, roots_);
  return guards;
}

bool FolderGuards::is_protected(std::string_view path, std::string_view name) const {
  if (by_path(name)) return is_protected_data(path);
  return sanctuary_.protects(name);
}

std::optional<SkipReason> FolderGuards::skip_reason(std::string_view path, std::string_view name,
                                                    const platform::FileMetadata& metadata) const {
  if (by_path(name)) return qv::skip_reason(path, metadata, roots_);
  if (is_protected(path, name)) return SkipReason::ProtectedData;
  if (metadata.is_reparse_point()) return SkipReason::ReparsePoint;
  if (network_) return SkipReason::NetworkPath;
  // ".." only in the folder, ":" only in the name.
  if (parent_dir_ || name.find(':') != std::string_view::npos) return SkipReason::SuspiciousName;
  if (inside_root_) return std::nullopt;
  // A root may still be the entry itself.
  if (is_inside_roots(path, roots_)) return std::nullopt;
  return SkipReason::OutsideScope;
}

}  // namespace qv
