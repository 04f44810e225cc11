/*
 * Pins paths beneath allowed root folders. The constructor opens each root once. locate picks the
 * first root holding a path and splits the rest into a folder and a last name. pin and
 * pin_creating then open that folder from the root handle. pin_creating records each folder it
 * makes in NewFolders, and remove takes them away in reverse.
 */
#include "places.h"

#include <utility>

#include "skip_reason.h"
#include "winpath.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The folder holding a path, relative to its root ("." for the root itself), and the last name.
struct Located {
  const platform::Folder* root = nullptr;
  std::string folder;
  std::string name;
};

Error outside_error() { return Error{std::string(skip_reason_text(SkipReason::OutsideScope)), 0, ErrorKind::AccessDenied}; }

}  // namespace

PinnedFolders::PinnedFolders(std::vector<fs::path> roots) : paths_(std::move(roots)) {
  folders_.reserve(paths_.size());
  for (const fs::path& root : paths_) {
    auto opened = platform::Folder::open_canonical(root);
    // A root that fails to open still gets a slot, holding nullopt, so folders_ stays
    // index-aligned with paths_.
    folders_.push_back(opened ? std::optional(std::move(*opened)) : std::nullopt);
  }
}

bool PinnedFolders::holds(std::string_view path) const {
  for (const fs::path& root : paths_) {
    if (path_inside(path, root.native())) return true;
  }
  return false;
}

namespace {

Result<Located> locate(std::string_view path, std::span<const fs::path> paths,
                       const std::vector<std::optional<platform::Folder>>& folders) {
  for (size_t i = 0; i < paths.size(); ++i) {
    auto inside = path_inside(path, paths[i].native());
    if (!inside) continue;
    // A path under a root that could not be opened fails with the link error, whatever kept that
    // root from opening.
    if (!folders[i]) return fail(link_error());
    Located found;
    found.root = &*folders[i];
    // The split is at the last slash. For example, "a/b/c.txt" gives folder "a/b" and name
    // "c.txt", while "c.txt" gives folder ".".
    const size_t slash = inside->rfind('/');
    if (slash == std::string::npos) {
      found.folder = ".";
      found.name = std::move(*inside);
    } else {
      found.folder = inside->substr(0, slash);
      found.name = inside->substr(slash + 1);
    }
    return found;
  }
  return fail(outside_error());
}

}  // namespace

Result<PinnedPlace> PinnedFolders::pin(std::string_view path) const {
  QV_ASSIGN_OR_RETURN(Located at, locate(path, paths_, folders_));
  QV_ASSIGN_OR_RETURN(platform::Folder folder, at.root->open_folder(at.folder));
  return PinnedPlace{std::move(folder), std::move(at.name)};
}

Result<PinnedPlace> PinnedFolders::pin_creating(std::string_view path, NewFolders& made) const {
  QV_ASSIGN_OR_RETURN(Located at, locate(path, paths_, folders_));
  made.root = at.root;
  // When the folder already opens, nothing is made and made.made stays empty.
  if (auto folder = at.root->open_folder(at.folder)) return PinnedPlace{std::move(*folder), std::move(at.name)};
  // Name by name, noting each folder made.
  std::optional<platform::Folder> current;
  std::string relative;
  size_t pos = 0;
  while (pos < at.folder.size()) {
    size_t end = at.folder.find('/', pos);
    if (end == std::string::npos) end = at.folder.size();
    const std::string name = at.folder.substr(pos, end - pos);
    pos = end + 1;
    const platform::Folder& parent = current ? *current : *at.root;
    if (!relative.empty()) relative.push_back('/');
    relative.append(name);
    // Existence is checked before create_folder. A folder that was already there is not noted, so
    // remove never deletes it.
    const bool existed = parent.entry_metadata(name).has_value();
    QV_ASSIGN_OR_RETURN(platform::Folder next, parent.create_folder(name));
    // relative grows name by name. After "a" then "b", the folder noted is "a/b", so outer folders
    // come first.
    if (!existed) made.made.push_back(relative);
    current.emplace(std::move(next));
  }
  return PinnedPlace{std::move(*current), std::move(at.name)};
}

void NewFolders::remove() const {
  // root stays null until pin_creating has located a root, and then there is nothing to remove.
  if (root == nullptr) return;
  // Walking in reverse removes the deepest first. For ["a", "a/b"], "a/b" goes before "a", so "a"
  // can be empty when its turn comes.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    const size_t slash = it->rfind('/');
    if (slash == std::string::npos) {
      (void)root->remove_folder(*it);
      continue;
    }
    // The parent is reopened from the root by its relative text. If it cannot be opened, or the
    // removal fails, that folder is left in place.
    if (auto parent = root->open_folder(it->substr(0, slash))) (void)parent->remove_folder(it->substr(slash + 1));
  }
}

}  // namespace qv
