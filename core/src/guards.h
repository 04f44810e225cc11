// The tests a candidate's path passes before anything touches it: whether its text names the
// very entry the file system has, stream syntax and network paths, and skip_reason, which joins
// them with the sanctuary and the folders the candidate must lie in. No state is kept; every
// guard may run on any thread. Paths are given as their bytes (a std::string_view) or as
// std::filesystem::path, and are read by the Windows component rules of winpath.h.
#pragma once

#include <concepts>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "platform/fs.h"
#include "sanctuary.h"
#include "skip_reason.h"

namespace qv {

// The name stands as one name in a path text: it holds no separator ("\" or "/").
bool name_fits_path_text(std::string_view name);
// The path's text canonicalizes to itself: the system resolves a path that long, and its bytes
// are UTF-8, the form of every item's text (a lossy text would name another file or none).
bool path_text_canonicalizable(std::string_view path);
// Every name of the path, as the file system separates them, stands as one name in its text:
// read by the path rules, the text names the very entries the file system has.
bool path_names_fit_path_text(const std::filesystem::path& path);
// A target's path where it really is, when that lies in an allowed folder and its text can name
// every folder on the way; nullopt otherwise.
std::optional<std::filesystem::path> canonical_target(const std::filesystem::path& path,
                                                      std::span<const std::filesystem::path> canonical_roots);
// The file has another name (a hard link), through which its data would change too. A folder's
// link count is its own "." and its subfolders' "..", never another name of it.
bool has_other_names(const platform::FileMetadata& metadata);
// The file name holds ":" (a stream) or a component is "..".
bool is_suspicious_name(std::string_view path);
// The path begins with a UNC or verbatim UNC prefix.
bool is_unc_path(std::string_view path);

// Why a candidate may not be handled, or nullopt. `path` is its canonical path, `metadata` read
// without following a link, `roots` the folders it must lie in (compared exactly).
std::optional<SkipReason> skip_reason(std::string_view path, const platform::FileMetadata& metadata,
                                      std::span<const std::filesystem::path> roots);
// The same for a path value (only std::filesystem::path binds here, so strings and literals go
// to the text form without ambiguity).
template <std::same_as<std::filesystem::path> P>
std::optional<SkipReason> skip_reason(const P& path, const platform::FileMetadata& metadata,
                                      std::span<const std::filesystem::path> roots) {
  return skip_reason(std::string_view(path.native()), metadata, roots);
}

// The guards' reading of one folder's path, so that each entry of the folder is judged by its
// name alone, at a cost that does not grow with the path. For an entry `name` of the folder and
// `path` the folder's text joined with it by a separator:
//   is_protected(path, name)            == is_protected_data(path)
//   skip_reason(path, name, metadata)   == skip_reason(path, metadata, roots)
// Paths that do not read as the folder's components plus one name (a name holding a
// separator, a verbatim folder, a prefix the name would complete) are judged whole instead.
class FolderGuards {
 public:
  // `folder` is the folder's path text; `roots` must outlive the guards and their children.
  FolderGuards(std::string_view folder, std::span<const std::filesystem::path> roots);
  // The guards of the subfolder `name`, whose path text is `path`.
  FolderGuards child(std::string_view path, std::string_view name) const;

  bool is_protected(std::string_view path, std::string_view name) const;
  std::optional<SkipReason> skip_reason(std::string_view path, std::string_view name,
                                        const platform::FileMetadata& metadata) const;

 private:
  FolderGuards() = default;
  // The entry's path must be judged whole.
  bool by_path(std::string_view name) const;

  std::span<const std::filesystem::path> roots_;
  SanctuaryState sanctuary_;
  bool whole_paths_ = false;  // joined names may not read as names of their own
  bool network_ = false;      // the folder's text begins with a network prefix
  bool parent_dir_ = false;   // ".." is one of the folder's components
  bool inside_root_ = false;  // the folder lies in one of the roots
};

}  // namespace qv
