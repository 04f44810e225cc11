// Chains of folders deeper than a path can name (thousands of levels): made and removed one level
// at a time relative to open folders. std::filesystem::remove_all holds a descriptor per level
// and runs out of them on such a chain, so tests remove it with remove_deep_tree first.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace qv_test {

// `top`/d/d/.../d, `depth` folders named "d"; every level whose number (1 for top/d) is a
// multiple of `file_every` also holds a file "f<level>" of `level` bytes, and with `side_folders`
// every level also holds an empty folder "e". Returns false on failure.
inline bool make_deep_tree(const std::filesystem::path& top, int depth, int file_every, bool side_folders) {
  std::filesystem::create_directories(top);
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  for (int level = 1; level <= depth; ++level) {
    if (::mkdirat(dir, "d", 0755) != 0) {
      ::close(dir);
      return false;
    }
    const int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    if (next < 0) return false;
    dir = next;
    if (file_every > 0 && level % file_every == 0) {
      const std::string name = "f" + std::to_string(level);
      const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      const std::string bytes(static_cast<size_t>(level), 'x');
      const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      ::close(fd);
      if (!written) return false;
    }
    if (side_folders && ::mkdirat(dir, "e", 0755) != 0) return false;
  }
  ::close(dir);
  return true;
}

// The names in the open folder `dir` other than "d", removed (files and empty folders).
inline void remove_all_but_d(int dir) {
  std::vector<std::string> others;
  if (DIR* listing = ::fdopendir(::dup(dir))) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != ".." && name != "d") others.push_back(name);
    }
    ::closedir(listing);
  }
  for (const std::string& name : others) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
}

// Removes top/d and everything below it, deepest first, a segment of levels at a time: a
// descriptor is kept on every SEGMENT-th level on the way down, and each segment is opened
// whole from its first level when its turn comes.
inline void remove_deep_tree(const std::filesystem::path& top) {
  constexpr size_t SEGMENT = 256;
  std::vector<int> checkpoints;
  int current = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) return;
  checkpoints.push_back(::dup(current));
  for (size_t level = 1;; ++level) {
    const int next = ::openat(current, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(current);
    if (next < 0) break;
    current = next;
    if (level % SEGMENT == 0) checkpoints.push_back(::dup(current));
  }
  while (!checkpoints.empty()) {
    std::vector<int> segment{checkpoints.back()};
    checkpoints.pop_back();
    while (segment.size() <= SEGMENT) {
      const int next = ::openat(segment.back(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) break;
      segment.push_back(next);
    }
    for (size_t i = segment.size() - 1; i > 0; --i) {
      if (::unlinkat(segment[i - 1], "d", AT_REMOVEDIR) == 0) continue;
      remove_all_but_d(segment[i]);
      (void)::unlinkat(segment[i - 1], "d", AT_REMOVEDIR);
    }
    for (int fd : segment) ::close(fd);
  }
}

}  // namespace qv_test
