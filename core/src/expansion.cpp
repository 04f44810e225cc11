#include "expansion.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/env.h"
#include "platform/folder.h"
#include "platform/fs.h"
#include "guards.h"
#include "allowed_folders.h"
#include "text.h"
#include "walk.h"

namespace qv {
namespace {

// --- full lower-case mapping ---

struct LowerRun {
  char32_t first;
  char32_t last;
  uint32_t stride;
  int32_t delta;
};

constexpr LowerRun LOWER_RUNS[] = {
#include "lowercase_table.inc"
};

void append_lower(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= U'A' && c <= U'Z' ? c + 32 : c);
    return;
  }
  if (c == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE: "i" and a combining dot above
    out.push_back(U'i');
    out.push_back(0x307);
    return;
  }
  const auto* run = std::upper_bound(std::begin(LOWER_RUNS), std::end(LOWER_RUNS), c,
                                     [](char32_t v, const LowerRun& r) { return v < r.first; });
  if (run != std::begin(LOWER_RUNS)) {
    --run;
    if (c <= run->last && (c - run->first) % run->stride == 0) {
      out.push_back(static_cast<char32_t>(static_cast<int64_t>(c) + run->delta));
      return;
    }
  }
  out.push_back(c);
}

// The text's characters lower-cased; ill-formed UTF-8 read as U+FFFD first.
std::u32string lowercase_code_points(std::string_view text) {
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = lossy_utf8(text);
    text = lossy;
  }
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t c;
    size_t n;
    if (b0 < 0x80) {
      c = b0;
      n = 1;
    } else if (b0 < 0xE0) {
      c = b0 & 0x1F;
      n = 2;
    } else if (b0 < 0xF0) {
      c = b0 & 0x0F;
      n = 3;
    } else {
      c = b0 & 0x07;
      n = 4;
    }
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    append_lower(out, c);
    i += n;
  }
  return out;
}

// --- expansion helpers ---

bool ends_with_separator(const std::string& path) {
  return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

// Appends a name the way a path grows: a separator between, none after a bare drive ("C:x").
void push_name(std::string& path, std::string_view name) {
  const auto prefix = path_prefix(path);
  const bool bare_drive = prefix && prefix->prefix == PrefixKind::Disk && prefix->text.size() == path.size();
  if (!path.empty() && !ends_with_separator(path) && !bare_drive) {
    path.push_back(std::filesystem::path::preferred_separator);
  }
  path.append(name);
}

void push_component(std::string& path, const PathComponent& c) {
  switch (c.kind) {
    case ComponentKind::Prefix:
    case ComponentKind::RootDir:
      path.append(c.text);
      break;
    default:
      push_name(path, c.text);
  }
}

// Gathers the folders of one listing whose name matches a wildcard component.
class MatchVisitor final : public WalkVisitor {
 public:
  MatchVisitor(const std::string& folder, std::string_view pattern, std::vector<std::string>& found)
      : folder_(folder), pattern_(pattern), found_(found) {}

  WalkStep entry(const WalkEntry& entry) override {
    if (!wildcard_match(entry.name, pattern_)) return WalkStep::Next;
    const auto& meta = entry.metadata;
    if (!meta || !meta->is_directory() || meta->is_reparse_point()) return WalkStep::Next;
    std::string full = folder_;
    push_name(full, entry.name);
    found_.push_back(std::move(full));
    return found_.size() >= WILDCARD_STEP_LIMIT ? WalkStep::Stop : WalkStep::Next;
  }

 private:
  const std::string& folder_;
  std::string_view pattern_;
  std::vector<std::string>& found_;
};

// Whether the canonical path is reached from an allowed folder holding it only by entering
// another mount: a mount point below an allowed folder is never crossed, like a link, while the
// allowed folders themselves may sit on any mount. Only a crossing seen counts: a folder that
// cannot be opened for another reason is left for the walk to report.
bool crosses_mount(std::string_view canonical, std::span<const std::filesystem::path> roots) {
  bool crossed = false;
  for (const std::filesystem::path& root : roots) {
    if (!path_starts_with_exact(canonical, root.native())) continue;
    const auto inside = path_inside(canonical, root.native());
    if (!inside) return false;  // the allowed folder itself
    const auto folder = platform::Folder::open_canonical(root);
    if (!folder) continue;
    const size_t slash = inside->rfind('/');
    const std::string parent = slash == std::string::npos ? std::string(".") : inside->substr(0, slash);
    const std::string name = slash == std::string::npos ? *inside : inside->substr(slash + 1);
    const auto holder = folder->open_folder(parent);
    if (!holder) {
      crossed = crossed || holder.error().is(ErrorKind::IsLink);
      continue;
    }
    const auto meta = holder->entry_metadata(name);
    if (meta && meta->is_mount_point()) {
      crossed = true;
      continue;
    }
    return false;
  }
  return crossed;
}

// The same for any path: judged on the part of it that exists (the path, else its nearest
// existing parent), so that a missing path below a mount point is refused as well.
bool leads_through_mount(const std::filesystem::path& path, std::span<const std::filesystem::path> roots) {
  std::filesystem::path existing = path;
  for (;;) {
    if (const auto canonical = platform::canonicalize(existing)) return crosses_mount(canonical->native(), roots);
    std::filesystem::path parent = existing.parent_path();
    if (parent.native().size() >= existing.native().size()) return false;
    existing = std::move(parent);
  }
}

// The folders directly in `folder` whose name matches `pattern`, links and mount points never;
// stops once `found` holds WILDCARD_STEP_LIMIT paths. A folder that really lies outside the
// allowed folders, or behind a mount point below them, is not listed.
void gather_matches(const std::string& folder, std::string_view pattern, std::span<const std::filesystem::path> roots,
                    std::vector<std::string>& found) {
  const auto canonical = canonical_inside_roots(std::filesystem::path(folder), roots);
  if (!canonical || crosses_mount(canonical->native(), roots)) return;
  MatchVisitor visitor(folder, pattern, found);
  walk_folder(WalkStart{*canonical, folder, {}, WalkOrder::InPlace}, visitor);
}

}  // namespace

std::string expand_env_vars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t open = text.find('%', pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, open - pos));
    const size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      return out;
    }
    const std::string name(text.substr(open + 1, close - open - 1));
    // A name with "=" or NUL cannot be a variable's name; getenv would read it otherwise.
    std::optional<std::string> value;
    if (name.find_first_of(std::string_view("=\0", 2)) == std::string::npos) {
      value = platform::env_unicode(name.c_str());
    }
    if (value) {
      out.append(*value);
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    pos = close + 1;
  }
}

bool is_wildcard_component(const PathComponent& component) {
  return component.kind == ComponentKind::Normal &&
         component.text.find_first_of("*?") != std::string_view::npos;
}

namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The same match for ASCII text and pattern (their lower-case mapping is A-Z to a-z, one byte a
// character), without allocating: it runs once per entry of a walk with a glob. On a mismatch
// the last "*" takes one more character.
bool ascii_wildcard_match(std::string_view text, std::string_view pattern) {
  constexpr size_t NO_STAR = static_cast<size_t>(-1);
  size_t t = 0;
  size_t p = 0;
  size_t star = NO_STAR;
  size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || lower_ascii(pattern[p]) == lower_ascii(text[t]))) {
      ++p;
      ++t;
    } else if (star != NO_STAR) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool wildcard_match(std::string_view text, std::string_view pattern) {
  if (is_ascii(text) && is_ascii(pattern)) return ascii_wildcard_match(text, pattern);
  const std::u32string t = lowercase_code_points(text);
  const std::u32string p = lowercase_code_points(pattern);
  // One row of the (text + 1) x (pattern + 1) table at a time.
  std::vector<char> row(p.size() + 1, 0);
  std::vector<char> next(p.size() + 1, 0);
  row[0] = 1;
  for (size_t j = 1; j <= p.size(); ++j) row[j] = p[j - 1] == U'*' && row[j - 1];
  for (size_t i = 1; i <= t.size(); ++i) {
    next[0] = 0;
    for (size_t j = 1; j <= p.size(); ++j) {
      const char32_t pc = p[j - 1];
      if (pc == U'*') {
        next[j] = next[j - 1] || row[j];
      } else if (pc == U'?') {
        next[j] = row[j - 1];
      } else {
        next[j] = row[j - 1] && pc == t[i - 1];
      }
    }
    std::swap(row, next);
  }
  return row[p.size()] != 0;
}

std::vector<std::filesystem::path> expand_target_path(std::string_view path_text) {
  std::string expanded = expand_env_vars(path_text);
  if constexpr (std::filesystem::path::preferred_separator == '/') {
    std::replace(expanded.begin(), expanded.end(), '\\', '/');
  }

  bool has_wildcard = false;
  {
    PathComponents it(expanded);
    while (auto c = it.next()) {
      if (c->kind == ComponentKind::ParentDir) return {};
      has_wildcard = has_wildcard || is_wildcard_component(*c);
    }
  }
  if (is_unc_path(expanded)) return {};
  const std::vector<std::filesystem::path> roots = canonical_environment_roots();
  if (!is_under_environment_root(expanded, roots)) return {};
  if (!has_wildcard) {
    std::filesystem::path path(std::move(expanded));
    if (leads_through_mount(path, roots)) return {};
    return {std::move(path)};
  }

  std::vector<std::string> paths{std::string()};
  PathComponents it(expanded);
  while (auto c = it.next()) {
    if (!is_wildcard_component(*c)) {
      for (std::string& p : paths) push_component(p, *c);
      continue;
    }
    std::vector<std::string> found;
    for (const std::string& p : paths) {
      gather_matches(p, c->text, roots, found);
      if (found.size() >= WILDCARD_STEP_LIMIT) break;
    }
    if (found.empty()) return {};
    std::stable_sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
      return compare_path_components(a, b) < 0;
    });
    paths = std::move(found);
  }

  // Names after the last wildcard are written ones again: one of them may be a link or a mount
  // point.
  std::vector<std::filesystem::path> result;
  result.reserve(paths.size());
  for (std::string& p : paths) {
    std::filesystem::path path(std::move(p));
    const auto canonical = platform::canonicalize(path);
    if (canonical && !is_inside_roots(canonical->native(), roots)) continue;
    if (canonical ? crosses_mount(canonical->native(), roots) : leads_through_mount(path, roots)) continue;
    result.push_back(std::move(path));
  }
  return result;
}

}  // namespace qv
