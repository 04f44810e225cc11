// The recycle bins of every volume, queried and emptied as the Windows shell does it, with its
// HRESULT results. On Linux they are the user's freedesktop.org trash folders: the home trash
// ($XDG_DATA_HOME/Trash, ~/.local/share/Trash when unset) and the ".Trash/$uid" and
// ".Trash-$uid" folders at the top of mounted file systems; or, when QUORVANE_TRASH_DIRS is set,
// only the folders it lists (":" between them), so that tests and the sandbox never reach the
// machine's own trashes.
//
// Each trash folder is opened once, its own last name not a link, and its files/ and info/ are
// opened beneath it without following a link: a files/ or info/ that is a link is counted as
// holding nothing, and emptying removes nothing through it and answers HRESULT_E_ACCESS_DENIED.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace qv::platform {

using HResult = uint32_t;
inline constexpr HResult HRESULT_S_OK = 0;
inline constexpr HResult HRESULT_E_UNEXPECTED = 0x8000FFFF;   // the shell's answer when nothing is there
inline constexpr HResult HRESULT_E_FAIL = 0x80004005;
inline constexpr HResult HRESULT_E_ACCESS_DENIED = 0x80070005;
inline constexpr HResult HRESULT_E_FILE_NOT_FOUND = 0x80070002;

struct RecycleBinInfo {
  HResult result = HRESULT_S_OK;
  int64_t size = 0;       // total bytes of the items (0 unless result is HRESULT_S_OK)
  int64_t item_count = 0; // number of items (0 unless result is HRESULT_S_OK)
};

// Count and size of the items of every recycle bin.
RecycleBinInfo query_recycle_bin();
// Removes every item of every recycle bin, without asking. HRESULT_E_UNEXPECTED when all were empty.
HResult empty_recycle_bin();

inline constexpr const char* TRASH_DIRS_VARIABLE = "QUORVANE_TRASH_DIRS";

// The trash folders that exist for the current user, each once: those QUORVANE_TRASH_DIRS lists
// when it is set (empty and relative entries name none), else the default ones below.
std::vector<std::filesystem::path> trash_folders();
// The home trash: "Trash" in the user's data folder, when one can be named (user_data_folder).
std::optional<std::filesystem::path> home_trash_folder();
// The default trash folders that exist, each once, for the given home trash and mount points:
// the home trash, then for each mount point its ".Trash/$uid" (only under a ".Trash" that is a
// real folder with the sticky bit) and its ".Trash-$uid"; each of these two only when it is a
// real folder (not a link) owned by the user.
std::vector<std::filesystem::path> default_trash_folders(const std::optional<std::filesystem::path>& home,
                                                         const std::vector<std::filesystem::path>& mount_points);
// The same two operations on the given trash folders (a missing one or a link is no trash).
RecycleBinInfo query_trash_folders(const std::vector<std::filesystem::path>& trashes);
HResult empty_trash_folders(const std::vector<std::filesystem::path>& trashes);

}  // namespace qv::platform
