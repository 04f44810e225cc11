#include "places.h"

#include <utility>

#include "platform/fs.h"
#include "security.h"
#include "winpath.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct Located {
  const fs::path* root = nullptr;
  std::string folder;  // relative to the root, "." for the root itself
  std::string name;
};

Result<Located> locate(std::string_view path, std::span<const fs::path> roots) {
  for (const fs::path& root : roots) {
    auto inside = path_inside(path, root.native());
    if (!inside) continue;
    Located found;
    found.root = &root;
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
  return fail(std::string(skip_reason_text(SkipReason::OutsideScope)), ErrorKind::AccessDenied);
}

}  // namespace

std::vector<fs::path> canonical_allowed_folders() {
  std::vector<fs::path> roots;
  for (const fs::path& root : environment_roots()) {
    if (auto canonical = platform::canonicalize(root)) roots.push_back(std::move(*canonical));
  }
  return roots;
}

bool lies_inside(std::string_view path, std::span<const fs::path> roots) {
  for (const fs::path& root : roots) {
    if (path_inside(path, root.native())) return true;
  }
  return false;
}

Result<PinnedPlace> pin_place(std::string_view path, std::span<const fs::path> roots) {
  QV_ASSIGN_OR_RETURN(Located at, locate(path, roots));
  QV_ASSIGN_OR_RETURN(platform::Folder root, platform::Folder::open_canonical(*at.root));
  QV_ASSIGN_OR_RETURN(platform::Folder folder, root.open_folder(at.folder));
  return PinnedPlace{std::move(folder), std::move(at.name)};
}

Result<PinnedPlace> pin_place_creating(std::string_view path, std::span<const fs::path> roots, NewFolders& made) {
  QV_ASSIGN_OR_RETURN(Located at, locate(path, roots));
  QV_ASSIGN_OR_RETURN(platform::Folder root, platform::Folder::open_canonical(*at.root));
  if (auto folder = root.open_folder(at.folder)) return PinnedPlace{std::move(*folder), std::move(at.name)};
  // Name by name, noting each folder made.
  std::optional<platform::Folder> current;
  std::string relative;
  size_t pos = 0;
  while (pos < at.folder.size()) {
    size_t end = at.folder.find('/', pos);
    if (end == std::string::npos) end = at.folder.size();
    const std::string name = at.folder.substr(pos, end - pos);
    pos = end + 1;
    const platform::Folder& parent = current ? *current : root;
    if (!relative.empty()) relative.push_back('/');
    relative.append(name);
    const bool existed = parent.entry_metadata(name).has_value();
    auto next = parent.create_folder(name);
    if (!next) {
      made.root.emplace(std::move(root));
      return fail(std::move(next).error());
    }
    if (!existed) made.made.push_back(relative);
    current.emplace(std::move(*next));
  }
  made.root.emplace(std::move(root));
  return PinnedPlace{std::move(*current), std::move(at.name)};
}

void NewFolders::remove() const {
  if (!root) return;
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    const size_t slash = it->rfind('/');
    if (slash == std::string::npos) {
      (void)root->remove_folder(*it);
      continue;
    }
    if (auto parent = root->open_folder(it->substr(0, slash))) (void)parent->remove_folder(it->substr(slash + 1));
  }
}

}  // namespace qv
