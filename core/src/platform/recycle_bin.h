// The recycle bins of every volume, queried and emptied as the Windows shell does it, with its
// HRESULT results. On Linux they are the user's freedesktop.org trash folders: the home trash
// ($XDG_DATA_HOME/Trash, ~/.local/share/Trash when unset) and the ".Trash/$uid" and
// ".Trash-$uid" folders at the top of mounted file systems.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace qv::platform {

using HResult = uint32_t;
inline constexpr HResult kSOk = 0;
inline constexpr HResult kEUnexpected = 0x8000FFFF;   // the shell's answer when nothing is there
inline constexpr HResult kEFail = 0x80004005;
inline constexpr HResult kEAccessDenied = 0x80070005;
inline constexpr HResult kEFileNotFound = 0x80070002;

struct RecycleBinInfo {
  HResult result = kSOk;
  int64_t size = 0;       // total bytes of the items (0 unless result is kSOk)
  int64_t item_count = 0; // number of items (0 unless result is kSOk)
};

// Count and size of the items of every recycle bin.
RecycleBinInfo query_recycle_bin();
// Removes every item of every recycle bin, without asking. kEUnexpected when all were empty.
HResult empty_recycle_bin();

// The trash folders that exist for the current user, each once.
std::vector<std::filesystem::path> trash_folders();
// The same two operations on the given trash folders.
RecycleBinInfo query_trash_folders(const std::vector<std::filesystem::path>& trashes);
HResult empty_trash_folders(const std::vector<std::filesystem::path>& trashes);

}  // namespace qv::platform
