// The one folder walk of the engine: the scan, the plan, the stream search and target expansion
// all list folders through it. It opens its start folder from its canonical path with no link on
// it, reaches every subfolder from its parent's handle without following a link, reads each
// entry's metadata relative to the open folder, and keeps a bounded number of folders open
// whatever the depth: an explicit stack, no recursion.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "error.h"
#include "platform/fs.h"
#include "guards.h"

namespace qv {

// In what order the subfolders a visitor enters are walked.
enum class WalkOrder {
  // Depth first in listing order: a subfolder's entries come where it stands in its parent.
  InPlace,
  // A folder's own entries first, then the subfolders entered, the last listed first.
  FoldersAfter,
};

// One entry of a walked folder.
struct WalkEntry {
  std::string_view name;  // raw bytes
  std::string_view path;  // the folder's path text, a separator and the name
  // The entry's own metadata, a link not followed, or why it could not be read.
  const Result<platform::FileMetadata>& metadata;
  // The guards' reading of the folder holding the entry (see FolderGuards).
  const FolderGuards& guards;
};

// What the walk does after an entry. Enter is for an entry that is a folder, not a link.
enum class WalkStep { Next, Enter, Stop };

// Takes a walk's entries. A visitor that can fork lets the walk spread subfolders over the
// pool: each fork takes the entries of one stretch of the walk, on one thread at a time, and
// the forks are joined back in the order one thread would have met them, so results, their
// order and their texts are the same as without forking. Stop is for visitors that do not fork.
class WalkVisitor {
 public:
  virtual ~WalkVisitor() = default;
  virtual WalkStep entry(const WalkEntry& entry) = 0;
  // A folder that could not be opened (the start included; `opening`), or whose listing broke
  // off after the entries already given. `folder` is its path text.
  virtual void folder_error(std::string_view folder, const Error& error, bool opening) {
    (void)folder, (void)error, (void)opening;
  }
  // A new visitor with the same settings and no output yet; null when the visitor cannot fork.
  virtual std::unique_ptr<WalkVisitor> fork() const { return nullptr; }
  // Appends the outputs of forks of this visitor after its own, in the order given.
  virtual void join(std::span<WalkVisitor* const> later) { (void)later; }
};

struct WalkStart {
  std::filesystem::path canonical;  // the start folder's canonical path: opened with no link on it
  std::string_view text;            // the text entries' paths are built from (the same folder)
  std::span<const std::filesystem::path> roots;  // the roots of the guards' skip_reason
  WalkOrder order = WalkOrder::InPlace;
};

// Most folders one walker holds open at once. A walk fanned out over the pool has one walker
// per thread at work, and a few subfolders open waiting for a thread.
inline constexpr size_t WALK_OPEN_FOLDERS_MAX = 32;

// Walks the folder. Never fails: problems go to the visitor's folder_error.
void walk_folder(const WalkStart& start, WalkVisitor& visitor);

}  // namespace qv
