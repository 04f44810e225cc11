/*
 * Splits Windows-style path text into components and compares paths by them, all as views into the
 * caller's text. The PathComponents constructor recognises the prefix once with parse_prefix, and
 * settles whether only "\" separates (verbatim) and whether a root follows. next() then yields the
 * prefix, the root or a leading ".", and then each name. The file-name, extension, starts-with,
 * inside and ordering helpers all drive that iterator, two of them in lockstep for comparisons.
 */
#include "winpath.h"

#include "text.h"

namespace qv {
namespace {

PathComponent make_component(ComponentKind kind, std::string_view text) {
  PathComponent c;
  c.kind = kind;
  c.text = text;
  return c;
}

bool is_any_separator(char c) { return c == '\\' || c == '/'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The text up to the next separator and what follows that separator.
std::pair<std::string_view, std::string_view> split_component(std::string_view text, bool verbatim) {
  // With `verbatim` only "\" ends a component, so "a/b\c" splits into "a/b" and "c".
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' || (!verbatim && text[i] == '/')) return {text.substr(0, i), text.substr(i + 1)};
  }
  return {text, std::string_view()};
}

bool has_drive(std::string_view text) { return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':'; }

// Parts of the returned prefix point into `path`; nullopt when there is no prefix, including a
// "\\" start that lacks a server or a share.
std::optional<PathComponent> parse_prefix(std::string_view path) {
  PathComponent p;
  p.kind = ComponentKind::Prefix;
  if (path.size() >= 2 && is_any_separator(path[0]) && is_any_separator(path[1])) {
    const std::string_view after = path.substr(2);
    if (path.starts_with("\\\\?\\")) {
      const std::string_view rest = path.substr(4);
      if (rest.starts_with("UNC\\")) {
        const auto [server, tail] = split_component(rest.substr(4), true);
        const auto [share, ignored] = split_component(tail, true);
        p.prefix = PrefixKind::VerbatimUnc;
        p.first = server;
        p.second = share;
        // 8 is the length of "\\?\UNC\"; the share and its separator count only when present, so
        // "\\?\UNC\srv\sh\x" gives the 14-character prefix "\\?\UNC\srv\sh".
        p.text = path.substr(0, 8 + server.size() + (share.empty() ? 0 : 1 + share.size()));
      } else if (has_drive(rest) && (rest.size() == 2 || rest[2] == '\\')) {
        p.prefix = PrefixKind::VerbatimDisk;
        p.first = rest.substr(0, 1);
        p.text = path.substr(0, 6);
      } else {
        const auto [name, ignored] = split_component(rest, true);
        p.prefix = PrefixKind::Verbatim;
        p.first = name;
        p.text = path.substr(0, 4 + name.size());
      }
      return p;
    }
    // A "." as the first name marks the device namespace, with either separator after it:
    // "\\.\dev\x" gives the prefix "\\.\dev".
    if (after.size() >= 2 && after[0] == '.' && is_any_separator(after[1])) {
      const auto [name, ignored] = split_component(after.substr(2), false);
      p.prefix = PrefixKind::DeviceNs;
      p.first = name;
      p.text = path.substr(0, 4 + name.size());
      return p;
    }
    const auto [server, tail] = split_component(after, false);
    const auto [share, ignored] = split_component(tail, false);
    // Without both parts there is no prefix, so "\\srv" is then read as a root followed by the
    // name "srv".
    if (server.empty() || share.empty()) return std::nullopt;
    p.prefix = PrefixKind::Unc;
    p.first = server;
    p.second = share;
    p.text = path.substr(0, 2 + server.size() + 1 + share.size());
    return p;
  }
  // A drive alone: "C:foo" has the prefix "C:" and no root component.
  if (has_drive(path)) {
    p.prefix = PrefixKind::Disk;
    p.first = path.substr(0, 1);
    p.text = path.substr(0, 2);
    return p;
  }
  return std::nullopt;
}

// Equal in lossy UTF-8 form, ASCII case-insensitively; the conversion only when bytes are not UTF-8.
bool text_equal_ignore_case(std::string_view a, std::string_view b) {
  if (ascii_iequal(a, b)) return true;
  // When both sides are well-formed and already unequal, the code takes that result as final and
  // skips the lossy conversion.
  if (is_valid_utf8(a) && is_valid_utf8(b)) return false;
  return ascii_iequal(lossy_utf8(a), lossy_utf8(b));
}

bool prefix_parts_equal(const PathComponent& a, const PathComponent& b) {
  if (a.prefix != b.prefix) return false;
  if (a.prefix == PrefixKind::Disk || a.prefix == PrefixKind::VerbatimDisk) {
    // Drive prefixes of the same kind match by letter alone, upper-cased, so "c:" equals "C:"; the
    // other kinds compare server, share or name byte for byte.
    return ascii_upper(a.first[0]) == ascii_upper(b.first[0]);
  }
  return a.first == b.first && a.second == b.second;
}

}  // namespace

PathComponents::PathComponents(std::string_view path) : path_(path), prefix_(parse_prefix(path)) {
  if (prefix_) {
    verbatim_ = prefix_->prefix == PrefixKind::Verbatim || prefix_->prefix == PrefixKind::VerbatimUnc ||
                prefix_->prefix == PrefixKind::VerbatimDisk;
    pos_ = prefix_->text.size();
  }
  // A separator right after the prefix, or at the very start when there is none, is the root:
  // "C:\a" has one, "C:a" does not.
  has_root_ = pos_ < path_.size() && is_separator(path_[pos_]);
}

bool PathComponents::is_separator(char c) const { return c == '\\' || (!verbatim_ && c == '/'); }

std::optional<PathComponent> PathComponents::next() {
  for (;;) {
    switch (state_) {
      case State::Prefix:
        state_ = State::StartDir;
        if (prefix_) return prefix_;
        break;
      case State::StartDir:
        state_ = State::Body;
        if (has_root_) {
          PathComponent root = make_component(ComponentKind::RootDir, path_.substr(pos_, 1));
          ++pos_;
          return root;
        }
        // A leading "." is kept only in a path with no prefix and no root, so "./a" yields "."
        // then "a"; a "." met later is dropped in Body.
        if (!prefix_ && pos_ < path_.size() && path_[pos_] == '.' &&
            (pos_ + 1 == path_.size() || is_separator(path_[pos_ + 1]))) {
          PathComponent cur = make_component(ComponentKind::CurDir, path_.substr(pos_, 1));
          ++pos_;
          return cur;
        }
        break;
      case State::Body: {
        if (pos_ >= path_.size()) {
          state_ = State::Done;
          break;
        }
        size_t end = pos_;
        while (end < path_.size() && !is_separator(path_[end])) ++end;
        const std::string_view name = path_.substr(pos_, end - pos_);
        pos_ = end < path_.size() ? end + 1 : end;
        // Doubled or trailing separators give empty names, which are skipped: "a\\b\" yields only
        // "a" and "b".
        if (name.empty()) break;
        if (name == ".") {
          // Inside a verbatim path "." is an ordinary name and is kept.
          if (verbatim_) return make_component(ComponentKind::CurDir, name);
          break;
        }
        if (name == "..") return make_component(ComponentKind::ParentDir, name);
        return make_component(ComponentKind::Normal, name);
      }
      case State::Done:
        return std::nullopt;
    }
  }
}

std::optional<PathComponent> path_prefix(std::string_view path) { return parse_prefix(path); }

std::optional<std::string_view> path_file_name(std::string_view path) {
  PathComponents it(path);
  std::optional<PathComponent> last;
  while (auto c = it.next()) last = c;
  // A path that ends in a prefix, a root, "." or ".." has no file name, e.g. "C:\" or "a\..".
  if (!last || last->kind != ComponentKind::Normal) return std::nullopt;
  return last->text;
}

std::optional<std::string_view> path_extension(std::string_view path) {
  const auto name = path_file_name(path);
  if (!name) return std::nullopt;
  const size_t dot = name->rfind('.');
  // No dot, or only a leading one as in ".profile", means no extension; "a." gives an empty
  // extension rather than none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

bool component_equal_exact(const PathComponent& a, const PathComponent& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ComponentKind::Prefix:
      return prefix_parts_equal(a, b);
    case ComponentKind::Normal:
      return a.text == b.text;
    // Root, "." and ".." match by kind alone, so a "/" root equals a "\" root.
    default:
      return true;
  }
}

bool component_equal_ignore_case(const PathComponent& a, const PathComponent& b) {
  // The root reads "\" however it is written; ".", ".." and the root equal only themselves.
  const auto textual = [](ComponentKind k) { return k == ComponentKind::Prefix || k == ComponentKind::Normal; };
  if (!textual(a.kind) || !textual(b.kind)) return a.kind == b.kind;
  return text_equal_ignore_case(a.text, b.text);
}

namespace {

// `path`'s components past those of `root`, or nullopt when `path` does not begin with them.
std::optional<PathComponents> past_root(std::string_view path, std::string_view root, bool ignore_case) {
  PathComponents p(path);
  PathComponents r(root);
  for (;;) {
    const auto rc = r.next();
    // Every component of the root matched, and `p` is left at the first component past it.
    if (!rc) return p;
    const auto pc = p.next();
    if (!pc) return std::nullopt;
    if (!(ignore_case ? component_equal_ignore_case(*pc, *rc) : component_equal_exact(*pc, *rc))) return std::nullopt;
  }
}

}  // namespace

bool path_starts_with(std::string_view path, std::string_view root, bool ignore_case) {
  return past_root(path, root, ignore_case).has_value();
}

bool path_starts_with_exact(std::string_view path, std::string_view root) {
  return path_starts_with(path, root, false);
}

std::optional<std::string> path_inside(std::string_view path, std::string_view root) {
  auto p = past_root(path, root, false);
  if (!p) return std::nullopt;
  std::string rest;
  while (const auto pc = p->next()) {
    // Any component past the root that is not a name rejects the path: for root "C:\x", "C:\x\y\z"
    // gives "y/z" while "C:\x\..\y" gives nullopt.
    if (pc->kind != ComponentKind::Normal) return std::nullopt;
    if (!rest.empty()) rest.push_back('/');
    rest.append(pc->text);
  }
  // A path equal to the root is not strictly inside it.
  if (rest.empty()) return std::nullopt;
  return rest;
}

int compare_path_components(std::string_view a, std::string_view b) {
  PathComponents ia(a);
  PathComponents ib(b);
  for (;;) {
    const auto ca = ia.next();
    const auto cb = ib.next();
    // A path that runs out first sorts before the other, so "a" comes before "a\b"; when both run
    // out together they are equal.
    if (!ca || !cb) return ca ? 1 : (cb ? -1 : 0);
    // Kinds order as the enum declares them, so a prefix sorts before a root, and a root before
    // any name.
    if (ca->kind != cb->kind) return ca->kind < cb->kind ? -1 : 1;
    const int c = ca->text.compare(cb->text);
    if (c != 0) return c < 0 ? -1 : 1;
  }
}

}  // namespace qv
