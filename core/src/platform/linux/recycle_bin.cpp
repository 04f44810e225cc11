#include "platform/recycle_bin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/dir_entries.h"
#include "platform/env.h"
#include "platform/folder.h"

namespace qv::platform {
namespace fs = std::filesystem;
namespace {

HResult hresult_from_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return HRESULT_E_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:  // a link where a trash's own folder should be: refused, never followed
      return HRESULT_E_ACCESS_DENIED;
    default:
      return HRESULT_E_FAIL;
  }
}

HResult hresult_of(const Error& error) { return error.os_code != 0 ? hresult_from_errno(error.os_code) : HRESULT_E_FAIL; }

// /proc/self/mounts writes spaces, tabs, new lines and backslashes of a mount point as \ooo.
std::string unescape_mount_point(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<fs::path> mount_points() {
  std::vector<fs::path> points;
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    const size_t first = line.find(' ');
    if (first == std::string::npos) continue;
    const size_t second = line.find(' ', first + 1);
    points.emplace_back(unescape_mount_point(line.substr(first + 1, second - first - 1)));
  }
  return points;
}

// A trash folder held open: its files/ and info/ are reached from this handle only, so the name
// it was found by can change meanwhile without sending a step elsewhere.
struct OpenTrash {
  fs::path path;
  Folder folder;
};

// Opens a folder trusted as it is named (a trash of the setting, the home trash), its own last
// name not a link.
Result<Folder> open_named_folder(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path trimmed(text);
  const std::string name = trimmed.filename().string();
  if (name.empty() || name == "." || name == ".." || !trimmed.has_parent_path()) return Folder::open_path(trimmed);
  QV_ASSIGN_OR_RETURN(const Folder parent, Folder::open_path(trimmed.parent_path()));
  return parent.open_folder(name);
}

std::optional<struct stat> stat_of(const Folder& folder) {
  struct stat st;
  if (::fstat(folder.fd(), &st) != 0) return std::nullopt;
  return st;
}

bool owned_by(const Folder& folder, uid_t uid) {
  const auto st = stat_of(folder);
  return st && st->st_uid == uid;
}

// The trashes of one mounted file system, by the freedesktop.org rules: "$top/.Trash/$uid" when
// ".Trash" is a real folder (not a link) with the sticky bit, so no other user can swap the
// user's folder in it, and "$uid" is a real folder owned by the user; "$top/.Trash-$uid" when it
// is a real folder owned by the user. Anyone who can write at the top of a shared or removable
// drive could otherwise plant a trash, or a link, that emptying would walk.
void add_mount_trashes(const fs::path& top, uid_t uid, std::vector<OpenTrash>& trashes) {
  auto root = Folder::open_path(top);
  if (!root) return;
  const std::string id = std::to_string(uid);
  if (auto shared = root->open_folder(".Trash")) {
    const auto st = stat_of(*shared);
    if (st && (st->st_mode & S_ISVTX) != 0) {
      if (auto own = shared->open_folder(id); own && owned_by(*own, uid)) {
        trashes.push_back(OpenTrash{top / ".Trash" / id, std::move(*own)});
      }
    }
  }
  if (auto own = root->open_folder(".Trash-" + id); own && owned_by(*own, uid)) {
    trashes.push_back(OpenTrash{top / (".Trash-" + id), std::move(*own)});
  }
}

// Each folder once, the first name it was found by kept.
std::vector<OpenTrash> once_each(std::vector<OpenTrash> trashes) {
  std::vector<OpenTrash> kept;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (OpenTrash& trash : trashes) {
    const auto st = stat_of(trash.folder);
    if (st && seen.insert({st->st_dev, st->st_ino}).second) kept.push_back(std::move(trash));
  }
  return kept;
}

std::vector<OpenTrash> open_named_trashes(const std::vector<fs::path>& paths) {
  std::vector<OpenTrash> trashes;
  for (const fs::path& path : paths) {
    if (auto folder = open_named_folder(path)) trashes.push_back(OpenTrash{path, std::move(*folder)});
  }
  return trashes;
}

std::vector<OpenTrash> open_default_trashes(const std::optional<fs::path>& home,
                                            const std::vector<fs::path>& mount_points) {
  std::vector<OpenTrash> trashes;
  if (home) trashes = open_named_trashes({*home});
  const uid_t uid = ::getuid();
  for (const fs::path& top : mount_points) add_mount_trashes(top, uid, trashes);
  return once_each(std::move(trashes));
}

std::vector<OpenTrash> open_trashes() {
  const auto listed = env_raw(TRASH_DIRS_VARIABLE);
  if (!listed) return open_default_trashes(home_trash_folder(), mount_points());
  std::vector<fs::path> candidates;
  std::string_view rest = *listed;
  for (;;) {
    const size_t colon = rest.find(':');
    const fs::path entry(std::string(rest.substr(0, colon)));
    if (entry.is_absolute()) candidates.push_back(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return once_each(open_named_trashes(candidates));
}

std::vector<fs::path> paths_of(const std::vector<OpenTrash>& trashes) {
  std::vector<fs::path> paths;
  for (const OpenTrash& trash : trashes) paths.push_back(trash.path);
  return paths;
}

// Calls `each` with every name of the listing, read whole first.
template <class Each>
Status for_each_name(DirEntries& listing, Each each) {
  std::string names;
  const Status read = listing.read_names(names);
  for (size_t pos = 0; pos < names.size();) {
    const size_t end = names.find('\0', pos);
    each(std::string_view(names).substr(pos, end - pos));
    pos = end + 1;
  }
  return read;
}

// Bytes of the regular files of the entry `name`, from open folders, links not followed;
// unreadable parts count for nothing.
int64_t entry_size(const DirEntries& folder, std::string_view name) {
  const auto meta = folder.entry_metadata(name);
  if (!meta || meta->is_reparse_point()) return 0;
  if (!meta->is_directory()) return static_cast<int64_t>(meta->size);
  auto top = folder.open_child(name);
  if (!top) return 0;
  // One open folder per level, its names read whole, so that depth costs no stack.
  struct Level {
    DirEntries folder;
    std::string names;
    size_t pos = 0;
  };
  std::vector<Level> levels;
  const auto enter = [&levels](DirEntries child) {
    Level level{std::move(child), {}, 0};
    (void)level.folder.read_names(level.names);
    levels.push_back(std::move(level));
  };
  enter(std::move(*top));
  int64_t total = 0;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.pos >= level.names.size()) {
      levels.pop_back();
      continue;
    }
    const size_t end = level.names.find('\0', level.pos);
    const std::string_view child = std::string_view(level.names).substr(level.pos, end - level.pos);
    level.pos = end + 1;
    const auto child_meta = level.folder.entry_metadata(child);
    if (!child_meta || child_meta->is_reparse_point()) continue;
    if (!child_meta->is_directory()) {
      total += static_cast<int64_t>(child_meta->size);
      continue;
    }
    if (auto sub = level.folder.open_child(child)) enter(std::move(*sub));
  }
  return total;
}

RecycleBinInfo query_open(const std::vector<OpenTrash>& trashes) {
  RecycleBinInfo info;
  for (const OpenTrash& trash : trashes) {
    auto files = trash.folder.open_folder("files");
    if (!files) {
      // No files/ holds no item; a link there is never followed, so nothing behind it counts.
      if (files.error().is(ErrorKind::NotFound) || files.error().is(ErrorKind::IsLink)) continue;
      return RecycleBinInfo{hresult_of(files.error()), 0, 0};
    }
    auto listing = files->list();
    if (!listing) return RecycleBinInfo{hresult_of(listing.error()), 0, 0};
    const Status read = for_each_name(*listing, [&](std::string_view name) {
      ++info.item_count;
      info.size += entry_size(*listing, name);
    });
    if (!read) return RecycleBinInfo{hresult_of(read.error()), 0, 0};
  }
  return info;
}

// Removes every entry of files/ and info/ of each trash, from the trash's handle. A files/ or
// info/ that is a link (or no folder) is left as it is and nothing behind it is touched; the
// answer is then a failure, since the trash could not be emptied as asked.
HResult empty_open(const std::vector<OpenTrash>& trashes) {
  HResult first_error = HRESULT_S_OK;
  bool found = false;
  const auto note = [&first_error](const Error& error) {
    if (first_error == HRESULT_S_OK) first_error = hresult_of(error);
  };
  for (const OpenTrash& trash : trashes) {
    for (const char* sub : {"files", "info"}) {
      auto folder = trash.folder.open_folder(sub);
      if (!folder) {
        if (!folder.error().is(ErrorKind::NotFound)) note(folder.error());
        continue;
      }
      auto listing = folder->list();
      if (!listing) {
        note(listing.error());
        continue;
      }
      const Status read = for_each_name(*listing, [&](std::string_view name) {
        found = true;
        // Links inside are removed, never followed.
        if (Status removed = folder->remove_tree(name); !removed && !removed.error().is(ErrorKind::NotFound)) {
          note(removed.error());
        }
      });
      if (!read) note(read.error());
    }
    // The cached folder sizes describe the items just removed.
    if (Status removed = trash.folder.remove_file("directorysizes")) {
      found = true;
    } else if (!removed.error().is(ErrorKind::NotFound)) {
      note(removed.error());
    }
  }
  if (first_error != HRESULT_S_OK) return first_error;
  return found ? HRESULT_S_OK : HRESULT_E_UNEXPECTED;
}

}  // namespace

std::optional<fs::path> home_trash_folder() {
  auto data = user_data_folder();
  if (!data) return std::nullopt;
  return *data / "Trash";
}

std::vector<fs::path> default_trash_folders(const std::optional<fs::path>& home,
                                            const std::vector<fs::path>& mount_points) {
  return paths_of(open_default_trashes(home, mount_points));
}

std::vector<fs::path> trash_folders() { return paths_of(open_trashes()); }

RecycleBinInfo query_trash_folders(const std::vector<fs::path>& trashes) {
  return query_open(open_named_trashes(trashes));
}

HResult empty_trash_folders(const std::vector<fs::path>& trashes) { return empty_open(open_named_trashes(trashes)); }

RecycleBinInfo query_recycle_bin() { return query_open(open_trashes()); }

HResult empty_recycle_bin() { return empty_open(open_trashes()); }

}  // namespace qv::platform
