// The places of the user's files, pinned: each allowed folder is opened once from its canonical
// path with no link on it, the folder holding a path is opened beneath it with no link on the way,
// and the path's last name is then reached from that handle only. The quarantine's items and the
// write-back of restore and rollback all reach their places this way, so a folder exchanged with
// a link meanwhile leads nowhere.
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

// Folders a write-back made on the way to a place, so that an entry that fails leaves none behind.
struct NewFolders {
  const platform::Folder* root = nullptr;
  std::vector<std::string> made;  // relative to `root`, outermost first

  // Removes them deepest first; one that is no longer empty stays.
  void remove() const;
};

class PinnedFolders {
 public:
  // Opens each folder; one that cannot be opened so (gone, or a link on its path) holds nothing.
  explicit PinnedFolders(std::vector<std::filesystem::path> roots);
  PinnedFolders(PinnedFolders&&) noexcept = default;
  PinnedFolders& operator=(PinnedFolders&&) noexcept = default;

  std::span<const std::filesystem::path> paths() const { return paths_; }
  // Whether `path` lies strictly inside one of the folders (compared exactly, by components).
  bool holds(std::string_view path) const;
  // The folder of `path` opened beneath the first folder that holds it; fails with
  // ErrorKind::AccessDenied when none does, ErrorKind::IsLink when a link is on the way.
  Result<PinnedPlace> pin(std::string_view path) const;
  // The same, making the missing folders on the way and noting them in `made`.
  Result<PinnedPlace> pin_creating(std::string_view path, NewFolders& made) const;

 private:
  std::vector<std::filesystem::path> paths_;
  std::vector<std::optional<platform::Folder>> folders_;
};

}  // namespace qv
