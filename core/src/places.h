// The places of the user's files, pinned: the folder holding a path is opened beneath the allowed
// folder the path lies in, with no link on the way, and the path's last name is then reached
// from that handle only. Restore, rollback and the quarantine's database and stream items all
// reach their places this way, so a folder exchanged with a link meanwhile leads nowhere.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/folder.h"

namespace qv {

// A path's folder, open, and the path's last name in it.
struct PinnedPlace {
  platform::Folder folder;
  std::string name;
};

// The allowed folders of the environment, canonical; the ones that do not exist are dropped.
std::vector<std::filesystem::path> canonical_allowed_folders();

// Whether `path` lies strictly inside one of `roots` (compared exactly, by components).
bool lies_inside(std::string_view path, std::span<const std::filesystem::path> roots);

// The folder of `path` opened beneath the first of `roots` that holds it; fails with
// ErrorKind::AccessDenied and the text of an outside path when none does, with ErrorKind::IsLink
// when a link is on the way.
Result<PinnedPlace> pin_place(std::string_view path, std::span<const std::filesystem::path> roots);

// Folders a restore made on the way to a place, so that an entry that fails leaves none behind.
struct NewFolders {
  std::optional<platform::Folder> root;
  std::vector<std::string> made;  // relative to `root`, outermost first

  // Removes them deepest first; one that is no longer empty stays.
  void remove() const;
};

// The same, making the missing folders on the way and noting them in `made`.
Result<PinnedPlace> pin_place_creating(std::string_view path, std::span<const std::filesystem::path> roots,
                                       NewFolders& made);

}  // namespace qv
