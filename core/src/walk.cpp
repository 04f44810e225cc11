#include "walk.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tbb/task_group.h>

#include "platform/dir_entries.h"
#include "platform/folder.h"

namespace qv {
namespace {

using platform::DirEntries;
using platform::FileMetadata;

constexpr size_t NONE = static_cast<size_t>(-1);

struct Entry {
  size_t offset;  // of the name in the level's names
  size_t length;
  Result<FileMetadata> metadata;
};

// Which folder a level is, to know it again when it has to be opened anew.
struct Identity {
  uint64_t volume_id;
  uint64_t file_id;
  bool operator==(const Identity&) const = default;
};

Identity identity_of(const FileMetadata& meta) { return Identity{meta.volume_id, meta.file_id}; }

// One folder of the walk's stack. Its whole listing and every entry's metadata are read as soon
// as it is opened, so the folder needs its handle afterwards only to open the subfolders still
// ahead: a level with none gives its handle back at once, and a chain of any depth holds two.
struct Level {
  std::optional<DirEntries> handle;
  std::string names;  // each name followed by a NUL, in listing order
  std::vector<Entry> entries;
  size_t cursor = 0;        // the next entry to give
  size_t last_folder = NONE;  // the last entry that may be entered
  std::vector<size_t> later;   // entries to enter once the listing is given (FoldersAfter)
  std::optional<Error> listing_error;
  std::optional<FolderGuards> guards;
  std::optional<Identity> identity;  // taken when the handle is given up before the level ends
  bool waiting = false;              // gave its handle up while still needing it
  bool lost = false;                 // the folder could not be opened again: no more entering
  size_t name_offset = 0;  // of this folder's name in its parent's names
  size_t name_length = 0;
  size_t folder_length = 0;  // of the folder's own path text in the walk's path
  size_t prefix_length = 0;  // the same with the separator entries are joined by

  std::string_view entry_name(size_t i) const { return {names.data() + entries[i].offset, entries[i].length}; }
  bool needs_handle() const {
    return !lost && ((last_folder != NONE && cursor <= last_folder) || !later.empty());
  }
  void reset() {
    handle.reset();
    names.clear();
    entries.clear();
    cursor = 0;
    last_folder = NONE;
    later.clear();
    listing_error.reset();
    guards.reset();
    identity.reset();
    waiting = false;
    lost = false;
  }
};

// A folder found to be another one than the folder walked counts as gone.
Error moved_error() { return not_found_error(); }

// Subfolders this close to the start may be walked by tasks of their own.
constexpr size_t FAN_OUT_DEPTH = 2;
// Most subfolder tasks waiting or running at once; each holds its folder open.
constexpr size_t TASKS_MAX = 32;

// The output of a walk fanned out over the pool, in the order one thread would give it: pieces
// of output of one visitor each, and subtrees walked by other tasks, in their place.
struct Subtree;
struct Part {
  std::unique_ptr<WalkVisitor> owned;
  WalkVisitor* visitor = nullptr;
  std::unique_ptr<Subtree> subtree;
};
struct Subtree {
  std::vector<Part> parts;
};

struct FanOut {
  const WalkVisitor& model;  // forks come from it
  tbb::task_group group;
  std::atomic<size_t> tasks{0};
};

// Where a walker starts, besides its open folder: the folder's path text and guards, its depth in
// the whole walk.
struct WalkerStart {
  std::string text;
  FolderGuards guards;
  size_t depth;
};

class Walker {
 public:
  Walker(const WalkStart& start, WalkVisitor& visitor, FanOut* fan_out, Subtree* out)
      : start_(start), visitor_(&visitor), fan_out_(fan_out), out_(out) {}

  void run() {
    auto folder = platform::Folder::open_canonical(start_.canonical);
    Result<DirEntries> listing = folder ? folder->list() : Result<DirEntries>(fail(std::move(folder).error()));
    if (!listing) {
      visitor_->folder_error(start_.text, listing.error(), true);
      return;
    }
    std::string prefix(start_.text);
    if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
    FolderGuards guards(prefix, start_.roots);
    run_from(std::move(*listing), WalkerStart{std::string(start_.text), std::move(guards), 0});
  }

  void run_from(DirEntries listing, WalkerStart from) {
    base_depth_ = from.depth;
    path_ = std::move(from.text);
    Level& top = push_level();
    top.folder_length = path_.size();
    if (path_.empty() || path_.back() != '/') path_.push_back('/');
    top.prefix_length = path_.size();
    top.guards.emplace(std::move(from.guards));
    fill(top, std::move(listing));
    loop();
  }

 private:
  void loop() {
    while (depth_ > 0) {
      const size_t index = depth_ - 1;
      Level& level = levels_[index];
      if (level.cursor < level.entries.size()) {
        const size_t i = level.cursor++;
        const std::string_view name = level.entry_name(i);
        path_.resize(level.prefix_length);
        path_.append(name);
        const WalkStep step = visitor_->entry(WalkEntry{name, path_, level.entries[i].metadata, *level.guards});
        if (step == WalkStep::Stop) return;
        if (step == WalkStep::Enter) {
          if (start_.order == WalkOrder::InPlace) {
            enter(index, i);
          } else {
            level.later.push_back(i);
          }
        }
        continue;
      }
      if (level.listing_error) {
        path_.resize(level.folder_length);
        const Error error = *std::move(level.listing_error);
        level.listing_error.reset();
        visitor_->folder_error(path_, error, false);
        continue;
      }
      if (!level.later.empty()) {
        const size_t i = level.later.back();
        level.later.pop_back();
        enter(index, i);
        continue;
      }
      pop();
    }
  }

  Level& push_level() {
    if (depth_ == levels_.size()) levels_.emplace_back();
    Level& level = levels_[depth_++];
    level.reset();
    return level;
  }

  // Takes the folder's handle, reads its whole listing and the metadata of every entry.
  void fill(Level& level, DirEntries handle) {
    level.handle.emplace(std::move(handle));
    ++open_;
    if (Status read = level.handle->read_names(level.names); !read) level.listing_error = std::move(read).error();
    for (size_t pos = 0; pos < level.names.size();) {
      const size_t length = level.names.find('\0', pos) - pos;
      const std::string_view name(level.names.data() + pos, length);
      level.entries.push_back(Entry{pos, length, level.handle->entry_metadata(name)});
      const Result<FileMetadata>& meta = level.entries.back().metadata;
      if (meta && meta->is_directory() && !meta->is_reparse_point()) level.last_folder = level.entries.size() - 1;
      pos += length + 1;
    }
  }

  void enter(size_t parent_index, size_t entry_index) {
    Level& parent = levels_[parent_index];
    if (parent.lost) return;  // already said
    const std::string_view name = parent.entry_name(entry_index);
    path_.resize(parent.prefix_length);
    path_.append(name);
    if (!parent.handle) return;  // cannot happen: a level still needing its handle gets it back first
    auto child = parent.handle->open_child(name);
    if (!child) {
      visitor_->folder_error(path_, child.error(), true);
      return;
    }
    if (should_fan_out(parent_index)) {
      fan_out(parent_index, name, std::move(*child));
      if (parent_index > 0 && !parent.needs_handle()) give_up_handle(parent);
      return;
    }
    Level& level = push_level();
    level.name_offset = parent.entries[entry_index].offset;
    level.name_length = parent.entries[entry_index].length;
    level.folder_length = path_.size();
    level.guards.emplace(parent.guards->child(path_, name));
    path_.push_back('/');
    level.prefix_length = path_.size();
    fill(level, std::move(*child));
    if (parent_index > 0 && !parent.needs_handle()) give_up_handle(parent);
    bound_open_folders();
  }

  bool should_fan_out(size_t parent_index) const {
    return fan_out_ != nullptr && base_depth_ + parent_index < FAN_OUT_DEPTH &&
           fan_out_->tasks.load(std::memory_order_relaxed) < TASKS_MAX;
  }

  // Hands the subfolder, open, to a task of its own; this walker goes on with a fresh piece of
  // output that comes after the subfolder's.
  void fan_out(size_t parent_index, std::string_view name, DirEntries child) {
    auto subtree = std::make_unique<Subtree>();
    Subtree* target = subtree.get();
    target->parts.push_back(Part{fan_out_->model.fork(), nullptr, nullptr});
    out_->parts.push_back(Part{nullptr, nullptr, std::move(subtree)});
    auto next = fan_out_->model.fork();
    visitor_ = next.get();
    out_->parts.push_back(Part{std::move(next), nullptr, nullptr});

    auto from = std::make_shared<WalkerStart>(
        WalkerStart{path_, levels_[parent_index].guards->child(path_, name), base_depth_ + parent_index + 1});
    auto handle = std::make_shared<DirEntries>(std::move(child));
    FanOut* fan_out = fan_out_;
    const WalkStart& start = start_;
    fan_out->tasks.fetch_add(1, std::memory_order_relaxed);
    fan_out->group.run([fan_out, &start, target, from, handle] {
      Walker walker(start, *target->parts.front().owned, fan_out, target);
      walker.run_from(std::move(*handle), std::move(*from));
      fan_out->tasks.fetch_sub(1, std::memory_order_relaxed);
    });
  }

  void close(Level& level) {
    if (!level.handle) return;
    level.handle.reset();
    --open_;
  }

  // Closes a level's handle before the level ends, knowing which folder it was.
  void give_up_handle(Level& level) {
    if (auto meta = level.handle->metadata()) level.identity = identity_of(*meta);
    close(level);
  }

  // Gives up the handles of the shallowest folders still needing one (never the start's, the
  // anchor everything can be reached from, nor the current folder's).
  void bound_open_folders() {
    for (size_t k = 1; open_ > WALK_OPEN_FOLDERS_MAX && k + 1 < depth_; ++k) {
      Level& level = levels_[k];
      if (!level.handle) continue;
      give_up_handle(level);
      level.waiting = true;
      ++waiting_;
    }
  }

  // While some folder above waits for its handle, every folder on the way back up takes its
  // own back from its child, so that the waiting one is reached through ".." in one step.
  void pop() {
    const size_t index = depth_ - 1;
    Level& level = levels_[index];
    if (index > 0) {
      Level& parent = levels_[index - 1];
      if (!parent.handle && (parent.needs_handle() || waiting_ > 0)) reopen(index - 1, level);
    }
    close(level);
    --depth_;
  }

  // Opens again a folder that gave up its handle, from its child through "..", else down from
  // the deepest folder still open; either way it must be the very folder walked before.
  void reopen(size_t index, const Level& child) {
    Level& level = levels_[index];
    std::optional<DirEntries> found;
    if (level.identity && child.handle) {
      if (auto up = child.handle->open_parent()) {
        const auto meta = up->metadata();
        if (meta && identity_of(*meta) == *level.identity) found.emplace(std::move(*up));
      }
    }
    if (!found && level.needs_handle()) {
      Result<DirEntries> down = descend_to(index);
      if (!down) {
        path_.resize(level.folder_length);
        visitor_->folder_error(path_, down.error(), true);
        level.lost = true;
      } else {
        found.emplace(std::move(*down));
      }
    }
    if (level.waiting) {
      level.waiting = false;
      --waiting_;
    }
    if (!found) return;
    level.handle.emplace(std::move(*found));
    ++open_;
  }

  Result<DirEntries> descend_to(size_t index) {
    size_t anchor = index;
    while (anchor > 0 && !levels_[anchor].handle) --anchor;
    if (!levels_[anchor].handle) return fail(moved_error());
    std::optional<DirEntries> current;
    for (size_t k = anchor + 1; k <= index; ++k) {
      const Level& parent = levels_[k - 1];
      const Level& level = levels_[k];
      const DirEntries& from = current ? *current : *levels_[anchor].handle;
      const std::string_view name(parent.names.data() + level.name_offset, level.name_length);
      QV_ASSIGN_OR_RETURN(DirEntries next, from.open_child(name));
      if (level.identity || k == index) {
        const auto meta = next.metadata();
        if (!meta || !level.identity || identity_of(*meta) != *level.identity) return fail(moved_error());
      }
      current.emplace(std::move(next));
    }
    return std::move(*current);
  }

  const WalkStart& start_;
  WalkVisitor* visitor_;  // the one taking this walker's output now
  FanOut* fan_out_;       // null when the walk stays on one thread
  Subtree* out_;
  size_t base_depth_ = 0;  // of this walker's first folder in the whole walk
  std::deque<Level> levels_;  // a deque: a level stays in place while deeper ones are added
  size_t depth_ = 0;
  size_t open_ = 0;
  size_t waiting_ = 0;  // levels that gave their handle up while still needing it
  std::string path_;  // the current entry's path text
};

}  // namespace

void walk_folder(const WalkStart& start, WalkVisitor& visitor) {
  if (!visitor.fork()) {
    Walker(start, visitor, nullptr, nullptr).run();
    return;
  }
  FanOut fan_out{visitor, {}, {}};
  Subtree whole;
  whole.parts.push_back(Part{nullptr, &visitor, nullptr});
  Walker(start, visitor, &fan_out, &whole).run();
  fan_out.group.wait();
  // Every piece after the first, in the order one thread would have met them.
  std::vector<WalkVisitor*> later;
  std::vector<std::pair<const Subtree*, size_t>> stack{{&whole, 1}};
  while (!stack.empty()) {
    auto& [subtree, next] = stack.back();
    if (next == subtree->parts.size()) {
      stack.pop_back();
      continue;
    }
    const Part& part = subtree->parts[next++];
    if (part.subtree) {
      stack.emplace_back(part.subtree.get(), 0);
    } else {
      later.push_back(part.owned ? part.owned.get() : part.visitor);
    }
  }
  visitor.join(later);
}

}  // namespace qv
