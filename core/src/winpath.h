// Path text read by the Windows component rules, on every platform: "\" and "/" separate
// (only "\" inside a verbatim path), with drive, UNC, verbatim and device prefixes. Pure functions
// over the path's bytes; nothing here touches the file system, and only the comparison of
// ill-formed text allocates.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

enum class PrefixKind {
  Verbatim,      // \\?\name
  VerbatimUnc,   // \\?\UNC\server\share
  VerbatimDisk,  // \\?\C:
  DeviceNs,      // \\.\name
  Unc,           // \\server\share
  Disk,          // C:
};

// Declared in sort order: a prefix sorts before the root, which sorts before names.
enum class ComponentKind { Prefix, RootDir, CurDir, ParentDir, Normal };

struct PathComponent {
  ComponentKind kind = ComponentKind::Normal;
  std::string_view text;  // as written: the whole prefix, the root separator, ".", "..", the name
  // Prefixes only: their kind and parts (server and share, the name, or the drive letter in
  // `first`; `second` is empty unless the kind has a share).
  PrefixKind prefix = PrefixKind::Disk;
  std::string_view first;
  std::string_view second;
};

// Walks a path's components front to back. Empty names are dropped, "." too except at the very
// start of a relative path and inside a verbatim path; ".." is kept.
class PathComponents {
 public:
  explicit PathComponents(std::string_view path);
  std::optional<PathComponent> next();

 private:
  enum class State { Prefix, StartDir, Body, Done };
  bool is_separator(char c) const;

  std::string_view path_;
  size_t pos_ = 0;
  std::optional<PathComponent> prefix_;
  bool verbatim_ = false;
  bool has_root_ = false;
  State state_ = State::Prefix;
};

// The first component when it is a prefix.
std::optional<PathComponent> path_prefix(std::string_view path);
// The last component when it is a name.
std::optional<std::string_view> path_file_name(std::string_view path);
// The text after the file name's last ".", when that dot is not the name's first character.
std::optional<std::string_view> path_extension(std::string_view path);

// Same component: prefixes by kind and parts (drive letters as upper case), names byte for byte.
bool component_equal_exact(const PathComponent& a, const PathComponent& b);
// Same text, ASCII case-insensitively, each side in its lossy UTF-8 form (prefixes as written,
// the root as "\" whichever separator it is).
bool component_equal_ignore_case(const PathComponent& a, const PathComponent& b);

// The components of `root` begin those of `path`, compared exactly.
bool path_starts_with_exact(std::string_view path, std::string_view root);
// The same, names compared exactly or ASCII case-insensitively.
bool path_starts_with(std::string_view path, std::string_view root, bool ignore_case);
// The components of `path` after those of `root`, joined with "/", when `path` lies strictly
// inside `root` (compared exactly); nullopt otherwise.
std::optional<std::string> path_inside(std::string_view path, std::string_view root);
// Orders two paths component by component: kind first, then the text's bytes (code points).
int compare_path_components(std::string_view a, std::string_view b);

}  // namespace qv
